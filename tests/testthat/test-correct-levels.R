# Copy number through the wave correction: whole-chromosome and arm-level
# changes keep their levels, measured with and without restriction sites,
# on the default, the "auto" and named covariates, while the GC wave goes
# where the windows vary along the chromosomes.

# Records of random sequence (flat GC: windows of 150 and 500 kb are smooth
# curves along records of a few megabases), a probe about every kilobase.
random_genome <- function() {
  set.seed(1)
  sizes <- c("1" = 3e6, "2" = 2e6, "3" = 2.5e6, "X" = 1.5e6)
  fa <- tempfile(fileext = ".fa")
  seqs <- vapply(sizes, function(n) {
    paste(sample(c("A", "C", "G", "T"), n, TRUE), collapse = "")
  }, "")
  writeLines(c(rbind(paste0(">", names(sizes)), seqs)), fa)
  probes <- do.call(rbind, lapply(names(sizes), function(ch) {
    s <- sort(sample(sizes[[ch]], sizes[[ch]] / 1000))
    data.frame(chrom = ch, start = s, end = s, stringsAsFactors = FALSE)
  }))
  list(fa = fa, probes = probes)
}

# Measures on chromosomes of tens to a hundred and fifty megabases, a probe
# every 20 kb, with GC windows that take many independent values along them
# (GC in 10-kb bins: a drift over some 200 kb and noise), except gc_500kb
# along the shorter chr21 and chrX.
long_measures <- function() {
  set.seed(6)
  sizes <- c("1" = 150e6, "2" = 100e6, "3" = 120e6, "4" = 100e6, "21" = 40e6,
             "X" = 60e6)
  bin <- 1e4
  parts <- lapply(names(sizes), function(ch) {
    bins <- sizes[[ch]] / bin
    gc <- 0.41 + stats::filter(rnorm(bins, 0, 0.012), exp(-bin / 2e5),
                               method = "recursive") + rnorm(bins, 0, 0.02)
    sums <- c(0, cumsum(as.double(gc)))
    start <- seq(bin, sizes[[ch]] - bin, by = 2e4)
    window <- function(flank) {
      lo <- pmax(0, start / bin - flank / bin)
      hi <- pmin(bins, start / bin + flank / bin)
      (sums[hi + 1] - sums[lo + 1]) / (hi - lo)
    }
    g150 <- window(1.5e5)
    data.frame(chrom = ch, start = start, end = start + 49,
               gc_probe = rbinom(length(start), 50, g150) / 50,
               gc_150kb = g150, gc_500kb = window(5e5),
               stringsAsFactors = FALSE)
  })
  structure(do.call(rbind, parts), class = c("brantoc_measures", "data.frame"))
}

# Each case's correction of `y` on `measures`: the covariates it fitted
# (`used`, or at least `has`, never `absent`), the warning it gives, and
# levels and waves against the signal without its wave.
check_levels <- function(cases, y, wave, levels_of) {
  for (case in cases) {
    out <- NULL
    run <- function() {
      out <<- correct_waves(y, case$measures, covariates = case$covariates)
    }
    if (is.null(case$warning)) expect_silent(run()) else
      expect_warning(run(), case$warning, fixed = TRUE)
    v <- as.vector(out)
    used <- attr(out, "waves")$covariates
    if (!is.null(case$used)) expect_identical(used, case$used, label = case$name)
    if (!is.null(case$has)) expect_true(all(case$has %in% used), label = case$name)
    if (!is.null(case$absent)) {
      expect_false(any(case$absent %in% used), label = case$name)
    }
    expect_lt(max(abs(levels_of(v) - levels_of(y - wave))), 0.02,
              label = case$name)
    # The wave is removed along every chromosome: what is left of it is a
    # small part.
    chrom <- case$measures$chrom
    left <- v - (y - wave)
    within <- wave - ave(wave, chrom)
    if (sd(within) > 0) {
      expect_lt(sd(left - ave(left, chrom)), 0.3 * sd(within), label = case$name)
    }
  }
}

