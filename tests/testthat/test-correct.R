# correct_waves(), wave_factor() and the correction's methods, on simulated
# measures and signal with a known smooth GC effect, copy-number segments,
# outliers and noise.

wave_measures <- c("gc_probe", "gc_150kb", "gc_500kb", "fragment_length",
                   "fragment_gc")

covariate <- function(m, name) {
  if (name == "fragment_length") log(m[[name]]) else m[[name]]
}

m <- sim_measures()
s <- sim_signal(m)

test_that("the GC wave goes and copy-number segments stay", {
  corrected <- correct_waves(s$y, m)
  v <- as.vector(corrected)
  # Segments are signal and may line up with GC by chance, so the
  # correlation is taken on what is left once they are taken out.
  after <- vapply(wave_measures, function(name) {
    abs(cor(v - s$segments, covariate(m, name)))
  }, 0)
  before <- vapply(wave_measures, function(name) {
    abs(cor(s$y - s$segments, covariate(m, name)))
  }, 0)
  expect_true(all(after < 0.02), label = paste(format(after), collapse = " "))
  expect_gt(max(before), 0.2)

  factors <- wave_factor(cbind(before = s$y, after = v), m)
  expect_gt(abs(factors$wave_factor[1]), 5 * abs(factors$wave_factor[2]))
  expect_lt(abs(factors$gc_correlation[2]), abs(factors$gc_correlation[1]))

  normal <- median(v[s$segments == 0])
  for (shift in c(-0.5, 0.3)) {
    kept <- median(v[s$segments == shift]) - normal
    expect_lt(abs(kept - shift), 0.05 * abs(shift))
  }

  fit <- summary(corrected)
  expect_identical(fit$probes, nrow(m))
  expect_true(fit$converged)
  # The deletion is trimmed, and so are the shallower gains.
  expect_lt(fit$kept, nrow(m) * 0.88)
  expect_gt(fit$r_squared, 0.5)
  expect_lte(fit$r_squared, 1)
})

test_that("a matrix is corrected as each of its columns alone", {
  n <- nrow(m)
  y <- cbind(a = s$y, b = sim_signal(m, 3L)$y, c = sim_signal(m, 4L)$y,
             d = NA_real_, e = sim_signal(m, 5L)$y)
  y[c(5, 900:1200), "b"] <- NA
  y[17, "c"] <- Inf
  y[, "e"] <- y[, "e"] * 3 + 1
  rownames(y) <- paste0("p", seq_len(n))
  whole <- correct_waves(y, m, block = 2L)
  expect_identical(dim(whole), dim(y))
  expect_identical(dimnames(whole), dimnames(y))
  for (j in colnames(y)) {
    alone <- correct_waves(setNames(y[, j], rownames(y)), m)
    expect_identical(names(alone), rownames(y))
    expect_equal(as.matrix(whole)[, j], as.vector(as.matrix(alone)[, 1]),
                 tolerance = 1e-12, ignore_attr = TRUE)
    expect_equal(summary(whole)[match(j, colnames(y)), -1],
                 summary(alone)[1, -1],
                 tolerance = 1e-12, ignore_attr = TRUE)
    expect_equal(coef(whole)[, j], coef(alone)[, 1], tolerance = 1e-12)
  }
})

test_that("the order of the probes does not matter", {
  # Runs of neighbours are found by position, whatever the row order.
  perm <- sample.int(nrow(m))
  direct <- as.vector(correct_waves(s$y, m))
  shuffled <- correct_waves(s$y[perm], m[perm, ])
  expect_equal(as.vector(shuffled), direct[perm], tolerance = 1e-8)
  expect_equal(summary(shuffled)$kept, summary(correct_waves(s$y, m))$kept)
})

