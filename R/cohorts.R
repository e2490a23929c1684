# Cohorts: the loop over blocks of samples behind correct_waves() and
# correct_wave_files().  One function, correct_block(), corrects a block of
# columns on the plan made in the caller; this process runs it block after
# block, or a BiocParallel back-end runs it on its workers.  Either way every
# column goes through the same arithmetic in a block of the same columns, so
# every back-end gives the same numbers.  A DelayedMatrix signal (an
# HDF5Matrix, say) is read a block of samples at a time and its correction
# written block by block to a new HDF5 file.

# Corrects the block `yb` (a double matrix: every probe, one sample a
# column) on `plan` (see wave_plan()).  Returns the corrected block, the
# coefficients and the fit statistics of its samples.
correct_block <- function(plan, yb) {
  # The products of the fit involve the design and coefficients, never a
  # missing value: R's scan of both operands for NaN before each product is
  # left out.
  old <- options(matprod = "blas")
  on.exit(options(old))
  rows <- plan$rows
  p <- ncol(plan$x)
  before <- wave_scores(yb, plan$qc, steps = FALSE)
  # Samples without spread beyond round-off have no wave to take off: they
  # settle at once and come back as they were.
  flat <- which(flat_samples(yb, rows, 2L * p))
  beta <- matrix(NA_real_, p, ncol(yb))
  stats <- data.frame(probes = integer(ncol(yb)), kept = integer(ncol(yb)),
                      rounds = integer(ncol(yb)), converged = logical(ncol(yb)),
                      centre = NA_real_, r_squared = NA_real_)
  for (j in flat) {
    v <- yb[rows, j]
    v <- v[is.finite(v)]
    beta[, j] <- c(mean(v), double(p - 1L))
    stats[j, c("probes", "kept")] <- length(v)
    stats$converged[j] <- TRUE
    stats$centre[j] <- mean(v)
  }
  fitted <- setdiff(seq_len(ncol(yb)), flat)
  all_rows <- length(rows) == nrow(yb)
  if (length(fitted)) {
    fit <- fit_block(plan$x, plan$xtx,
                     if (all_rows && length(fitted) == ncol(yb)) yb else
                       yb[rows, fitted, drop = FALSE], plan$sub,
                     plan$runs, plan$trim, plan$iterations, values = TRUE)
    beta[, fitted] <- fit$beta
    stats[fitted, names(fit$stats)] <- fit$stats
    # The fit's corrected signal is the block itself when it holds every
    # probe and sample (no copy made).
    values <- fit$values
    fit$values <- NULL
    if (!all_rows) {
      yb[rows, fitted] <- values
    } else if (length(fitted) == ncol(yb)) {
      dimnames(values) <- dimnames(yb)
      yb <- values
    } else {
      yb[, fitted] <- values
    }
    rm(values)
  }
  after <- wave_scores(yb, plan$qc, steps = FALSE)
  stats$wf_before <- before$wf
  stats$wf_after <- after$wf
  stats$gcwf_before <- before$gcwf
  stats$gcwf_after <- after$gcwf
  list(values = yb, beta = beta, stats = stats)
}

# The default block of a DelayedMatrix signal: about 1.6 million values
# (8 samples of 200,000 probes), at least 2 samples.  Every block read and
# written leaves its copies to R's collector and to the C allocator, which
# keeps what it freed, so that the process's peak grows with the block far
# beyond the block itself; this keeps a cohort of any size under 1 GB at
# 200,000 probes.
delayed_block <- function(probes) {
  as.integer(max(2L, min(32L, 1600000L %/% max(1L, probes))))
}

