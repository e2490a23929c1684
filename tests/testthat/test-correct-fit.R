# The robust fit behind correct_waves() in the native library, against the
# R code it replaced (helper-fit-reference.R): the same trimming rounds, so
# the same probes kept and the same numbers to rounding, whatever the block
# of samples, the kernels or an abandoned call before.

fit_ns <- asNamespace("brantoc")
fit_block <- get("fit_block", fit_ns)
wave_design <- get("wave_design", fit_ns)

# Measures of `n` probes on two chromosomes, GC varying along each, and
# signals with a GC wave, segments, outliers and noise.
fit_measures <- function(n, seed) {
  set.seed(seed)
  half <- n %/% 2L
  start <- c(seq_len(half), seq_len(n - half)) * 5000L
  gc_500kb <- 0.42 + 0.03 * sin(start / 7e5 + rep(c(0, 2), c(half, n - half)))
  gc_150kb <- gc_500kb + 0.01 * sin(start / 1.7e5)
  data.frame(chrom = rep(c("chrA", "chrB"), c(half, n - half)), start = start,
             end = start + 24L, gc_probe = rbinom(n, 25L, gc_150kb) / 25,
             gc_150kb = gc_150kb, gc_500kb = gc_500kb,
             fragment_length = as.integer(round(exp(rnorm(n, 8.5, 0.8)))),
             fragment_gc = gc_150kb + rnorm(n, 0, 0.03),
             stringsAsFactors = FALSE)
}

fit_signal <- function(m, samples, seed) {
  set.seed(seed)
  n <- nrow(m)
  y <- vapply(seq_len(samples), function(j) {
    v <- rnorm(1, 0, 40) * (m$gc_500kb - 0.42)^2 + rnorm(1) * (m$gc_150kb - 0.42) +
      rnorm(n, 0, 0.15)
    at <- sample.int(n - 800L, 2L)
    v[at[1]:(at[1] + 600L)] <- v[at[1]:(at[1] + 600L)] - 0.5
    v[at[2]:(at[2] + 300L)] <- v[at[2]:(at[2] + 300L)] + 0.3
    out <- sample.int(n, 30L)
    v[out] <- v[out] + rnorm(30L, 0, 2)
    v
  }, double(n))
  y
}

fm <- fit_measures(12000L, 11L)
fy <- fit_signal(fm, 6L, 12L)
# Missing values: a few, a stretch, most of the subset (the median then
# comes from every probe), all but a handful; and a large mean.
fy[c(3, 50:90), 2] <- NA
fy[7, 2] <- Inf
fy[seq_len(nrow(fy)) %% 5L < 3L, 3] <- NaN
fy[-(1:20), 4] <- NA
fy[, 5] <- fy[, 5] * 4 + 100

# The inputs correct_waves() hands to fit_block for measures m.
fit_inputs <- function(m, df = 4L) {
  d <- wave_design(m, c("gc_probe", "gc_150kb", "gc_500kb", "fragment_length",
                        "fragment_gc"), rep(df, 5L))
  sub <- unique(as.integer(round(seq(1, length(d$rows),
                                     length.out = min(length(d$rows), 10000L)))))
  list(design = d, xtx = crossprod(d$x), sub = sub)
}

expect_same_fit <- function(got, want, label, tolerance = 1e-10) {
  expect_equal(got$stats, want$stats, tolerance = tolerance, label = paste(label, "stats"))
  expect_equal(got$beta, want$beta, tolerance = tolerance, label = paste(label, "beta"))
  expect_identical(got$clean, want$clean, label = paste(label, "clean"))
  expect_equal(got$offset, want$offset, tolerance = tolerance, label = paste(label, "offset"))
  for (k in seq_along(want$residuals)) {
    expect_equal(got$residuals[[k]], want$residuals[[k]], tolerance = tolerance,
                 label = paste(label, "residuals of sample", k))
  }
}

test_that("the spline basis is the one splineDesign gives", {
  set.seed(5)
  x <- c(0.3, 0.7, runif(500, 0.3, 0.7), 0.45, 0.45)
  for (df in c(1L, 2L, 4L, 7L)) {
    term <- get("spline_term", fit_ns)("x", x, df)
    got <- get("spline_basis", fit_ns)(x, term)
    expect_equal(got, ref_spline_basis(x, term), tolerance = 1e-14,
                 label = paste("df", df))
  }
})