test_that("missing values are left out of the fit and come back unchanged", {
  y <- cbind(s$y, NA_real_, s$y)
  y[c(10, 11, 5000), 1] <- c(NA, NaN, -Inf)
  y[1:3, 3] <- NA
  y[4, 3] <- 7
  lost <- c(3L, 200L, 8000L, 15000L)
  m_lost <- m
  m_lost$gc_500kb[lost[1:2]] <- NaN
  m_lost$fragment_length[lost[3]] <- NA
  m_lost$fragment_gc[lost[4]] <- NaN
  got <- as.matrix(correct_waves(y, m_lost))
  expect_identical(got[lost, ], y[lost, ])
  expect_identical(got[c(10, 11, 5000), 1], y[c(10, 11, 5000), 1])
  expect_identical(got[, 2], y[, 2])
  expect_true(all(is.finite(got[-c(10, 11, 5000, lost), 1])))
  fit <- summary(correct_waves(y, m_lost))
  # Column 3's NA at probe 3 is among the probes without covariates.
  expect_identical(fit$probes, c(nrow(m) - 4L - 3L, 0L, nrow(m) - 4L - 2L))
  expect_identical(fit$kept[2], 0L)
  expect_true(is.na(fit$centre[2]))
  # Probes without covariates are not part of the fit at all: correcting
  # without them gives the same numbers elsewhere.
  keep <- setdiff(seq_len(nrow(m)), lost)
  direct <- as.vector(correct_waves(y[keep, 1], m_lost[keep, ]))
  expect_equal(got[keep, 1], direct, tolerance = 1e-12)
})

test_that("covariates can be chosen and constant ones are left out", {
  got <- correct_waves(s$y, m, covariates = c("gc_500kb", "fragment_length"),
                       df = c(5, 3))
  expect_identical(rownames(coef(got)),
                   c("(Intercept)", paste0("gc_500kb_", 1:5),
                     paste0("fragment_length_", 1:3)))
  # Without restriction sites every fragment is the whole sequence.
  flat <- m
  flat$fragment_length <- 4641654L
  expect_silent(quiet <- correct_waves(s$y, flat))
  expect_false(any(grepl("fragment_length", rownames(coef(quiet)))))
  expect_warning(correct_waves(s$y, flat,
                               covariates = c("gc_500kb", "fragment_length")),
                 "'fragment_length' swings between its lower and upper quarter fewer than 25 times along every chromosome (at most 0, on chromosome chrA)",
                 fixed = TRUE)
  # Plain least squares when nothing is trimmed, the waves estimated within
  # chromosomes: a level for each chromosome in the fit, which the
  # correction leaves.
  plain <- correct_waves(s$y, m, trim = Inf)
  expect_identical(summary(plain)$kept, nrow(m))
  x <- model.matrix(~ factor(m$chrom) + splines::ns(m$gc_probe, df = 4) +
                      splines::ns(m$gc_150kb, df = 4) +
                      splines::ns(m$gc_500kb, df = 4) +
                      splines::ns(log(m$fragment_length), df = 4) +
                      splines::ns(m$fragment_gc, df = 4))
  ls_fit <- lm.fit(x, s$y)
  spline <- !grepl("Intercept|factor", colnames(x))
  wave <- drop(x[, spline] %*% ls_fit$coefficients[spline])
  expect_equal(as.vector(plain), unname(s$y - wave + ave(wave, m$chrom)),
               tolerance = 1e-8)
})

test_that("samples with too few probes come back unchanged with a warning", {
  y <- cbind(s$y, NA_real_)
  y[1:10, 2] <- 1
  expect_warning(got <- correct_waves(y, m), "sample 2 of 'signal' has too few")
  expect_identical(as.matrix(got)[, 2], y[, 2])
})

