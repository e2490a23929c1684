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
  # A covariate enters the fit on the chromosomes where it takes enough
  # independent values to tell a wave from a copy-number level, and not at
  # all when there are none.
  levels <- level_covariates(frame, covariates, df)
  warn_levels(levels, named)
  keep <- !covariates %in% levels$flat
  covariates <- covariates[keep]
  df <- df[keep]
  informs <- levels$informs[, keep, drop = FALSE]
  # The fit takes the chromosomes that inform every covariate; while none
  # does, the covariate informing the fewest probes is left out.
  apart <- character()
  while (length(covariates) > 1L && !any(rowSums(!informs) == 0)) {
    reach <- colSums(informs * levels$probes)
    worst <- which.min(reach)
    apart <- c(apart, covariates[worst])
    covariates <- covariates[-worst]
    df <- df[-worst]
    informs <- informs[, -worst, drop = FALSE]
  }
  apart <- intersect(apart, named)
  if (length(apart)) {
    warning(paste0("covariate '", apart, "' informs no chromosome that ",
                   "every other covariate informs, and is left out of the ",
                   "fit", collapse = "\n"), call. = FALSE)
  }
  design <- wave_design(frame, covariates, df, informs)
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
       centring = design$centring, applied = design$applied,
       covariates = covariates, informs = informs, selection = choice,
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
    informative = plan$informs[, plan$covariates, drop = FALSE],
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
# `choice_floor` of the spread a fit on every candidate leaves, both spreads
# taken on the degrees of freedom their fits leave.  Returns the
# covariates in the order chosen (then `extra`) and a data frame of the
# steps: the column, its flank, the spread after it and its gain.
choose_covariates <- function(y, frame, extra = character(), df = 4L,
                              use = auto_samples(ncol(y))) {
  flanks <- window_flanks(frame)
  fragments <- intersect(c("fragment_length", "fragment_gc"),
                         measure_columns_of(frame))
  candidates <- setdiff(c(names(flanks), fragments), extra)
  levels <- level_covariates(frame, candidates, rep(df, length(candidates)))
  candidates <- setdiff(candidates, levels$flat)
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
  chroms <- design_chroms(frame, rows)
  chrom <- chroms$code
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
    b <- within(spline_basis(x, term))
    # As in the fit: nothing from the chromosomes that do not inform it.
    if (column %in% candidates) {
      informs <- levels$informs[match(chroms$names, levels$chroms), column]
      b[!informs[chrom], ] <- 0
    }
    b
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
  # Spreads are compared as if taken on the degrees of freedom left: a fit
  # on k columns (and the chromosome means) takes about k / n of the
  # spread of pure noise off, which no covariate of its own would.
  fair <- function(spread, k) {
    spread * sqrt(length(rows) / max(1, length(rows) - k - length(counts)))
  }
  every <- spread_of(left, everything[, beyond, drop = FALSE])
  floor <- fair(every, ncol(everything))
  rm(everything)
  spread <- spread_of(left)
  k <- ncol(q)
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
    more <- tries[[best]]$basis
    gain <- if (spread > 0) {
      1 - fair(spreads[best], k + ncol(more)) / fair(spread, k)
    } else {
      0
    }
    if (gain < choice_gain && fair(spread, k) <= floor * (1 + choice_floor)) break
    column <- remaining[best]
    chosen <- c(chosen, column)
    k <- k + ncol(more)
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
  attr(steps, "floor") <- every
  attr(steps, "samples") <- length(use)
  attr(steps, "probes") <- length(rows)
  attr(steps, "autosomes") <- attr(autosomes, "named")
  list(covariates = unique(c(chosen, extra)), selection = steps)
}

# A chromosome informs a covariate when the covariate swings between its
# lower and its upper quarter there at least this many times per
# coefficient of its spline (its df and one).
swings_per_coefficient <- 5L

