# correct_wave_files(): the GC waves out of the log R ratios of PennCNV
# signal files, one file a sample.  A signal file is tab-separated, plain or
# gzip-compressed, with a header line naming a column `Name` and one column
# whose name ends in "Log R Ratio"; other columns (Chr, Position, B allele
# frequencies) are carried along.  The corrected file keeps every byte of
# every field but the log R ratios that the fit corrects.

lrr_suffix <- "Log R Ratio"

correct_wave_files <- function(files, measures, out_dir, BPPARAM = NULL, ...) {
  files <- check_signal_files(files)
  frame <- as_measures_frame(measures)
  names <- probe_names(measures, frame)
  out_dir <- check_out_dir(out_dir, files)
  plan <- file_plan(frame, ...)
  BPPARAM <- check_bpparam(BPPARAM)
  if (!length(plan$rows)) {
    warning("no probe has a finite value of every covariate; the files are ",
            "written unchanged", call. = FALSE)
  }
  fast <- use_data_table()
  rows <- if (is.null(BPPARAM)) {
    lapply(files, signal_file_task, out_dir = out_dir, plan = plan,
           frame = frame, names = names, fast = fast)
  } else {
    remote_files(files, out_dir, plan, frame, names, fast, BPPARAM)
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
remote_files <- function(files, out_dir, plan, frame, names, fast, BPPARAM) {
  results <- tryCatch(
    BiocParallel::bplapply(
      files, remote_function("signal_file_task"), out_dir = out_dir,
      plan = plan, frame = frame, names = names, fast = fast,
      BPPARAM = BPPARAM),
    error = function(e) {
      stop_arg("correcting the files on the workers of 'BPPARAM' failed: ",
               conditionMessage(e))
    })
  for (i in seq_along(files)) {
    r <- results[[i]]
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
signal_file_task <- function(file, out_dir, plan, frame, names, fast) {
  tryCatch(correct_signal_file(file, out_dir, plan, frame, names, fast),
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

correct_signal_file <- function(file, out_dir, plan, frame, names, fast) {
  output <- file.path(out_dir, basename(file))
  if (file.exists(output)) {
    stop("'", output, "' exists and is not overwritten", call. = FALSE)
  }
  table <- read_signal_file(file, fast)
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
  probe <- table$columns[[name_col]]
  twice <- anyDuplicated(probe)
  if (twice) {
    stop("probe '", probe[twice], "' is named on lines ",
         match(probe[twice], probe) + 1L, " and ", twice + 1L, call. = FALSE)
  }
  text <- table$columns[[lrr_col]]
  at <- match(probe, names)
  lrr <- suppressWarnings(as.double(text))
  usable <- which(!is.na(at) & is.finite(lrr))
  y <- rep(NA_real_, plan$probes)
  y[at[usable]] <- lrr[usable]
  fit <- correct_block(plan, matrix(y))
  corrected <- fit$values[, 1L]
  in_design <- logical(plan$probes)
  in_design[plan$rows] <- TRUE
  adjusted <- if (is.na(fit$stats$centre)) {
    integer()
  } else {
    usable[in_design[at[usable]]]
  }
  text[adjusted] <- .Call("R_format_signal", corrected[at[adjusted]])
  table$columns[[lrr_col]] <- text
  write_signal_file(table, output)
  status <- if (is.na(fit$stats$centre)) {
    paste0("too few probes with a value to fit ", ncol(plan$x),
           " coefficients; written unchanged")
  } else {
    "ok"
  }
  file_row(file, probes = length(probe), adjusted = length(adjusted),
           qc = unlist(fit$stats[c("wf_before", "gcwf_before", "wf_after",
                                   "gcwf_after")]), output = output,
           status = status)
}

# The names that match the probes of signal files to `measures`: its column
# `name`, the names of a GRanges, row names that are not automatic, or
# <chrom>_<start>.
probe_names <- function(measures, frame) {
  names <- if ("name" %in% names(frame)) {
    frame$name
  } else if (inherits(measures, "GRanges")) {
    meta <- GenomicRanges::mcols(measures)
    if ("name" %in% names(meta)) meta$name else names(measures)
  } else if (is.data.frame(measures) && .row_names_info(measures) > 0L) {
    rownames(measures)
  }
  if (is.null(names)) {
    names <- if ("chrom" %in% names(frame)) {
      paste0(frame$chrom, "_", frame$start)
    } else {
      as.character(frame$start)
    }
  }
  names <- as.character(names)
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

use_data_table <- function() {
  isTRUE(getOption("brantoc.data.table", TRUE)) &&
    requireNamespace("data.table", quietly = TRUE)
}

# A signal file as its header fields and its columns of text, with what
# writing it back needs: compression, line ends and byte-order mark.
read_signal_file <- function(path, fast) {
  if (!file.exists(path)) stop("cannot be read: no such file", call. = FALSE)
  if (dir.exists(path)) stop("cannot be read: a directory", call. = FALSE)
  magic <- readBin(path, raw(), 2L)
  gzip <- length(magic) == 2L && magic[1L] == as.raw(0x1f) &&
    magic[2L] == as.raw(0x8b)
  first <- read_start(path)
  bom <- length(first) >= 3L &&
    identical(first[1:3], as.raw(c(0xef, 0xbb, 0xbf)))
  # Lines end as the first one does.
  newline <- match(as.raw(0x0a), first)
  crlf <- !is.na(newline) && newline > 1L &&
    first[newline - 1L] == as.raw(0x0d)
  lines <- read_lines(path, if (fast) 1L else -1L)
  if (!length(lines)) stop("no header line", call. = FALSE)
  header_line <- lines[1L]
  if (bom) header_line <- sub("^\xef\xbb\xbf", "", header_line, useBytes = TRUE)
  if (crlf) header_line <- sub("\r$", "", header_line, useBytes = TRUE)
  header <- split_fields(header_line)
  columns <- if (fast) {
    fread_body(path, gzip, length(header))
  } else {
    body <- lines[-1L]
    if (crlf) body <- sub("\r$", "", body, useBytes = TRUE)
    split_body(body, length(header))
  }
  list(header = header, columns = columns, gzip = gzip, crlf = crlf,
       bom = bom, fast = fast)
}

# The first bytes of a plain or gzip file (inflated).
read_start <- function(path) {
  con <- gzfile(path, "rb")
  on.exit(close(con))
  readBin(con, raw(), 65536L)
}

# The first `n` lines (all for -1) of a plain or gzip file, as bytes.
read_lines <- function(path, n) {
  con <- gzfile(path, "rb")
  on.exit(close(con))
  readLines(con, n = n, warn = FALSE, encoding = "bytes")
}

# Tab-separated fields of a line, empty ones included.
split_fields <- function(line) {
  strsplit(paste0(line, "\t"), "\t", fixed = TRUE)[[1L]]
}

ragged <- function(line, found, expected) {
  stop("line ", line, " has ", found, " field", if (found != 1L) "s",
       " where the header has ", expected, call. = FALSE)
}

split_body <- function(body, width) {
  if (!length(body)) return(rep(list(character()), width))
  fields <- strsplit(paste0(body, "\t"), "\t", fixed = TRUE)
  count <- lengths(fields)
  bad <- which(count != width)
  if (length(bad)) ragged(bad[1L] + 1L, count[bad[1L]], width)
  values <- matrix(unlist(fields, use.names = FALSE), nrow = width)
  lapply(seq_len(width), function(k) values[k, ])
}

# The lines after the header as columns of text, read by data.table::fread
# with every conversion off: no quotes, no NA strings, no trimming.  A gzip
# file is inflated to a temporary file first.  fread may step over lines
# that do not fit; a file where it read fewer rows than there are lines, or
# warned, is split line by line instead, which names the line at fault.
fread_body <- function(path, gzip, width) {
  if (gzip) {
    plain <- tempfile(fileext = ".txt")
    on.exit(unlink(plain))
    inflate(path, plain)
    path <- plain
  }
  warned <- FALSE
  body <- withCallingHandlers(
    tryCatch(data.table::fread(
      path, sep = "\t", header = FALSE, skip = 1L, colClasses = "character",
      quote = "", na.strings = NULL, strip.white = FALSE, fill = FALSE,
      blank.lines.skip = FALSE, showProgress = FALSE, data.table = FALSE),
      error = function(e) if (is_time_limit(e)) stop(e)),
    warning = function(w) {
      warned <<- TRUE
      invokeRestart("muffleWarning")
    })
  lines <- count_lines(path) - 1L
  if (lines <= 0L) return(rep(list(character()), width))
  if (warned || is.null(body) || nrow(body) != lines ||
      length(body) != width) {
    body <- read_lines(path, -1L)[-1L]
    return(split_body(sub("\r$", "", body, useBytes = TRUE), width))
  }
  unname(as.list(body))
}

# The lines of a file: its newlines, and one more for a last line without.
count_lines <- function(path) {
  con <- file(path, "rb")
  on.exit(close(con))
  lines <- 0L
  last <- as.raw(0x0a)
  repeat {
    bytes <- readBin(con, raw(), 16777216L)
    if (!length(bytes)) break
    lines <- lines + sum(bytes == as.raw(0x0a))
    last <- bytes[length(bytes)]
  }
  lines + (last != as.raw(0x0a))
}

inflate <- function(path, to) {
  input <- gzfile(path, "rb")
  on.exit(close(input))
  output <- file(to, "wb")
  on.exit(close(output), add = TRUE)
  repeat {
    bytes <- readBin(input, raw(), 16777216L)
    if (!length(bytes)) break
    writeBin(bytes, output)
  }
}

# Writes the table under a temporary name beside `path` and renames it once
# complete: an abandoned call leaves no part of a file under its name.
write_signal_file <- function(table, path) {
  part <- part_name(path)
  on.exit(unlink(part))
  eol <- if (table$crlf) "\r\n" else "\n"
  if (table$fast) {
    columns <- table$columns
    names(columns) <- table$header
    data.table::fwrite(columns, part, sep = "\t", eol = eol, quote = FALSE,
                       na = "", col.names = TRUE, bom = table$bom,
                       compress = if (table$gzip) "gzip" else "none",
                       showProgress = FALSE)
  } else {
    header <- paste(table$header, collapse = "\t")
    lines <- if (length(table$columns[[1L]])) {
      do.call(paste, c(table$columns, sep = "\t"))
    }
    write_text(c(header, lines), part, table$gzip, eol, table$bom)
  }
  if (file.exists(path)) {
    stop("'", path, "' appeared while it was written; not overwritten",
         call. = FALSE)
  }
  if (!file.rename(part, path)) {
    stop("cannot rename '", part, "' to '", path, "'", call. = FALSE)
  }
}

write_text <- function(lines, path, gzip, eol, bom) {
  con <- if (gzip) gzfile(path, "wb") else file(path, "wb")
  on.exit(close(con))
  if (bom) writeBin(as.raw(c(0xef, 0xbb, 0xbf)), con)
  writeLines(lines, con, sep = eol, useBytes = TRUE)
}
