# The fit of correct_waves() as it was written in R before it moved to the
# native library: the reference the native fit must agree with to rounding
# (run on R's reference BLAS, the two take the same steps).

ref_spline_basis <- function(x, term) {
  basis <- splines::splineDesign(term$all_knots, x, ord = 4L)
  basis[, -1L, drop = FALSE] %*% term$null
}

# Solves the normal equations a %*% beta = b by a pivoted Cholesky
# factorisation; coefficients of aliased columns are 0.
ref_solve_normal <- function(a, b) {
  r <- suppressWarnings(chol(a, pivot = TRUE))
  rank <- attr(r, "rank")
  pivot <- attr(r, "pivot")
  beta <- double(length(b))
  if (rank > 0L) {
    k <- seq_len(rank)
    r11 <- r[k, k, drop = FALSE]
    beta[pivot[k]] <- backsolve(r11, forwardsolve(t(r11), b[pivot[k]]))
  }
  beta
}

# The cross-products of the design rows `rows`, computed from whichever of
# `rows` and the rest is the smaller set.
ref_gram_rows <- function(x, xtx, rows, n) {
  if (length(rows) * 2L <= n) {
    crossprod(x[rows, , drop = FALSE])
  } else {
    xtx - crossprod(x[-rows, , drop = FALSE])
  }
}

# The centre, scale and outlier bound of a sample `v` (of its finite
# values on the subset `sub`, or on every row when the subset holds fewer
# than half its size of them): the median, the power of two at or below
# the MAD standard deviation, and 20 of those standard deviations in units
# of the scale (Inf without trimming or spread).
ref_sample_scale <- function(v, sub, trim) {
  u <- v[sub]
  u <- u[is.finite(u)]
  if (length(u) < length(sub) %/% 2L) u <- v[is.finite(v)]
  if (!length(u)) return(list(centre = 0, scale = 1, outlier = Inf))
  centre <- stats::median(u)
  sd <- 1.4826 * stats::median(abs(u - centre))
  if (!(sd > 0) || !is.finite(sd)) return(list(centre = centre, scale = 1, outlier = Inf))
  power <- floor(log2(sd))
  if (2^power > sd) power <- power - 1
  if (2^(power + 1) <= sd) power <- power + 1
  power <- max(-1000, min(1000, power))
  list(centre = centre, scale = 2^power,
       outlier = if (is.finite(trim)) 20 * sd / 2^power else Inf)
}

