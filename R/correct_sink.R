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
  if (!ncol(signal)) {
    stop_arg("'", arg, "' has no samples (its DelayedMatrix has 0 columns)")
  }
  check_h5_seeds(signal, arg)
  signal
}

# HDF5 data that a DelayedMatrix reads from must hold the values its
# dimensions claim, checked before any is read: a damaged header (a flipped
# bit in a dimension) or a dataset whose chunks were never written would
# otherwise be read as endless fill values.  The stored bytes are compared
# with the values, one byte each at least, allowing for deflate's largest
# ratio (about 1032:1) where the data are compressed; data under filters
# other than deflate, shuffle and Fletcher-32 are taken as they are.
h5_deflate_ratio <- 1032

check_h5_seeds <- function(signal, arg = "signal") {
  if (!requireNamespace("rhdf5", quietly = TRUE)) return(invisible())
  seeds <- tryCatch(DelayedArray::seedApply(signal, function(seed) {
    if (methods::is(seed, "HDF5ArraySeed")) seed
  }), error = function(e) list())
  for (seed in Filter(Negate(is.null), seeds)) {
    found <- h5_stored(seed@filepath, seed@name)
    if (is.null(found)) next
    values <- prod(as.double(found$dim))
    # One byte a value at least, whatever the type.
    room <- found$stored * found$ratio
    if (values > room) {
      count <- function(x) {
        format(x, scientific = FALSE, big.mark = ",", trim = TRUE)
      }
      stop_arg("'", arg, "' reads the HDF5 dataset '", seed@name, "' of '",
               seed@filepath, "', whose dimensions (",
               paste(count(found$dim), collapse = " x "),
               ") claim more values than its ", count(found$stored),
               " stored bytes can hold",
               if (found$ratio > 1) " even compressed",
               "; the file is damaged or was never completely written")
    }
  }
  invisible()
}

# The dimensions, the bytes stored and the largest
# ratio of values to stored bytes of a dataset; NULL when its filters are
# not known here or the file cannot be looked at (HDF5Array's own reading
# then says why).
h5_stored <- function(path, name) {
  ids <- new.env(parent = emptyenv())
  on.exit({
    if (!is.null(ids$plist)) try(rhdf5::H5Pclose(ids$plist), silent = TRUE)
    if (!is.null(ids$space)) try(rhdf5::H5Sclose(ids$space), silent = TRUE)
    if (!is.null(ids$dataset)) try(rhdf5::H5Dclose(ids$dataset), silent = TRUE)
    if (!is.null(ids$file)) try(rhdf5::H5Fclose(ids$file), silent = TRUE)
  })
  tryCatch({
    ids$file <- rhdf5::H5Fopen(path, flags = "H5F_ACC_RDONLY")
    ids$dataset <- rhdf5::H5Dopen(ids$file, name)
    ids$space <- rhdf5::H5Dget_space(ids$dataset)
    dim <- rhdf5::H5Sget_simple_extent_dims(ids$space)$size
    ids$plist <- rhdf5::H5Dget_create_plist(ids$dataset)
    filters <- vapply(seq_len(rhdf5::H5Pget_nfilters(ids$plist)), function(i) {
      as.integer(rhdf5::H5Pget_filter(ids$plist, i)[[1L]])
    }, integer(1))
    # deflate 1, shuffle 2, Fletcher-32 3
    if (!all(filters %in% 1:3)) return(NULL)
    list(dim = dim,
         stored = as.double(rhdf5::H5Dget_storage_size(ids$dataset)),
         ratio = if (1L %in% filters) h5_deflate_ratio else 1)
  }, error = function(e) NULL)
}

