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
  BPPARAM <- small_job_here(check_bpparam(BPPARAM), y)
  block <- if (delayed && is.null(block)) {
    delayed_block(nrow(frame))
  } else {
    check_block(block, nrow(frame), serial = is.null(BPPARAM),
                forked = forks_own_workers(BPPARAM, y))
  }
  # With workers, the collector's room for the blocks is made before the
  # plan: workers forked after it start with that room.
  if (!is.null(BPPARAM)) make_gc_room(block_room(min(block, ncol(y)), nrow(y)))
  plan <- wave_plan(frame, y, covariates, df, trim, iterations, extra)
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
  read_into <- NULL
  if (!is.null(BPPARAM)) {
    # A block the workers leave in a file is read straight into the result,
    # a new matrix (made as the first block comes back, while the workers
    # go on) that the blocks fill column by column: every sample comes back
    # from the workers, or the call fails.
    fresh <- FALSE
    read_into <- function(cols, path) {
      on.exit(unlink(path))
      if (!fresh) {
        out <<- .Call(R_result_matrix, nrow(y), ncol(y))
        fresh <<- TRUE
      }
      .Call("R_spool_read", path, out, cols[1L], length(cols), PACKAGE = "brantoc")
    }
  }
  fits <- run_blocks(plan, y, block, BPPARAM,
                     write = function(cols, values) out[, cols] <<- values,
                     read_into = read_into)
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
    choice <- choice$selection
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
  # No covariate that cannot tell a wave from a chromosome's level enters
  # the fit.
  levels <- level_covariates(frame, covariates, df)
  if (length(levels)) {
    warn_levels(levels[names(levels) %in% named],
                attr(levels, "changes")[names(levels) %in% named])
    keep <- !covariates %in% names(levels)
    covariates <- covariates[keep]
    df <- df[keep]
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
       centring = design$centring,
       covariates = covariates, selection = choice,
       # Waviness of every sample as it goes in and as it comes out.
       qc = qc_layout(frame, qc_gc_column(frame), 1e6, 11L),
       qc_gc = qc_gc_column(frame),
       trim = trim, iterations = iterations)
}

# Signal values below which a correction is done in this process whatever
# back-end is asked for: about half a second of fits, less than starting the
# workers, handing them the blocks and taking the results back costs.
worker_min_values <- 1e7

# NULL for a job too small to pay for the workers of BPPARAM, with a message
# that says so (see small_jobs_here()); BPPARAM otherwise.
small_job_here <- function(BPPARAM, y) {
  if (is.null(BPPARAM) || !small_jobs_here() ||
      as.double(nrow(y)) * ncol(y) >= worker_min_values) {
    return(BPPARAM)
  }
  message("correcting 'signal' in this process: ", ncol(y), " sample",
          if (ncol(y) != 1L) "s", " of ", format_count(nrow(y)), " probes ",
          "are too few to pay for the workers of 'BPPARAM'")
  NULL
}

