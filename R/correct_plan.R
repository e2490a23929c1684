# The plan of a correction: everything every block of samples is fitted
# on, made once in the caller, with the "auto" choice of covariates; and
# what the result tells of the fit (its "waves" attribute, its summary
# and the corrected values without them).

# At most this many probes (an evenly spaced subset) give the median and
# the MAD of a sample's residuals in each round.
scale_probes <- 100000L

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

# The corrected signal without the correction's attributes.
correction_values <- function(x) {
  waves <- attr(x, "waves")
  keep <- attributes(x)[intersect(c("dim", "dimnames", "names"),
                                  names(attributes(x)))]
  attributes(x) <- keep
  x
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
