# Scale of correct_waves() on a cohort on disk and of correct_wave_files().
#
#   Rscript bench/cohort.R [--probes=200000] [--samples=2000] [--workers=4]
#                          [--files=200] [--file-probes=1000000]
#                          [--parts=hdf5,files] [--block=N] [--lib=DIR]
#                          [--install]
#
# --install   R CMD INSTALL this source tree into bench/work/lib first and
#             measure that build (otherwise the installed brantoc is used)
# --lib=DIR   measure the brantoc installed in library DIR
# --block=N   correct_waves()'s `block` (default: its own default)
#
# hdf5: generates measures for `probes` probes (22 chromosomes, GC drifting
# along each) and an HDF5 file of `samples` samples of signal with a GC wave
# each, copy-number segments and noise (one chunk per sample, uncompressed,
# 8 bytes per value), under bench/work/cohort/, and reuses them while they
# are there.  Each figure comes from a fresh R process (Rscript) that opens
# the file as an HDF5Matrix and corrects its first n samples into a new HDF5
# file: serially for 500 and for all samples, and on MulticoreParam(workers)
# for 500.  The process prints the elapsed time of the call and its own
# peak resident size (VmHWM, the whole process: R, the packages, the
# design, the blocks); the workers' memory is their own.
#
# files: generates `files` PennCNV signal files of `file-probes` probes
# (Name, Chr, Position, Log R Ratio, B Allele Freq; plain text) and times,
# in one fresh R process each, (a) reading and writing every file with
# data.table alone (fread, then fwrite to another directory) and (b)
# correct_wave_files() on them, serially.  Both use data.table's default
# threads.  The ratio b / a is the figure.

file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
script <- normalizePath(file_arg[1L])
bench_dir <- dirname(script)
source(file.path(bench_dir, "common.R"))
probes <- as.integer(as.numeric(option("probes", "200000")))
samples <- as.integer(option("samples", "2000"))
workers <- as.integer(option("workers", "4"))
block <- option("block", NA_character_)
block <- if (is.na(block)) NULL else as.integer(block)
n_files <- as.integer(option("files", "200"))
file_probes <- as.integer(as.numeric(option("file-probes", "1000000")))
parts <- strsplit(option("parts", "hdf5,files"), ",")[[1L]]
lib <- option("lib", NA_character_)
child <- option("child", NA_character_)

