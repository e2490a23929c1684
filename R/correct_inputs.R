# The inputs of correct_waves(), correct_wave_files() and wave_qc(): the
# argument checks they share, the measures and the signal in the forms
# the fit reads, and the temporary name an output has until it is
# complete.

# The measures as a data frame: a brantoc_measures (or any data frame with
# the columns), or a GRanges whose metadata columns hold the measures.
as_measures_frame <- function(measures, arg = "measures") {
  if (inherits(measures, "GRanges")) {
    measures <- granges_measures(measures)
  }
  if (!is.data.frame(measures)) {
    stop_arg("'", arg, "' must be the result of measure_probes() or ",
             "measure_genome(): a data frame or a GRanges")
  }
  absent <- setdiff(c("start", "end"), names(measures))
  if (length(absent)) {
    stop_arg("'", arg, "' lacks column", if (length(absent) > 1L) "s",
             " ", paste(absent, collapse = ", "))
  }
  measures
}

# seqnames, start and end of a GRanges, and its numeric metadata columns,
# as a data frame that keeps the flanks of its GC columns.
granges_measures <- function(ranges) {
  if (!requireNamespace("GenomicRanges", quietly = TRUE)) {
    stop_arg("a GRanges 'measures' needs the GenomicRanges package")
  }
  meta <- GenomicRanges::mcols(ranges)
  frame <- data.frame(chrom = as.character(GenomicRanges::seqnames(ranges)),
                      start = GenomicRanges::start(ranges),
                      end = GenomicRanges::end(ranges),
                      stringsAsFactors = FALSE)
  for (column in setdiff(names(meta), names(frame))) {
    value <- meta[[column]]
    if (is.atomic(value) && is.numeric(value) && !is.factor(value)) {
      frame[[column]] <- as.vector(value)
    }
  }
  flanks <- attr(ranges, "flanks")
  if (is.null(flanks)) {
    flanks <- tryCatch(ranges@metadata$flanks, error = function(e) NULL)
  }
  attr(frame, "flanks") <- flanks
  frame
}

# The signal as a double matrix with probes in rows; a vector is one column.
check_signal <- function(signal, n, arg = "signal") {
  if (is.data.frame(signal)) {
    stop_arg("'", arg, "' is a data frame; give a numeric matrix, such as ",
             "as.matrix(", arg, "), with probes in rows and samples in ",
             "columns")
  }
  if (!is.numeric(signal) || is.factor(signal) ||
      (!is.null(dim(signal)) && length(dim(signal)) != 2L)) {
    stop_arg("'", arg, "' must be a numeric vector or a numeric matrix ",
             "(probes in rows, samples in columns)")
  }
  if (is.matrix(signal) && ncol(signal) == 0L) {
    stop_arg("'", arg, "' has no columns; give at least one sample")
  }
  rows <- if (is.matrix(signal)) nrow(signal) else length(signal)
  if (rows != n) {
    stop_arg("'", arg, "' has ", rows, if (is.matrix(signal)) " rows" else
             " values", " but 'measures' has ", n, " probes; they must match")
  }
  if (is.matrix(signal) && is.double(signal)) {
    # Read in place: the result is the only copy made.
    return(signal)
  }
  y <- if (is.matrix(signal)) signal else matrix(as.vector(signal), ncol = 1L)
  storage.mode(y) <- "double"
  y
}

# Columns of the measures to fit on: numeric columns other than the
# positions.  `empty` allows none.
check_covariates <- function(covariates, frame, arg = "covariates",
                             empty = FALSE) {
  if (!is.character(covariates) || (!empty && !length(covariates)) ||
      anyNA(covariates) || any(!nzchar(covariates))) {
    stop_arg("'", arg, "' must name ", if (empty) "columns" else
             "one or more columns", " of 'measures', such as gc_probe or ",
             "gc_500kb", if (arg == "covariates") ", or be \"auto\"")
  }
  if ("auto" %in% covariates && !"auto" %in% names(frame)) {
    stop_arg("'", arg, "' = \"auto\" must stand alone",
             if (arg == "extra") "; the columns to add go in 'extra'")
  }
  covariates <- unique(covariates)
  numeric <- names(frame)[vapply(frame, function(v) {
    is.numeric(v) && !is.factor(v)
  }, NA)]
  numeric <- setdiff(numeric, c("start", "end"))
  unknown <- setdiff(covariates, names(frame))
  if (length(unknown)) {
    stop_arg("'", arg, "' names unknown column", if (length(unknown) > 1L) "s",
             " ", paste0("'", unknown, "'", collapse = ", "),
             "; 'measures' has ", paste(utils::head(numeric, 20L),
                                         collapse = ", "))
  }
  bad <- setdiff(covariates, numeric)
  if (length(bad)) {
    stop_arg("'", arg, "' names column", if (length(bad) > 1L) "s", " ",
             paste0("'", bad, "'", collapse = ", "), " of 'measures', which ",
             if (length(bad) > 1L) "are" else "is", " not a numeric measure")
  }
  covariates
}

