# correct_waves(): GC-driven waves out of array or sequencing signal.
#
# Every sample is fitted on one shared design: an intercept and a natural
# spline of each covariate, built once over the probes whose covariates are
# all finite.  A sample's fit starts from the design's cross-products less
# the rows its signal misses, and is made robust by trimming: each round
# drops the probes whose residual lies more than `trim` robust standard
# deviations from the median residual, and the runs of neighbouring probes
# whose residuals sit off the fit together (copy-number segments), then
# updates the normal equations by the rows that changed side only.
# Samples go through in blocks of columns, one product with the design per
# block and round; every column's arithmetic is its own, so a column gives
# the same result in any block, or alone.

wave_covariates <- c("gc_probe", "gc_150kb", "gc_500kb", "fragment_length",
                     "fragment_gc")

# At most this many probes (an evenly spaced subset) give the median and
# the MAD of a sample's residuals in each round.
scale_probes <- 100000L

# Probes in a run of neighbours whose mean residual can mark a segment.
run_probes <- 25L
segment_sd <- 4

correct_waves <- function(signal, measures,
                          covariates = c("gc_probe", "gc_150kb", "gc_500kb",
                                         "fragment_length", "fragment_gc"),
                          df = 4L, trim = 2.5, iterations = 5L,
                          block = NULL, BPPARAM = NULL, sink = NULL) {
  frame <- as_measures_frame(measures)
  delayed <- is_delayed(signal)
  y <- if (delayed) {
    check_delayed_signal(signal, nrow(frame))
  } else {
    check_signal(signal, nrow(frame))
  }
  plan <- wave_plan(frame, covariates, df, trim, iterations,
                    explicit = !missing(covariates))
  block <- check_block(block, nrow(frame))
  BPPARAM <- check_bpparam(BPPARAM)
  if (!delayed && !is.null(sink)) {
    stop_arg("'sink' is the HDF5 file for the result of a DelayedMatrix ",
             "'signal'; a matrix 'signal' gives a matrix")
  }
  if (!length(plan$rows) && length(y)) {
    warning("no probe has a finite value of every covariate; 'signal' ",
            "comes back unchanged", call. = FALSE)
  }
  if (delayed) {
    return(correct_delayed(y, plan, frame, block, BPPARAM, sink))
  }
  # `out` is the one copy of the signal: every block is written into it.
  out <- y
  fits <- run_blocks(plan, y, block, BPPARAM,
                     write = function(cols, values) out[, cols] <<- values)
  # Its attributes are set in place.
  if (is.matrix(signal)) {
    attributes(out) <- list(dim = dim(signal), dimnames = dimnames(signal))
  } else {
    attributes(out) <- NULL
    names(out) <- names(signal)
  }
  attr(out, "waves") <- correction_waves(plan, frame, fits, colnames(y))
  class(out) <- "brantoc_correction"
  out
}

# The checked arguments of a correction and everything every block of
# samples is fitted on: the design and its cross-products, the subset of
# probes for the median and the MAD, the runs of neighbours, `trim` and
# `iterations`.  Made once, in the caller, and handed to every worker.
wave_plan <- function(frame, covariates, df, trim, iterations, explicit) {
  covariates <- check_covariates(covariates, frame)
  df <- check_whole(df, "df", length(covariates))
  trim <- check_trim(trim)
  iterations <- check_whole(iterations, "iterations", 1L, min = 0L)
  design <- wave_design(frame, covariates, df)
  if (explicit && length(design$dropped)) {
    warning("covariate", if (length(design$dropped) > 1L) "s", " ",
            paste0("'", design$dropped, "'", collapse = ", "),
            " take", if (length(design$dropped) == 1L) "s", " a single ",
            "value on the probes and ", if (length(design$dropped) == 1L)
            "is" else "are", " left out of the fit", call. = FALSE)
  }
  rows <- design$rows
  sub <- unique(as.integer(round(seq(1, length(rows),
                                     length.out = min(length(rows),
                                                      scale_probes)))))
  list(probes = nrow(frame), rows = rows, x = design$x,
       xtx = .Call("R_design_gram", design$x, PACKAGE = "brantoc"),
       sub = sub, xs = design$x[sub, , drop = FALSE], runs = design$runs,
       columns = design$columns, terms = design$terms,
       covariates = covariates, trim = trim, iterations = iterations)
}

check_block <- function(block, probes) {
  if (is.null(block)) {
    # Blocks of about 32 MB: large enough for the products with the design
    # to read it once for several samples, small enough to stay in memory
    # the allocator reuses.
    block <- max(1L, min(32L, 4000000L %/% max(1L, probes)))
  }
  check_whole(block, "block", 1L)
}

