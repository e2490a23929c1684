# Speed and memory of correct_waves() and wave_qc() on a cohort slice.
#
#   Rscript bench/correct.R [--probes=1000000] [--samples=100] [--reps=3]
#                           [--flanks=default|ascat] [--covariates=auto]
#                           [--qc] [--block=N] [--lib=DIR] [--install]
#
# --flanks=ascat   measures with GC windows at ASCAT's 15 flanks (12 to
#                  500,000) beside gc_probe and the fragments, instead of
#                  today's gc_150kb and gc_500kb
# --covariates=auto  each repetition runs covariates = "auto", then the
#                  same call with the covariates it chose named: the cost of
#                  the choice is the difference
# --qc             also times wave_qc() on the signal, one core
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

file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- dirname(normalizePath(file_arg[1L]))
source(file.path(bench_dir, "common.R"))
probes <- as.integer(as.numeric(option("probes", "1000000")))
samples <- as.integer(option("samples", "100"))
reps <- as.integer(option("reps", "3"))
lib <- option("lib", NA_character_)
flank_set <- option("flanks", "default")
choose <- option("covariates", "default")
if (!flank_set %in% c("default", "ascat")) stop("--flanks must be default or ascat")
if (!choose %in% c("default", "auto")) stop("--covariates must be default or auto")
block <- option("block", NA_character_)
block <- if (is.na(block)) NULL else as.integer(block)

if (flag("install")) lib <- install_tree(file.path(work_root, "lib"))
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
if (flank_set == "ascat") {
  # Windows at ASCAT's flanks: probe-scale ones share a local component with
  # their neighbours and carry more of the long waves the wider they are;
  # long ones share the waves and each has some of its own.
  ascat <- c(gc_12bp = 12, gc_25bp = 25, gc_50bp = 50, gc_100bp = 100,
             gc_250bp = 250, gc_500bp = 500, gc_1kb = 1000, gc_2500bp = 2500,
             gc_5kb = 5000, gc_10kb = 10000, gc_25kb = 25000, gc_50kb = 50000,
             gc_100kb = 100000, gc_250kb = 250000, gc_500kb = 500000)
  wave <- gc_500kb - 0.41
  local <- matrix(rnorm(probes * 3L), probes)
  windows <- list()
  for (i in seq_along(ascat)) {
    windows[[names(ascat)[i]]] <- if (ascat[[i]] <= 1000) {
      w <- exp(-abs(seq_len(3L) - (i + 1L) / 3))
      0.41 + 0.12 * i * wave + 0.03 * drop(local %*% (w / sqrt(sum(w^2))))
    } else {
      0.41 + wave + 0.01 * sin(pos * (0.3 + i / 4) + phase[ci + (i %% 3L) * chroms])
    }
  }
  rm(local, wave)
  measures <- structure(
    data.frame(chrom = chrom, start = start, end = start + 49L,
               gc_probe = gc_probe, windows, fragment_length = fragment_length,
               fragment_gc = fragment_gc, stringsAsFactors = FALSE),
    class = c("brantoc_measures", "data.frame"),
    flanks = c(gc_probe = 0, ascat))
  rm(windows)
}
rm(chrom, start, pos, ci, gc_500kb, gc_150kb, gc_probe, fragment_length,
   fragment_gc)

signal <- matrix(0, probes, samples,
                 dimnames = list(NULL, sprintf("S%03d", seq_len(samples))))
g500 <- measures$gc_500kb - 0.41
# With ASCAT's windows the waves follow one probe-scale and one long window.
g150 <- measures[[if (flank_set == "ascat") "gc_50bp" else "gc_150kb"]] - 0.41
if (flank_set == "ascat") g500 <- measures$gc_25kb - 0.41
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

windows <- setdiff(grep("^gc_", names(measures), value = TRUE), "gc_probe")
cat(sprintf(paste("correct_waves(): %s probes x %d samples (signal matrix %.0f MiB),",
                  "windows %s, covariates %s%s, R %s, BLAS %s\n"),
            format(probes, big.mark = ","), samples, signal_mb,
            paste(windows, collapse = " "), choose,
            if (is.null(block)) "" else sprintf(", block = %d", block), getRversion(),
            basename(extSoftVersion()[["BLAS"]])))

# One measured call: elapsed time and added peak resident size.
measure <- function(label, r, expr) {
  invisible(gc())
  reset <- reset_peak()
  before <- status_kb("VmRSS")
  gc0 <- gc.time()[1L]
  t0 <- proc.time()
  value <- expr
  t1 <- proc.time() - t0
  mib <- (status_kb("VmHWM") - before) / 1024
  cat(sprintf(paste("  %s %d: %.2f s (user %.2f, system %.2f, R's GC %.2f), added peak",
                    "%.0f MiB (%.2f x signal)\n"),
              label, r, t1[["elapsed"]], t1[["user.self"]], t1[["sys.self"]],
              gc.time()[1L] - gc0, mib, mib / signal_mb))
  list(value = value, time = t1[["elapsed"]], added = mib, reset = reset)
}
report <- function(label, times, added) {
  rest <- if (length(times) > 1L) -1L else seq_along(times)
  cat(sprintf("%s, median%s: %.2f s (range %.2f-%.2f), added peak %.0f MiB = %.2f x the signal matrix\n",
              label, if (length(times) > 1L) " of calls 2.." else "",
              stats::median(times[rest]), min(times[rest]), max(times[rest]),
              stats::median(added[rest]), stats::median(added[rest]) / signal_mb))
  stats::median(times[rest])
}

times <- added <- fixed_times <- fixed_added <- double(reps)
peak_reset <- TRUE
for (r in seq_len(reps)) {
  call <- measure(if (choose == "auto") "auto call" else "call", r,
                  correct_waves(signal, measures, covariates =
                                  if (choose == "auto") "auto", block = block))
  times[r] <- call$time
  added[r] <- call$added
  peak_reset <- peak_reset && call$reset
  fit <- summary(call$value)
  chosen <- attr(call$value, "waves")$covariates
  cat(sprintf("    rounds %s; median R^2 %.3f; median |wf| before %.4f, after %.4f; covariates %s\n",
              paste(range(fit$rounds), collapse = "-"), stats::median(fit$r_squared),
              stats::median(abs(fit$wf_before)), stats::median(abs(fit$wf_after)),
              paste(chosen, collapse = " ")))
  call$value <- NULL
  rm(fit)
  if (choose == "auto") {
    call <- measure("same covariates named", r,
                    correct_waves(signal, measures, covariates = chosen, block = block))
    fixed_times[r] <- call$time
    fixed_added[r] <- call$added
    call$value <- NULL
  }
}
main <- report(if (choose == "auto") "covariates = \"auto\"" else "correct_waves()",
               times, added)
if (choose == "auto") {
  fixed <- report("the chosen covariates named", fixed_times, fixed_added)
  cat(sprintf("\"auto\" adds %.1f %% to the fit of the covariates it chose\n",
              100 * (main / fixed - 1)))
}
if (any(argv == "--qc")) {
  qc_times <- qc_added <- double(reps)
  for (r in seq_len(reps)) {
    qc <- measure("wave_qc()", r, wave_qc(signal, measures))
    qc_times[r] <- qc$time
    qc_added[r] <- qc$added
  }
  invisible(report("wave_qc()", qc_times, qc_added))
}
if (!peak_reset) {
  cat("note: /proc/self/clear_refs was refused; peaks may include memory from before the call\n")
}
