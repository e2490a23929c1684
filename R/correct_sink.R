# A DelayedMatrix signal (an HDF5Matrix, say): its checks, and its
# correction written block by block to a new HDF5 file, returned as a
# DelayedMatrix over that file whose summary() and coef() are those of a
# matrix correction.

# The default block of a DelayedMatrix signal: about 1.6 million values
# (8 samples of 200,000 probes), at least 2 samples.  Every block read and
# written leaves its copies to R's collector and to the C allocator, which
# keeps what it freed, so that the process's peak grows with the block far
# beyond the block itself; this keeps a cohort of any size under 1 GB at
# 200,000 probes.
delayed_block <- function(probes) {
  as.integer(max(2L, min(32L, 1600000L %/% max(1L, probes))))
}

check_delayed_signal <- function(signal, n, arg = "signal") {
  if (!requireNamespace("DelayedArray", quietly = TRUE)) {
    stop_arg("a DelayedMatrix '", arg, "' needs the DelayedArray package")
  }
  if (length(dim(signal)) != 2L ||
      !DelayedArray::type(signal) %in% c("double", "integer", "logical")) {
    stop_arg("'", arg, "' must be a numeric DelayedMatrix (probes in rows, ",
             "samples in columns)")
  }
  if (nrow(signal) != n) {
    stop_arg("'", arg, "' has ", nrow(signal), " rows but 'measures' has ",
             n, " probes; they must match")
  }
  signal
}

# The correction of a DelayedMatrix: written to the HDF5 file `sink` (a new
# file in HDF5Array's dump directory by default) under a temporary name,
# renamed once every block is in, and returned as a DelayedMatrix over it
# with the input's dimnames and the "waves" attribute.
correct_delayed <- function(y, plan, frame, block, BPPARAM, sink) {
  if (!requireNamespace("HDF5Array", quietly = TRUE)) {
    stop_arg("a DelayedMatrix 'signal' needs the HDF5Array package for ",
             "its result")
  }
  path <- check_sink(sink)
  part <- part_name(path)
  done <- FALSE
  on.exit(if (!done) unlink(part), add = TRUE)
  n <- nrow(y)
  samples <- ncol(y)
  HDF5Array::HDF5RealizationSink(
    c(n, samples), dimnames = dimnames(y), type = "double",
    filepath = part, name = "corrected",
    chunkdim = c(min(n, 2^26), 1L), level = 0L)
  fits <- run_blocks(plan, y, block, BPPARAM, write = function(cols, values) {
    h5_write_columns(part, "corrected", cols, values, n)
  })
  check_point()
  # The sink wrote the dimnames through h5write() as well: read back, so
  # that a file without them is never given its name.
  stored <- HDF5Array::h5readDimnames(part, "corrected")
  if (!identical(dimnames_or_null(stored), dimnames_or_null(dimnames(y)))) {
    stop_arg("cannot write the dimnames of the result to '", part, "'")
  }
  if (!file.rename(part, path)) {
    stop_arg("cannot rename '", part, "' to the 'sink' '", path, "'")
  }
  done <- TRUE
  result <- HDF5Array::HDF5Array(path, "corrected")
  if (!identical(dimnames(result), dimnames(y))) dimnames(result) <- dimnames(y)
  attr(result, "waves") <- correction_waves(plan, frame, fits, colnames(y))
  register_delayed_methods()
  result
}