# Corrects the samples of `y` (a double matrix, or a DelayedMatrix) in
# blocks of `block` columns, here or on BPPARAM's workers, and hands every
# corrected block to write(cols, values) in this process; or, when given,
# a block a worker left in a file to read_into(cols, path), which puts it in
# the result itself and returns TRUE (FALSE: it did not).  Returns the
# coefficients, the fit statistics and the samples with too few probes.
run_blocks <- function(plan, y, block, BPPARAM, write, read_into = NULL) {
  samples <- ncol(y)
  p <- ncol(plan$x)
  coefficients <- matrix(NA_real_, p, samples)
  stats <- data.frame(probes = integer(samples), kept = integer(samples),
                      rounds = integer(samples), converged = logical(samples),
                      centre = NA_real_, r_squared = NA_real_,
                      wf_before = NA_real_, wf_after = NA_real_,
                      gcwf_before = NA_real_, gcwf_after = NA_real_)
  keep <- function(cols, fit) {
    coefficients[, cols] <<- fit$beta
    stats[cols, names(fit$stats)] <<- fit$stats
    # (Without values, the block went to the result another way.)
    if (!is.null(fit$values)) write(cols, fit$values)
  }
  groups <- unname(split(seq_len(samples), ceiling(seq_len(samples) / block)))
  delayed <- is_delayed(y)
  # (The same for what making the plan left.)
  if (delayed) gc(full = FALSE)
  if (is.null(BPPARAM)) {
    for (cols in groups) {
      check_point()
      fit <- block_task(list(cols = cols), plan, y)
      if (!is.null(fit$error)) block_failed(y, fit)
      keep(cols, fit)
      rm(fit)
      # A block read from disk leaves its copies behind; the newest
      # generation is collected at once (a small cost), so that the peak
      # holds a block, not as many as the collector's trigger allows.
      if (delayed) gc(full = FALSE)
    }
  } else {
    map_blocks(plan, y, groups, BPPARAM, keep, write, read_into)
  }
  list(coefficients = coefficients, stats = stats,
       few = which(stats$probes > 0L & is.na(stats$centre)))
}

# The columns `cols` of `y` as a double matrix without dimnames.  Of a
# DelayedMatrix only those columns are read.
read_columns <- function(y, cols) {
  if (!is_delayed(y)) {
    return(y[, cols, drop = FALSE])
  }
  values <- DelayedArray::extract_array(y, list(NULL, cols))
  dimnames(values) <- NULL
  storage.mode(values) <- "double"
  values
}

