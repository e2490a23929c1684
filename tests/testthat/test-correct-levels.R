# Copy number through the wave correction: whole-chromosome and arm-level
# changes keep their levels, measured with and without restriction sites,
# on the default, the "auto" and named covariates, while the GC wave goes.

# A genome of five records whose GC drifts along each (blocks of 20 kb),
# probes about 1 kb apart.
level_genome <- function() {
  set.seed(3)
  sizes <- c("1" = 3e6, "2" = 1e6, "3" = 3e6, "4" = 3e6, "X" = 1e6)
  fa <- tempfile(fileext = ".fa")
  seqs <- vapply(sizes, function(len) {
    blocks <- ceiling(len / 20000)
    gc <- 0.41 + 0.05 * sin(seq_len(blocks) / 5 + runif(1, 0, 6)) +
      rnorm(blocks, 0, 0.015)
    paste(unlist(lapply(gc, function(g) {
      sample(c("A", "C", "G", "T"), 20000, TRUE, prob = c(1 - g, g, g, 1 - g) / 2)
    })), collapse = "")
  }, "")
  writeLines(c(rbind(paste0(">", names(sizes)), substr(seqs, 1, sizes))), fa)
  probes <- do.call(rbind, lapply(names(sizes), function(ch) {
    s <- sort(sample(seq(1000, sizes[[ch]] - 1000), sizes[[ch]] / 1000))
    data.frame(chrom = ch, start = s, end = s + 49L, stringsAsFactors = FALSE)
  }))
  list(fa = fa, probes = probes)
}

test_that("a trisomy, a male X and an arm-level gain keep their levels", {
  g <- level_genome()
  plain <- measure_genome(g$fa, g$probes)
  sites <- measure_genome(g$fa, g$probes, sites = "GATC")
  # Without sites the fragment columns hold one value a record.
  expect_true(all(tapply(plain$fragment_length, plain$chrom,
                         function(v) length(unique(v))) == 1L))
  arm <- plain$chrom == "3" & plain$start > 2.4e6
  level <- ifelse(plain$chrom == "2", 0.3, ifelse(plain$chrom == "X", -0.35,
                                                  ifelse(arm, 0.25, 0)))
  set.seed(4)
  wave <- with(plain, 25 * (gc_500kb - 0.41)^2 - 1.5 * (gc_150kb - 0.41) +
                 0.4 * (gc_probe - 0.41))
  y <- wave + level + rnorm(nrow(plain), 0, 0.15)
  levels_of <- function(v) {
    normal <- median(v[plain$chrom == "1"])
    c(trisomy = median(v[plain$chrom == "2"]) - normal,
      x = median(v[plain$chrom == "X"]) - normal,
      arm = median(v[arm]) - median(v[plain$chrom == "3" & !arm]))
  }
  cases <- list(
    list(name = "no sites", measures = plain, covariates = NULL,
         used = c("gc_probe", "gc_150kb", "gc_500kb")),
    list(name = "sites", measures = sites, covariates = NULL,
         used = c("gc_probe", "gc_150kb", "gc_500kb", "fragment_length", "fragment_gc")),
    list(name = "auto, no sites", measures = plain, covariates = "auto",
         absent = c("fragment_length", "fragment_gc")),
    list(name = "auto, sites", measures = sites, covariates = "auto"),
    list(name = "named, no sites", measures = plain,
         covariates = c("gc_probe", "gc_150kb", "gc_500kb", "fragment_length"),
         used = c("gc_probe", "gc_150kb", "gc_500kb"),
         warning = "'fragment_length' changes value between neighbouring probes fewer than 50 times along chromosome 1")
  )
  for (case in cases) {
    out <- NULL
    run <- function() out <<- correct_waves(y, case$measures, covariates = case$covariates)
    if (is.null(case$warning)) expect_silent(run()) else
      expect_warning(run(), case$warning, fixed = TRUE)
    v <- as.vector(out)
    used <- attr(out, "waves")$covariates
    if (!is.null(case$used)) expect_identical(used, case$used, label = case$name)
    if (!is.null(case$absent)) expect_false(any(case$absent %in% used), label = case$name)
    expect_lt(max(abs(levels_of(v) - c(0.3, -0.35, 0.25))), 0.02, label = case$name)
    # The wave is removed: what is left of it is a small part (with "auto",
    # which fits one window a scale, a larger one).
    left <- if (identical(case$covariates, "auto")) 0.6 else 0.3
    expect_lt(sd(v - (y - wave)), left * sd(wave), label = case$name)
  }
})

test_that("the covariates that cannot tell a wave from a level are those constant, or nearly, along a chromosome", {
  n <- 2000L
  frame <- data.frame(chrom = rep(c("a", "b"), each = n / 2), start = rep(seq_len(n / 2), 2) * 1000L)
  frame$end <- frame$start
  set.seed(5)
  frame$smooth <- sin(frame$start / 5e4) + rnorm(n, 0, 0.01)
  frame$per_chrom <- rep(c(1, 2), each = n / 2)
  frame$few_steps <- ceiling(frame$start / 1e5)  # ten values a chromosome
  frame$interleaved <- rep(0:1, n / 2)
  frame$one_flat <- ifelse(frame$chrom == "a", frame$smooth, 7)
  level_covariates <- get("level_covariates", asNamespace("brantoc"))
  got <- level_covariates(frame, c("smooth", "per_chrom", "few_steps", "interleaved", "one_flat"),
                          rep(4L, 5L))
  expect_identical(unclass(got)[order(names(got))],
                   c(few_steps = "a", one_flat = "b", per_chrom = "a"))
  expect_identical(unname(attr(got, "changes")), rep(50L, 3L))
})
