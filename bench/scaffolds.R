# Scaffold-assembly benchmark of brantoc: measure_genome() on one plain
# FASTA file of 200,000 records and its faidx index, with one and with four
# cores, probes on 10,000 of the records and on all of them.
#
#   Rscript bench/scaffolds.R [--lib=DIR] [--timeout=S] [--reps=N]
#
# --lib=DIR     measure the brantoc installed in library DIR (default: the
#               library paths of this R)
# --timeout=S   give up on one call after S seconds (default 600); it is
#               reported as "> S s"
# --reps=N      calls per configuration, each in a fresh R process; the
#               median is reported (default 3)
#
# The assembly (generated once, deterministically, under the gitignored
# bench/work/scaffolds/): 50 scaffolds of 1-3 Mb and 199,950 of a few
# hundred to a few thousand letters (log-normal), about 250 MB in all, on
# 60-letter lines, with the .fai index samtools faidx writes for it.
# Probes: five on each of 10,000 scaffolds drawn at random, and two on each
# of the 200,000. Every configuration's numbers are compared with those of
# the first (one core).

file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- normalizePath(dirname(file_arg[1]))
source(file.path(bench_dir, "common.R"))
work <- file.path(work_root, "scaffolds")
sites <- c("A|AGCTT", "G|AATTC", "|GATC")

# ---------------------------------------------------------------------------
# Child: one timed call in a fresh process.
#   Rscript bench/scaffolds.R --child LIB FASTA PROBES CORES OUT

if (length(argv) && argv[1] == "--child") {
  lib <- argv[2]
  if (lib != "-") .libPaths(c(lib, .libPaths()))
  suppressPackageStartupMessages(library(brantoc))
  probes <- readRDS(argv[4])
  cores <- as.integer(argv[5])
  elapsed <- system.time(
    got <- suppressMessages(measure_genome(argv[3], probes, sites, cores = cores))
  )[["elapsed"]]
  saveRDS(list(elapsed = elapsed, measures = as.list(got)[-(1:3)]), argv[6])
  quit(save = "no")
}

# ---------------------------------------------------------------------------
# The assembly and its index, written once.

fasta <- file.path(work, "scaffolds.fa")
stamp <- file.path(work, "stamp")
stamp_text <- "scaffolds v1: 200000 records, seed 22"
if (!file.exists(stamp) || !identical(readLines(stamp), stamp_text)) {
  dir.create(work, recursive = TRUE, showWarnings = FALSE)
  set.seed(22)
  n <- 200000L
  big <- 50L
  lengths <- c(sample(1e6:3e6, big),
               pmax(200L, as.integer(round(rlnorm(n - big, log(550), 0.8)))))
  names <- sprintf("scaffold_%d", seq_len(n))
  # Letters are cut from one random pool with a slow drift of GC.
  pool_n <- 8e6
  gc <- 0.35 + 0.25 * (sin(seq_len(pool_n / 1000) / 40) + 1) / 2
  p <- rep(gc, each = 1000) / 2
  r <- runif(pool_n)
  pool <- ifelse(r < p, "G", ifelse(r < 2 * p, "C", ifelse(r < 0.5 + p, "A", "T")))
  pool <- paste0(pool, collapse = "")
  width <- 60L
  con <- file(fasta, "wb")
  offset <- 0
  offsets <- numeric(n)
  for (i in seq_len(n)) {
    len <- lengths[i]
    header <- paste0(">", names[i], " generated scaffold\n")
    offsets[i] <- offset + nchar(header)
    from <- sample.int(pool_n - 3e6, 1L)
    s <- substr(pool, from, from + len - 1L)
    starts <- seq.int(1L, len, by = width)
    text <- paste0(header, paste0(substring(s, starts, pmin(starts + width - 1L, len)), "\n",
                                  collapse = ""))
    writeChar(text, con, eos = NULL, useBytes = TRUE)
    offset <- offset + nchar(text)
  }
  close(con)
  writeLines(sprintf("%s\t%d\t%.0f\t%d\t%d", names, lengths, offsets, width, width + 1L),
             paste0(fasta, ".fai"))
  pick <- sort(sample.int(n, 10000L))
  probes_on <- function(records, k) {
    chrom <- rep(records, each = k)
    len <- lengths[chrom]
    start <- pmax(1L, as.integer(floor(runif(length(chrom)) * len)))
    data.frame(chrom = names[chrom], start = start, end = pmin(len, start + 24L),
               stringsAsFactors = FALSE)
  }
  saveRDS(probes_on(pick, 5L), file.path(work, "probes-10000.rds"))
  saveRDS(probes_on(seq_len(n), 2L), file.path(work, "probes-all.rds"))
  writeLines(stamp_text, stamp)
}
say(sprintf("assembly: %s (%.0f MB, %s records)", fasta, file.size(fasta) / 1e6,
            format(length(readLines(paste0(fasta, ".fai"))), big.mark = ",")))

# ---------------------------------------------------------------------------
# The configurations, each in fresh processes.

lib <- option("lib", "-")
timeout <- as.numeric(option("timeout", "600"))
reps <- as.integer(option("reps", "3"))
rscript <- file.path(R.home("bin"), "Rscript")
configs <- data.frame(
  probes = c("probes-10000", "probes-10000", "probes-all", "probes-all"),
  cores = c(1L, 4L, 1L, 4L), stringsAsFactors = FALSE)
reference <- list()
rows <- character()
for (k in seq_len(nrow(configs))) {
  cfg <- configs[k, ]
  times <- numeric()
  same <- NA
  for (rep in seq_len(reps)) {
    out <- tempfile(fileext = ".rds")
    status <- system2("timeout", c(timeout, rscript, shQuote(file_arg[1]), "--child", lib,
                                   fasta, file.path(work, paste0(cfg$probes, ".rds")),
                                   cfg$cores, out))
    if (status != 0 || !file.exists(out)) {
      times <- Inf
      break
    }
    got <- readRDS(out)
    unlink(out)
    times <- c(times, got$elapsed)
    if (is.null(reference[[cfg$probes]])) reference[[cfg$probes]] <- got$measures
    same <- isTRUE(all(c(same, identical(got$measures, reference[[cfg$probes]])), na.rm = TRUE))
  }
  figure <- if (is.finite(times[1])) sprintf("%8.2f s", stats::median(times)) else
    sprintf("> %.0f s (stopped)", timeout)
  rows[k] <- sprintf("%-34s cores = %d  %s  identical to cores = 1: %s",
                     paste0(nrow(readRDS(file.path(work, paste0(cfg$probes, ".rds")))),
                            " probes (", cfg$probes, ")"),
                     cfg$cores, figure, if (is.na(same)) "n/a" else same)
  say(rows[k])
}
say("")
say(paste(rows, collapse = "\n"))
