# A DelayedMatrix signal read from HDF5: dimensions the file cannot hold
# and a signal without samples are errors before anything is read.

h5_fixture <- local({
  m <- sim_measures(1200L)
  list(m = m, y = sapply(1:7, function(j) sim_signal(m, seed = j)$y))
})

# Sets the stored dimensions of dataset `name` in the HDF5 file `path` to
# `rows` x `samples` in place: the bytes of the dataspace (and of its
# maximum dimensions) as a damaged header would hold them.
patch_h5_dims <- function(path, rows, samples, new_samples) {
  bytes <- readBin(path, "raw", file.size(path))
  le64 <- function(x) {
    x <- as.double(x)
    as.raw(vapply(0:7, function(k) (x %/% 256^k) %% 256, double(1)))
  }
  # HDF5 stores the dimensions slowest first: samples, then rows.
  pattern <- c(le64(samples), le64(rows))
  at <- which(vapply(seq_len(length(bytes) - 15L), function(i) {
    all(bytes[i:(i + 15L)] == pattern)
  }, logical(1)))
  if (!length(at)) stop("no dataspace found")
  for (i in at) bytes[i:(i + 7L)] <- le64(new_samples)
  writeBin(bytes, path)
  invisible(path)
}

test_that("HDF5 dimensions larger than the stored data are an error before reading", {
  skip_if_not_installed("HDF5Array")
  skip_if_not_installed("rhdf5")
  fx <- h5_fixture
  n <- nrow(fx$m)
  ref <- suppressWarnings(correct_waves(fx$y, fx$m))
  cases <- list(
    # chunking, level, what is done to the file, whether it is refused
    list(chunk = c(n, 1L), level = 6L, damage = "flip", refused = TRUE),
    list(chunk = c(100L, 3L), level = 0L, damage = "flip", refused = TRUE),
    list(chunk = NULL, level = 0L, damage = "none", refused = FALSE),
    list(chunk = c(n, 1L), level = 6L, damage = "none", refused = FALSE),
    list(chunk = c(n, 1L), level = 6L, damage = "unwritten", refused = TRUE),
    list(chunk = c(n, 1L), level = 0L, damage = "unwritten", refused = TRUE))
  for (case in cases) {
    label <- paste("chunk", paste(case$chunk, collapse = "x"), "level",
                   case$level, case$damage)
    file <- tempfile(fileext = ".h5")
    if (case$damage == "unwritten") {
      # A valid file whose chunks were never written: 1.4 kB for 2^24 samples.
      rhdf5::h5createFile(file)
      rhdf5::h5createDataset(file, "y", c(n, 2^24), storage.mode = "double",
                             chunk = case$chunk, level = case$level)
    } else {
      HDF5Array::writeHDF5Array(fx$y, file, "y", chunkdim = case$chunk,
                                level = case$level)
      if (case$damage == "flip") {
        patch_h5_dims(file, n, ncol(fx$y), ncol(fx$y) + 2^27)
      }
    }
    h <- HDF5Array::HDF5Array(file, "y")
    if (case$refused) {
      expect_error(correct_waves(h, fx$m, sink = tempfile(fileext = ".h5")),
                   "'signal' reads the HDF5 dataset .* claim more values than its",
                   label = label)
    } else {
      got <- suppressWarnings(correct_waves(h, fx$m, sink = tempfile(fileext = ".h5")))
      expect_equal(as.matrix(got), unclass(ref), ignore_attr = TRUE, label = label)
    }
  }
})

test_that("a DelayedMatrix signal without samples says so", {
  skip_if_not_installed("HDF5Array")
  fx <- h5_fixture
  h <- HDF5Array::writeHDF5Array(fx$y, tempfile(fileext = ".h5"), "y")
  expect_error(correct_waves(h[, 0], fx$m), "'signal' has no samples")
  empty <- HDF5Array::writeHDF5Array(fx$y[, 0, drop = FALSE],
                                     tempfile(fileext = ".h5"), "y")
  expect_error(correct_waves(empty, fx$m), "'signal' has no samples")
})