# How far each of `covariates` (with `df`) varies along each chromosome,
# counted in swings: the times it goes from at or below its lower quartile
# on the chromosome to at or above its upper quartile, or back, in
# position order (a covariate with equal quartiles there: from that value
# to others, or from below it to above it).  A constant gives none; a
# window of GC of width w about L / (2 w) on a chromosome of length L,
# whatever the density of the probes; a value of each probe's own (its GC,
# its fragment between sites) about half the probes.  Swings count the
# independent values a covariate takes, where changes between neighbouring
# probes would count each step of a window sliding base by base: a window
# as wide as a good part of its chromosome is a smooth function of
# position there, which a spline could bend into any copy-number step
# along it.  A chromosome where a covariate swings fewer than
# `swings_per_coefficient` times a coefficient of its spline does not
# inform it (a count that reaches the need may be that of every few
# probes).  The quartiles are those of at most `quartile_probes` evenly
# spaced probes of the chromosome.  Returns the chromosome names (`chroms`,
# as design_chroms() gives them) and their probes, the swings (a
# chromosomes x covariates integer matrix), the swings each covariate
# needs (`need`), which chromosomes inform which covariate (`informs`) and
# the covariates no chromosome informs (`flat`), which do not enter the
# fit.
level_covariates <- function(frame, covariates, df) {
  chrom <- design_chroms(frame, seq_len(nrow(frame)))
  code <- chrom$code
  mid <- as.double(frame$start) + as.double(frame$end)
  ord <- if (is.unsorted(code) ||
             any(mid[-1L] < mid[-length(mid)] & code[-1L] == code[-length(code)])) {
    order(code, mid)
  } else {
    seq_along(code)
  }
  rm(mid)
  code <- code[ord]
  groups <- length(chrom$names)
  # The first and last place of each chromosome in position order.
  last <- cumsum(tabulate(code, groups))
  first <- c(1L, last[-groups] + 1L)
  swings <- matrix(0L, groups, length(covariates),
                   dimnames = list(chrom$names, covariates))
  need <- swings_per_coefficient * (as.integer(df) + 1L)
  for (g in seq_len(groups)) {
    len <- last[g] - first[g] + 1L
    if (len < 2L) next
    # The probes the quartiles are taken on, and every few probes.
    at <- ord[first[g] - 1L + as.integer(round(seq(1, len, length.out =
                                                     min(len, quartile_probes))))]
    step <- len %/% quartile_probes
    every <- if (step > 1L) ord[seq(first[g], last[g], by = step)]
    whole <- if (len <= quartile_probes) at else ord[first[g]:last[g]]
    for (i in seq_along(covariates)) {
      value <- function(rows) covariate_values(frame, covariates[i], rows)
      sides <- quarter_sides(value(at))
      count <- -1L
      if (!is.null(every)) {
        count <- quarter_swings(value(every), sides)
        if (count < need[i]) count <- -1L
      }
      # Taking values out never adds a swing: every few probes that swing
      # often enough settle it, and only the others are counted whole.
      if (count < 0L) count <- quarter_swings(value(whole), sides)
      swings[g, i] <- count
    }
  }
  informs <- swings >= rep(need, each = groups)
  list(chroms = chrom$names, probes = tabulate(code, groups), swings = swings,
       need = stats::setNames(need, covariates), informs = informs,
       flat = covariates[!apply(informs, 2L, any)])
}

# At most this many evenly spaced probes of a chromosome give the quartiles
# its swings are counted between.
quartile_probes <- 4000L

# The two sides a covariate swings between, from its values `x` (missing
# ones left out) on the probes that give the quartiles: at or below the
# lower quartile and at or above the upper one; with equal quartiles, that
# value and the others (when all others lie on one side of it), or below
# and above it.  NULL when no value swings at all.
quarter_sides <- function(x) {
  if (anyNA(x)) x <- x[!is.na(x)]
  if (length(x) < 2L) return(NULL)
  q <- stats::quantile(x, c(0.25, 0.75), names = FALSE)
  list(q = q, tied = if (q[1L] < q[2L]) "" else if (!any(x < q[1L])) "low" else
    if (!any(x > q[1L])) "high" else "both")
}

# The swings of x (in position order, missing values left out) between the
# `sides` of quarter_sides().
quarter_swings <- function(x, sides) {
  if (is.null(sides)) return(0L)
  if (anyNA(x)) x <- x[!is.na(x)]
  q <- sides$q
  state <- switch(sides$tied,
                  low = 2L * (x > q[1L]) - 1L,
                  high = 2L * (x >= q[1L]) - 1L,
                  both = sign(x - q[1L]),
                  (x >= q[2L]) - (x <= q[1L]))
  state <- state[state != 0]
  if (length(state) < 2L) return(0L)
  sum(state[-1L] != state[-length(state)])
}

# A warning for the named covariates `named` that no chromosome informs
# (of `levels`, from level_covariates()), left out of the fit.
warn_levels <- function(levels, named) {
  flat <- intersect(levels$flat, named)
  if (!length(flat)) return(invisible())
  why <- vapply(flat, function(covariate) {
    swings <- levels$swings[, covariate]
    most <- which.max(swings)
    paste0("covariate '", covariate, "' swings between its lower and upper ",
           "quarter fewer than ", levels$need[[covariate]], " times along ",
           if (length(swings) > 1L) "every chromosome" else
             if (nzchar(levels$chroms)) paste0("chromosome ", levels$chroms) else
               "the probes",
           " (at most ", swings[most],
           if (length(swings) > 1L) paste0(", on chromosome ", levels$chroms[most]),
           "): it takes too few independent values there to tell a wave ",
           "from a chromosome's or an arm's copy-number level, and is left ",
           "out of the fit")
  }, "")
  warning(paste(why, collapse = "\n"), call. = FALSE)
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
