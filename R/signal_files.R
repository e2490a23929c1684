# correct_wave_files(): the GC waves out of the log R ratios of PennCNV
# signal files, one file a sample.  A signal file is tab-separated, plain or
# gzip-compressed, with a header line naming a column `Name` and one column
# whose name ends in "Log R Ratio"; other columns (Chr, Position, B allele
# frequencies) are carried along.  The corrected file keeps every byte of
# every field but the log R ratios that the fit corrects.

lrr_suffix <- "Log R Ratio"

correct_wave_files <- function(files, measures, out_dir, BPPARAM = NULL,
                               overwrite = FALSE, ...) {
  files <- check_signal_files(files)
  overwrite <- check_overwrite(overwrite)
  frame <- as_measures_frame(measures)
  names <- measure_names(measures, frame)
  out_dir <- check_out_dir(out_dir, files)
  plan <- file_plan(frame, ...)
  BPPARAM <- check_bpparam(BPPARAM)
  if (!length(plan$rows)) {
    warning("no probe has a finite value of every covariate; the files are ",
            "written unchanged", call. = FALSE)
  }
  rows <- if (is.null(BPPARAM)) {
    lapply(files, signal_file_task, out_dir = out_dir, plan = plan,
           frame = frame, names = names, overwrite = overwrite)
  } else {
    remote_files(files, out_dir, plan, frame, names, BPPARAM, overwrite)
  }
  columns <- names(file_row(""))
  result <- lapply(columns, function(column) {
    unlist(lapply(rows, `[[`, column), use.names = FALSE)
  })
  names(result) <- columns
  if (!length(rows)) {
    result <- lapply(file_row(""), function(value) value[0L])
  }
  as.data.frame(result, stringsAsFactors = FALSE)
}

# The files on BPPARAM's workers, one task a file.  A file whose worker
# comes back without its row gets a status that says so.
remote_files <- function(files, out_dir, plan, frame, names, BPPARAM,
                         overwrite) {
  results <- tryCatch(
    BiocParallel::bplapply(
      files, remote_function("signal_file_task"), out_dir = out_dir,
      plan = plan, frame = frame, names = names, overwrite = overwrite,
      BPPARAM = BPPARAM),
    error = function(e) {
      stop_arg("correcting the files on the workers of 'BPPARAM' failed: ",
               conditionMessage(e))
    })
  for (i in seq_along(files)) {
    r <- results[[i]]
    check_point()
    if (!is.list(r) || inherits(r, "condition") || is.null(r$status)) {
      why <- if (inherits(r, "condition")) conditionMessage(r) else
        "the worker ended without a result"
      results[[i]] <- file_row(files[i], status = paste("worker failed:", why))
    }
  }
  results
}

# One file: read, corrected, written to `out_dir`.  Returns its row of the
# result; whatever goes wrong with the file is its status.
signal_file_task <- function(file, out_dir, plan, frame, names,
                             overwrite = FALSE) {
  check_point()
  tryCatch(correct_signal_file(file, out_dir, plan, frame, names, overwrite),
           error = function(e) {
             if (is_time_limit(e)) stop(e)
             file_row(file, status = conditionMessage(e))
           })
}

file_row <- function(file, probes = NA_integer_, adjusted = NA_integer_,
                     qc = rep(NA_real_, 4L), output = NA_character_,
                     status = "ok") {
  list(file = file, output = output, probes = probes, adjusted = adjusted,
       unchanged = probes - adjusted, wf_before = qc[1L],
       gcwf_before = qc[2L], wf_after = qc[3L], gcwf_after = qc[4L],
       status = status)
}