# The correction of a DelayedMatrix: written to the HDF5 file `sink` (a new
# file in HDF5Array's dump directory by default) under a temporary name,
# renamed once every block is in, and returned as a DelayedMatrix over it
# with the input's dimnames and the "waves" attribute.  Every step of the
# writing is checked, the last flush of each block included: a full disk is
# an error naming the sink, and leaves no file under either name.
correct_delayed <- function(y, plan, frame, block, BPPARAM, sink,
                            overwrite = FALSE) {
  if (!requireNamespace("HDF5Array", quietly = TRUE)) {
    stop_arg("a DelayedMatrix 'signal' needs the HDF5Array package for ",
             "its result")
  }
  sink <- check_sink(sink, overwrite, y)
  path <- sink$path
  part <- part_name(path)
  done <- FALSE
  on.exit(if (!done) unlink(part), add = TRUE)
  n <- nrow(y)
  samples <- ncol(y)
  h5_step(sink$label, part, 0, "create the file", {
    HDF5Array::HDF5RealizationSink(
      c(n, samples), dimnames = dimnames(y), type = "double",
      filepath = part, name = "corrected",
      chunkdim = c(min(n, 2^26), 1L), level = 0L)
  })
  fits <- run_blocks(plan, y, block, BPPARAM, write = function(cols, values) {
    h5_write_columns(part, "corrected", cols, values, n, sink$label)
  })
  check_point()
  # The sink wrote the dimnames through h5write() as well: read back, so
  # that a file without them is never given its name.
  stored <- h5_step(sink$label, part, 0, "read back the dimnames of", {
    HDF5Array::h5readDimnames(part, "corrected")
  })
  if (!identical(dimnames_or_null(stored), dimnames_or_null(dimnames(y)))) {
    stop_arg("cannot write the dimnames of the result to ", sink$label, ": ",
             write_failure(part, 0, "they read back otherwise"))
  }
  move_output(part, path, sink$label, overwrite)
  done <- TRUE
  result <- HDF5Array::HDF5Array(path, "corrected")
  if (!identical(dimnames(result), dimnames(y))) dimnames(result) <- dimnames(y)
  attr(result, "waves") <- correction_waves(plan, frame, fits, colnames(y))
  register_delayed_methods()
  result
}

# Runs `expr`, an HDF5 step on the temporary file `part` of the sink
# `label`; its failure is an error naming the sink, the step and the reason:
# the system's, when a file of `bytes` bytes cannot be written beside it,
# else HDF5's.
h5_step <- function(label, part, bytes, what, expr) {
  tryCatch(expr, error = function(e) {
    if (is_time_limit(e)) stop(e)
    why <- sub("^HDF5\\. ", "", conditionMessage(e))
    stop_arg("cannot ", what, " ", label, ": ", write_failure(part, bytes, why))
  })
}