test_that("mismatched or malformed inputs are errors naming the argument", {
  cases <- list(
    list(s$y[-1], m, "'signal' has 19999 values but 'measures' has 20000"),
    list(cbind(s$y, s$y)[-1, ], m, "'signal' has 19999 rows"),
    list(as.character(s$y), m, "'signal' must be a numeric"),
    list(data.frame(a = s$y), m, "'signal' is a data frame; give a numeric matrix, such as as.matrix(signal)"),
    list(matrix(0, nrow(m), 0), m, "'signal' has no columns"),
    list(s$y, as.list(m), "'measures' must be the result"),
    list(s$y, m[c("chrom", "gc_probe")], "'measures' lacks columns start, end"),
    list(s$y, m[c("start", "end", "chrom")], "'measures' holds no measure column")
  )
  for (case in cases) {
    expect_error(correct_waves(case[[1]], case[[2]]), case[[3]], fixed = TRUE)
  }
  bad <- list(
    list(covariates = "gc_1mb", "'covariates' names unknown column 'gc_1mb'; 'measures' has gc_probe"),
    list(covariates = character(), "'covariates' must name"),
    list(covariates = "chrom", "'covariates' names column 'chrom' of 'measures', which is not a numeric"),
    list(covariates = c("auto", "gc_probe"), "'covariates' = \"auto\" must stand alone"),
    list(extra = "timing", "'extra' names unknown column 'timing'"),
    list(extra = NA_character_, "'extra' must name"),
    list(covariates = "auto", df = c(3, 4), "'df' must be one whole number"),
    list(df = 0, "'df' must be"),
    list(df = c(2, 3), "'df' must be"),
    list(trim = -1, "'trim' must be"),
    list(iterations = 1.5, "'iterations' must be"),
    list(block = NA, "'block' must be")
  )
  for (case in bad) {
    args <- c(list(s$y, m), case[-length(case)])
    expect_error(do.call(correct_waves, args), case[[length(case)]],
                 fixed = TRUE)
  }
  expect_error(correct_waves(s$y, m[c("chrom", "start", "end")],
                             covariates = "auto"),
               paste("covariates = \"auto\" chooses among the GC windows",
                     "and fragment measures, and 'measures' has none that",
                     "varies within chromosomes"),
               fixed = TRUE)
  expect_error(wave_factor(s$y[-1], m), "'signal' has 19999 values")
  expect_error(wave_factor(s$y, m, gc = "fragment_length"), "'gc' must name")
  expect_error(wave_factor(s$y, m, window = 0), "'window' must be")
})

test_that("a GRanges of measures gives the same correction", {
  skip_if_not_installed("GenomicRanges")
  ranges <- GenomicRanges::GRanges(
    paste0(m$chrom, ":", m$start, "-", m$end),
    gc_probe = m$gc_probe, gc_150kb = m$gc_150kb, gc_500kb = m$gc_500kb,
    fragment_length = m$fragment_length, fragment_gc = m$fragment_gc)
  expect_equal(as.vector(correct_waves(s$y, ranges)),
               as.vector(correct_waves(s$y, m)), tolerance = 1e-12)
  expect_identical(wave_factor(s$y, ranges), wave_factor(s$y, m))
  # Numeric metadata columns of one's own are measures too.
  ranges$timing <- sin(m$start / 3e5)
  timed <- m
  timed$timing <- ranges$timing
  expect_equal(as.vector(correct_waves(s$y, ranges, extra = "timing")),
               as.vector(correct_waves(s$y, timed, extra = "timing")),
               tolerance = 1e-12)
})

test_that("the result prints, summarises and plots", {
  y <- cbind(one = s$y, two = sim_signal(m, 3L)$y)
  got <- correct_waves(y, m)
  expect_s3_class(got, "brantoc_correction")
  expect_identical(attributes(as.matrix(got)),
                   list(dim = dim(y), dimnames = dimnames(y)))
  expect_identical(names(summary(got)),
                   c("sample", "probes", "kept", "rounds", "converged",
                     "centre", "r_squared", "wf_before", "wf_after",
                     "gcwf_before", "gcwf_after"))
  expect_output(print(summary(got)), "Covariates: gc_probe, gc_150kb")
  expect_identical(summary(got)$sample, c("one", "two"))
  expect_identical(dim(coef(got)), c(21L, 2L))
  expect_output(print(got[1:3, ]), "one")
  expect_output(print(correct_waves(s$y[1:100], m[1:100, ], trim = Inf)),
                "GC wave correction of 1 sample")
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(got, sample = "two", chrom = "chrB"), got)
  expect_error(plot(got, sample = 3), "'sample' must be")
  expect_error(plot(got, chrom = "chrZ"), "'chrom' must name")
})

