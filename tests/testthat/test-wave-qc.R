# wave_qc() and wave_factor(): the cohort QC figures against a literal
# computation on a small hand-made layout of bins, chromosomes and gaps.

# Bins of 1 Mb from position 0 by the probe's start: chr1 bin 0 holds 12
# probes (the last at 999,999), bin 1 starts at 1,000,000 with 11, bin 2
# holds only 10 (left out); chromosome "2" bins 0 and 3 hold 11 and 13, one
# of the 13 without a value; chrX holds 12, left out of the bins (not an
# autosome) but not of the steps.  Rows are shuffled so that nothing rests
# on the input order.
qc_fixture <- function() {
  bin_probes <- function(chrom, bin, k, last = NULL) {
    start <- bin * 1e6 + seq_len(k) * 7000 + 1
    if (!is.null(last)) start[k] <- last
    data.frame(chrom = chrom, start = start, bin = bin,
               stringsAsFactors = FALSE)
  }
  frame <- rbind(bin_probes("chr1", 0, 12, last = 999999),
                 bin_probes("chr1", 1, 11, last = 1e6),
                 bin_probes("chr1", 2, 10),
                 bin_probes("2", 0, 11), bin_probes("2", 3, 13),
                 bin_probes("chrX", 0, 12))
  frame$end <- frame$start + 49
  set.seed(7)
  n <- nrow(frame)
  level <- c(chr1.0 = 0.1, chr1.1 = -0.3, chr1.2 = 2, `2.0` = 0.25,
             `2.3` = -0.05, chrX.0 = 5)
  key <- paste(frame$chrom, frame$bin, sep = ".")
  bin_gc <- c(chr1.0 = 0.44, chr1.1 = 0.38, chr1.2 = 0.5, `2.0` = 0.47,
              `2.3` = 0.41, chrX.0 = 0.3)
  frame$gc_500kb <- bin_gc[key] + rnorm(n, 0, 0.004)
  frame$gc_probe <- runif(n, 0.3, 0.6)
  frame$fragment_length <- round(exp(rnorm(n, 8, 1)))
  frame$fragment_gc <- NaN
  y <- level[key] + rnorm(n, 0, 0.05)
  y[which(key == "2.3")[5]] <- NA
  perm <- sample.int(n)
  list(frame = frame[perm, ], y = unname(y[perm]), key = key[perm])
}

# wf, r_gc, gcwf, mapd and dlrs as the definitions read, with base R.
literal_qc <- function(y, f, key) {
  auto <- f$chrom != "chrX" & !is.na(y)
  counts <- table(key[auto])
  bins <- names(counts)[counts > 10]
  med <- vapply(bins, function(b) median(y[auto & key == b]), 0)
  gc <- vapply(bins, function(b) mean(f$gc_500kb[key == b]), 0)
  r <- cor(med, gc)
  wf <- -sign(r) * median(abs(med - median(med)))
  steps <- unlist(lapply(split(seq_along(y), f$chrom), function(i) {
    i <- i[!is.na(y[i])]
    diff(y[i][order(f$start[i])])
  }))
  c(wf = wf, r_gc = r, gcwf = wf * abs(r), mapd = median(abs(steps)),
    dlrs = IQR(steps) / (1.34 * sqrt(2)))
}

test_that("the QC figures follow their definitions, signs included", {
  fx <- qc_fixture()
  f <- fx$frame
  # "tied" takes few values: its medians fall among many equal ones.
  y <- cbind(up = fx$y, down = -fx$y, flat = 1, tied = round(fx$y * 5) / 5)
  got <- wave_qc(y, f)
  expect_s3_class(got, "brantoc_qc")
  expect_identical(names(got), c("sample", "wf", "r_gc", "gcwf", "mapd",
                                 "dlrs", "cor_gc_probe", "cor_gc_500kb",
                                 "cor_fragment_length", "cor_fragment_gc"))
  expect_identical(got$sample, c("up", "down", "flat", "tied"))
  for (j in c(1L, 2L, 4L)) {
    want <- literal_qc(y[, j], f, fx$key)
    expect_equal(unlist(got[j, names(want)]), want, tolerance = 1e-12)
    for (column in c("gc_probe", "gc_500kb")) {
      expect_equal(got[[paste0("cor_", column)]][j],
                   cor(y[, j], f[[column]], use = "complete.obs"),
                   tolerance = 1e-12)
    }
    expect_equal(got$cor_fragment_length[j],
                 cor(y[, j], log(f$fragment_length), use = "complete.obs"),
                 tolerance = 1e-12)
  }
  # Bin medians that rise with GC give a negative wf, as PennCNV signs it.
  expect_gt(got$r_gc[1], 0.5)
  expect_lt(got$wf[1], 0)
  expect_equal(got$wf[2], -got$wf[1])
  expect_equal(got$r_gc[2], -got$r_gc[1])
  # A sample that does not vary has no waves and no steps; a column
  # without a value has no correlation.
  expect_identical(unlist(got[3, c("wf", "mapd", "dlrs")], use.names = FALSE),
                   c(0, 0, 0))
  expect_true(is.na(got$r_gc[3]))
  expect_true(all(is.na(got$cor_fragment_gc)))

  # wave_factor() is wave_qc()'s wf, with the bins it used.
  wf <- wave_factor(y, f)
  expect_identical(wf$wave_factor, got$wf)
  expect_identical(wf$gc_correlation, got$r_gc)
  expect_identical(wf$windows, c(4L, 4L, 4L, 4L))
})

