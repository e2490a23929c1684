# Speed and memory of correct_waves() on a cohort slice.
#
#   Rscript bench/correct.R [--probes=1000000] [--samples=100] [--reps=3]
#                           [--block=N] [--lib=DIR] [--install]
#
# --block=N   samples fitted together (correct_waves()' `block`; default:
#             its own choice)
# --install   R CMD INSTALL this source tree into bench/work/lib first and
#             measure that build (otherwise the installed brantoc is used)
# --lib=DIR   measure the brantoc installed in library DIR
#
# Generates measures for the probes (24 chromosomes, smooth GC along each,
# fragment lengths log-normal) and a signal matrix with a GC wave per
# sample, copy-number segments, outliers and noise; nothing is written to
# disk.  Each repetition runs correct_waves() once on the whole matrix, in
# this one R process (R's BLAS, one thread).  Time is the elapsed time of
# the call.  Memory is the peak resident size the call added: the peak is
# reset through /proc/self/clear_refs before the call, VmRSS is read just
# before and VmHWM just after; their difference is set against the size of
# the signal matrix.  The first repetition is shown apart; the median of
# the rest (or the one repetition) is the figure.

argv <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), argv, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[length(hit)]) else default
}
probes <- as.integer(as.numeric(option("probes", "1000000")))
samples <- as.integer(option("samples", "100"))
reps <- as.integer(option("reps", "3"))
lib <- option("lib", NA_character_)
block <- option("block", NA_character_)
block <- if (is.na(block)) NULL else as.integer(block)

file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source_dir <- dirname(normalizePath(dirname(file_arg[1L])))
if (any(argv == "--install")) {
  lib <- file.path(source_dir, "bench", "work", "lib")
  dir.create(lib, recursive = TRUE, showWarnings = FALSE)
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", "--no-test-load", paste0("--library=", lib),
                      shQuote(source_dir)), stdout = FALSE, stderr = FALSE)
  if (status != 0L) stop("R CMD INSTALL failed")
}
if (is.na(lib)) library(brantoc) else library(brantoc, lib.loc = lib)

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(strsplit(trimws(sub(paste0(field, ":"), "", line)), " +")[[1L]][1L])
}
reset_peak <- function() {
  tryCatch({
    cat("5\n", file = "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
}

# --- generated data ------------------------------------------------------------

set.seed(20261221L)
chroms <- 24L
per <- ceiling(probes / chroms)
chrom <- rep(sprintf("chr%d", seq_len(chroms)), each = per)[seq_len(probes)]
start <- as.integer(ave(seq_len(probes), chrom, FUN = seq_along) * 3000L)
pos <- start / 1e6
phase <- runif(chroms * 4L, 0, 2 * pi)
ci <- match(chrom, unique(chrom))
gc_500kb <- 0.41 + 0.03 * sin(pos * 0.9 + phase[ci]) +
  0.015 * sin(pos * 2.3 + phase[ci + chroms])
gc_150kb <- gc_500kb + 0.015 * sin(pos * 7 + phase[ci + 2L * chroms])
gc_probe <- rbinom(probes, 25L, gc_150kb) / 25
fragment_length <- as.integer(round(exp(rnorm(probes, 8.5, 0.9))))
fragment_gc <- gc_150kb + rnorm(probes, 0, 0.03)
measures <- structure(
  data.frame(chrom = chrom, start = start, end = start + 49L,
             gc_probe = gc_probe, gc_150kb = gc_150kb, gc_500kb = gc_500kb,
             fragment_length = fragment_length, fragment_gc = fragment_gc,
             stringsAsFactors = FALSE),
  class = c("brantoc_measures", "data.frame"))
rm(chrom, start, pos, ci, gc_500kb, gc_150kb, gc_probe, fragment_length,
   fragment_gc)

signal <- matrix(0, probes, samples,
                 dimnames = list(NULL, sprintf("S%03d", seq_len(samples))))
g500 <- measures$gc_500kb - 0.41
g150 <- measures$gc_150kb - 0.41
lfl <- log(measures$fragment_length) - 8.5
for (j in seq_len(samples)) {
  a <- rnorm(4L, 0, c(3, 60, 2, 0.05))
  y <- a[1L] * g500 + a[2L] * g500^2 + a[3L] * g150 + a[4L] * lfl +
    rnorm(probes, 0, 0.18)
  for (k in seq_len(3L)) {
    from <- sample.int(probes - 5000L, 1L)
    len <- sample(200:5000, 1L)
    y[from:(from + len)] <- y[from:(from + len)] + sample(c(-0.45, 0.3), 1L)
  }
  out <- sample.int(probes, 200L)
  y[out] <- y[out] + rnorm(200L, 0, 2)
  signal[, j] <- y
}
rm(g500, g150, lfl, y)
signal_mb <- as.numeric(object.size(signal)) / 2^20

# --- the calls -----------------------------------------------------------------

cat(sprintf("correct_waves(): %s probes x %d samples (signal matrix %.0f MiB)%s, R %s, BLAS %s\n",
            format(probes, big.mark = ","), samples, signal_mb,
            if (is.null(block)) "" else sprintf(", block = %d", block),
            getRversion(), basename(extSoftVersion()[["BLAS"]])))
times <- double(reps)
added <- double(reps)
peak_reset <- TRUE
for (r in seq_len(reps)) {
  invisible(gc())
  peak_reset <- reset_peak() && peak_reset
  before <- status_kb("VmRSS")
  gc0 <- gc.time()[1L]
  t0 <- proc.time()
  corrected <- correct_waves(signal, measures, block = block)
  t1 <- proc.time() - t0
  times[r] <- t1[["elapsed"]]
  added[r] <- (status_kb("VmHWM") - before) / 1024
  fit <- summary(corrected)
  cat(sprintf(paste("  call %d: %.2f s (user %.2f, system %.2f, R's GC %.2f), added peak",
                    "%.0f MiB (%.2f x signal); rounds %s; median R^2 %.3f\n"),
              r, times[r], t1[["user.self"]], t1[["sys.self"]], gc.time()[1L] - gc0,
              added[r], added[r] / signal_mb,
              paste(range(fit$rounds), collapse = "-"), stats::median(fit$r_squared)))
  rm(corrected, fit)
}
rest <- if (reps > 1L) -1L else seq_len(reps)
cat(sprintf("median%s: %.2f s (range %.2f-%.2f), added peak %.0f MiB = %.2f x the signal matrix\n",
            if (reps > 1L) " of calls 2.." else "", stats::median(times[rest]),
            min(times[rest]), max(times[rest]), stats::median(added[rest]),
            stats::median(added[rest]) / signal_mb))
if (!peak_reset) {
  cat("note: /proc/self/clear_refs was refused; peaks may include memory from before the call\n")
}