test_that("the native fit agrees with the R fit it replaced", {
  inputs <- fit_inputs(fm)
  d <- inputs$design
  old <- options(matprod = "blas")
  on.exit(options(old))
  shuffled <- sample.int(nrow(fm))
  ps <- fit_inputs(fm[shuffled, ])
  cases <- list(
    list(name = "trimmed", trim = 2.5, iterations = 5L),
    list(name = "one round", trim = 2.5, iterations = 1L),
    list(name = "tight trim", trim = 1, iterations = 8L),
    list(name = "no trimming", trim = Inf, iterations = 5L),
    list(name = "no rounds", trim = 2.5, iterations = 0L)
  )
  for (case in cases) {
    want <- ref_fit_block(d$x, inputs$xtx, fy, inputs$sub, d$runs, case$trim,
                          case$iterations)
    got <- fit_block(d$x, inputs$xtx, fy, inputs$sub, d$runs, case$trim,
                     case$iterations)
    expect_same_fit(got, want, case$name)
  }
  # Probes out of position order: the runs of neighbours go through the order.
  expect_false(is.null(ps$design$runs$order))
  want <- ref_fit_block(ps$design$x, ps$xtx, fy[shuffled, ], ps$sub, ps$design$runs, 2.5, 5L)
  got <- fit_block(ps$design$x, ps$xtx, fy[shuffled, ], ps$sub, ps$design$runs, 2.5, 5L)
  expect_same_fit(got, want, "shuffled probes")
  expect_true(all(got$stats$kept[-4] < got$stats$probes[-4]))
  expect_null(got$residuals[[4]])
  expect_true(is.na(got$offset[4]))
})

test_that("a sample's numbers do not depend on its block or the kernels", {
  inputs <- fit_inputs(fm)
  d <- inputs$design
  y <- cbind(fy, fit_signal(fm, 5L, 13L))
  whole <- fit_block(d$x, inputs$xtx, y, inputs$sub, d$runs, 2.5, 5L)
  for (cols in list(1L, 2:4, c(9L, 1L, 3L, 2L, 5L), 6:11, 11:1)) {
    part <- fit_block(d$x, inputs$xtx, y[, cols, drop = FALSE], inputs$sub,
                      d$runs, 2.5, 5L)
    expect_identical(part$beta, whole$beta[, cols, drop = FALSE])
    expect_identical(part$residuals, whole$residuals[cols])
    expect_identical(part$offset, whole$offset[cols])
  }
  gram <- .Call("R_design_gram", d$x, PACKAGE = "brantoc")
  expect_equal(gram, inputs$xtx, tolerance = 1e-13)
  withr::local_envvar(BRANTOC_PORTABLE = "1")
  portable <- fit_block(d$x, inputs$xtx, y, inputs$sub, d$runs, 2.5, 5L)
  expect_identical(portable, whole)
  expect_identical(.Call("R_design_gram", d$x, PACKAGE = "brantoc"), gram)
})

test_that("the corrected signal the fit returns is residuals + offset, the signal where it has no value", {
  inputs <- fit_inputs(fm)
  d <- inputs$design
  split <- fit_block(d$x, inputs$xtx, fy, inputs$sub, d$runs, 2.5, 5L)
  joined <- fit_block(d$x, inputs$xtx, fy, inputs$sub, d$runs, 2.5, 5L, values = TRUE)
  expect_null(joined$residuals)
  expect_identical(joined[c("beta", "stats", "offset", "clean")],
                   split[c("beta", "stats", "offset", "clean")])
  for (k in seq_len(ncol(fy))) {
    # Sample 4 has too few probes: its signal comes back as it is, NA and all.
    want <- fy[, k]
    if (!is.null(split$residuals[[k]])) {
      have <- is.finite(fy[, k])
      want[have] <- split$residuals[[k]][have] + split$offset[k]
    }
    expect_identical(joined$values[, k], want, label = paste("sample", k))
  }
})