# The blocks `groups` of columns of `y` on BPPARAM's workers, keep(cols, fit)
# on each result as it comes back.  Workers forked for the call find an
# in-memory signal in the memory they start with; other workers are sent it a
# block at a time.  The workers read a DelayedMatrix themselves.  When they
# see this process's spool directory (workers on this machine, or on a file
# system they share with it), they leave each corrected block there as a
# file of doubles, so that only the fit statistics travel back to this
# process (a block read from a file costs this process a fraction of one
# unserialized from a connection).
# Where R can fork, a copier process hands those files to write(cols,
# values) while the workers go on; elsewhere this process does, as each
# result comes back.  A failure is an error that names the samples of the
# block.  (`fork` is whether the copier is used.)
map_blocks <- function(plan, y, groups, BPPARAM, keep, write, read_into = NULL,
                       fork = .Platform$OS.type == "unix") {
  delayed <- is_delayed(y)
  n <- nrow(y)
  spool <- tempfile("brantoc-blocks")
  if (!dir.create(spool)) spool <- NULL
  on.exit(unlink(spool, recursive = TRUE), add = TRUE)
  copier <- NULL
  if (delayed && !is.null(spool) && fork) {
    # Started before the workers, so that it holds none of their
    # connections.
    copier <- start_copier(spool, n, write)
    on.exit(stop_copier(copier, spool), add = TRUE, after = FALSE)
  }
  sent_plan <- worker_plan(plan)
  # A MulticoreParam that is not running forks a new process for every
  # task; its workers are started here instead, once for the whole call.
  # They are forks of this process made after the plan: they find it, and
  # an in-memory signal, in the memory they start with, and the tasks carry
  # only its key and their columns.
  inherited <- FALSE
  if (methods::is(BPPARAM, "MulticoreParam") &&
      !BiocParallel::bpisup(BPPARAM) && BiocParallel::bpnworkers(BPPARAM) > 1L) {
    key <- basename(tempfile("plan"))
    forked_plans[[key]] <- list(plan = sent_plan, signal = if (!delayed) y)
    inherited <- !delayed
    on.exit(rm(list = key, envir = forked_plans), add = TRUE)
    sent_plan <- structure(list(key = key), class = "brantoc_forked_plan")
    on.exit(if (BiocParallel::bpisup(BPPARAM)) BiocParallel::bpstop(BPPARAM),
            add = TRUE, after = FALSE)
    BiocParallel::bpstart(BPPARAM)
  }
  # A full collection after every task (MulticoreParam's default) costs a
  # worker more than a block's fit: the workers collect as they need.
  # (The setter takes a number.)
  if (isTRUE(BiocParallel::bpforceGC(BPPARAM))) {
    BiocParallel::bpforceGC(BPPARAM) <- 0L
    on.exit(BiocParallel::bpforceGC(BPPARAM) <- 1L, add = TRUE)
  }
  at <- 0L
  next_task <- function() {
    if (at >= length(groups)) return(NULL)
    at <<- at + 1L
    cols <- groups[[at]]
    list(cols = cols, values = if (!delayed && !inherited) y[, cols, drop = FALSE])
  }
  # The blocks waiting for the copier are held to a few per worker: the
  # workers wait for it rather than fill the temporary directory.
  waiting <- 4L * max(1L, BiocParallel::bpnworkers(BPPARAM))
  failed <- NULL
  reduce <- function(done, fit) {
    check_point()
    if (!is.null(fit$error)) {
      if (is.null(failed)) failed <<- fit
      return(done)
    }
    if (!is.null(copier)) {
      # A block that came back goes the way of the others.
      if (!is.null(fit$values)) {
        spool_block(fit$values, spool_file(spool, fit$cols))
        fit$values <- NULL
      }
      while (length(list.files(spool, "^block-")) > waiting) {
        copier_alive(copier)
        Sys.sleep(0.002)
      }
      copier_alive(copier)
    } else if (!is.null(fit$file)) {
      if (is.null(read_into) || !read_into(fit$cols, fit$file)) {
        fit$values <- spooled_block(fit$file, fit$cols, n)
      }
    }
    keep(fit$cols, fit)
    done + length(fit$cols)
  }
  room <- block_room(max(lengths(groups)), n)
  run <- function(tasks, reduce, init) {
    BiocParallel::bpiterate(tasks, remote_function("block_task"),
                            plan = sent_plan, signal = if (delayed) y,
                            spool = spool, room = room, REDUCE = reduce,
                            init = init, BPPARAM = BPPARAM)
  }
  failure <- function(e) {
    stop_arg("correcting 'signal' on the workers of 'BPPARAM' failed: ",
             conditionMessage(e))
  }
  # A back-end without bpiterate() (DoparParam, say) stops before it takes
  # a task; it gets the blocks by bplapply(), a few per worker at a time.
  unsupported <- FALSE
  done <- tryCatch(run(next_task, reduce, 0L), error = function(e) {
    if (at > 0L || !grepl("'bpiterate' not supported", conditionMessage(e),
                          fixed = TRUE)) {
      failure(e)
    }
    unsupported <<- TRUE
  })
  if (unsupported) {
    done <- tryCatch(lapply_blocks(next_task, waiting, reduce, function(tasks) {
      BiocParallel::bplapply(tasks, remote_function("block_task"),
                             plan = sent_plan, signal = if (delayed) y,
                             spool = spool, room = room, BPPARAM = BPPARAM)
    }), error = failure)
  }
  if (!is.null(failed)) block_failed(y, failed, " on a worker")
  if (!identical(as.integer(done), ncol(y))) {
    stop_arg("correcting 'signal' on the workers of 'BPPARAM' failed: ",
             "the workers returned ", done, " of ", ncol(y), " samples")
  }
  if (!is.null(copier)) {
    file.create(file.path(spool, "done"))
    copied <- copier_result(copier, wait = TRUE)
    if (!identical(copied, ncol(y))) {
      stop_arg("the result has ", copied, " of the ", ncol(y),
               " corrected samples")
    }
  }
  invisible(NULL)
}

# The tasks from next_task() through run(tasks), which returns their
# results in order, `step` tasks at a time; reduce(done, fit) on each.
lapply_blocks <- function(next_task, step, reduce, run) {
  done <- 0L
  repeat {
    tasks <- list()
    while (length(tasks) < step && !is.null(task <- next_task())) {
      tasks[[length(tasks) + 1L]] <- task
    }
    if (!length(tasks)) break
    for (fit in run(tasks)) done <- reduce(done, fit)
  }
  done
}

# The copier: a fork of this process that writes the blocks left in
# `spool` through write(cols, values), in turn, the one process writing the
# result meanwhile.  It ends once the spool holds "done" and no block, with
# the number of samples it wrote; or at once when the spool holds "stop"
# or is gone.
start_copier <- function(spool, n, write) {
  job <- parallel::mcparallel({
    copied <- 0L
    repeat {
      if (!dir.exists(spool) || file.exists(file.path(spool, "stop"))) break
      # "done" comes after the last block: seen before the listing, no
      # block is missed.
      finished <- file.exists(file.path(spool, "done"))
      files <- list.files(spool, "^block-[0-9]+-[0-9]+$")
      for (name in files) {
        cols <- spooled_cols(name)
        write(cols, spooled_block(file.path(spool, name), cols, n))
        copied <- copied + length(cols)
      }
      if (!length(files)) {
        if (finished) break
        Sys.sleep(0.002)
      }
    }
    copied
  }, silent = TRUE, mc.set.seed = FALSE)
  list(job = job, result = new.env(parent = emptyenv()))
}