correct_signal_file <- function(file, out_dir, plan, frame, names,
                                overwrite = FALSE) {
  output <- file.path(out_dir, basename(file))
  # Checked before reading, and again when written.
  output_target(output, paste0("'", output, "'"), overwrite)
  table <- read_signal_file(file)
  header <- table$header
  name_col <- which(header == "Name")
  lrr_col <- which(endsWith(header, lrr_suffix))
  if (length(name_col) != 1L) {
    stop(if (length(name_col)) "more than one" else "no", " column 'Name'",
         call. = FALSE)
  }
  if (length(lrr_col) != 1L) {
    stop(if (length(lrr_col)) "more than one" else "no", " column ending ",
         "in '", lrr_suffix, "'", call. = FALSE)
  }
  rows <- .Call(R_signal_scan, table$bytes, table$body, length(header),
                name_col, lrr_col, names)
  if (rows$failure == 1L) ragged(rows$line, rows$fields, length(header))
  if (rows$failure == 2L) {
    stop("probe '", rows$name, "' is named on lines ", rows$other_line,
         " and ", rows$line, call. = FALSE)
  }
  at <- rows$at
  lrr <- rows$lrr
  rm(rows)
  if (length(at) && !any(!is.na(at))) no_name_matches(table, name_col, names)
  usable <- which(!is.na(at) & is.finite(lrr))
  y <- rep(NA_real_, plan$probes)
  y[at[usable]] <- lrr[usable]
  fit <- correct_block(plan, matrix(y))
  corrected <- fit$values[, 1L]
  in_design <- logical(plan$probes)
  in_design[c(plan$rows, plan$applied$rows)] <- TRUE
  adjusted <- if (is.na(fit$stats$centre)) {
    integer()
  } else {
    usable[in_design[at[usable]]]
  }
  # Values the fit set aside (too far out for any sum) come back as they
  # are, and keep their text.
  adjusted <- adjusted[corrected[at[adjusted]] != lrr[adjusted]]
  write_signal_file(table, lrr_col, adjusted, corrected[at[adjusted]], output,
                    overwrite)
  status <- if (is.na(fit$stats$centre)) {
    paste0("too few probes with a value to fit ", ncol(plan$x),
           " coefficients; written unchanged")
  } else {
    "ok"
  }
  file_row(file, probes = length(at), adjusted = length(adjusted),
           qc = unlist(fit$stats[c("wf_before", "gcwf_before", "wf_after",
                                   "gcwf_after")]), output = output,
           status = status)
}

# The names that match the probes of signal files to `measures` (see
# probe_names()); the attribute "source" says where they came from.
measure_names <- function(measures, frame) {
  names <- probe_names(measures, frame$chrom, frame$start, "measures")
  twice <- anyDuplicated(names)
  if (twice) {
    stop_arg("'measures' names probe '", names[twice], "' twice; the ",
             "probes of signal files are matched by name")
  }
  names
}

# --- arguments -------------------------------------------------------------

check_signal_files <- function(files) {
  if (!is.character(files) || anyNA(files)) {
    stop_arg("'files' must be the paths of signal files (a character vector)")
  }
  files <- path.expand(files)
  twice <- anyDuplicated(basename(files))
  if (twice) {
    stop_arg("'files' holds two files named '", basename(files[twice]),
             "'; their outputs in 'out_dir' would have the same name")
  }
  files
}

check_out_dir <- function(out_dir, files) {
  if (!is.character(out_dir) || length(out_dir) != 1L || is.na(out_dir)) {
    stop_arg("'out_dir' must be one directory path")
  }
  if (!dir.exists(out_dir)) {
    stop_arg("'out_dir' '", out_dir, "' does not exist")
  }
  out_dir <- normalizePath(out_dir)
  dirs <- unique(dirname(files))
  dirs <- normalizePath(dirs[dir.exists(dirs)])
  if (out_dir %in% dirs) {
    stop_arg("'out_dir' '", out_dir, "' holds input files; the corrected ",
             "files go under the same names to another directory")
  }
  out_dir
}

# The plan of correct_waves() from the arguments `...` passed on to it.
# The "auto" choice of covariates looks at the signal, which the files hold
# one sample each; here the covariates are named (or every measure column).
file_plan <- function(frame, ...) {
  defaults <- formals(correct_waves)
  plan <- function(covariates = NULL, df = defaults$df, trim = defaults$trim,
                   iterations = defaults$iterations, extra = character()) {
    if (identical(covariates, "auto")) {
      stop_arg("correct_wave_files() fits the covariates it is given: name ",
               "them in 'covariates' (covariates = \"auto\" chooses from ",
               "a signal matrix; see correct_waves())")
    }
    wave_plan(frame, NULL, covariates, df, trim, iterations, extra)
  }
  extra <- setdiff(names(list(...)), names(formals(plan)))
  if (length(extra) || (...length() && is.null(names(list(...))))) {
    stop_arg("'...' passes arguments of correct_waves() by name: ",
             "covariates, df, trim, iterations or extra")
  }
  plan(...)
}