# A block of the result's columns goes into its dataset through rhdf5's own
# calls, each one's status checked.  h5write() (and so DelayedArray's
# write_block()) runs its steps inside try(): an error there, such as a
# time limit reached or a disk that is full, would leave a block of zeros
# behind a call that goes on as if it had written it.  The file is open
# only while a block is written, so that no worker started meanwhile
# inherits its descriptor (and HDF5's lock on it).
h5_write_columns <- function(path, name, cols, values, n) {
  check_point()
  k <- length(cols)
  if (!is.double(values) || length(values) != n * k) {
    stop("a block of ", k, " corrected samples has ", length(values),
         " values", call. = FALSE)
  }
  failed <- function(what) {
    stop_arg("cannot ", what, " samples ", cols[1L], " to ", cols[k],
             " of the result in '", path, "'")
  }
  checked <- function(status, what) {
    if (!is.numeric(status) || length(status) != 1L || status < 0) failed(what)
    invisible(status)
  }
  file <- rhdf5::H5Fopen(path, flags = "H5F_ACC_RDWR")
  if (!methods::is(file, "H5IdComponent")) failed("open the file for")
  on.exit(checked(rhdf5::H5Fclose(file), "close the file after"))
  dataset <- rhdf5::H5Dopen(file, name)
  if (!methods::is(dataset, "H5IdComponent")) failed("open the dataset for")
  on.exit(rhdf5::H5Dclose(dataset), add = TRUE, after = FALSE)
  file_space <- rhdf5::H5Dget_space(dataset)
  if (!methods::is(file_space, "H5IdComponent")) failed("select")
  on.exit(rhdf5::H5Sclose(file_space), add = TRUE, after = FALSE)
  rhdf5::H5Sselect_hyperslab(file_space, start = c(1, cols[1L]),
                             count = c(n, k))
  memory_space <- rhdf5::H5Screate_simple(c(n, k))
  if (!methods::is(memory_space, "H5IdComponent")) failed("hold")
  on.exit(rhdf5::H5Sclose(memory_space), add = TRUE, after = FALSE)
  checked(rhdf5::H5Dwrite(dataset, values, h5spaceMem = memory_space,
                          h5spaceFile = file_space), "write")
  invisible()
}

# Dimnames with NULL for a list of NULLs, as HDF5 stores none for them.
dimnames_or_null <- function(d) {
  if (is.null(d) || all(vapply(d, is.null, logical(1)))) NULL else d
}

# The path of a new HDF5 file for the result.
check_sink <- function(sink) {
  if (is.null(sink)) {
    # A new file in HDF5Array's dump directory (getHDF5DumpFile() may name
    # a file the user set, holding other datasets).
    sink <- tempfile("corrected", HDF5Array::getHDF5DumpDir(), ".h5")
  }
  if (!is.character(sink) || length(sink) != 1L || is.na(sink) ||
      !nzchar(sink)) {
    stop_arg("'sink' must be the path of a new HDF5 file")
  }
  sink <- path.expand(sink)
  if (file.exists(sink)) {
    stop_arg("'sink' '", sink, "' exists; correct_waves() writes a new ",
             "file and overwrites none")
  }
  if (!dir.exists(dirname(sink))) {
    stop_arg("the directory of 'sink' '", sink, "' does not exist")
  }
  sink
}

# summary() and coef() of a DelayedMatrix correction give what they give
# for a matrix one.  coef() and, while the Bioconductor packages are not
# attached, summary() dispatch as S3 methods; once they are, summary() is
# their S4 generic, which gets a method for DelayedArray objects here, the
# first time a correction returns one.  Objects without the "waves"
# attribute go on to the next method.
summary.DelayedArray <- function(object, ...) {
  waves <- attr(object, "waves")
  if (is.null(waves)) NextMethod() else correction_summary(waves)
}

coef.DelayedArray <- function(object, ...) {
  waves <- attr(object, "waves")
  if (is.null(waves)) NextMethod() else waves$coefficients
}

delayed_methods <- new.env(parent = baseenv())

register_delayed_methods <- function() {
  if (!is.null(delayed_methods$done)) return(invisible())
  methods::setMethod("summary", "DelayedArray", function(object, ...) {
    waves <- attr(object, "waves")
    if (is.null(waves)) methods::callNextMethod() else correction_summary(waves)
  }, where = delayed_methods)
  delayed_methods$done <- TRUE
  invisible()
}