# The copier's count, or the error that ended it; NULL while it runs
# (without `wait`).
copier_result <- function(copier, wait = FALSE) {
  if (is.null(copier$result$value)) {
    got <- parallel::mccollect(copier$job, wait = wait, timeout = 0)
    if (is.null(got)) return(NULL)
    copier$result$value <- list(got[[1L]])
  }
  value <- copier$result$value[[1L]]
  if (inherits(value, "try-error")) {
    stop_arg(conditionMessage(attr(value, "condition")))
  }
  if (is.null(value)) stop_arg("the process writing the result ended without a word")
  value
}

# An error once the copier has ended before its time.
copier_alive <- function(copier) {
  if (!is.null(copier_result(copier))) {
    stop_arg("the process writing the result ended early")
  }
  invisible()
}

# Ends a copier still running (a call abandoned or failed): it stops after
# the block it is writing.
stop_copier <- function(copier, spool) {
  if (is.null(copier$result$value)) {
    file.create(file.path(spool, "stop"))
    parallel::mccollect(copier$job, wait = FALSE, timeout = 10)
  }
  invisible()
}

# What the workers fit on: the plan without what only this process uses
# (the measures themselves and the probe order of the step figures).
worker_plan <- function(plan) {
  plan$qc$frame <- plan$qc$walk_rows <- plan$qc$walk_first <- NULL
  plan$terms <- plan$selection <- NULL
  plan
}

# The plans of the calls running on workers forked for them, by key: set
# before the workers start, removed when the call ends.
forked_plans <- new.env(parent = emptyenv())

# The plan a task names: itself, or the one a forked worker inherited.
task_plan <- function(plan) {
  if (!inherits(plan, "brantoc_forked_plan")) return(plan)
  forked_call(plan)$plan
}

# The signal of a task: the one sent, or the in-memory signal a forked
# worker inherited with the plan.
task_signal <- function(signal, plan) {
  if (!is.null(signal) || !inherits(plan, "brantoc_forked_plan")) return(signal)
  forked_call(plan)$signal
}

forked_call <- function(plan) {
  found <- forked_plans[[plan$key]]
  if (is.null(found)) stop("the worker does not hold the plan of the call")
  found
}

# The file in `spool` of the corrected block of samples `cols`, and the
# samples of such a file.
spool_file <- function(spool, cols) {
  file.path(spool, sprintf("block-%d-%d", cols[1L], cols[length(cols)]))
}

spooled_cols <- function(name) {
  ends <- as.integer(strsplit(name, "-", fixed = TRUE)[[1L]][2:3])
  seq.int(ends[1L], ends[2L])
}

# The corrected block of samples `cols` a worker left in the file `path`,
# read and removed.
spooled_block <- function(path, cols, n) {
  on.exit(unlink(path))
  check_point()
  count <- n * length(cols)
  values <- readBin(path, "double", count + 1L, size = 8L, endian = "little")
  if (length(values) != count) {
    stop_arg("the corrected block of samples ", cols[1L], " to ",
             cols[length(cols)], " left by a worker in '", path, "' has ",
             length(values), " of its ", count, " values")
  }
  dim(values) <- c(n, length(cols))
  values
}

# Room for the vectors a worker allocates correcting a block of `samples`
# samples of `probes` probes: the block read, its corrected values and the
# fit's scratch, a few times over.
block_room <- function(samples, probes) {
  min(gc_room_bytes, 6 * 8 * as.double(samples) * probes)
}

# Room for `bytes` of vectors before R's next collection.  R collects as
# soon as the vectors allocated since its last collection outgrow a trigger
# it raises a step at a time, and every few collections it marks its whole
# heap: a third of a second once the Bioconductor packages are loaded, more
# than a block's fit.  A worker's blocks outgrow the trigger every block or
# two, and a collection in this process holds up every worker.  A request
# for `bytes` that is never filled (readBin() asks for them, reads none and
# keeps none) lifts the trigger at once.
make_gc_room <- function(bytes = gc_room_bytes) {
  readBin(raw(), "raw", bytes)
  worker_state$room <- TRUE
  invisible()
}