test_that("the default fits every measure column, today's five as before", {
  five <- c("gc_probe", "gc_150kb", "gc_500kb", "fragment_length",
            "fragment_gc")
  expect_identical(attr(correct_waves(s$y, m), "waves")$covariates, five)
  expect_identical(as.vector(correct_waves(s$y, m)),
                   as.vector(correct_waves(s$y, m, covariates = five)))
  # Windows from the flanks the measures carry, or read off their names.
  w <- sim_windows()
  windows <- names(attr(w, "flanks"))
  expect_identical(attr(correct_waves(sim_driven(w, 1L), w), "waves")$covariates,
                   c(windows, "fragment_length", "fragment_gc"))
  unnamed <- w[rev(names(w))]
  attr(unnamed, "flanks") <- NULL
  expect_identical(brantoc:::window_flanks(unnamed), attr(w, "flanks"))
})

test_that("\"auto\" chooses the windows that drive the waves", {
  w <- sim_windows()
  y <- sim_driven(w)
  got <- correct_waves(y, w, covariates = "auto", extra = "timing")
  waves <- attr(got, "waves")
  # The drivers, the wider first; no column that drives nothing; the added
  # column last.
  expect_identical(waves$covariates, c("gc_25kb", "gc_50bp", "timing"))
  steps <- waves$selection
  expect_identical(steps$column, c("gc_25kb", "gc_50bp"))
  expect_true(all(steps$gain > 0.3))
  expect_identical(steps$flank, c(25000, 50))
  expect_output(print(summary(got)),
                "1 +gc_25kb +25kb +[0-9.]+ +[0-9.]+%\n +2 +gc_50bp +50bp ")
  expect_output(print(summary(got)), "Chosen by forward selection on 3 samples")

  # Waves are removed within chromosomes (their levels stay).
  within <- function(v) v - ave(v, w$chrom)
  v <- apply(as.matrix(got), 2L, within)
  for (driver in c("gc_50bp", "gc_25kb", "timing")) {
    after <- abs(cor(v, within(w[[driver]])))
    expect_true(all(after < 0.03), label = paste(driver, format(after)))
    expect_true(all(abs(cor(y, w[[driver]])) > 0.1))
  }
  # The timing column is fitted: without it its waves stay.
  expect_true(any(startsWith(rownames(coef(got)), "timing_")))
  plain <- correct_waves(y, w, covariates = "auto")
  expect_true(all(abs(cor(as.matrix(plain), w$timing)) > 0.05))

  # The choice is made on the autosomes: chrX's signal plays no part.
  x <- w$chrom == "X"
  y2 <- y
  y2[x, ] <- 20 * w$gc_1kb[x]
  expect_identical(attr(correct_waves(y2, w, covariates = "auto"),
                        "waves")$selection, attr(plain, "waves")$selection)
  # With more than 10 samples, 10 of them evenly spaced make the choice.
  many <- y[, rep(1:3, length.out = 60L)]
  expect_identical(attr(brantoc:::choose_covariates(many, w)$selection,
                        "samples"), 10L)
})

test_that("\"auto\" leaves no more of a wave than fitting every window", {
  # A wave whose long-range driver lies between two measured windows:
  # neither alone fits it, the two together do.
  w <- sim_windows()
  n <- nrow(w)
  between <- (w$gc_250kb + w$gc_500kb) / 2
  set.seed(13)
  noise <- matrix(rnorm(n * 4L, 0, 0.1), n)
  y <- sapply(1:4, function(j) {
    runif(1, 4, 8) * (w$gc_50bp - 0.42) + runif(1, 20, 40) * (between - 0.42)^2 +
      runif(1, 5, 10) * (between - 0.42)
  }) + noise
  left <- function(correction) apply(as.matrix(correction) - noise, 2L, sd)
  auto <- correct_waves(y, w, covariates = "auto")
  every <- correct_waves(y, w)
  expect_true(all(c("gc_50bp", "gc_250kb", "gc_500kb") %in%
                    attr(auto, "waves")$covariates))
  expect_lt(median(left(auto)), 1.1 * median(left(every)))
  expect_true(all(left(auto) < 1.1 * left(every)))
})

