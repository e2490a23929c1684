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
                 "'fragment_length' takes a single value")
  # Plain least squares when nothing is trimmed.
  plain <- correct_waves(s$y, m, trim = Inf)
  expect_identical(summary(plain)$kept, nrow(m))
  x <- model.matrix(~ splines::ns(m$gc_probe, df = 4) +
                      splines::ns(m$gc_150kb, df = 4) +
                      splines::ns(m$gc_500kb, df = 4) +
                      splines::ns(log(m$fragment_length), df = 4) +
                      splines::ns(m$fragment_gc, df = 4))
  ls_fit <- lm.fit(x, s$y)
  expect_equal(as.vector(plain), unname(ls_fit$residuals + mean(s$y)),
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
    list(data.frame(a = s$y), m, "'signal' must be a numeric"),
    list(s$y, as.list(m), "'measures' must be the result"),
    list(s$y, m[c("chrom", "gc_probe")], "'measures' lacks columns start, end"),
    list(s$y, m[1:7], "'measures' lacks column fragment_gc named in 'covariates'")
  )
  for (case in cases) {
    expect_error(correct_waves(case[[1]], case[[2]]), case[[3]], fixed = TRUE)
  }
  bad <- list(
    list(covariates = "gc_1mb", "'covariates' names unknown measure 'gc_1mb'"),
    list(covariates = character(), "'covariates' must name"),
    list(df = 0, "'df' must be"),
    list(df = c(2, 3), "'df' must be"),
    list(trim = -1, "'trim' must be"),
    list(iterations = 1.5, "'iterations' must be"),
    list(block = NA, "'block' must be")
  )
  for (case in bad) {
    args <- c(list(s$y, m), case[1])
    expect_error(do.call(correct_waves, args), case[[2]], fixed = TRUE)
  }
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
})

test_that("the result prints, summarises and plots", {
  y <- cbind(one = s$y, two = sim_signal(m, 3L)$y)
  got <- correct_waves(y, m)
  expect_s3_class(got, "brantoc_correction")
  expect_identical(attributes(as.matrix(got)),
                   list(dim = dim(y), dimnames = dimnames(y)))
  expect_identical(names(summary(got)),
                   c("sample", "probes", "kept", "rounds", "converged",
                     "centre", "r_squared"))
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

test_that("wave_factor follows its formula", {
  # Windows: chr1 [1, 1e6] 12 probes, (1e6, 2e6] 9 probes (dropped),
  # (2e6, 3e6] 10 probes; chr2 [1, 1e6] 11 probes, (1e6, 2e6] 10 probes
  # one of whose signals is NA (dropped).
  counts <- c(12, 9, 10, 11, 10)
  offsets <- c(0, 1e6, 2e6, 0, 1e6)
  frame <- data.frame(
    chrom = rep(c("chr1", "chr2"), c(31, 21)),
    start = unlist(mapply(function(k, o) o + seq_len(k) * 1000, counts,
                          offsets)),
    stringsAsFactors = FALSE)
  frame$end <- frame$start + 20
  level <- c(0.3, 5, -0.1, 0.2, 9)
  gc <- c(0.45, 0.5, 0.38, 0.41, 0.6)
  set.seed(3)
  frame$gc_500kb <- rep(gc, counts) + rnorm(nrow(frame), 0, 0.001)
  y <- rep(level, counts) + rnorm(nrow(frame), 0, 0.01)
  y[nrow(frame)] <- NA
  got <- wave_factor(cbind(y, -y), frame)
  w <- c(1, 3, 4)
  idx <- split(seq_along(y), rep(1:5, counts))[w]
  med <- vapply(idx, function(i) median(y[i]), 0)
  wgc <- vapply(idx, function(i) mean(frame$gc_500kb[i]), 0)
  r <- cor(med, wgc)
  expect_equal(got$wave_factor, c(1, -1) * sign(r) *
                 median(abs(med - median(med))))
  expect_equal(got$gc_correlation, c(r, -r))
  expect_equal(got$gc_share, c(r, r)^2)
  expect_identical(got$windows, c(3L, 3L))
  # One chromosome without a chrom column: windows by position alone.
  one <- wave_factor(y[1:31], frame[1:31, -1], min_probes = 9)
  expect_identical(one$windows, 3L)
  expect_identical(wave_factor(rep(NA_real_, 52), frame)$windows, 0L)
})