# --- reading and writing -----------------------------------------------------

# A signal file as its bytes (inflated when it is gzip-compressed), its
# header fields and the offset of the rows after the header.  The native
# reader keeps every byte, so that writing copies whatever is not changed.
read_signal_file <- function(path) {
  if (!file.exists(path)) stop("cannot be read: no such file", call. = FALSE)
  if (dir.exists(path)) stop("cannot be read: a directory", call. = FALSE)
  file <- .Call(R_signal_read, path)
  end <- file[[3L]]
  if (!length(file[[1L]])) stop("no header line", call. = FALSE)
  size <- length(file[[1L]])
  header_line <- file[[1L]][seq_len(if (end < 0) size else end)]
  bom <- length(header_line) >= 3L &&
    identical(header_line[1:3], as.raw(c(0xef, 0xbb, 0xbf)))
  if (bom) header_line <- header_line[-(1:3)]
  n <- length(header_line)
  if (n && header_line[n] == as.raw(0x0d)) header_line <- header_line[-n]
  if (any(header_line == as.raw(0L))) {
    stop("the header line holds a NUL byte", call. = FALSE)
  }
  list(bytes = file[[1L]], gzip = file[[2L]],
       header = split_fields(rawToChar(header_line)),
       body = if (end < 0) as.double(size) else end + 1)
}

# Tab-separated fields of a line, empty ones included, as bytes (a header
# need not be valid text in the session's encoding).
split_fields <- function(line) {
  strsplit(paste0(line, "\t"), "\t", fixed = TRUE, useBytes = TRUE)[[1L]]
}

# A file none of whose names is a name of the measures: the error shows a
# few of each.
no_name_matches <- function(table, name_col, names) {
  shown <- function(x) {
    paste0(paste0("'", utils::head(x, 3L), "'", collapse = ", "),
           if (length(x) > 3L) ", ...")
  }
  first <- table$bytes[seq.int(table$body + 1,
                               min(length(table$bytes), table$body + 65536))]
  first <- first[first != as.raw(0L)]
  lines <- strsplit(rawToChar(first), "\r?\n", useBytes = TRUE)[[1L]]
  lines <- utils::head(lines[nzchar(lines)], 4L)
  held <- vapply(lines, function(line) {
    fields <- split_fields(line)
    if (length(fields) >= name_col) fields[name_col] else ""
  }, "", USE.NAMES = FALSE)
  stop("no probe name of the file is a name of 'measures': the file names ",
       shown(held), "; 'measures' names ", shown(names), " (",
       attr(names, "source"), ")", call. = FALSE)
}

ragged <- function(line, found, expected) {
  stop("line ", line, " has ", found, " field", if (found != 1L) "s",
       " where the header has ", expected, call. = FALSE)
}

# Writes the file where output_target() says: under a temporary name beside
# `path`, renamed once complete, so that an abandoned call leaves no part of
# a file under its name; or directly to a device or FIFO.  Every byte is the
# input's but the log R ratios of rows `rows`, which get the text of
# `values`.
write_signal_file <- function(table, lrr_col, rows, values, path,
                              overwrite = FALSE) {
  label <- paste0("'", path, "'")
  target <- output_target(path, label, overwrite)
  part <- if (target$direct) target$path else part_name(target$path)
  if (!target$direct) on.exit(unlink(part))
  tryCatch(
    .Call(R_signal_write, table$bytes, table$body, lrr_col, as.integer(rows),
          as.double(values), part, table$gzip),
    error = function(e) {
      reason <- sub("^cannot (open '.*' for writing|write '.*'): ", "",
                    conditionMessage(e))
      stop("cannot write ", label, ": ",
           if (target$direct) direct_failure(reason) else reason, call. = FALSE)
    })
  if (!target$direct) move_output(part, target$path, label, overwrite)
}
