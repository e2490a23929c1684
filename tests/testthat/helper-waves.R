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
# Measures with GC windows at 15 flanks from 12 to 500,000 and a
# replication-timing column, on two autosomes and chrX.  Probe-scale
# windows share a local component with their neighbours and carry more of
# the long-range waves the wider they are, as real windows do; long windows
# share the waves and each has some of its own.
sim_windows <- function(n = 12000L, seed = 11L) {
  set.seed(seed)
  chrom <- rep(c("1", "chr2", "X"), c(5000L, 5000L, n - 10000L))
  start <- as.integer(ave(seq_len(n), chrom, FUN = seq_along) * 40000L)
  mb <- start / 1e6
  smooth <- function(k, speed) {
    rowSums(sapply(seq_len(k), function(i) {
      sin(mb * runif(1, 0.5, 1.5) * speed + runif(1, 0, 2 * pi)) / i
    }))
  }
  long <- smooth(4, 1)
  flanks <- c(gc_12bp = 12, gc_25bp = 25, gc_50bp = 50, gc_100bp = 100,
              gc_250bp = 250, gc_500bp = 500, gc_1kb = 1000, gc_2500bp = 2500,
              gc_5kb = 5000, gc_10kb = 10000, gc_25kb = 25000,
              gc_50kb = 50000, gc_100kb = 100000, gc_250kb = 250000,
              gc_500kb = 500000)
  frame <- data.frame(chrom = chrom, start = start, end = start + 49L,
                      gc_probe = 0.42 + 0.03 * long + rnorm(n, 0, 0.08),
                      stringsAsFactors = FALSE)
  # Probe-scale GC: neighbouring windows share most of their letters; the
  # long-range waves weigh more the wider the window.
  local <- matrix(rnorm(n * 7), n)
  for (i in seq_along(flanks)) {
    f <- flanks[[i]]
    if (f <= 1000) {
      w <- exp(-abs(seq_len(7) - i))
      frame[[names(flanks)[i]]] <- 0.42 + 0.008 * i * long +
        0.03 * drop(local %*% (w / sqrt(sum(w^2))))
    } else {
      frame[[names(flanks)[i]]] <- 0.42 + 0.03 * long +
        0.012 * smooth(3, 0.5 + i)
    }
  }
  frame$fragment_length <- as.integer(round(exp(rnorm(n, 8.5, 0.8))))
  frame$fragment_gc <- frame$gc_50bp + rnorm(n, 0, 0.03)
  frame$timing <- smooth(2, 2)
  attr(frame, "flanks") <- c(gc_probe = 0, flanks)
  class(frame) <- c("brantoc_measures", "data.frame")
  frame
}

# Samples whose waves are driven by gc_50bp, gc_25kb and the timing.
sim_driven <- function(frame, samples = 3L, seed = 12L) {
  set.seed(seed)
  n <- nrow(frame)
  sapply(seq_len(samples), function(j) {
    a <- runif(3, 0.6, 1.4)
    a[1] * 6 * (frame$gc_50bp - 0.42) + a[2] * 12 * (frame$gc_25kb - 0.42) +
      a[3] * 0.15 * frame$timing + rnorm(n, 0, 0.1)
  })
}
