# The fit of a block of samples.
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

# Corrects the block `yb` (a double matrix: every probe, one sample a
# column) on `plan` (see wave_plan()).  Returns the corrected block, the
# coefficients and the fit statistics of its samples.
correct_block <- function(plan, yb) {
  # The products of the fit involve the design and coefficients, never a
  # missing value: R's scan of both operands for NaN before each product is
  # left out.
  old <- options(matprod = "blas")
  on.exit(options(old))
  rows <- plan$rows
  p <- ncol(plan$x)
  before <- wave_scores(yb, plan$qc, steps = FALSE)
  # Samples without spread beyond round-off have no wave to take off: they
  # settle at once and come back as they were.
  flat <- which(flat_samples(yb, rows, 2L * p))
  beta <- matrix(NA_real_, p, ncol(yb))
  stats <- data.frame(probes = integer(ncol(yb)), kept = integer(ncol(yb)),
                      rounds = integer(ncol(yb)), converged = logical(ncol(yb)),
                      centre = NA_real_, r_squared = NA_real_)
  for (j in flat) {
    v <- yb[rows, j]
    v <- v[is.finite(v)]
    beta[, j] <- c(mean(v), double(p - 1L))
    stats[j, c("probes", "kept")] <- length(v)
    stats$converged[j] <- TRUE
    stats$centre[j] <- mean(v)
  }
  fitted <- setdiff(seq_len(ncol(yb)), flat)
  all_rows <- length(rows) == nrow(yb)
  if (length(fitted)) {
    fit <- fit_block(plan$x, plan$xtx,
                     if (all_rows && length(fitted) == ncol(yb)) yb else
                       yb[rows, fitted, drop = FALSE], plan$sub,
                     plan$runs, plan$trim, plan$iterations, values = TRUE)
    beta[, fitted] <- fit$beta
    stats[fitted, names(fit$stats)] <- fit$stats
    # The fit's corrected signal is the block itself when it holds every
    # probe and sample (no copy made).
    values <- fit$values
    fit$values <- NULL
    if (!all_rows) {
      yb[rows, fitted] <- values
    } else if (length(fitted) == ncol(yb)) {
      dimnames(values) <- dimnames(yb)
      yb <- values
    } else {
      yb[, fitted] <- values
    }
    rm(values)
    yb <- applied_waves(plan, yb, beta, stats$centre, fitted)
  }
  after <- wave_scores(yb, plan$qc, steps = FALSE)
  stats$wf_before <- before$wf
  stats$wf_after <- after$wf
  stats$gcwf_before <- before$gcwf
  stats$gcwf_after <- after$gcwf
  list(values = yb, beta = beta, stats = stats)
}

# The corrected block `yb` with the fitted waves of the samples `fitted`
# (coefficients `beta`, centres `centre`) taken off the probes of the
# chromosomes left out of the fit (plan$applied): the effects estimated on
# the other chromosomes apply on all.  Values that cannot be fitted (not
# finite) stay as they are.
applied_waves <- function(plan, yb, beta, centre, fitted) {
  applied <- plan$applied
  if (is.null(applied)) return(yb)
  fitted <- fitted[!is.na(centre[fitted])]
  if (!length(fitted)) return(yb)
  v <- yb[applied$rows, fitted, drop = FALSE]
  wave <- applied$x %*% beta[, fitted, drop = FALSE] -
    rep(centre[fitted], each = length(applied$rows))
  has <- is.finite(v)
  v[has] <- v[has] - wave[has]
  yb[applied$rows, fitted] <- v
  yb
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