test_that("an abandoned fit leaks nothing and leaves the session usable", {
  skip_if_not(file.exists("/proc/self/status"), "needs Linux /proc")
  m <- fit_measures(100000L, 21L)
  y <- fit_signal(m, 12L, 22L)
  y[1:40, 3] <- NA
  inputs <- fit_inputs(m)
  d <- inputs$design
  call <- function() fit_block(d$x, inputs$xtx, y, inputs$sub, d$runs, 2.5, 5L)
  full <- call()
  checks <- checks_made(call)
  expect_gte(checks, 25)
  # Each call takes some 8 MB of working buffers outside R's heap, so a
  # leak would add hundreds of MB over the walk; the allocators' own slack
  # after other tests in this process (HDF5, workers) stays well below 32 MB.
  growth <- abandoned_growth(call, walk_points(checks, 40L))
  expect_lt(growth$rss, 32 * 1024)
  expect_identical(call(), full)
})

test_that("how far out a trimmed value lies changes nothing else, and values no sum can hold come back as they are", {
  m <- sim_measures(12000L, 1L)
  y <- sim_signal(m, 2L)$y
  fits <- lapply(c(10, 1e16, 1e308), function(v) {
    y[1] <- v
    correct_waves(y, m)
  })
  for (k in 2:3) {
    expect_equal(as.vector(fits[[k]])[-1], as.vector(fits[[1]])[-1], tolerance = 0,
                 label = paste("probe 1 at", c(10, 1e16, 1e308)[k]))
    expect_lt(max(abs(as.vector(fits[[k]])[-1] - as.vector(fits[[1]])[-1])), 1e-9)
  }
  expect_identical(as.vector(fits[[3]])[1], 1e308)
  # Two such values, or a pair of opposite sign: the sample is fitted on the
  # others and every figure stays finite.
  for (pair in list(c(1e308, 1e308), c(1e308, -1e308), c(.Machine$double.xmax, 1e300))) {
    y2 <- y
    y2[c(5, 9)] <- pair
    got <- expect_silent(correct_waves(y2, m))
    s <- summary(got)
    expect_identical(as.vector(got)[c(5, 9)], pair)
    expect_true(all(is.finite(as.vector(got))))
    expect_true(all(is.finite(unlist(s[c("centre", "r_squared", "wf_after", "gcwf_after")]))))
    expect_identical(s$probes, nrow(m) - 2L)
    expect_lt(max(abs(as.vector(got)[-c(1, 5, 9)] - as.vector(fits[[1]])[-c(1, 5, 9)])), 0.01)
  }
})

test_that("an offset or a scale of the signal comes back as it went in", {
  m <- sim_measures(12000L, 1L)
  y <- sim_signal(m, 2L)$y
  plain <- as.vector(correct_waves(y, m))
  cases <- list(list(shift = 1e8, times = 1, tolerance = 1e-6),
                list(shift = 1e12, times = 1, tolerance = 1e-2),
                list(shift = 0, times = 1e6, tolerance = 1e-12),
                list(shift = 0, times = 1e-6, tolerance = 1e-12))
  for (case in cases) {
    got <- as.vector(correct_waves(y * case$times + case$shift, m))
    want <- plain * case$times + case$shift
    scale <- if (case$shift == 0) case$times else 1
    expect_lt(max(abs(got - want)) / scale, case$tolerance,
              label = paste("shift", case$shift, "times", case$times))
  }
})

test_that("the trimmed fit is the least-squares fit on the probes it keeps", {
  m <- sim_measures(12000L, 3L)
  inputs <- fit_inputs(m)
  d <- inputs$design
  set.seed(4)
  truth <- c(0, rnorm(ncol(d$x) - 1L, 0, 0.3))
  clean <- drop(d$x %*% truth) + rnorm(nrow(d$x), 0, 0.1)
  y <- cbind(clean, clean + 1e8, clean)
  y[c(7, 70), 1:2] <- c(10, 1e16)
  y[7, 3] <- 1e308
  y[70, 3] <- -25
  fit <- fit_block(d$x, inputs$xtx, y, inputs$sub, d$runs, 6, 5L)
  expect_identical(fit$stats$kept, rep(nrow(d$x) - 2L, 3L))
  kept <- -c(7, 70)
  for (j in seq_len(ncol(y))) {
    want <- stats::lm.fit(d$x[kept, ], y[kept, j])$coefficients
    expect_equal(unname(fit$beta[, j]), unname(want), tolerance = 1e-10,
                 label = paste("sample", j))
  }
})
