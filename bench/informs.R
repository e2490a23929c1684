# Which GC windows the correction fits on a genome of human chromosome
# lengths, and on which chromosomes.
#
#   Rscript bench/informs.R [--probes=1000000] [--lib=DIR] [--install]
#
# Generates measures alone (no genome, no signal): GRCh38's 24 chromosome
# lengths, probes spread evenly at random over them, and for each window
# flank the GC of the window around every probe, from a GC that varies
# along each chromosome in 1-kb bins.  Two models of that GC:
#   random    every bin its own (a random sequence: the window GC is a
#             moving average of independent bins, a smoothed random walk)
#   isochores the same plus a mean-reverting drift (AR(1) over the bins,
#             correlation length 300 kb), as large stretches of like GC
# For each window it prints the swings level_covariates() counts on chr1
# and chr21, the fewest and most over the chromosomes, the swings it
# needs (df = 4), how many chromosomes inform it and whether it is fitted.
# No timing: the figures are counts and do not depend on the machine.

file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- dirname(normalizePath(file_arg[1L]))
source(file.path(bench_dir, "common.R"))
probes <- as.integer(as.numeric(option("probes", "1000000")))
lib <- option("lib", NA_character_)
if (flag("install")) lib <- install_tree(file.path(work_root, "lib"))
if (is.na(lib)) library(brantoc) else library(brantoc, lib.loc = lib)
level_covariates <- get("level_covariates", asNamespace("brantoc"))

lengths <- c(248956422, 242193529, 198295559, 190214555, 181538259, 170805979,
             159345973, 145138636, 138394717, 133797422, 135086622, 133275309,
             114364328, 107043718, 101991189, 90338345, 83257441, 80373285,
             58617616, 64444167, 46709983, 50818468, 156040895, 57227415)
names(lengths) <- c(1:22, "X", "Y")
flanks <- c(gc_5kb = 5e3, gc_50kb = 5e4, gc_150kb = 1.5e5, gc_250kb = 2.5e5,
            gc_500kb = 5e5, gc_1mb = 1e6, gc_2500kb = 2.5e6)
bin <- 1000

set.seed(20270102L)
per <- as.vector(stats::rmultinom(1L, probes, lengths))
frame_of <- function(model) {
  parts <- lapply(seq_along(lengths), function(k) {
    bins <- ceiling(lengths[[k]] / bin)
    gc <- stats::rnorm(bins, 0, 0.02)
    if (model == "isochores") {
      rho <- exp(-bin / 3e5)
      gc <- gc + stats::filter(stats::rnorm(bins, 0, 0.04 * sqrt(1 - rho^2)),
                               rho, method = "recursive")
    }
    sums <- c(0, cumsum(as.double(gc)))
    start <- sort(sample.int(lengths[[k]], per[k]))
    at <- ceiling(start / bin)
    cols <- lapply(flanks, function(f) {
      lo <- pmax(0, at - 1 - f / bin)
      hi <- pmin(bins, at + f / bin)
      0.41 + (sums[hi + 1] - sums[lo + 1]) / (hi - lo)
    })
    data.frame(chrom = names(lengths)[k], start = start, end = start + 49L,
               cols, stringsAsFactors = FALSE)
  })
  do.call(rbind, parts)
}

say(sprintf("%s probes on GRCh38's 24 chromosomes, GC in %d-bp bins, df = 4",
            fmt_int(probes), bin))
for (model in c("random", "isochores")) {
  frame <- frame_of(model)
  got <- level_covariates(frame, names(flanks), rep(4L, length(flanks)))
  say(sprintf("\n%s:", model))
  say(sprintf("%-10s %8s %8s %8s %8s %6s %9s %s", "window", "chr1", "chr21",
              "fewest", "most", "need", "informing", "fitted"))
  for (w in names(flanks)) {
    s <- got$swings[, w]
    say(sprintf("%-10s %8d %8d %8d %8d %6d %6d/24 %s", w, s[["1"]], s[["21"]],
                min(s), max(s), got$need[[w]], sum(got$informs[, w]),
                if (w %in% got$flat) "no" else "yes"))
  }
}