test_that("a trisomy, a male X and an arm-level gain keep their levels on records of random sequence", {
  g <- random_genome()
  plain <- measure_genome(g$fa, g$probes)
  sites <- measure_genome(g$fa, g$probes, sites = "GATC")
  # Without sites the fragment columns hold one value a record.
  expect_true(all(tapply(plain$fragment_length, plain$chrom,
                         function(v) length(unique(v))) == 1L))
  arm <- plain$chrom == "1" & plain$start > 1.5e6
  set.seed(2)
  y <- rnorm(nrow(plain), 0, 0.2) +
    ifelse(plain$chrom == "2", 0.3, ifelse(plain$chrom == "X", -0.35,
                                           ifelse(arm, 0.3, 0)))
  levels_of <- function(v) {
    normal <- median(v[plain$chrom == "3"])
    c(trisomy = median(v[plain$chrom == "2"]) - normal,
      x = median(v[plain$chrom == "X"]) - normal,
      arm = median(v[arm]) - median(v[plain$chrom == "1" & !arm]))
  }
  windows <- c("gc_150kb", "gc_500kb")
  cases <- list(
    list(name = "no sites", measures = plain, covariates = NULL,
         used = "gc_probe"),
    list(name = "sites", measures = sites, covariates = NULL,
         used = c("gc_probe", "fragment_length", "fragment_gc")),
    list(name = "auto, no sites", measures = plain, covariates = "auto",
         absent = c(windows, "fragment_length", "fragment_gc")),
    list(name = "auto, sites", measures = sites, covariates = "auto",
         absent = windows),
    list(name = "named, no sites", measures = plain,
         covariates = c("gc_probe", windows, "fragment_length"),
         used = "gc_probe",
         warning = "'gc_500kb' swings between its lower and upper quarter fewer than 25 times along every chromosome"),
    list(name = "named, sites", measures = sites,
         covariates = c("gc_150kb", "fragment_gc"), used = "fragment_gc",
         warning = "'gc_150kb' swings between its lower and upper quarter fewer than 25 times along every chromosome")
  )
  check_levels(cases, y, double(length(y)), levels_of)
})

test_that("where the windows vary along the chromosomes the GC wave goes and the levels stay", {
  m <- long_measures()
  arm <- m$chrom == "3" & m$start > 60e6
  level <- ifelse(m$chrom == "21", 0.3, ifelse(m$chrom == "X", -0.35,
                                               ifelse(arm, 0.25, 0)))
  wave <- with(m, 60 * (gc_500kb - 0.41)^2 + 4 * (gc_500kb - 0.41) -
                 3 * (gc_150kb - 0.41) + 0.4 * (gc_probe - 0.41))
  set.seed(4)
  y <- wave + level + rnorm(nrow(m), 0, 0.15)
  levels_of <- function(v) {
    normal <- median(v[m$chrom == "1"])
    c(trisomy = median(v[m$chrom == "21"]) - normal,
      x = median(v[m$chrom == "X"]) - normal,
      arm = median(v[arm]) - median(v[m$chrom == "3" & !arm]))
  }
  every <- c("gc_probe", "gc_150kb", "gc_500kb")
  cases <- list(
    list(name = "default", measures = m, covariates = NULL, used = every),
    list(name = "auto", measures = m, covariates = "auto",
         has = c("gc_150kb", "gc_500kb")),
    list(name = "named", measures = m, covariates = rev(every),
         used = rev(every))
  )
  check_levels(cases, y, wave, levels_of)
  # gc_500kb swings too seldom along chr21 and chrX (40 and 60 Mb) to be
  # estimated there: they are left out of the fit, and the wave the others
  # give is taken off them too.
  got <- correct_waves(y, m)
  informative <- attr(got, "waves")$informative
  short <- c("21", "X")
  expect_identical(rownames(informative)[!informative[, "gc_500kb"]], short)
  expect_identical(summary(got)$probes, sum(!m$chrom %in% short))
  for (ch in short) {
    on <- m$chrom == ch
    left <- (as.vector(got) - (y - wave))[on]
    expect_lt(sd(left), 0.3 * sd(wave[on]), label = ch)
  }
  # The signal as it went in is the corrected one with the wave put back,
  # there as elsewhere.
  expect_equal(wave_qc(got, m)$wf_before, wave_qc(y, m)$wf, tolerance = 1e-12)
})