# The "waves" attribute of a correction of samples named `names` (NULL
# for unnamed ones).
correction_waves <- function(plan, frame, fits, names) {
  samples <- if (is.null(names)) {
    as.character(seq_len(ncol(fits$coefficients)))
  } else {
    names
  }
  if (length(fits$few)) {
    few <- fits$few
    warning("sample", if (length(few) > 1L) "s", " ",
            paste(utils::head(samples[few], 10L), collapse = ", "),
            if (length(few) > 10L) paste(" and", length(few) - 10L, "more"),
            " of 'signal' ha", if (length(few) > 1L) "ve" else "s",
            " too few probes with a value to fit ", ncol(plan$x),
            " coefficients and ", if (length(few) > 1L) "come" else "comes",
            " back unchanged", call. = FALSE)
  }
  dimnames(fits$coefficients) <- list(plan$columns, names)
  list(
    summary = data.frame(sample = samples, fits$stats,
                         stringsAsFactors = FALSE),
    coefficients = fits$coefficients,
    covariates = plan$covariates,
    terms = plan$terms,
    measures = frame[c(intersect("chrom", names(frame)), "start", "end",
                       plan$covariates)],
    trim = plan$trim, iterations = plan$iterations)
}

# --- inputs ----------------------------------------------------------------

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

# seqnames, start and end of a GRanges, and the measures among its metadata
# columns, as a data frame.
granges_measures <- function(ranges) {
  if (!requireNamespace("GenomicRanges", quietly = TRUE)) {
    stop_arg("a GRanges 'measures' needs the GenomicRanges package")
  }
  meta <- GenomicRanges::mcols(ranges)
  frame <- data.frame(chrom = as.character(GenomicRanges::seqnames(ranges)),
                      start = GenomicRanges::start(ranges),
                      end = GenomicRanges::end(ranges),
                      stringsAsFactors = FALSE)
  for (column in intersect(measure_columns, names(meta))) {
    frame[[column]] <- as.vector(meta[[column]])
  }
  frame
}

