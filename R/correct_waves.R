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

# At most this many probes (an evenly spaced subset) give the median and
# the MAD of a sample's residuals in each round.
scale_probes <- 100000L

# Probes in a run of neighbours whose mean residual can mark a segment.
run_probes <- 25L
segment_sd <- 4

correct_waves <- function(signal, measures, covariates = NULL, df = 4L,
                          trim = 2.5, iterations = 5L, block = NULL,
                          extra = character(), BPPARAM = NULL, sink = NULL,
                          overwrite = FALSE) {
  frame <- as_measures_frame(measures)
  delayed <- is_delayed(signal)
  y <- if (delayed) {
    check_delayed_signal(signal, nrow(frame))
  } else {
    check_signal(signal, nrow(frame))
  }
  # With workers, the collector's room is made before the plan.
  if (!is.null(BPPARAM)) make_gc_room()
  plan <- wave_plan(frame, y, covariates, df, trim, iterations, extra)
  BPPARAM <- check_bpparam(BPPARAM)
  block <- if (delayed && is.null(block)) {
    delayed_block(nrow(frame))
  } else {
    check_block(block, nrow(frame), serial = is.null(BPPARAM))
  }
  if (!delayed && !is.null(sink)) {
    stop_arg("'sink' is the HDF5 file for the result of a DelayedMatrix ",
             "'signal'; a matrix 'signal' gives a matrix")
  }
  if (!length(plan$rows) && length(y)) {
    warning("no probe has a finite value of every covariate; 'signal' ",
            "comes back unchanged", call. = FALSE)
  }
  if (delayed) {
    return(correct_delayed(y, plan, frame, block, BPPARAM, sink,
                           check_overwrite(overwrite)))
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
# samples is fitted on: the covariates (chosen here once for the whole call
# with covariates = "auto", from a few of the samples of `y`), the design
# and its cross-products, the subset of probes for the median and the MAD,
# the runs of neighbours, the bins of the waviness figures, `trim` and
# `iterations`.  Made once, in the caller, and handed to every worker.
wave_plan <- function(frame, y, covariates, df, trim, iterations,
                      extra = character()) {
  extra <- check_covariates(extra, frame, "extra", empty = TRUE)
  trim <- check_trim(trim)
  iterations <- check_whole(iterations, "iterations", 1L, min = 0L)
  choice <- NULL
  if (identical(covariates, "auto")) {
    df <- check_whole(df, "df", 1L)
    # Only the samples the choice looks at are read (of a DelayedMatrix too).
    use <- auto_samples(ncol(y))
    choice <- choose_covariates(read_columns(y, use), frame, extra, df,
                                use = seq_along(use))
    covariates <- choice$covariates
    df <- rep_len(df, length(covariates))
    choice <- choice$correlations
    # The fragment measures are taken where present; only the columns the
    # user named are worth a word when they cannot be fitted.
    named <- extra
  } else {
    if (is.null(covariates)) {
      covariates <- measure_columns_of(frame)
      named <- extra
      if (!length(c(covariates, extra))) {
        stop_arg("'measures' holds no measure column (gc_probe, gc_<flank>, ",
                 "fragment_length, fragment_gc); name the columns to fit in ",
                 "'covariates'")
      }
    } else {
      covariates <- check_covariates(covariates, frame)
      named <- c(covariates, extra)
    }
    covariates <- unique(c(covariates, extra))
    df <- check_whole(df, "df", length(covariates))
  }
  design <- wave_design(frame, covariates, df)
  dropped <- intersect(design$dropped, named)
  if (length(dropped)) {
    warning("covariate", if (length(dropped) > 1L) "s", " ",
            paste0("'", dropped, "'", collapse = ", "),
            " take", if (length(dropped) == 1L) "s", " a single ",
            "value on the probes and ", if (length(dropped) == 1L)
            "is" else "are", " left out of the fit", call. = FALSE)
  }
  rows <- design$rows
  sub <- unique(as.integer(round(seq(1, length(rows),
                                     length.out = min(length(rows),
                                                      scale_probes)))))
  list(probes = nrow(frame), rows = rows, x = design$x,
       xtx = .Call(R_design_gram, design$x),
       sub = sub, runs = design$runs,
       columns = design$columns, terms = design$terms,
       covariates = covariates, correlations = choice,
       # Waviness of every sample as it goes in and as it comes out.
       qc = qc_layout(frame, qc_gc_column(frame), 1e6, 11L),
       qc_gc = qc_gc_column(frame),
       trim = trim, iterations = iterations)
}

check_block <- function(block, probes, serial = FALSE) {
  if (is.null(block)) {
    # Blocks of about 32 MB: large enough for the products with the design
    # to read it once for several samples, small enough to stay in memory
    # the allocator reuses.  In this process alone, 64 MB: every pass over
    # the design then serves twice the samples (a sixth less time at
    # 1,000,000 probes), and there are no workers to share the blocks out.
    values <- if (serial) 8000000L else 4000000L
    block <- max(1L, min(32L, values %/% max(1L, probes)))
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
            " coefficient", if (ncol(plan$x) != 1L) "s", " and ",
            if (length(few) > 1L) "come" else "comes",
            " back unchanged", call. = FALSE)
  }
  dimnames(fits$coefficients) <- list(plan$columns, names)
  list(
    summary = data.frame(sample = samples, fits$stats,
                         stringsAsFactors = FALSE),
    coefficients = fits$coefficients,
    covariates = plan$covariates,
    correlations = plan$correlations,
    terms = plan$terms,
    measures = frame[unique(c(intersect("chrom", names(frame)), "start", "end",
                              plan$covariates, plan$qc_gc))],
    qc_gc = plan$qc_gc,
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

# Samples whose values on the design rows `rows` (at least `least` of them
# finite) differ by no more than round-off.  A few leading values rule out
# nearly every real sample before a whole column is read.
flat_samples <- function(y, rows, least) {
  samples <- ncol(y)
  flat <- logical(samples)
  if (!length(rows) || !samples) return(flat)
  level <- function(v) {
    v <- v[is.finite(v)]
    if (!length(v)) return(NA)
    spread <- max(v) - min(v)
    spread <= 64 * .Machine$double.eps * max(abs(v))
  }
  lead <- y[rows[seq_len(min(length(rows), 256L))], , drop = FALSE]
  for (j in which(vapply(seq_len(samples), function(j) {
    !isFALSE(level(lead[, j]))
  }, NA))) {
    v <- y[rows, j]
    flat[j] <- isTRUE(level(v)) && sum(is.finite(v)) >= least
  }
  flat
}

# --- the choice of covariates ------------------------------------------------

# Up to this many samples, and this many of their autosomal probes, evenly
# spaced, make the "auto" choice: a median |r| over 50 samples of 200,000
# probes is within about 0.001 of the one over all probes.
choice_samples <- 50L
choice_probes <- 200000L

# Windows of at most `short_flank` positions each side measure GC at the
# probe's scale, those of at least `long_flank` the long-range waves.
short_flank <- 500
long_flank <- 2500

# The samples that make the "auto" choice among `samples`.
auto_samples <- function(samples) {
  unique(as.integer(round(seq(1, samples,
                              length.out = min(samples, choice_samples)))))
}

# The "auto" choice of covariates, made once for a whole call on the
# autosomes of the samples `use` of `y` (probes in rows; at most
# `choice_probes` of them, evenly spaced): the long GC
# window (flank >= 2,500) with the highest median |r| with the signal, then
# the short one (flank <= 500, gc_probe included) with the highest median
# |r| with what a fit on the long window leaves, then the fragment measures
# present and the `extra` columns.  Returns the covariates in that order
# and a data frame of the correlations behind the choice.
choose_covariates <- function(y, frame, extra = character(), df = 4L,
                              use = auto_samples(ncol(y))) {
  flanks <- window_flanks(frame)
  short <- names(flanks)[flanks <= short_flank]
  long <- names(flanks)[flanks >= long_flank]
  if (!length(short) || !length(long)) {
    stop_arg("covariates = \"auto\" chooses one GC window of each scale and ",
             "needs one whose flank is 500 or less (gc_probe counts) and one ",
             "whose flank is 2,500 or more; 'measures' has ",
             if (length(flanks)) paste0(names(flanks), collapse = ", ") else
               "none", ". Measure them with 'flanks' in measure_genome(), ",
             "such as flanks = c(12, 25, 50, 100, 250, 500, 1000, 2500, 5000, ",
             "10000, 25000, 50000, 100000, 250000, 500000)")
  }
  autosomes <- autosome_rows(frame)
  rows <- which(autosomes)
  if (length(rows) > choice_probes) {
    rows <- rows[unique(as.integer(round(seq(1, length(rows),
                                             length.out = choice_probes))))]
  }
  windows <- lapply(stats::setNames(nm = names(flanks)), function(column) {
    covariate_values(frame, column)[rows]
  })
  # Samples go through a few at a time: at most a few columns of the signal
  # are copied at once.
  chunks <- split(use, ceiling(seq_along(use) / 4L))
  none <- list(bin_rows = integer(), bin_ends = integer(),
               walk_rows = integer(), walk_first = integer())
  correlate <- function(v, columns) {
    .Call(R_wave_stats, v, none$bin_rows, none$bin_ends, none$walk_rows,
          none$walk_first, unname(windows[columns]))$correlation
  }
  raw <- do.call(cbind, lapply(chunks, function(cols) {
    correlate(as_double_matrix(y[rows, cols, drop = FALSE]), names(flanks))
  }))
  score <- function(r) {
    r <- abs(r)
    if (all(is.na(r))) 0 else stats::median(r, na.rm = TRUE)
  }
  raw_score <- stats::setNames(apply(raw, 1L, score), names(flanks))
  chosen_long <- long[which.max(raw_score[long])]

  # What a least-squares fit on the long window leaves of each sample.
  x_long <- windows[[chosen_long]]
  fit_rows <- which(!is.na(x_long))
  term <- if (length(fit_rows)) spline_term(chosen_long, x_long[fit_rows], df)
  x <- cbind(1, if (!is.null(term)) spline_basis(x_long[fit_rows], term))
  whole <- qr(x)
  left <- do.call(cbind, lapply(chunks, function(cols) {
    v <- as_double_matrix(y[rows, cols, drop = FALSE])
    r <- matrix(NA_real_, nrow(v), ncol(v))
    for (k in seq_len(ncol(v))) {
      vk <- v[fit_rows, k]
      ok <- is.finite(vk)
      if (sum(ok) <= ncol(x)) next
      # Coefficients of aliased columns (NA from qr.coef) count as 0.
      beta <- if (all(ok)) qr.coef(whole, vk) else
        qr.coef(qr(x[ok, , drop = FALSE]), vk[ok])
      beta[is.na(beta)] <- 0
      r[fit_rows[ok], k] <- vk[ok] - drop(x[ok, , drop = FALSE] %*% beta)
    }
    correlate(r, short)
  }))
  left_score <- stats::setNames(apply(matrix(left, nrow = length(short)), 1L,
                                      score), short)
  chosen_short <- short[which.max(left_score)]

  fragments <- intersect(c("fragment_length", "fragment_gc"),
                         measure_columns_of(frame))
  correlations <- data.frame(
    column = names(flanks), flank = unname(flanks),
    scale = ifelse(flanks <= short_flank, "short",
                   ifelse(flanks >= long_flank, "long", "")),
    median_abs_r = unname(raw_score),
    median_abs_r_left = unname(left_score[names(flanks)]),
    chosen = names(flanks) %in% c(chosen_short, chosen_long),
    stringsAsFactors = FALSE, row.names = NULL)
  attr(correlations, "samples") <- length(use)
  attr(correlations, "autosomes") <- attr(autosomes, "named")
  list(covariates = unique(c(chosen_short, chosen_long, fragments, extra)),
       correlations = correlations)
}

as_double_matrix <- function(v) {
  if (!is.double(v)) storage.mode(v) <- "double"
  v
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
  .Call(R_spline_basis, as.double(x), as.double(term$all_knots), term$null)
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
  x <- design_matrix(values, covariates, terms, rows)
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
# fit left a probe out for a missing covariate.  With a matrix `beta` (one
# sample a column, `centre` one value each), a matrix of waves, one a column;
# `basis` (wave_basis()) may be made once for several calls.
wave_values <- function(frame, covariates, terms, beta, centre,
                        basis = wave_basis(frame, covariates, terms)) {
  samples <- if (is.matrix(beta)) ncol(beta) else 1L
  beta <- matrix(beta, ncol = samples)
  wave <- matrix(NA_real_, nrow(frame), samples)
  wave[basis$rows, ] <- basis$x %*% beta -
    rep(centre, each = length(basis$rows))
  if (samples == 1L) drop(wave) else wave
}

# The design of a fit on the probes of `frame`: the rows whose covariates
# are all finite, and the intercept and each term's basis there.
wave_basis <- function(frame, covariates, terms) {
  values <- lapply(covariates, covariate_values, frame = frame)
  rows <- which(Reduce(`&`, lapply(values, Negate(is.na))))
  list(rows = rows, x = design_matrix(values, covariates, terms, rows))
}

# The intercept and each term's spline_basis() on the design rows `rows`
# of the covariates' `values`, written in place.
design_matrix <- function(values, covariates, terms, rows) {
  used <- vapply(terms, `[[`, "", "name")
  .Call(R_design_matrix,
        lapply(used, function(name) values[[match(name, covariates)]][rows]),
        lapply(terms, `[[`, "all_knots"), lapply(terms, `[[`, "null"),
        length(rows))
}

# --- the fit -----------------------------------------------------------------

# Fits the columns of `y` (design rows, one sample a column) in the native
# library.  Returns the coefficients and, per sample, the probes in the fit,
# those kept after trimming, the rounds run, whether the trimming settled,
# the centre (the mean signal of the kept probes) and the share of their
# variance the wave explains, with the residuals and the offset that make
# the corrected signal.  A sample with too few probes has NA coefficients
# and centre, and NULL residuals.  With `values`, the corrected signal
# itself comes back instead of the residuals: `values`, residuals + offset
# where `y` has a finite value and `y` elsewhere (and in the samples with
# too few probes).
#
# A round takes the deviations of every probe from the fit, their median
# and MAD on the subset `sub`, and refits on
# the probes within `trim` MADs that lie in no run of neighbours (`runs`)
# sitting off the fit together; the normal equations change by the rows
# that changed side.  The rounds stop once at most one in 10,000 of a
# sample's probes change side.
fit_block <- function(x, xtx, y, sub, runs, trim, iterations,
                      values = FALSE) {
  fit <- .Call(R_fit_block, x, xtx, y, as.integer(sub), runs$order,
               runs$starts, runs$ends, as.double(trim), as.integer(iterations),
               values)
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
  waves <- attr(x, "waves")
  s <- waves$summary
  cat("GC wave correction of ", nrow(s), " sample", if (nrow(s) != 1L) "s",
      " on ", paste(waves$covariates, collapse = ", "),
      "; summary() gives the fit of each\n", sep = "")
  print(correction_values(x), ...)
  invisible(x)
}

summary.brantoc_correction <- function(object, ...) {
  correction_summary(attr(object, "waves"))
}

# The summary of a correction from its "waves" attribute (of a matrix
# result, or of a DelayedMatrix one).
correction_summary <- function(waves) {
  out <- waves$summary
  attr(out, "covariates") <- waves$covariates
  attr(out, "correlations") <- waves$correlations
  attr(out, "qc_gc") <- if (!"qc_gc" %in% names(waves)) "gc_500kb" else
    if (is.null(waves$qc_gc)) NA_character_ else waves$qc_gc
  class(out) <- c("summary.brantoc_correction", "data.frame")
  out
}

print.summary.brantoc_correction <- function(x, ...) {
  correlations <- attr(x, "correlations")
  # A subset of the summary is a plain data frame of some of its rows.
  if (length(attr(x, "covariates"))) {
    cat("Covariates: ", paste(attr(x, "covariates"), collapse = ", "), "\n",
        sep = "")
  }
  note <- if ("qc_gc" %in% names(attributes(x))) qc_gc_note(attr(x, "qc_gc"))
  if (!is.null(note)) cat(note, "\n", sep = "")
  if (!is.null(correlations)) {
    cat("Chosen from the median |r| of ", attr(correlations, "samples"),
        " sample", if (attr(correlations, "samples") != 1L) "s", " on ",
        if (isTRUE(attr(correlations, "autosomes"))) "the autosomes" else
          "every chromosome (none is named by a number)",
        " (short windows: with what the long one leaves):\n", sep = "")
    shown <- correlations
    attr(shown, "samples") <- attr(shown, "autosomes") <- NULL
    shown$flank <- flank_labels(shown$flank)
    print(shown, digits = 3L, row.names = FALSE)
  }
  cat("\n")
  plain <- x
  attr(plain, "covariates") <- attr(plain, "correlations") <- NULL
  attr(plain, "qc_gc") <- NULL
  class(plain) <- "data.frame"
  print(plain, ...)
  invisible(x)
}

coef.brantoc_correction <- function(object, ...) {
  attr(object, "waves")$coefficients
}