gc_room_bytes <- 384e6

# The room, once in a worker process (a fork of this process inherits the
# state of its collector).
worker_gc_room <- function(bytes = gc_room_bytes) {
  if (is.null(worker_state$room)) make_gc_room(bytes)
  invisible()
}

worker_state <- new.env(parent = emptyenv())

# The error for a block whose correction failed, naming its samples.
block_failed <- function(y, fit, where = "") {
  names <- sample_names(y)[fit$cols]
  if (length(names) > 3L) {
    names <- c(names[1L], "to", names[length(names)])
  }
  stop_arg("correcting sample", if (length(fit$cols) > 1L) "s", " ",
           paste(names, collapse = if (length(names) == 3L &&
                                           names[2L] == "to") " " else ", "),
           " of 'signal'", where, " failed: ", fit$error)
}

# One block of columns, read from `signal` when the task does not carry
# them.  With a `spool` directory in sight, the corrected values go to a
# file there in place of the result.  On a worker, the collector's `room`
# (bytes) is made first.  An error comes back as the result, with the
# columns; a time limit abandons the call.
block_task <- function(task, plan, signal, spool = NULL, room = NULL) {
  tryCatch({
    if (!is.null(room)) worker_gc_room(room)
    # The block read goes to correct_block() alone, which corrects it in
    # place.
    fit <- correct_block(task_plan(plan), if (is.null(task$values)) {
      read_columns(task_signal(signal, plan), task$cols)
    } else {
      task$values
    })
    fit$cols <- task$cols
    if (!is.null(spool) && dir.exists(spool)) {
      fit$file <- spool_file(spool, task$cols)
      dim(fit$values) <- NULL
      spool_block(fit$values, fit$file)
      fit$values <- NULL
      # The block's copies go at once, in the newest generation: a
      # worker then seldom reaches the collector's trigger, whose
      # collections would mark the whole heap it started with.
      if (!is.null(room)) gc(full = FALSE)
    }
    fit
  }, error = function(e) {
    if (is_time_limit(e)) stop(e)
    list(cols = task$cols, error = conditionMessage(e))
  })
}

# Writes the doubles `values` to the new file `path`, which appears once
# complete.
spool_block <- function(values, path) {
  check_point()
  part <- paste0(path, ".part")
  con <- file(part, "wb")
  on.exit({
    close(con)
    unlink(part)
  })
  writeBin(as.vector(values), con, size = 8L, endian = "little")
  close(con)
  on.exit(unlink(part))
  if (!file.rename(part, path)) {
    stop("cannot rename '", part, "' to '", path, "'", call. = FALSE)
  }
  invisible(path)
}

# Whether an error is R abandoning the call for a time limit.
is_time_limit <- function(e) {
  conditionMessage(e) %in% c(
    "reached elapsed time limit", "reached CPU time limit",
    gettext("reached elapsed time limit", domain = "R"),
    gettext("reached CPU time limit", domain = "R"))
}

# A function for a worker that runs the package function `name` on its
# arguments.  It lives outside the package namespace, so that a fresh R
# process can take it in before it has loaded the package; it then loads the
# package from this process's library paths.
remote_function <- function(name) {
  libs <- .libPaths()
  run <- function(...) {
    .libPaths(libs)
    fun <- get(name, envir = loadNamespace("brantoc"), inherits = FALSE)
    fun(...)
  }
  environment(run) <- list2env(list(libs = libs, name = name),
                               parent = baseenv())
  run
}

# --- arguments -----------------------------------------------------------------

is_delayed <- function(x) isS4(x) && inherits(x, "DelayedArray")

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

check_bpparam <- function(BPPARAM) {
  if (is.null(BPPARAM)) return(NULL)
  if (!requireNamespace("BiocParallel", quietly = TRUE)) {
    stop_arg("'BPPARAM' needs the BiocParallel package")
  }
  if (!isS4(BPPARAM) || !inherits(BPPARAM, "BiocParallelParam")) {
    stop_arg("'BPPARAM' must be NULL (this process) or a BiocParallel ",
             "back-end such as MulticoreParam(), SnowParam() or ",
             "BatchtoolsParam()")
  }
  BPPARAM
}

# --- a DelayedMatrix signal ------------------------------------------------------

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

# The temporary name beside `path` an output has until it is complete.
part_name <- function(path) {
  file.path(dirname(path), paste0(".", basename(path), ".part",
                                  Sys.getpid()))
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