test_that("the QC of a correction carries the figures from before it", {
  fx <- qc_fixture()
  set.seed(3)
  m <- sim_measures(20000L)
  m$chrom <- rep(c("chr1", "chr2"), each = 10000L)
  y <- cbind(a = sim_signal(m)$y, b = sim_signal(m, 5L)$y)
  corrected <- correct_waves(y, m)
  s <- summary(corrected)
  expect_equal(s$wf_before, wave_qc(y, m)$wf)
  expect_equal(s$gcwf_before, wave_qc(y, m)$gcwf)
  qc <- wave_qc(corrected, m)
  expect_equal(qc$wf, s$wf_after)
  expect_equal(qc$wf_before, s$wf_before, tolerance = 1e-12)
  expect_true(all(abs(qc$wf) < abs(qc$wf_before) / 3))
  # "Before" is taken with the settings of "after", whatever they are.
  settings <- list(list(window = 1e5), list(window = 3e5, min_probes = 40L),
                   list(gc = "gc_150kb"))
  for (args in settings) {
    before <- do.call(wave_qc, c(list(y, m), args))
    got <- do.call(wave_qc, c(list(corrected, m), args))
    expect_equal(got$wf_before, before$wf, tolerance = 1e-12)
    expect_equal(got$gcwf_before, before$gcwf, tolerance = 1e-12)
  }
  # Without measures, those the correction kept serve.
  expect_identical(wave_qc(corrected)$wf, qc$wf)
  expect_identical(wave_factor(corrected), wave_factor(corrected, m))
  expect_output(print(qc), "Wave QC of 2 samples")
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(qc), qc)
  expect_identical(plot(wave_qc(y, m), before = qc), wave_qc(y, m))
  expect_error(plot(qc, before = 1), "'before' must be")
})