# Fits the columns of `y` (design rows, one sample a column).  Returns the
# coefficients and, per sample, the probes in the fit, those kept after
# trimming, the rounds run, whether the trimming settled, the centre (the
# mean signal of the kept probes) and the share of their variance the wave
# explains.  A sample with too few probes has NA coefficients and centre.
#
# Each sample is fitted as (y - centre) / scale (ref_sample_scale); values
# beyond the outlier bound start out trimmed, and those whose scaled value
# exceeds 2^480 are set aside like missing ones (their residuals are NA).
# A round takes the median and the MAD of the residuals on the subset
# `sub`, then the residuals of every probe from the median in one product
# with the design, and refits on the probes within `trim` MADs.  Trimmed
# probes are kept as row indices; the normal equations change by the rows
# that changed side.  The rounds stop once at most `settle` of a sample's
# probes change side.
ref_fit_block <- function(x, xtx, y, sub, runs, trim, iterations) {
  n <- nrow(x)
  p <- ncol(x)
  samples <- ncol(y)
  y[!is.finite(y)] <- NA_real_
  scales <- lapply(seq_len(samples), function(j) ref_sample_scale(y[, j], sub, trim))
  z <- y
  aside <- matrix(FALSE, n, samples)
  trimmed <- rep(list(integer()), samples)
  for (j in seq_len(samples)) {
    z[, j] <- (y[, j] - scales[[j]]$centre) / scales[[j]]$scale
    aside[, j] <- !is.na(z[, j]) & !(abs(z[, j]) <= 2^480)
    trimmed[[j]] <- which(!aside[, j] & abs(z[, j]) > scales[[j]]$outlier)
  }
  probes <- as.integer(colSums(!is.na(y) & !aside))
  clean <- probes == n
  coef_of <- function(beta_z, j) {
    coef <- scales[[j]]$scale * beta_z
    coef[1L] <- coef[1L] + scales[[j]]$centre
    coef
  }
  beta <- matrix(NA_real_, p, samples)
  beta_z <- matrix(NA_real_, p, samples)
  a <- vector("list", samples)
  b <- vector("list", samples)
  yy <- double(samples)
  residuals <- vector("list", samples)
  offset <- double(samples)
  stats <- list(probes = probes, kept = integer(samples), rounds = integer(samples),
                converged = logical(samples),
                centre = rep(NA_real_, samples),
                r_squared = rep(NA_real_, samples))
  active <- integer()
  for (j in seq_len(samples)) {
    if (stats$probes[j] < 2L * p) next
    fitted <- setdiff(which(!is.na(y[, j]) & !aside[, j]), trimmed[[j]])
    a[[j]] <- ref_gram_rows(x, xtx, fitted, n)
    yy[j] <- sum(z[fitted, j]^2)
    b[[j]] <- drop(crossprod(x[fitted, , drop = FALSE], z[fitted, j]))
    beta_z[, j] <- ref_solve_normal(a[[j]], b[[j]])
    beta[, j] <- coef_of(beta_z[, j], j)
    stats$kept[j] <- length(fitted)
    stats$converged[j] <- is.infinite(trim) || iterations == 0L
    if (!stats$converged[j]) active <- c(active, j)
  }
  settle <- stats$probes %/% 10000L
  xs <- x[sub, , drop = FALSE]
  round <- 0L
  while (length(active) && round < iterations) {
    round <- round + 1L
    # Median and MAD of the residuals on the subset.
    rs <- y[sub, active, drop = FALSE] - xs %*% beta[, active, drop = FALSE]
    shifted <- beta[, active, drop = FALSE]
    limit <- double(length(active))
    for (k in seq_along(active)) {
      r <- rs[, k]
      r <- r[!is.na(r)]
      if (length(r) < length(sub) %/% 2L) {
        j <- active[k]
        r <- y[, j] - drop(x %*% beta[, j])
        r <- r[!is.na(r)]
      }
      centre <- stats::median(r)
      shifted[1L, k] <- shifted[1L, k] + centre
      limit[k] <- trim * 1.4826 * stats::median(abs(r - centre))
    }
    deviation <- if (length(active) == samples) {
      y - x %*% shifted
    } else {
      y[, active, drop = FALSE] - x %*% shifted
    }
    for (k in seq_along(active)) {
      j <- active[k]
      dev <- deviation[, k]
      settled <- limit[k] == 0
      if (!settled) {
        now <- which(abs(dev) > limit[k] & !aside[, j])
        segment <- ref_segment_rows(dev, runs, limit[k], trim)
        segment <- segment[!aside[segment, j]]
        if (length(segment)) now <- unique(c(now, segment))
        before <- trimmed[[j]]
        added <- now[!now %in% before]
        restored <- before[!before %in% now]
        changes <- length(added) + length(restored)
        kept <- stats$kept[j] - length(added) + length(restored)
        settled <- changes <= settle[j] || kept < 2L * p
      }
      if (settled) {
        # The coefficients stand: this round's deviations, less the
        # median they were taken from, are the residuals.
        stats$converged[j] <- TRUE
        residuals[[j]] <- dev
        offset[j] <- shifted[1L, k] - beta[1L, j]
        next
      }
      xa <- x[added, , drop = FALSE]
      xr <- x[restored, , drop = FALSE]
      za <- z[added, j]
      zr <- z[restored, j]
      a[[j]] <- a[[j]] - crossprod(xa) + crossprod(xr)
      b[[j]] <- b[[j]] - drop(crossprod(xa, za)) + drop(crossprod(xr, zr))
      yy[j] <- yy[j] - sum(za^2) + sum(zr^2)
      trimmed[[j]] <- now
      beta_z[, j] <- ref_solve_normal(a[[j]], b[[j]])
      beta[, j] <- coef_of(beta_z[, j], j)
      stats$kept[j] <- kept
      stats$rounds[j] <- round
    }
    rm(deviation)
    active <- active[!stats$converged[active]]
  }
  for (j in seq_len(samples)) {
    if (is.null(a[[j]])) next
    count <- a[[j]][1L, 1L]
    stats$centre[j] <- scales[[j]]$centre + scales[[j]]$scale * (b[[j]][1L] / count)
    total <- yy[j] - b[[j]][1L]^2 / count
    residual <- yy[j] - sum(beta_z[, j] * b[[j]])
    stats$r_squared[j] <- if (total > 0) {
      min(1, max(0, 1 - residual / total))
    } else {
      NA_real_
    }
  }
  # Samples whose last round changed the coefficients get their residuals
  # from one more product.
  fresh <- which(!is.na(stats$centre) & vapply(residuals, is.null, NA))
  if (length(fresh)) {
    r <- y[, fresh, drop = FALSE] - x %*% beta[, fresh, drop = FALSE]
    for (k in seq_along(fresh)) residuals[[fresh[k]]] <- r[, k]
  }
  for (j in seq_len(samples)) {
    if (!is.null(residuals[[j]])) residuals[[j]][aside[, j]] <- NA_real_
  }
  # The corrected signal is residuals + offset + centre.
  offset <- offset + stats$centre
  list(beta = beta, stats = as.data.frame(stats), residuals = residuals,
       offset = offset, clean = clean)
}

# Rows in runs of neighbours whose mean deviation, each deviation clipped
# to +-`limit`, lies more than 4 of its standard errors from 0: copy-number
# segments too shallow for the single-probe trim.  Rows without a value are
# never returned.
ref_segment_rows <- function(dev, runs, limit, trim) {
  d <- if (is.null(runs$order)) dev else dev[runs$order]
  starts <- runs$starts
  ends <- runs$ends
  present <- !is.na(d)
  d[!present] <- 0
  d <- pmax(pmin(d, limit), -limit)
  have <- cumsum(present)
  counts <- have[ends] - have[starts] + present[starts]
  total <- cumsum(d)
  sums <- total[ends] - total[starts] + d[starts]
  spread <- limit / trim
  marked <- which(counts > 0L &
                    abs(sums) > 4 * spread * sqrt(counts))
  if (!length(marked)) return(integer())
  len <- ends[marked] - starts[marked] + 1L
  at <- rep(starts[marked] - cumsum(c(0L, len[-length(len)])) - 1L, len) +
    seq_len(sum(len))
  if (!is.null(runs$order)) at <- runs$order[at]
  at[!is.na(dev[at])]
}