test_that("a covariate informs the chromosomes along which it swings often enough", {
  # Two chromosomes over the same stretch, b with ten times the probes, in
  # no particular order: swings count the values a covariate takes along a
  # chromosome, whatever the density of its probes.
  frame <- data.frame(chrom = rep(c("a", "b"), c(1000L, 10000L)),
                      start = c(seq_len(1000L) * 1000L, seq_len(10000L) * 100L))
  frame$end <- frame$start
  turn <- 2 * pi * frame$start / 1e6
  frame$periods_5 <- sin(5 * turn)
  frame$periods_25 <- sin(25 * turn)
  frame$per_chrom <- ifelse(frame$chrom == "a", 1, 2)
  frame$few_steps <- ceiling(frame$start / 1e5)  # ten values, in order
  frame$interleaved <- rep_len(0:1, nrow(frame))
  frame$one_flat <- ifelse(frame$chrom == "a", frame$periods_25, 7)
  frame$mostly_zero <- ifelse(seq_len(nrow(frame)) %% 10L == 0L, 1, 0)
  set.seed(5)
  frame <- frame[sample.int(nrow(frame)), ]
  cases <- data.frame(
    covariate = c("periods_5", "periods_25", "per_chrom", "few_steps",
                  "interleaved", "one_flat", "mostly_zero"),
    a = c(9L, 49L, 0L, 1L, 999L, 49L, 199L),
    b = c(9L, 49L, 0L, 1L, 9999L, 0L, 1999L),
    stringsAsFactors = FALSE)
  level_covariates <- get("level_covariates", asNamespace("brantoc"))
  got <- level_covariates(frame, cases$covariate, rep(4L, nrow(cases)))
  expect_identical(got$chroms, unique(frame$chrom))
  expect_identical(got$swings[c("a", "b"), ],
                   t(matrix(c(cases$a, cases$b), ncol = 2L,
                            dimnames = list(cases$covariate, c("a", "b")))))
  # df = 4: 25 swings, 5 a coefficient.
  expect_identical(unname(got$need), rep(25L, nrow(cases)))
  expect_identical(got$informs[c("a", "b"), "one_flat"], c(a = TRUE, b = FALSE))
  expect_identical(got$flat, c("periods_5", "per_chrom", "few_steps"))
})

test_that("a covariate that informs no chromosome the others inform is left out, named with a warning", {
  frame <- data.frame(chrom = rep(c("a", "b"), each = 2000L),
                      start = rep(seq_len(2000L) * 1000L, 2L))
  frame$end <- frame$start
  wavy <- sin(2 * pi * 40 * frame$start / 2e6)
  frame$only_a <- ifelse(frame$chrom == "a", wavy, 0)
  frame$only_b <- ifelse(frame$chrom == "b", wavy, 0) + 0.5 * (frame$chrom == "b")
  set.seed(7)
  y <- 0.3 * wavy + rnorm(nrow(frame), 0, 0.1)
  expect_warning(got <- correct_waves(y, frame, covariates = c("only_a", "only_b")),
                 "covariate 'only_a' informs no chromosome that every other covariate informs",
                 fixed = TRUE)
  expect_identical(attr(got, "waves")$covariates, "only_b")
  expect_identical(summary(got)$probes, 2000L)
})