work <- file.path(work_root, "cohort")
dir.create(work, recursive = TRUE, showWarnings = FALSE)
if (is.na(child) && flag("install")) lib <- install_tree(file.path(work_root, "lib"))
if (!is.na(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(brantoc))

peak_mb <- function() {
  line <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

# Measures of `n` probes, 3 kb apart on 22 chromosomes, named rs1, rs2, ...
bench_measures <- function(n) {
  set.seed(20)
  chrom <- rep(sprintf("%d", 1:22), length.out = n)
  chrom <- sort(factor(chrom, levels = sprintf("%d", 1:22)))
  start <- as.integer(ave(seq_len(n), chrom, FUN = seq_along) * 3000L)
  drift <- sin(start / 8e5 + as.integer(chrom)) * 0.03 +
    sin(start / 2.1e5 + 2 * as.integer(chrom)) * 0.012
  gc_500kb <- 0.41 + drift
  gc_150kb <- gc_500kb + 0.01 * cos(start / 6e4)
  data.frame(chrom = as.character(chrom), start = start, end = start + 49L,
             gc_probe = rbinom(n, 50L, gc_150kb) / 50, gc_150kb = gc_150kb,
             gc_500kb = gc_500kb,
             fragment_length = as.integer(exp(rnorm(n, 8.5, 0.9))),
             fragment_gc = gc_150kb + rnorm(n, 0, 0.03),
             name = paste0("rs", seq_len(n)), stringsAsFactors = FALSE)
}

# Signal of samples `cols`: a wave of each sample's own, two segments, noise.
bench_signal <- function(m, cols) {
  g <- m$gc_500kb - 0.41
  h <- m$gc_150kb - 0.41
  n <- nrow(m)
  vapply(cols, function(j) {
    set.seed(1000L + j)
    a <- rnorm(3L, 0, c(3, 50, 2))
    y <- a[1L] * g + a[2L] * g^2 + a[3L] * h + rnorm(n, 0, 0.18)
    for (k in 1:2) {
      from <- sample.int(n - 3000L, 1L)
      at <- from:(from + sample(200:3000, 1L))
      y[at] <- y[at] + sample(c(-0.45, 0.3), 1L)
    }
    y
  }, double(n))
}

measures_file <- file.path(work, sprintf("measures-%d.rds", probes))
h5_file <- file.path(work, sprintf("signal-%dx%d.h5", probes, samples))

# --- children ----------------------------------------------------------------------

files_dir <- file.path(work, sprintf("files-%dx%d", n_files, file_probes))
files_measures <- file.path(work, sprintf("measures-%d.rds", file_probes))
signal_files <- file.path(files_dir, sprintf("sample%04d.txt", seq_len(n_files)))

if (child %in% c("datatable", "files")) {
  out <- file.path(work, paste0("files-out-", child))
  unlink(out, recursive = TRUE)
  dir.create(out)
  if (child == "files") m <- readRDS(files_measures)
  t0 <- proc.time()
  if (child == "datatable") {
    for (f in signal_files) {
      data.table::fwrite(data.table::fread(f, sep = "\t"),
                         file.path(out, basename(f)), sep = "\t")
    }
  } else {
    r <- correct_wave_files(signal_files, m, out)
    stopifnot(all(r$status == "ok"))
  }
  elapsed <- (proc.time() - t0)[["elapsed"]]
  cat(sprintf("RESULT %s %d %.3f %.0f\n", child, n_files, elapsed, peak_mb()))
  unlink(out, recursive = TRUE)
  quit(save = "no")
}

if (!is.na(child)) {
  m <- readRDS(measures_file)
  h <- HDF5Array::HDF5Array(h5_file, "signal")
  n <- as.integer(option("n", ncol(h)))
  bp <- if (child == "multicore") BiocParallel::MulticoreParam(workers)
  sink <- tempfile("corrected", work, ".h5")
  on.exit(unlink(sink))
  y <- h[, seq_len(n)]
  t0 <- proc.time()
  corrected <- correct_waves(y, m, BPPARAM = bp, sink = sink, block = block)
  elapsed <- (proc.time() - t0)[["elapsed"]]
  fit <- summary(corrected)
  cat(sprintf("RESULT %s %d %.3f %.0f %.4f\n", child, n, elapsed, peak_mb(),
              stats::median(fit$r_squared)))
  unlink(sink)
  quit(save = "no")
}

run_child <- function(...) {
  args <- c(shQuote(script), paste0("--probes=", probes),
            paste0("--samples=", samples), paste0("--workers=", workers),
            paste0("--files=", n_files), paste0("--file-probes=", file_probes),
            if (!is.null(block)) paste0("--block=", block),
            if (!is.na(lib)) paste0("--lib=", lib), ...)
  out <- system2(file.path(R.home("bin"), "Rscript"), args, stdout = TRUE,
                 stderr = FALSE)
  line <- grep("^RESULT ", out, value = TRUE)
  if (!length(line)) stop("child failed: ", paste(tail(out, 5), collapse = "\n"))
  fields <- strsplit(line, " ")[[1L]]
  list(mode = fields[2L], n = as.integer(fields[3L]),
       seconds = as.double(fields[4L]), peak = as.double(fields[5L]))
}

cat(sprintf("bench/cohort.R: R %s, BLAS %s, %d cores on the machine\n",
            getRversion(), basename(extSoftVersion()[["BLAS"]]),
            parallel::detectCores()))

# --- hdf5 --------------------------------------------------------------------------

if ("hdf5" %in% parts) {
  if (!file.exists(measures_file)) saveRDS(bench_measures(probes), measures_file)
  if (!file.exists(h5_file)) {
    cat("generating", h5_file, "\n")
    m <- readRDS(measures_file)
    part <- paste0(h5_file, ".part")
    sink <- HDF5Array::HDF5RealizationSink(
      c(probes, samples), type = "double", filepath = part, name = "signal",
      chunkdim = c(probes, 1L), level = 0L,
      dimnames = list(NULL, sprintf("S%04d", seq_len(samples))))
    step <- 50L
    grid <- DelayedArray::RegularArrayGrid(c(probes, samples), c(probes, step))
    for (b in seq_along(grid)) {
      cols <- ((b - 1L) * step + 1L):min(samples, b * step)
      DelayedArray::write_block(sink, grid[[b]], bench_signal(m, cols))
    }
    DelayedArray::close(sink)
    file.rename(part, h5_file)
  }
  cat(sprintf("HDF5 signal: %s probes x %d samples, %.1f GB on disk\n",
              format(probes, big.mark = ","), samples,
              file.size(h5_file) / 1e9))
  small <- min(500L, samples)
  serial_small <- run_child("--child=serial", paste0("--n=", small))
  serial_all <- run_child("--child=serial", paste0("--n=", samples))
  multi <- run_child("--child=multicore", paste0("--n=", small))
  multi_all <- if (samples > small) {
    run_child("--child=multicore", paste0("--n=", samples))
  } else multi
  row <- function(r) {
    cat(sprintf("  %-22s %5d samples: %7.1f s, %.4f s per sample, peak RSS %5.0f MB\n",
                if (r$mode == "serial") "serial" else
                  sprintf("MulticoreParam(%d)", workers),
                r$n, r$seconds, r$seconds / r$n, r$peak))
  }
  row(serial_small)
  row(serial_all)
  row(multi)
  if (samples > small) row(multi_all)
  cat(sprintf("  per-sample time, %d against %d samples: %+.1f %%\n", samples,
              small, 100 * ((serial_all$seconds / serial_all$n) /
                              (serial_small$seconds / serial_small$n) - 1)))
  # the workers' start, the design and the collector's room are paid once a
  # call (about 1.3 s), so the ratio grows with the samples
  cat(sprintf("  MulticoreParam(%d) against serial, %d samples: %.2f x faster\n",
              workers, small, serial_small$seconds / multi$seconds))
  if (samples > small) {
    cat(sprintf("  MulticoreParam(%d) against serial, %d samples: %.2f x faster\n",
                workers, samples, serial_all$seconds / multi_all$seconds))
  }
}

# --- files -------------------------------------------------------------------------

if ("files" %in% parts) {
  if (!file.exists(files_measures)) {
    saveRDS(bench_measures(file_probes), files_measures)
  }
  m <- readRDS(files_measures)
  dir.create(files_dir, showWarnings = FALSE)
  missing <- which(!file.exists(signal_files))
  if (length(missing)) {
    cat("generating", length(missing), "signal files in", files_dir, "\n")
  }
  for (i in missing) {
    s <- sprintf("sample%04d", i)
    table <- list(m$name, m$chrom, m$start, round(bench_signal(m, i)[, 1L], 4),
                  round(stats::runif(nrow(m)), 4))
    names(table) <- c("Name", "Chr", "Position", paste0(s, ".Log R Ratio"),
                      paste0(s, ".B Allele Freq"))
    data.table::fwrite(table, paste0(signal_files[i], ".part"), sep = "\t")
    file.rename(paste0(signal_files[i], ".part"), signal_files[i])
  }
  alone <- run_child("--child=datatable")
  ours <- run_child("--child=files")
  cat(sprintf("signal files: %d files of %s probes (%.1f GB of text)\n", n_files,
              format(file_probes, big.mark = ","),
              sum(file.size(signal_files)) / 1e9))
  cat(sprintf("  data.table alone (fread + fwrite): %7.1f s, %.2f s per file\n",
              alone$seconds, alone$seconds / n_files))
  cat(sprintf(paste("  correct_wave_files(), serial:      %7.1f s, %.2f s per file,",
                    "peak RSS %.0f MB: %.2f x data.table alone\n"),
              ours$seconds, ours$seconds / n_files, ours$peak,
              ours$seconds / alone$seconds))
}
