# Cohort fixtures: named probes and samples with waves of their own, their
# HDF5 and PennCNV signal-file forms.

# Measures of `n` named probes on two chromosomes, GC varying along them.
cohort_measures <- function(n = 3000L) {
  set.seed(11)
  start <- rep(seq_len(n / 2), 2L) * 20000L
  gc <- 0.42 + 0.04 * sin(start / 7e5) + 0.02 * cos(start / 2.3e5)
  data.frame(chrom = rep(c("1", "2"), each = n / 2), start = start,
             end = start + 49L, gc_probe = rbinom(n, 50L, gc) / 50,
             gc_150kb = gc, gc_500kb = 0.42 + 0.04 * sin(start / 7e5),
             fragment_length = as.integer(exp(rnorm(n, 8, 0.7))),
             fragment_gc = gc + rnorm(n, 0, 0.02),
             name = paste0("rs", seq_len(n)), stringsAsFactors = FALSE)
}

# Samples with waves of their own, a segment, missing values and a sample
# without any value.
cohort_signal <- function(m, samples = 5L) {
  set.seed(12)
  n <- nrow(m)
  y <- vapply(seq_len(samples), function(j) {
    a <- rnorm(3L)
    a[1] * 30 * (m$gc_500kb - 0.42)^2 + a[2] * (m$gc_150kb - 0.42) * 4 +
      a[3] * (m$gc_probe - 0.42) + rnorm(n, 0, 0.1) +
      ifelse(seq_len(n) %in% (200 * j):(200 * j + 150), -0.4, 0)
  }, double(n))
  y[sample.int(n * samples, 40L)] <- NA
  y[, 2L] <- NA
  dimnames(y) <- list(m$name, paste0("S", seq_len(samples)))
  y
}

as_hdf5 <- function(y, dir = tempfile("in")) {
  dir.create(dir)
  HDF5Array::writeHDF5Array(y, file.path(dir, "signal.h5"), "signal",
                            chunkdim = c(nrow(y), 1L), with.dimnames = TRUE)
}

quietly <- function(expr) suppressWarnings(suppressMessages(expr))

# `y` in a compressed HDF5 file whose middle is then overwritten: its
# dimensions and names read, the chunks of some samples do not.
damaged_hdf5 <- function(y) {
  path <- file.path(tempfile("in"), "signal.h5")
  dir.create(dirname(path))
  HDF5Array::writeHDF5Array(y, path, "signal", chunkdim = c(nrow(y), 1L),
                            level = 6L, with.dimnames = TRUE)
  size <- file.size(path)
  con <- file(path, "r+b")
  seek(con, round(size * 0.45), rw = "write")
  writeBin(as.raw(rep(0x55, round(size * 0.1))), con)
  close(con)
  HDF5Array::HDF5Array(path, "signal")
}

# A PennCNV signal file of the samples `j` of `y` (its log R ratios given
# 4 decimals) with a B allele frequency column, one probe without
# measures and two log R ratios that are not numbers.
signal_lines <- function(y, j, m) {
  lrr <- sprintf("%.4f", y[, j])
  lrr[is.na(y[, j])] <- "NaN"
  lrr[7L] <- "-"
  baf <- sprintf("%.4f", (seq_len(nrow(m)) %% 97) / 97)
  c(paste0("Name\tChr\tPosition\t", j, ".Log R Ratio\t", j,
           ".B Allele Freq"),
    paste(m$name, m$chrom, m$start, lrr, baf, sep = "\t"),
    "cnvi0001\tX\t100\t0.2500\t0.5000")
}

write_lines <- function(lines, path, gzip = endsWith(path, ".gz"),
                        eol = "\n", bom = FALSE) {
  con <- if (gzip) gzfile(path, "wb") else file(path, "wb")
  if (bom) writeBin(as.raw(c(0xef, 0xbb, 0xbf)), con)
  writeLines(lines, con, sep = eol)
  close(con)
  path
}

# The bytes of a file, inflated if it is compressed.
inflated <- function(path) {
  con <- gzfile(path, "rb")
  on.exit(close(con))
  readBin(con, raw(), 1e7)
}

new_dir <- function() {
  dir <- tempfile("dir")
  dir.create(dir)
  dir
}
