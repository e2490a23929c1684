# write_gc_file(): the GC files that ASCAT and PennCNV read, for the user's
# own probes and genome.  Each format is its data here (windows, header,
# value forms) and one writer function.

# ASCAT's GC content file: 15 window widths centred on each locus.  An even
# width grows by one letter to stay centred, so each flank is width %/% 2.
ascat_widths <- c("25bp" = 25, "50bp" = 50, "100bp" = 100, "200bp" = 200,
                  "500bp" = 500, "1kb" = 1e3, "2kb" = 2e3, "5kb" = 5e3,
                  "10kb" = 1e4, "20kb" = 2e4, "50kb" = 5e4, "100kb" = 1e5,
                  "200kb" = 2e5, "500kb" = 5e5, "1Mb" = 1e6)
ascat_flanks <- ascat_widths %/% 2
# A window with fewer A, C, G, T (S, W) letters than this is NA.
ascat_min_bases <- 20L

# PennCNV's gcmodel: the GC percentage of the probe +- 500 kb, counted per
# base; or, with penncnv_gc = "gc5base", the value PennCNV's cal_gc_snp.pl
# gives from the rows of UCSC's gc5Base table, built from the genome by the
# native library (the window is marked for it; its flank is not used).
penncnv_flank <- 500000
gc5base_flank <- structure(c(gc5base = 0L), gc5base = TRUE)

write_gc_file <- function(genome, probes, file,
                          format = c("ascat", "penncnv"),
                          sites = character(), cores = 1L,
                          chrom_names = NULL, progress = interactive(),
                          penncnv_gc = c("window", "gc5base"),
                          BPPARAM = NULL, overwrite = FALSE) {
  if (!is.character(file) || length(file) != 1L || is.na(file) ||
      !nzchar(file)) {
    stop_arg("'file' must be one file path (a character string)")
  }
  if (!is.character(format) || !length(format) || anyNA(format)) {
    stop_arg("'format' must be \"ascat\" or \"penncnv\"")
  }
  format <- tryCatch(match.arg(format), error = function(e) {
    stop_arg("'format' must be \"ascat\" or \"penncnv\", not '",
             format[1L], "'")
  })
  if (!is.character(penncnv_gc) || !length(penncnv_gc) || anyNA(penncnv_gc)) {
    stop_arg("'penncnv_gc' must be \"window\" or \"gc5base\"")
  }
  penncnv_gc <- tryCatch(match.arg(penncnv_gc), error = function(e) {
    stop_arg("'penncnv_gc' must be \"window\" or \"gc5base\", not '",
             penncnv_gc[1L], "'")
  })
  if (penncnv_gc != "window" && format != "penncnv") {
    stop_arg("'penncnv_gc' chooses the values of format = \"penncnv\"; ",
             "format = \"", format, "\" has windows of its own")
  }
  overwrite <- check_overwrite(overwrite)
  # Checked before measuring, and again when written.
  label <- paste0("'file' '", file, "'")
  output_target(path.expand(file), label, overwrite)
  table <- if (is_granges(probes)) granges_probes(probes) else
    check_probe_table(probes)
  names <- gc_file_names(probes, table)

  if (format == "ascat") {
    # Probes not grouped by chromosome yet are measured in the file's order,
    # so that the measures are written as they stand (picking them out of
    # input order costs a tenth of a second for a million probes); their
    # names are picked as they are written. The positions are checked first,
    # so that errors name the probes as given. All this is done before
    # measuring: what R allocates once the measures are made may have it
    # collect its garbage, which costs as much again.
    rows <- ascat_rows(as.character(table$chrom))
    measured <- probes
    if (!is.null(rows)) {
      table <- list(chrom = as.character(table$chrom)[rows],
                    start = check_positions(table$start, "probes$start")[rows],
                    end = check_positions(table$end, "probes$end")[rows])
      measured <- structure(table, class = "data.frame",
                            row.names = c(NA_integer_, -length(rows)))
    }
    flanks <- stats::setNames(ascat_flanks, names(ascat_widths))
    measures <- measure_probes_of(genome, measured, sites, cores, chrom_names,
                                  progress, flanks, ascat_min_bases, BPPARAM,
                                  joined = FALSE, table = table)
    content <- ascat_content(names, table, measures, rows)
  } else {
    gc5base <- penncnv_gc == "gc5base"
    measures <- measure_probes_of(genome, probes, sites, cores, chrom_names,
                                  progress, if (gc5base) gc5base_flank else
                                    penncnv_flank, 1, BPPARAM, joined = FALSE,
                                  table = table)
    content <- penncnv_content(names, table, measures, gc5base)
  }
  check_point()
  write_gc_content(content, path.expand(file), label, overwrite)
  invisible(file)
}

# The probe names a GC file lists (see probe_names()).  Duplicates,
# missing names and names holding tabs or line breaks are errors.
gc_file_names <- function(probes, table) {
  given <- probe_names(probes, table$chrom, table$start)
  source <- attr(given, "source")
  attr(given, "source") <- NULL
  # Compared natively as R's cache holds them (one address for one string),
  # unless their encodings differ.
  found <- .Call(R_gc_file_names, given)
  if (is.null(found)) {
    missing <- which(is.na(given) | !nzchar(given))
    dup <- anyDuplicated(given)
    found <- if (length(missing)) c(1L, missing[1L], 0L) else
      if (dup) c(2L, dup, match(given[dup], given)) else c(0L, 0L, 0L)
  }
  if (found[1L] == 1L) {
    stop_arg(source, " holds missing or empty names, first at probe ", found[2L])
  }
  if (found[1L] == 2L) {
    stop_arg(source, " holds probe name '", given[found[2L]], "' more than once ",
             "(probes ", found[3L], " and ", found[2L], ")")
  }
  given
}