check_block <- function(block, probes, serial = FALSE, forked = FALSE) {
  if (is.null(block)) {
    # Blocks of about 32 MB: large enough for the products with the design
    # to read it once for several samples, small enough to stay in memory
    # the allocator reuses.  In this process alone, 64 MB: every pass over
    # the design then serves twice the samples (a sixth less time at
    # 1,000,000 probes), and there are no workers to share the blocks out.
    # On workers forked for the call, which take no tasks and so pay
    # nothing per block, about 12 MB: four of them then share the memory
    # bus and the last-level cache with a fifth less time per sample than
    # with blocks of 32 MB (at 100,000 probes).
    values <- if (forked) 1500000L else if (serial) 8000000L else 4000000L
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
    selection = plan$selection,
    terms = plan$terms,
    centring = plan$centring,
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
# spaced, make the "auto" choice.
choice_samples <- 10L
choice_probes <- 25000L

# A step of the "auto" selection must cut the spread of what is left by at
# least `choice_gain` of it; the selection goes on past that while the
# spread is above that of a fit on every candidate by more than
# `choice_floor` of it.
choice_gain <- 0.003
choice_floor <- 0.001

# Values of the signal this many robust standard deviations from a
# sample's median play no part in the choice.
choice_outlier <- 20

# The samples that make the "auto" choice among `samples`.
auto_samples <- function(samples) {
  unique(as.integer(round(seq(1, samples,
                              length.out = min(samples, choice_samples)))))
}

# The "auto" choice of covariates, made once for a whole call on the
# autosomes of the samples `use` of `y` (probes in rows; at most
# `choice_probes` of them, evenly spaced): forward selection among every GC
# window and the fragment measures that vary within chromosomes, after the
# `extra` columns, which always enter.  Each step fits the natural spline
# (`df`) of every candidate left, within chromosomes, by least squares on
# top of those chosen, and takes the one that cuts most the spread of what
# is left: the median over the samples of its MAD.  It stops when the best
# cut is below `choice_gain` of the spread and the spread is within
# `choice_floor` of the spread a fit on every candidate leaves.  Returns the
# covariates in the order chosen (then `extra`) and a data frame of the
# steps: the column, its flank, the spread after it and its gain.
choose_covariates <- function(y, frame, extra = character(), df = 4L,
                              use = auto_samples(ncol(y))) {
  flanks <- window_flanks(frame)
  fragments <- intersect(c("fragment_length", "fragment_gc"),
                         measure_columns_of(frame))
  candidates <- setdiff(c(names(flanks), fragments), extra)
  levels <- level_covariates(frame, candidates, rep(df, length(candidates)))
  candidates <- setdiff(candidates, names(levels))
  if (!length(candidates) && !length(extra)) {
    stop_arg("covariates = \"auto\" chooses among the GC windows and ",
             "fragment measures, and 'measures' has none that varies ",
             "within chromosomes; measure windows with 'flanks' in ",
             "measure_genome(), such as flanks = c(12, 25, 50, 100, 250, ",
             "500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, ",
             "500000)")
  }
  autosomes <- autosome_rows(frame)
  columns <- c(extra, candidates)
  values <- lapply(stats::setNames(nm = columns), covariate_values,
                   frame = frame)
  rows <- which(autosomes & stats::complete.cases(values))
  if (length(rows) > choice_probes) {
    rows <- rows[unique(as.integer(round(seq(1, length(rows),
                                             length.out = choice_probes))))]
  }
  chrom <- design_chroms(frame, rows)$code
  counts <- tabulate(chrom, max(chrom, 0L))
  # Within chromosomes: each chromosome's mean taken off.
  within <- function(v) {
    v - rowsum(v, chrom)[as.character(chrom), , drop = FALSE] / counts[chrom]
  }
  signal <- as_double_matrix(y[rows, use, drop = FALSE])
  for (k in seq_len(ncol(signal))) {
    v <- signal[, k]
    have <- is.finite(v)
    centre <- if (any(have)) stats::median(v[have]) else 0
    spread <- if (any(have)) stats::mad(v[have], centre) else 0
    far <- !have | (spread > 0 & abs(v - centre) > choice_outlier * spread)
    v[far] <- centre
    signal[, k] <- v
  }
  left <- within(signal)
  rm(signal)
  # r less its projection on the orthonormal columns `basis`.
  project <- function(r, basis) .Call(R_choice_project, r, basis, 1L)
  # The median over the samples of the MAD of what is left of r once its
  # projection on `basis` (NULL: none) is taken off.
  spread_of <- function(r, basis = NULL) {
    stats::median(.Call(R_choice_spread, r, basis))
  }
  # Each column's spline, within chromosomes.
  bases <- lapply(stats::setNames(nm = columns), function(column) {
    x <- values[[column]][rows]
    term <- spline_term(column, x, df)
    if (is.null(term)) return(NULL)
    within(spline_basis(x, term))
  })
  # b less its projection on the orthonormal columns `basis` (twice: once
  # is not orthogonal to rounding).
  off <- function(b, basis) {
    if (is.null(b) || !ncol(basis)) return(b)
    .Call(R_choice_project, b, basis, 2L)
  }
  # The orthonormal columns that span b (those nearly spanned by the ones
  # before them left out).
  orthonormal <- function(b) {
    if (is.null(b)) return(NULL)
    q <- .Call(R_choice_orthonormal, b, 1e-7)
    if (!ncol(q)) NULL else q
  }
  start <- spread_of(left)
  q <- matrix(0, length(rows), 0L)
  for (column in extra) {
    more <- orthonormal(off(bases[[column]], q))
    if (!is.null(more)) {
      left <- project(left, more)
      q <- cbind(q, more)
    }
  }
  everything <- q
  for (column in candidates) {
    more <- orthonormal(off(bases[[column]], everything))
    if (!is.null(more)) everything <- cbind(everything, more)
  }
  beyond <- setdiff(seq_len(ncol(everything)), seq_len(ncol(q)))
  floor <- spread_of(left, everything[, beyond, drop = FALSE])
  rm(everything)
  spread <- spread_of(left)
  steps <- data.frame(column = character(), flank = double(),
                      spread = double(), gain = double(),
                      stringsAsFactors = FALSE)
  chosen <- character()
  # The candidates' columns, kept orthogonal to those chosen.
  current <- lapply(bases[candidates], off, basis = q)
  rm(bases)
  remaining <- candidates
  while (length(remaining)) {
    tries <- lapply(remaining, function(column) {
      more <- orthonormal(current[[column]])
      if (is.null(more)) return(NULL)
      list(basis = more, spread = spread_of(left, more))
    })
    spreads <- vapply(tries, function(t) if (is.null(t)) Inf else t$spread, 0)
    best <- which.min(spreads)
    if (!length(best) || !is.finite(spreads[best])) break
    gain <- if (spread > 0) 1 - spreads[best] / spread else 0
    if (gain < choice_gain && spread <= floor * (1 + choice_floor)) break
    column <- remaining[best]
    chosen <- c(chosen, column)
    more <- tries[[best]]$basis
    # The same arithmetic as the try: what is left has its spread.
    left <- project(left, more)
    rm(tries)
    steps[nrow(steps) + 1L, ] <- list(
      column, if (column %in% names(flanks)) flanks[[column]] else NA_real_,
      spreads[best], gain)
    spread <- spreads[best]
    remaining <- remaining[-best]
    current <- lapply(current[remaining], off, basis = more)
  }
  attr(steps, "start") <- start
  attr(steps, "floor") <- floor
  attr(steps, "samples") <- length(use)
  attr(steps, "probes") <- length(rows)
  attr(steps, "autosomes") <- attr(autosomes, "named")
  list(covariates = unique(c(chosen, extra)), selection = steps)
}

as_double_matrix <- function(v) {
  if (!is.double(v)) storage.mode(v) <- "double"
  v
}

# --- covariates that follow the chromosomes ---------------------------------

# A covariate must change value between neighbouring probes at least this
# many times per coefficient of its spline (its df and one) along every
# chromosome that holds four times as many probes (along all of them
# together when none does).
changes_per_coefficient <- 10L

# The covariates among `covariates` (with `df`) that do not vary within
# chromosomes: constant along one, or changing value along it so seldom
# that the few stretches of equal value could take that chromosome's (or
# an arm's) copy-number level for a wave.  Fragment measures taken without
# restriction sites are the record's length and GC, one value a
# chromosome.  Returns, named by covariate, the chromosome where each
# fails (NA where it fails over all the probes together: no chromosome
# holds enough probes to judge alone), with attribute "changes" the least
# number of changes it needs.
level_covariates <- function(frame, covariates, df) {
  if (!length(covariates)) return(character())
  chrom <- if ("chrom" %in% names(frame)) frame$chrom else rep("", nrow(frame))
  names <- unique(chrom)
  code <- match(chrom, names)
  names <- as.character(names)
  mid <- as.double(frame$start) + as.double(frame$end)
  ord <- if (is.unsorted(code) ||
             any(mid[-1L] < mid[-length(mid)] & code[-1L] == code[-length(code)])) {
    order(code, mid)
  } else {
    seq_along(code)
  }
  rm(mid)
  code <- code[ord]
  # Changes between every few probes are a lower bound of those between
  # neighbours: a covariate that passes on them passes, and only the others
  # are counted on every probe.
  thin <- seq(1L, length(code), by = max(1L, length(code) %/% 20000L))
  rows <- tabulate(code, length(names))
  failed <- character()
  least <- integer()
  for (i in seq_along(covariates)) {
    need <- changes_per_coefficient * (df[i] + 1L)
    judged <- rows >= 4L * need
    changes <- function(at) {
      x <- covariate_values(frame, covariates[i], ord[at])
      cs <- code[at]
      have <- !is.na(x)
      if (!all(have)) {
        x <- x[have]
        cs <- cs[have]
      }
      if (length(x) < 2L) return(integer(length(names)))
      step <- cs[-1L] == cs[-length(cs)] & x[-1L] != x[-length(x)]
      tabulate(cs[-1L][step], length(names))
    }
    flat_of <- function(counted) {
      if (any(judged)) judged & counted < need else sum(counted) < need
    }
    flat <- flat_of(changes(thin))
    if (any(flat) && length(thin) < length(code)) {
      flat <- flat_of(changes(seq_along(code)))
    }
    if (any(flat)) {
      failed[covariates[i]] <- if (any(judged)) names[which(flat)[1L]] else
        NA_character_
    }
    least[covariates[i]] <- need
  }
  attr(failed, "changes") <- least[names(failed)]
  failed
}

# A warning for the named covariates `levels` (from level_covariates(),
# with the changes each needs) that are left out of the fit.
warn_levels <- function(levels, changes) {
  if (!length(levels)) return(invisible())
  where <- ifelse(is.na(levels), "the probes",
                  paste0("chromosome ", unname(levels)))
  warning(paste0("covariate '", names(levels), "' changes value between ",
                 "neighbouring probes fewer than ", changes,
                 " times along ", where, ", so that it could take ",
                 "a chromosome's copy-number level for a wave; it is left ",
                 "out of the fit", collapse = "\n"), call. = FALSE)
}

# --- the design --------------------------------------------------------------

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
  complete <- if (length(values)) {
    Reduce(`&`, lapply(values, Negate(is.na)))
  } else {
    rep(TRUE, nrow(frame))
  }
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
  # The spline columns are centred within chromosomes: the waves are then
  # told from the variation of the covariates along each chromosome, and
  # no covariate can take a chromosome's level, which the correction
  # leaves as it is.
  chrom <- design_chroms(frame, rows)
  centring <- list(chroms = chrom$names,
                   means = .Call(R_centre_design, x, chrom$code))
  list(rows = rows, x = x, terms = terms, columns = columns,
       dropped = setdiff(covariates, used), runs = probe_runs(frame, rows),
       centring = centring)
}

# The chromosome of each of the probes `rows` of `frame`, as codes into
# the names of the chromosomes present.
design_chroms <- function(frame, rows) {
  chrom <- if ("chrom" %in% names(frame)) frame$chrom[rows] else
    rep("", length(rows))
  names <- unique(chrom)
  code <- match(chrom, names)
  list(names = as.character(names), code = code)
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
# are all finite, and the intercept and each term's basis there, its
# spline columns centred within chromosomes by the fit's `centring`.
wave_basis <- function(frame, covariates, terms, centring = NULL) {
  values <- lapply(covariates, covariate_values, frame = frame)
  rows <- if (length(values)) {
    which(Reduce(`&`, lapply(values, Negate(is.na))))
  } else {
    seq_len(nrow(frame))
  }
  x <- design_matrix(values, covariates, terms, rows)
  if (!is.null(centring) && ncol(x) > 1L) {
    chrom <- design_chroms(frame, rows)
    at <- match(chrom$names[chrom$code], centring$chroms)
    x[, -1L] <- x[, -1L, drop = FALSE] - centring$means[at, , drop = FALSE]
  }
  list(rows = rows, x = x)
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
  attr(out, "selection") <- waves$selection
  attr(out, "qc_gc") <- if (!"qc_gc" %in% names(waves)) "gc_500kb" else
    if (is.null(waves$qc_gc)) NA_character_ else waves$qc_gc
  class(out) <- c("summary.brantoc_correction", "data.frame")
  out
}

print.summary.brantoc_correction <- function(x, ...) {
  selection <- attr(x, "selection")
  # A subset of the summary is a plain data frame of some of its rows.
  if (length(attr(x, "covariates"))) {
    cat("Covariates: ", paste(attr(x, "covariates"), collapse = ", "), "\n",
        sep = "")
  }
  note <- if ("qc_gc" %in% names(attributes(x))) qc_gc_note(attr(x, "qc_gc"))
  if (!is.null(note)) cat(note, "\n", sep = "")
  if (!is.null(selection)) {
    samples <- attr(selection, "samples")
    cat("Chosen by forward selection on ", samples, " sample",
        if (samples != 1L) "s", " and ", attr(selection, "probes"),
        " probes of ",
        if (isTRUE(attr(selection, "autosomes"))) "the autosomes" else
          "every chromosome (none is named by a number)",
        ": spread (median MAD) of what is left ",
        format(attr(selection, "start"), digits = 4L),
        " before, ", format(attr(selection, "floor"), digits = 4L),
        " on every candidate\n", sep = "")
    shown <- data.frame(step = seq_len(nrow(selection)),
                        column = selection$column,
                        flank = ifelse(is.na(selection$flank), "",
                                       flank_labels(selection$flank)),
                        spread = format(selection$spread, digits = 4L),
                        gain = sprintf("%.2f%%", 100 * selection$gain),
                        stringsAsFactors = FALSE)
    print(shown, row.names = FALSE)
  }
  cat("\n")
  plain <- x
  attr(plain, "covariates") <- attr(plain, "selection") <- NULL
  attr(plain, "qc_gc") <- NULL
  class(plain) <- "data.frame"
  print(plain, ...)
  invisible(x)
}

coef.brantoc_correction <- function(object, ...) {
  attr(object, "waves")$coefficients
}