test_that("QC inputs that cannot serve are errors naming the argument", {
  f <- qc_fixture()$frame
  y <- qc_fixture()$y
  cases <- list(
    list(quote(wave_qc(y[-1], f)), "'signal' has 68 values"),
    list(quote(wave_qc(y, f, gc = "gc_150kb")),
         "'measures' lacks column gc_150kb named in 'gc'"),
    list(quote(wave_qc(y, f, gc = 1)), "'gc' must name"),
    list(quote(wave_qc(y, f, window = 0)), "'window' must be"),
    list(quote(wave_qc(y, f, min_probes = 0)), "'min_probes' must be"),
    list(quote(wave_qc(y, f, columns = "mappability")),
         "'columns' names unknown column 'mappability'"),
    list(quote(wave_qc(y)), "'measures' is missing"),
    list(quote(wave_factor(y, f, gc = "fragment_length")), "'gc' must name")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})

test_that("correlations agree with cor() and between vector and portable code", {
  # Odd counts: tiles of probes end part-way, samples go in pairs and one
  # alone; the NA takes the sample to the pairwise pass.
  m <- sim_measures(5003L)
  y <- cbind(a = sim_signal(m)$y, b = sim_signal(m, 3L)$y,
             c = sim_signal(m, 4L)$y, d = sim_signal(m, 6L)$y)
  y[17, "d"] <- NA
  got <- wave_qc(y, m)
  for (column in c("gc_probe", "gc_150kb", "fragment_gc")) {
    expect_equal(got[[paste0("cor_", column)]],
                 drop(cor(y, m[[column]], use = "pairwise.complete.obs")),
                 tolerance = 1e-13, ignore_attr = TRUE)
  }
  old <- Sys.getenv("BRANTOC_PORTABLE", unset = NA)
  Sys.setenv(BRANTOC_PORTABLE = "1")
  on.exit(if (is.na(old)) Sys.unsetenv("BRANTOC_PORTABLE") else
    Sys.setenv(BRANTOC_PORTABLE = old))
  expect_identical(wave_qc(y, m), got)
})

test_that("the steps of long chromosomes give R's median and quartiles", {
  # Enough steps for the selection to bracket the ranks from a sample of
  # them; ties and a constant stretch included.
  m <- sim_measures(70001L)
  y <- round(sim_signal(m)$y, 2)
  y[1000:1500] <- 0.25
  y[c(3, 40000)] <- NA
  got <- wave_qc(cbind(y, -y, y^3), m)
  steps <- function(v) {
    unlist(lapply(split(seq_along(v), m$chrom), function(i) {
      i <- i[!is.na(v[i])]
      diff(v[i][order(m$start[i])])
    }))
  }
  for (k in 1:3) {
    d <- steps(list(y, -y, y^3)[[k]])
    expect_identical(got$mapd[k], median(abs(d)))
    expect_equal(got$dlrs[k], IQR(d) / (1.34 * sqrt(2)), tolerance = 1e-15)
  }
})

test_that("an abandoned QC call leaves the session as it was", {
  # Abandoned at any progress check of the native passes, R takes back
  # their working memory, and the next call gives the same figures.
  m <- sim_measures(50000L)
  y <- matrix(sim_signal(m)$y, nrow(m), 10L)
  want <- wave_qc(y[, 1:2], m)
  layout <- brantoc:::qc_layout(m, "gc_500kb", 1e6, 11L)
  call <- function() brantoc:::wave_scores(y, layout, columns = "gc_probe")
  scores <- call()
  checks <- checks_made(call)
  expect_gte(checks, 10)
  walk_abandoned(call, walk_points(checks), function(k) {
    expect_identical(wave_qc(y[, 1:2], m), want, label = paste("after check", k))
  })
  expect_identical(call(), scores)
})

test_that("measures without gc_500kb sign wf and take gcwf by the window nearest 500 kb, and say so", {
  base <- sim_measures(4000L)
  y <- cbind(a = sim_signal(base)$y, b = sim_signal(base, 5L)$y)
  rename <- function(from, to, drop = character()) {
    m <- base[setdiff(names(base), drop)]
    names(m)[names(m) == from] <- to
    m
  }
  cases <- list(
    list(rename("gc_500kb", "gc_600kb"), "gc_600kb"),   # 100 kb off, 150 kb 350 off
    list(rename("gc_500kb", "gc_1Mb", "gc_150kb"), "gc_1Mb"),
    list(rename("gc_500kb", "gc_400kb", "gc_150kb"), "gc_400kb"),
    list(base[setdiff(names(base), c("gc_500kb", "gc_150kb"))], "gc_probe"))
  for (case in cases) {
    m <- case[[1]]
    corrected <- suppressWarnings(correct_waves(y, m))
    s <- summary(corrected)
    before <- wave_qc(y, m, gc = case[[2]])
    expect_false(anyNA(s$wf_before))
    expect_equal(s$wf_before, before$wf)
    expect_equal(s$gcwf_before, before$gcwf)
    expect_equal(s$gcwf_after, wave_qc(corrected, m, gc = case[[2]])$gcwf)
    expect_output(print(s), paste0("gcwf taken by ", case[[2]], ", the measured window nearest 500 kb"))
    # wave_qc() on such measures takes the same window unless told.
    expect_equal(wave_qc(corrected)$gcwf_before, s$gcwf_before, tolerance = 1e-12)
    expect_output(print(wave_qc(corrected)), paste0("taken by ", case[[2]]))
  }
  # Without any GC column the waviness is still there, unsigned.
  bare <- base[c("chrom", "start", "end")]
  bare$x <- base$gc_probe
  qc <- wave_qc(y, bare)
  expect_equal(abs(qc$wf), abs(wave_qc(y, base)$wf))
  expect_true(all(is.na(qc$gcwf)))
  expect_output(print(qc), "no GC window in the measures: wf is unsigned")
})

test_that("summaries print their columns' labels, and a subset prints without an empty line", {
  m <- sim_measures(20000L)
  y <- cbind(a = sim_signal(m)$y, b = sim_signal(m, 5L)$y)
  s <- summary(correct_waves(y, m))
  expect_false(any(grepl("^Covariates: *$", capture.output(print(s[1, ])))))
  auto <- summary(correct_waves(y, m, covariates = "auto"))
  printed <- capture.output(print(auto))
  expect_false(any(grepl("e+0", printed, fixed = TRUE)))
  expect_true(any(grepl("gc_150kb +150kb", printed)))
})