# ASCAT's row order: grouped by chromosome in the order chromosomes first
# appear, in input order within each; NULL when the probes are so already.
ascat_rows <- function(chrom) {
  rows <- .Call(R_chrom_groups, chrom)
  if (is.logical(rows)) {
    rows <- order(match(chrom, unique(chrom)), method = "radix")
    if (!is.unsorted(rows)) rows <- NULL
  }
  rows
}

gc_file_positions <- function(table) {
  as.integer(table$start)
}

# What a GC file holds: its header line, its columns (names, chromosomes,
# positions, values), how each column is written (0 text, 1 integer, 2
# round(x, 6) as write.table() prints it, 3 "%.3f"), the probes whose
# rows are written, in the order written (NULL: all, in input order), and
# which columns are in input order, to be read through those rows (through,
# NULL for all); the others are in the order written.

# ASCAT: an empty first field, Chr, Position and the 15 widths; rows grouped
# by chromosome in the order chromosomes first appear, in input order
# within each; values round(x, 6) as write.table() prints them (the
# rounding is done as the text is made), NA for a window short of
# ascat_min_bases letters.
ascat_content <- function(names, table, measures, rows) {
  chrom <- enc2utf8(as.character(table$chrom))
  values <- measure_values(measures, paste0("gc_", names(ascat_widths)))
  list(header = paste0(paste(c("", "Chr", "Position", names(ascat_widths)),
                             collapse = "\t"), "\n"),
       columns = c(list(names, chrom, gc_file_positions(table)), values),
       kinds = c(0L, 0L, 1L, rep(2L, length(ascat_widths))),
       rows = rows,
       through = if (!is.null(rows)) c(TRUE, rep(FALSE, 2L + length(values))))
}

# PennCNV: Name, Chr, Position, GC; rows in input order, GC the percentage
# of the +- 500 kb window with 3 decimals (with `gc5base`, the percentage
# the gc5Base rows give, as the native library computes it: one division,
# as PennCNV makes it).  A probe whose window holds no base (no row) is
# left out, so that PennCNV leaves its signal as it is (rows NULL, all of
# them in input order, when no probe is).
penncnv_content <- function(names, table, measures, gc5base = FALSE) {
  chrom <- enc2utf8(as.character(table$chrom))
  column <- names(check_flanks(if (gc5base) gc5base_flank else penncnv_flank))
  gc <- measure_values(measures, column)[[1L]]
  list(header = "Name\tChr\tPosition\tGC\n",
       columns = list(names, chrom, gc_file_positions(table),
                      if (gc5base) gc else 100 * gc),
       kinds = c(0L, 0L, 1L, 3L),
       rows = .Call(R_known_rows, gc))
}

# Columns of the measures (a list of columns, a data frame or a GRanges
# result) as plain doubles.
measure_values <- function(measures, columns) {
  table <- if (is_granges(measures)) GenomicRanges::mcols(measures) else
    measures
  lapply(columns, function(column) as.double(table[[column]]))
}

# Writes the file where output_target() says: under a name of its own
# beside the target, moved into place once complete, so that a failed or
# interrupted write leaves no half-written file; or directly to a device or
# FIFO.  gzip when the name ends in .gz.  A name or chromosome holding a tab
# or a line break is an error naming its probe.
write_gc_content <- function(content, path, label, overwrite) {
  target <- output_target(path, label, overwrite)
  partial <- if (target$direct) target$path else
    tempfile(pattern = paste0(".", basename(target$path), "-"),
             tmpdir = dirname(target$path))
  if (!target$direct) on.exit(unlink(partial), add = TRUE)
  gzip <- grepl("\\.gz$", path, ignore.case = TRUE)
  rows <- content$rows
  if (!is.null(rows)) rows <- as.integer(rows)
  tryCatch(.Call(R_write_gc_file, partial, content$header, content$columns,
                 content$kinds, rows, content$through, gzip),
           error = function(e) {
             message <- conditionMessage(e)
             at <- regmatches(message, regexec(
               "^field ([0-9]+) of row ([0-9]+) holds", message))[[1L]]
             if (length(at)) {
               what <- if (at[2L] == "1") "the probe name" else "'probes$chrom'"
               row <- as.integer(at[3L])
               stop_arg(what, " of probe ", if (is.null(rows)) row else rows[row],
                        " holds a tab or line break")
             }
             if (grepl("^cannot (open|write) the file", message)) {
               reason <- sub("^cannot (open|write) the file: ?", "", message)
               if (!nzchar(reason)) reason <- "the write failed"
               stop_arg("cannot write ", label, ": ",
                        if (target$direct) direct_failure(reason) else reason)
             }
             stop(e)
           })
  check_point()
  if (!target$direct) move_output(partial, target$path, label, overwrite)
  invisible(path)
}
