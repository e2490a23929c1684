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
  attr(out, "selection") <- waves$selection
  attr(out, "qc_gc") <- if (!"qc_gc" %in% names(waves)) "gc_500kb" else
    if (is.null(waves$qc_gc)) NA_character_ else waves$qc_gc
  class(out) <- c("summary.brantoc_correction", "data.frame")
  out
}
