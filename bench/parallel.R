# Parallel work against one process: measure_genome() on a directory of many
# small files, and correct_waves() on cohorts of several sizes, in memory and
# on HDF5, with the added peak memory of an HDF5 correction.
#
#   Rscript bench/parallel.R [--parts=files,correct,dopar,hdf5] [--files=1000]
#                            [--workers=4] [--big] [--lib=DIR] [--install]
#
# files:   `files` one-record FASTA files of 20-60 kb, 19 probes each; the
#          best of 3 calls with cores = 1, 2 and 4 and, cores = 2, on a socket
#          cluster (options(brantoc.parallel = "socket")); numbers compared.
# correct: 20 x 100,000 and 300 x 100,000 in memory (and, with --big,
#          2,000 x 200,000: 3.2 GB, twice over), serial against
#          MulticoreParam(workers), each call in a fresh process.
# dopar:   DoparParam() on two doParallel workers against serial.
# hdf5:    an HDF5Matrix of 300 x 100,000 (and, with --big, 2,000 x
#          200,000) corrected serially in a fresh process: the peak resident
#          size the call adds (VmHWM after the call less VmRSS before it),
#          against the size of the signal.
# Timings on a shared machine are noisy: run it where the cores are free.

file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
script <- normalizePath(file_arg[1L])
bench_dir <- dirname(script)
source(file.path(bench_dir, "common.R"))
parts <- strsplit(option("parts", "files,correct,dopar,hdf5"), ",")[[1L]]
n_files <- as.integer(option("files", "1000"))
workers <- as.integer(option("workers", "4"))
big <- flag("big")
lib <- option("lib", NA_character_)
child <- option("child", NA_character_)
work <- file.path(work_root, "parallel")
dir.create(work, recursive = TRUE, showWarnings = FALSE)
if (is.na(child) && flag("install")) lib <- install_tree(file.path(work_root, "lib"))
if (!is.na(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(brantoc))

status_mb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

# Measures of `n` probes on 22 chromosomes, GC drifting along each.
cohort_measures <- function(n) {
  set.seed(20)
  chrom <- rep(sprintf("%d", 1:22), length.out = n)
  chrom <- chrom[order(as.integer(chrom))]
  start <- as.integer(ave(seq_len(n), chrom, FUN = seq_along) * 3000L)
  g <- 0.41 + sin(start / 8e5 + as.integer(chrom)) * 0.03
  data.frame(chrom = chrom, start = start, end = start + 49L,
             gc_probe = rbinom(n, 50L, g) / 50,
             gc_150kb = g + 0.01 * cos(start / 6e4), gc_500kb = g,
             stringsAsFactors = FALSE)
}

# Signal of samples `cols`, a wave each.
cohort_signal <- function(m, cols) {
  set.seed(cols[1L])
  vapply(cols, function(j) {
    rnorm(1L, 0, 3) * (m$gc_500kb - 0.41) + rnorm(nrow(m), 0, 0.18)
  }, double(nrow(m)))
}

# The cohort in memory: one matrix, filled a few samples at a time.
cohort <- function(n, samples) {
  m <- cohort_measures(n)
  y <- matrix(0, n, samples)
  for (from in seq(1L, samples, by = 50L)) {
    cols <- from:min(samples, from + 49L)
    y[, cols] <- cohort_signal(m, cols)
  }
  list(m = m, y = y)
}

# The cohort as an HDF5 file under bench/work/parallel, made once (a chunk
# a sample, uncompressed), written 50 samples at a time.
cohort_h5 <- function(n, samples) {
  path <- file.path(work, sprintf("signal-%dx%d.h5", n, samples))
  m <- cohort_measures(n)
  if (!file.exists(path)) {
    part <- paste0(path, ".part")
    unlink(part)
    sink <- HDF5Array::HDF5RealizationSink(c(n, samples), type = "double",
                                           filepath = part, name = "signal",
                                           chunkdim = c(n, 1L), level = 0L)
    grid <- DelayedArray::RegularArrayGrid(c(n, samples), c(n, 50L))
    for (b in seq_along(grid)) {
      cols <- ((b - 1L) * 50L + 1L):min(samples, b * 50L)
      DelayedArray::write_block(sink, grid[[b]], cohort_signal(m, cols))
    }
    DelayedArray::close(sink)
    file.rename(part, path)
  }
  list(m = m, h = HDF5Array::HDF5Array(path, "signal"))
}

if (!is.na(child)) {
  n <- as.integer(option("n", "100000"))
  samples <- as.integer(option("samples", "20"))
  if (child == "hdf5") {
    suppressPackageStartupMessages(library(HDF5Array))
    data <- cohort_h5(n, samples)
    h <- data$h
    invisible(gc())
    sink <- tempfile("corrected", work, ".h5")
    before <- status_mb("VmRSS")
    # (VmHWM counts from the process start: the peak so far is reset.)
    writeLines("5", "/proc/self/clear_refs")
    t0 <- proc.time()[["elapsed"]]
    r <- suppressMessages(correct_waves(h, data$m, sink = sink))
    elapsed <- proc.time()[["elapsed"]] - t0
    added <- status_mb("VmHWM") - before
    cat(sprintf("RESULT %.3f %.1f %.1f\n", elapsed, added, 8 * n * samples / 2^20))
    unlink(sink)
    quit(save = "no")
  }
  data <- cohort(n, samples)
  suppressPackageStartupMessages(library(BiocParallel))
  bp <- if (child == "multicore") MulticoreParam(workers)
  t0 <- proc.time()
  r <- suppressMessages(correct_waves(data$y, data$m, BPPARAM = bp))
  elapsed <- (proc.time() - t0)[["elapsed"]]
  # (The CPU time of this process and of the workers it forked: on a loaded
  # machine, what the elapsed time alone does not tell.  A worker's time
  # counts once it has ended and been reaped, which the call does not wait
  # for: a second is left for that.)
  if (!is.null(bp)) Sys.sleep(1)
  used <- proc.time() - t0
  cat(sprintf("RESULT %.3f %s %.2f %.2f\n", elapsed,
              paste(signif(sum(abs(unclass(r)), na.rm = TRUE), 15)),
              used[[1L]] + used[[2L]], used[[4L]] + used[[5L]]))
  quit(save = "no")
}

run_child <- function(...) {
  args <- c(shQuote(script), paste0("--workers=", workers),
            if (!is.na(lib)) paste0("--lib=", lib), ...)
  out <- system2(file.path(R.home("bin"), "Rscript"), args, stdout = TRUE, stderr = FALSE)
  line <- grep("^RESULT ", out, value = TRUE)
  if (!length(line)) stop("child failed: ", paste(tail(out, 5), collapse = "\n"))
  strsplit(line, " ")[[1L]][-1L]
}

say(sprintf("bench/parallel.R: R %s, %d CPUs usable (%d on the machine, shared)",
            getRversion(), brantoc:::usable_cpus(), parallel::detectCores()))

if ("files" %in% parts) {
  dir <- file.path(work, sprintf("files-%d", n_files))
  if (!dir.exists(dir)) {
    dir.create(dir)
    set.seed(3)
    for (i in seq_len(n_files)) {
      len <- sample(20000:60000, 1L)
      s <- paste(sample(c("A", "C", "G", "T"), len, TRUE), collapse = "")
      at <- seq(1, len, 60)
      writeLines(c(paste0(">c", i), substring(s, at, pmin(at + 59L, len))),
                 file.path(dir, sprintf("c%d.fa", i)))
    }
  }
  set.seed(4)
  chroms <- sprintf("c%d", seq_len(n_files))
  probes <- data.frame(chrom = rep(chroms, each = 19L),
                       start = as.integer(runif(19L * n_files, 1, 19000)),
                       stringsAsFactors = FALSE)
  probes$end <- probes$start + 49L
  best <- function(cores, backend = "fork", small = "here") {
    options(brantoc.parallel = backend, brantoc.small_jobs = small)
    times <- vapply(1:3, function(k) {
      system.time(got <<- measure_genome(dir, probes, "G|AATTC", cores = cores))[["elapsed"]]
    }, 0)
    list(seconds = min(times), got = got)
  }
  one <- best(1L)
  say(sprintf("measure_genome(), %s one-record files, %s probes:", fmt_int(n_files),
              fmt_int(nrow(probes))))
  say(sprintf("  %-32s %6.3f s", "cores = 1", one$seconds))
  # (The last row sends the job to the socket cluster all the same, as
  # options(brantoc.small_jobs = "workers") does: the cost of starting it.)
  for (case in list(list(2L, "fork"), list(4L, "fork"), list(2L, "socket"),
                    list(2L, "socket", "workers"))) {
    r <- do.call(best, case)
    say(sprintf("  %-32s %6.3f s  %.2f x cores = 1, identical: %s",
                paste0("cores = ", case[[1L]], if (case[[2L]] == "socket") ", socket",
                       if (length(case) > 2L) ", every job to workers"),
                r$seconds, r$seconds / one$seconds, identical(r$got, one$got)))
  }
  options(brantoc.parallel = "fork", brantoc.small_jobs = "here")
}

if ("correct" %in% parts) {
  sizes <- list(c(1e5, 20), c(1e5, 300))
  if (big) sizes <- c(sizes, list(c(2e5, 2000)))
  say(sprintf("correct_waves() in memory, serial against MulticoreParam(%d):", workers))
  for (size in sizes) {
    a <- run_child("--child=serial", paste0("--n=", size[1L]), paste0("--samples=", size[2L]))
    b <- run_child("--child=multicore", paste0("--n=", size[1L]), paste0("--samples=", size[2L]))
    say(sprintf("  %5d x %7s: serial %6.2f s, MulticoreParam(%d) %6.2f s: %.2f x, %+.2f s, same sum of |values|: %s",
                size[2L], fmt_int(size[1L]), as.double(a[1L]), workers, as.double(b[1L]),
                as.double(a[1L]) / as.double(b[1L]), as.double(b[1L]) - as.double(a[1L]),
                identical(a[2L], b[2L])))
    say(sprintf("  %16s CPU: serial %.2f s; MulticoreParam(%d) caller %.2f s, workers %.2f s",
                "", as.double(a[3L]), workers, as.double(b[3L]), as.double(b[4L])))
  }
}

if ("dopar" %in% parts) {
  suppressPackageStartupMessages({library(BiocParallel); library(doParallel)})
  data <- cohort(1e5, 40)
  cl <- parallel::makePSOCKcluster(2L)
  registerDoParallel(cl)
  ref <- correct_waves(data$y, data$m)
  got <- suppressMessages(correct_waves(data$y, data$m, BPPARAM = DoparParam()))
  parallel::stopCluster(cl)
  say(sprintf("DoparParam() on two doParallel workers, 40 x 100,000: identical to serial: %s",
              identical(unclass(got), unclass(ref))))
}

if ("hdf5" %in% parts) {
  sizes <- list(c(1e5, 300))
  if (big) sizes <- c(sizes, list(c(2e5, 2000)))
  say("correct_waves() of an HDF5Matrix, serial: the peak resident size the call adds")
  for (size in sizes) {
    r <- as.double(run_child("--child=hdf5", paste0("--n=", size[1L]),
                             paste0("--samples=", size[2L])))
    say(sprintf("  %5d x %7s (%6.0f MB): %6.2f s, added peak %6.0f MB = %.2f x the signal",
                size[2L], fmt_int(size[1L]), r[3L], r[1L], r[2L], r[2L] / r[3L]))
  }
}