# The signal as a double matrix with probes in rows; a vector is one column.
check_signal <- function(signal, n, arg = "signal") {
  if (!is.numeric(signal) || is.factor(signal) || is.data.frame(signal) ||
      (!is.null(dim(signal)) && length(dim(signal)) != 2L)) {
    stop_arg("'", arg, "' must be a numeric vector or a numeric matrix ",
             "(probes in rows, samples in columns)")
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

check_covariates <- function(covariates, frame, arg = "covariates") {
  if (!is.character(covariates) || !length(covariates) ||
      anyNA(covariates)) {
    stop_arg("'", arg, "' must name one or more of ",
             paste(wave_covariates, collapse = ", "))
  }
  unknown <- setdiff(covariates, wave_covariates)
  if (length(unknown)) {
    stop_arg("'", arg, "' names unknown measure",
             if (length(unknown) > 1L) "s", " ",
             paste0("'", unknown, "'", collapse = ", "), "; choose among ",
             paste(wave_covariates, collapse = ", "))
  }
  covariates <- unique(covariates)
  absent <- setdiff(covariates, names(frame))
  if (length(absent)) {
    stop_arg("'measures' lacks column", if (length(absent) > 1L) "s", " ",
             paste(absent, collapse = ", "), " named in '", arg, "'")
  }
  covariates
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

# --- the design --------------------------------------------------------------

# A covariate as the fit sees it: fragment lengths on a log scale; values
# that are not finite (NaN, NA, a length of 0 or less) are missing.
covariate_values <- function(frame, covariate) {
  x <- as.double(frame[[covariate]])
  if (covariate == "fragment_length") {
    x[!is.na(x) & x <= 0] <- NA_real_
    x <- log(x)
  }
  x[!is.finite(x)] <- NA_real_
  x
}

# The natural cubic spline of one covariate: `df` columns, interior knots
# at quantiles, fewer where the covariate takes few distinct values; NULL
# when it takes one value only.  The basis is that of splines::ns()
# without intercept: cubic B-splines less the first, projected onto the
# functions with no curvature at the boundary knots.
spline_term <- function(name, x, df) {
  boundary <- range(x)
  if (boundary[1L] == boundary[2L]) return(NULL)
  knots <- stats::quantile(x, seq_len(df - 1L) / df, names = FALSE)
  knots <- unique(knots[knots > boundary[1L] & knots < boundary[2L]])
  all_knots <- sort(c(rep(boundary, 4L), knots))
  curvature <- splines::splineDesign(all_knots, boundary, ord = 4L,
                                     derivs = c(2L, 2L))[, -1L, drop = FALSE]
  null <- qr.Q(qr(t(curvature)), complete = TRUE)[, -(1:2), drop = FALSE]
  list(name = name, knots = knots, boundary = boundary,
       all_knots = all_knots, null = null)
}

# The basis of a term at `x`, all within the term's boundary knots: what
# splines::splineDesign(term$all_knots, x, ord = 4)[, -1] %*% term$null
# gives, computed row by row in the native library.
spline_basis <- function(x, term) {
  .Call("R_spline_basis", as.double(x), as.double(term$all_knots),
        term$null, PACKAGE = "brantoc")
}

# The shared design over the probes whose covariates are all finite: the
# row indices, the matrix (intercept first) and the spline terms.
wave_design <- function(frame, covariates, df) {
  values <- lapply(covariates, covariate_values, frame = frame)
  complete <- Reduce(`&`, lapply(values, Negate(is.na)))
  rows <- which(complete)
  terms <- list()
  if (length(rows)) {
    for (i in seq_along(covariates)) {
      term <- spline_term(covariates[i], values[[i]][rows], df[i])
      if (!is.null(term)) terms[[length(terms) + 1L]] <- term
    }
  }
  used <- vapply(terms, `[[`, "", "name")
  widths <- vapply(terms, function(t) length(t$knots) + 1L, 1L)
  columns <- c("(Intercept)", unlist(lapply(seq_along(terms), function(i) {
    paste0(used[i], "_", seq_len(widths[i]))
  })))
  # The intercept and each term's spline_basis(), written in place.
  x <- .Call("R_design_matrix",
             lapply(used, function(name) values[[match(name, covariates)]][rows]),
             lapply(terms, `[[`, "all_knots"), lapply(terms, `[[`, "null"),
             length(rows), PACKAGE = "brantoc")
  list(rows = rows, x = x, terms = terms, columns = columns,
       dropped = setdiff(covariates, used), runs = probe_runs(frame, rows))
}

# Runs of `size` neighbouring design rows along each chromosome, in
# position order: the order of the design rows (NULL when they are in
# order already) and the first and last place of every run in that order.
probe_runs <- function(frame, rows, size = run_probes) {
  mid <- as.double(frame$start[rows]) + as.double(frame$end[rows])
  chrom <- if ("chrom" %in% names(frame)) {
    as.character(frame$chrom[rows])
  } else {
    rep("", length(rows))
  }
  code <- match(chrom, unique(chrom))
  ord <- order(code, mid)
  code <- code[ord]
  # Place of each row within its chromosome, counted from 0.
  first <- c(TRUE, code[-1L] != code[-length(code)])
  offset <- seq_along(code) - rep(which(first), diff(c(which(first),
                                                         length(code) + 1L)))
  starts <- which(first | offset %% size == 0L)
  ends <- c(starts[-1L] - 1L, length(code))
  if (!length(rows)) starts <- ends <- integer()
  sorted <- !is.unsorted(ord)
  list(order = if (!sorted) ord, place = if (!sorted) order(ord),
       starts = starts, ends = ends)
}

# Evaluates the fitted wave of coefficients `beta` (less `centre`) on the
# probes of `frame`, whose columns `covariates` the fit used; NA where the
# fit left a probe out for a missing covariate.
wave_values <- function(frame, covariates, terms, beta, centre) {
  values <- lapply(covariates, covariate_values, frame = frame)
  rows <- which(Reduce(`&`, lapply(values, Negate(is.na))))
  wave <- rep(NA_real_, nrow(frame))
  fit <- rep(beta[1L] - centre, length(rows))
  at <- 1L
  for (term in terms) {
    width <- length(term$knots) + 1L
    x <- values[[match(term$name, covariates)]][rows]
    fit <- fit + drop(spline_basis(x, term) %*% beta[at + seq_len(width)])
    at <- at + width
  }
  wave[rows] <- fit
  wave
}

# --- the fit -----------------------------------------------------------------

# Fits the columns of `y` (design rows, one sample a column) in the native
# library.  Returns the coefficients and, per sample, the probes in the fit,
# those kept after trimming, the rounds run, whether the trimming settled,
# the centre (the mean signal of the kept probes) and the share of their
# variance the wave explains, with the residuals and the offset that make
# the corrected signal.  A sample with too few probes has NA coefficients
# and centre, and NULL residuals.
#
# A round takes the median and the MAD of the residuals on the subset
# `sub`, then the deviation of every probe from the median, and refits on
# the probes within `trim` MADs that lie in no run of neighbours (`runs`)
# sitting off the fit together; the normal equations change by the rows
# that changed side.  The rounds stop once at most one in 10,000 of a
# sample's probes change side.
#
# `xs`, the design rows `sub`, may be taken once for many blocks.
fit_block <- function(x, xtx, y, sub, runs, trim, iterations, xs = NULL) {
  fit <- .Call("R_fit_block", x, xtx, y, as.integer(sub), xs, runs$order,
               runs$starts, runs$ends, as.double(trim), as.integer(iterations),
               PACKAGE = "brantoc")
  fit$stats <- as.data.frame(fit$stats)
  fit
}

# --- the result --------------------------------------------------------------

# The corrected signal without the correction's attributes.
correction_values <- function(x) {
  waves <- attr(x, "waves")
  keep <- attributes(x)[intersect(c("dim", "dimnames", "names"),
                                  names(attributes(x)))]
  attributes(x) <- keep
  x
}

as.matrix.brantoc_correction <- function(x, ...) {
  values <- correction_values(x)
  if (is.matrix(values)) values else as.matrix(values)
}

print.brantoc_correction <- function(x, ...) {
  s <- attr(x, "waves")$summary
  cat("GC wave correction of ", nrow(s), " sample", if (nrow(s) != 1L) "s",
      "; summary() gives the fit of each\n", sep = "")
  print(correction_values(x), ...)
  invisible(x)
}

summary.brantoc_correction <- function(object, ...) {
  attr(object, "waves")$summary
}

coef.brantoc_correction <- function(object, ...) {
  attr(object, "waves")$coefficients
}
