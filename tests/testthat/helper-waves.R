# Simulated measures and signal for the wave correction and QC tests.

# Measures of `n` probes, 10 kb apart, on two chromosomes; GC varies along
# each over some megabases, as it does on real genomes.
sim_measures <- function(n = 20000L, seed = 1L) {
  set.seed(seed)
  half <- n %/% 2L
  chrom <- rep(c("chrA", "chrB"), c(half, n - half))
  start <- c(seq_len(half), seq_len(n - half)) * 10000L
  mb <- start / 1e6
  smooth <- function(x, k) {
    rowSums(sapply(seq_len(k), function(i) {
      sin(x * runif(1, 0.2, 1.5) + runif(1, 0, 2 * pi)) / i
    }))
  }
  gc_500kb <- 0.42 + 0.025 * smooth(mb * 2, 4)
  gc_150kb <- gc_500kb + 0.015 * smooth(mb * 8, 3)
  structure(data.frame(
    chrom = chrom, start = start, end = start + 24L,
    gc_probe = rbinom(n, 25L, gc_150kb) / 25,
    gc_150kb = gc_150kb, gc_500kb = gc_500kb,
    fragment_length = as.integer(round(exp(rnorm(n, 8.5, 0.8)))),
    fragment_gc = gc_150kb + rnorm(n, 0, 0.03),
    stringsAsFactors = FALSE), class = c("brantoc_measures", "data.frame"))
}

# One sample: a GC wave through every covariate, a deletion and two gains,
# outliers and noise; returned with its parts.
sim_signal <- function(m, seed = 2L) {
  set.seed(seed)
  n <- nrow(m)
  wave <- 2 * (240 * (m$gc_500kb - 0.42)^2 - 1.5 * (m$gc_150kb - 0.42) +
                 0.3 * (m$gc_probe - 0.42) +
                 0.05 * log(m$fragment_length / 5000) +
                 0.4 * (m$fragment_gc - 0.42))
  at <- function(from, to) round(n * from):round(n * to)
  segments <- double(n)
  segments[at(0.07, 0.11)] <- -0.5
  segments[at(0.27, 0.32)] <- 0.3
  segments[at(0.63, 0.68)] <- 0.3
  y <- wave + segments + rnorm(n, 0, 0.12)
  out <- sample.int(n, 40L)
  y[out] <- y[out] + rnorm(40L, 0, 1.5)
  list(y = y, segments = segments)
}