test_that("the spread the choice compares is R's mad() of what is left", {
  set.seed(29)
  # Even and odd counts, below and above the size where the median is
  # bracketed from a sample, ties, and a column with a missing value.
  cases <- list(c(3, -1, 2, -2), c(5, 1, -4), rep(c(1, -1, 2), 7L),
                rnorm(9000), round(rnorm(20001), 1), c(1, NA, 3))
  for (v in cases) {
    r <- cbind(v, -2 * v)
    expect_identical(.Call(brantoc:::R_choice_spread, r, NULL),
                     c(stats::mad(v, 0), stats::mad(-2 * v, 0)))
  }
  # Taken off an orthonormal basis: the residuals of least squares on it.
  x <- cbind(1, seq_len(500), sin(seq_len(500) / 40))
  q <- .Call(brantoc:::R_choice_orthonormal, x, 1e-7)
  expect_equal(crossprod(q), diag(3), tolerance = 1e-12)
  r <- cbind(rnorm(500), x %*% c(1, 0.01, 2) + rnorm(500))
  expect_equal(.Call(brantoc:::R_choice_spread, r, q),
               apply(stats::lm.fit(x, r)$residuals, 2L, stats::mad, center = 0),
               tolerance = 1e-10)
  # A column the ones before it span is left out.
  expect_identical(ncol(.Call(brantoc:::R_choice_orthonormal,
                              cbind(x, x %*% c(2, -1, 3)), 1e-7)), 3L)
})

test_that("an added column is fitted like any measure", {
  w <- sim_windows()
  y <- sim_driven(w)
  got <- correct_waves(y, w, covariates = c("gc_50bp", "gc_25kb"),
                       extra = "timing", df = 3)
  expect_identical(rownames(coef(got)),
                   c("(Intercept)", paste0(rep(c("gc_50bp", "gc_25kb",
                                                 "timing"), each = 3),
                                           "_", 1:3)))
  expect_true(all(abs(cor(as.matrix(got), w$timing)) < 0.02))
  # A probe without a value of it is left out and comes back unchanged.
  w$timing[c(5, 600)] <- NA
  expect_identical(as.matrix(correct_waves(y, w, extra = "timing"))[c(5, 600), ],
                   y[c(5, 600), ])
})

test_that("a sample without spread comes back exactly as it was", {
  # 2,320 probes, as in the case that trimmed and ran five rounds.
  few <- m[seq_len(2320L), ]
  y <- cbind(integer = 7L, tenths = 0.1 * 3, zero = 0, wavy = s$y[1:2320])
  y[c(4, 90), "integer"] <- NA
  got <- correct_waves(y, few)
  expect_identical(as.matrix(got)[, 1:3], y[, 1:3])
  fit <- summary(got)
  expect_identical(fit$converged, rep(TRUE, 4))
  expect_identical(fit$rounds[1:3], c(0L, 0L, 0L))
  expect_identical(fit$kept[1:3], c(2318L, 2320L, 2320L))
  expect_identical(fit$centre[1:3], c(7, 0.1 * 3, 0))
  expect_identical(coef(got)[-1, 1:3], matrix(0, nrow(coef(got)) - 1L, 3,
                                              dimnames = list(rownames(coef(got))[-1],
                                                              colnames(y)[1:3])))
  expect_identical(as.matrix(got)[, 4],
                   as.vector(correct_waves(y[, 4], few)))
})

test_that("the warning counts one coefficient in the singular", {
  flat <- m
  flat$fragment_length <- 1000L
  y <- cbind(s$y, NA)
  y[1, 2] <- 1
  expect_warning(
    expect_warning(correct_waves(y, flat, covariates = "fragment_length"),
                   "'fragment_length' swings between its lower and upper quarter fewer than 25 times"),
    "too few probes with a value to fit 1 coefficient and comes back")
})