# A block of the result's columns goes into its dataset through rhdf5's own
# calls, each one's status checked, the file flushed before it is closed.
# h5write() (and so DelayedArray's write_block()) runs its steps inside
# try(), and HDF5 holds written chunks in its cache until the dataset or the
# file is flushed: an error there, such as a time limit reached or a disk
# that is full, would leave a block of zeros behind a call that goes on as
# if it had written it.  The file is open only while a block is written, so
# that no worker started meanwhile inherits its descriptor (and HDF5's lock
# on it).  `label` names the sink in errors.
h5_write_columns <- function(path, name, cols, values, n, label = path) {
  check_point()
  k <- length(cols)
  if (!is.double(values) || length(values) != n * k) {
    stop("a block of ", k, " corrected samples has ", length(values),
         " values", call. = FALSE)
  }
  what <- paste0("write samples ", cols[1L], " to ", cols[k],
                 " of the result to")
  bytes <- 8 * n * k
  step <- function(expr) h5_step(label, path, bytes, what, expr)
  checked <- function(status) {
    if (!is.numeric(status) || length(status) != 1L || is.na(status) ||
        status < 0) {
      stop_arg("cannot ", what, " ", label, ": ",
               write_failure(path, bytes, "an HDF5 call failed"))
    }
    invisible(status)
  }
  # What is still open when a step fails is closed on the way out (its
  # errors then add nothing); on the way through, each close is checked.
  open <- new.env(parent = emptyenv())
  on.exit({
    for (id in c("memory_space", "file_space")) {
      if (!is.null(open[[id]])) try(rhdf5::H5Sclose(open[[id]]), silent = TRUE)
    }
    if (!is.null(open$dataset)) try(rhdf5::H5Dclose(open$dataset), silent = TRUE)
    if (!is.null(open$file)) try(rhdf5::H5Fclose(open$file), silent = TRUE)
  })
  close_id <- function(id, fun) {
    handle <- open[[id]]
    open[[id]] <- NULL
    checked(step(fun(handle)))
  }
  open$file <- step(rhdf5::H5Fopen(path, flags = "H5F_ACC_RDWR"))
  if (!methods::is(open$file, "H5IdComponent")) checked(-1)
  open$dataset <- step(rhdf5::H5Dopen(open$file, name))
  if (!methods::is(open$dataset, "H5IdComponent")) checked(-1)
  open$file_space <- step(rhdf5::H5Dget_space(open$dataset))
  if (!methods::is(open$file_space, "H5IdComponent")) checked(-1)
  # (It returns the selection's dimensions; a failure is an error.)
  step(rhdf5::H5Sselect_hyperslab(open$file_space, start = c(1, cols[1L]),
                                  count = c(n, k)))
  open$memory_space <- step(rhdf5::H5Screate_simple(c(n, k)))
  if (!methods::is(open$memory_space, "H5IdComponent")) checked(-1)
  checked(step(rhdf5::H5Dwrite(open$dataset, values,
                               h5spaceMem = open$memory_space,
                               h5spaceFile = open$file_space)))
  close_id("memory_space", rhdf5::H5Sclose)
  close_id("file_space", rhdf5::H5Sclose)
  # The chunks leave HDF5's cache here: a disk that is full fails now.
  checked(step(rhdf5::H5Fflush(open$file)))
  close_id("dataset", rhdf5::H5Dclose)
  close_id("file", rhdf5::H5Fclose)
  invisible()
}

# Dimnames with NULL for a list of NULLs, as HDF5 stores none for them.
dimnames_or_null <- function(d) {
  if (is.null(d) || all(vapply(d, is.null, logical(1)))) NULL else d
}

# The target of the result, list(path, label), after output_target()'s
# rule: an HDF5 file is never written to a device or FIFO, and an existing
# file is replaced only with `overwrite = TRUE` and never when `y` reads
# from it.  A directory the file cannot be made in is an error with the
# system's reason now, before any sample is corrected.
check_sink <- function(sink, overwrite = FALSE, y = NULL) {
  if (is.null(sink)) {
    # A new file in HDF5Array's dump directory (getHDF5DumpFile() may name
    # a file the user set, holding other datasets).
    sink <- tempfile("corrected", HDF5Array::getHDF5DumpDir(), ".h5")
  }
  if (!is.character(sink) || length(sink) != 1L || is.na(sink) ||
      !nzchar(sink)) {
    stop_arg("'sink' must be the path of a new HDF5 file")
  }
  label <- paste0("'sink' '", sink, "'")
  target <- output_target(path.expand(sink), label, overwrite, stream = FALSE)
  path <- target$path
  if (file.exists(path) && !is.null(y)) {
    inputs <- h5_seed_files(y)
    if (normalizePath(path) %in% inputs) {
      stop_arg(label, " is a file 'signal' reads from; it is not replaced")
    }
  }
  reason <- .Call(R_probe_output, part_name(path), 0)
  if (!is.null(reason)) stop_arg("cannot write ", label, ": ", reason)
  list(path = path, label = label)
}

# The HDF5 files a DelayedMatrix reads from, as normalized paths.
h5_seed_files <- function(y) {
  files <- tryCatch(unlist(DelayedArray::seedApply(y, function(seed) {
    if (methods::.hasSlot(seed, "filepath")) seed@filepath
  })), error = function(e) character())
  files <- as.character(files)
  normalizePath(files[file.exists(files)])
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