# The GC window columns of the measures, named by column, valued by flank
# (gc_probe is flank 0): from the measures' "flanks" attribute where they
# carry one, otherwise read off the names gc_probe and gc_<n>bp, gc_<n>kb,
# gc_<n>Mb (in order of flank).
window_flanks <- function(frame) {
  gc_columns <- names(frame)[startsWith(names(frame), "gc_") &
                               vapply(frame, is.numeric, NA)]
  kept <- is.numeric(attr(frame, "flanks", exact = TRUE))
  flanks <- measure_flanks(frame)
  flanks <- flanks[names(flanks) %in% gc_columns & names(flanks) != "gc_probe"]
  if (!kept) flanks <- flanks[order(flanks)]
  if ("gc_probe" %in% gc_columns) flanks <- c(gc_probe = 0, flanks)
  flanks
}

# Every measure column present: gc_probe, the GC windows, the fragments.
measure_columns_of <- function(frame) {
  fragments <- c("fragment_length", "fragment_gc")
  fragments <- fragments[fragments %in% names(frame)]
  fragments <- fragments[vapply(frame[fragments], is.numeric, NA)]
  c(names(window_flanks(frame)), fragments)
}

# Whole numbers >= `min`, one or `len` of them; returns an integer vector
# of length `len`.
check_whole <- function(x, arg, len, min = 1L) {
  if (!is.numeric(x) || !(length(x) %in% c(1L, len)) || anyNA(x) ||
      any(x < min) || any(x != round(x)) || any(x > .Machine$integer.max)) {
    stop_arg("'", arg, "' must be ", if (len > 1L) paste0("one whole number, or ",
             len, " (one per covariate), ") else "one whole number ",
             min, " or more")
  }
  rep_len(as.integer(x), len)
}

check_trim <- function(trim, arg = "trim") {
  if (!is.numeric(trim) || length(trim) != 1L || is.na(trim) || trim <= 0) {
    stop_arg("'", arg, "' must be one positive number (Inf for no trimming)")
  }
  as.double(trim)
}

sample_names <- function(y) {
  if (!is.null(colnames(y))) colnames(y) else as.character(seq_len(ncol(y)))
}

as_double_matrix <- function(v) {
  if (!is.double(v)) storage.mode(v) <- "double"
  v
}

# A covariate as the fit sees it: fragment lengths on a log scale; values
# that are not finite (NaN, NA, a length of 0 or less) are missing.
covariate_values <- function(frame, covariate, rows = NULL) {
  x <- frame[[covariate]]
  x <- as.double(if (is.null(rows)) x else x[rows])
  if (covariate == "fragment_length") {
    x[!is.na(x) & x <= 0] <- NA_real_
    x <- log(x)
  }
  x[!is.finite(x)] <- NA_real_
  x
}

# The columns `cols` of `y` as a double matrix without dimnames.  Of a
# DelayedMatrix only those columns are read.
read_columns <- function(y, cols) {
  if (!is_delayed(y)) {
    return(y[, cols, drop = FALSE])
  }
  values <- DelayedArray::extract_array(y, list(NULL, cols))
  dimnames(values) <- NULL
  storage.mode(values) <- "double"
  values
}

is_delayed <- function(x) isS4(x) && inherits(x, "DelayedArray")

# The temporary name beside `path` an output has until it is complete.
part_name <- function(path) {
  file.path(dirname(path), paste0(".", basename(path), ".part",
                                  Sys.getpid()))
}
