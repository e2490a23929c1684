# The loop over blocks of samples behind correct_waves(): every block of
# columns goes through correct_block() on the plan made in the caller, in
# this process block after block, or on the workers of a BiocParallel
# back-end (the map), or on workers forked for the call for a
# MulticoreParam not yet started.  Workers forked for the call write their
# corrected blocks straight into a result in memory they share with this
# process, where the system has such memory (Linux), taking the blocks from
# a queue as each worker is free; elsewhere, and on the workers of a
# back-end that see this process's spool directory, they leave them there
# as files, which this process (or, for a DelayedMatrix, a forked copier)
# writes to the result while they go on; the collector's room is made once
# per worker.  Either way every column goes through the same arithmetic in
# a block of the same columns, so every back-end gives the same numbers.

# Signal values below which a correction is done in this process whatever
# back-end is asked for: about half a second of fits, less than starting the
# workers, handing them the blocks and taking the results back costs.
worker_min_values <- 1e7

# NULL for a job too small to pay for the workers of BPPARAM, with a message
# that says so (see small_jobs_here()); BPPARAM otherwise.
small_job_here <- function(BPPARAM, y) {
  if (is.null(BPPARAM) || !small_jobs_here() ||
      as.double(nrow(y)) * ncol(y) >= worker_min_values) {
    return(BPPARAM)
  }
  message("correcting 'signal' in this process: ", ncol(y), " sample",
          if (ncol(y) != 1L) "s", " of ", format_count(nrow(y)), " probes ",
          "are too few to pay for the workers of 'BPPARAM'")
  NULL
}

check_block <- function(block, probes, serial = FALSE) {
  if (is.null(block)) {
    # Blocks of about 32 MB: large enough for the products with the design
    # to read it once for several samples, small enough to stay in memory
    # the allocator reuses.  In this process alone, 64 MB: every pass over
    # the design then serves twice the samples (a sixth less time at
    # 1,000,000 probes), and there are no workers to share the blocks out.
    values <- if (serial) 8000000L else 4000000L
    block <- max(1L, min(32L, values %/% max(1L, probes)))
  }
  check_whole(block, "block", 1L)
}

# Corrects the samples of `y` (a double matrix, or a DelayedMatrix) in
# blocks of `block` columns, here or on BPPARAM's workers, and hands every
# corrected block to write(cols, values) in this process; or, when given,
# a block a worker left in a file to read_into(cols, path), which puts it in
# the result itself and returns TRUE (FALSE: it did not); or, when given,
# the whole corrected matrix to adopt(values), where workers wrote it
# themselves (see fork_blocks()).  Returns the coefficients, the fit
# statistics and the samples with too few probes.
run_blocks <- function(plan, y, block, BPPARAM, write, read_into = NULL,
                       adopt = NULL) {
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
  } else if (forks_own_workers(BPPARAM, y)) {
    fork_blocks(plan, y, block, BiocParallel::bpnworkers(BPPARAM), keep,
                write, read_into, adopt)
  } else {
    map_blocks(plan, y, groups, BPPARAM, keep, write, read_into)
  }
  list(coefficients = coefficients, stats = stats,
       few = which(stats$probes > 0L & is.na(stats$centre)))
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

# Whether the blocks of `y` go to workers forked here for the call: an
# in-memory signal and a MulticoreParam of several workers that is not
# running.  Its own start (bpstart()) would cost a full collection of this
# process's heap, and its workers would take the blocks a task at a time.
forks_own_workers <- function(BPPARAM, y, fork = .Platform$OS.type == "unix") {
  fork && !is_delayed(y) && methods::is(BPPARAM, "MulticoreParam") &&
    !BiocParallel::bpisup(BPPARAM) && BiocParallel::bpnworkers(BPPARAM) > 1L
}

# The samples of the in-memory signal `y` on `workers` processes forked for
# the call, in blocks of at most `block` columns: the balanced runs of
# samples of the workers (see balanced_runs()), each cut into balanced
# blocks.  The workers find the plan and the signal in the memory they start
# with.  Given adopt(values), and where the system has memory this process
# shares with its forks, the result is made there before the workers
# start: they take the blocks in turn from a queue, as each is free, and
# write each corrected block straight into its columns; the whole result
# goes to adopt(), made private to this process again.  Otherwise each
# worker corrects the blocks of its own run and leaves them as files in a
# spool directory, which this process reads into the result through
# read_into(cols, path) (or write(cols, values)) while the workers go on.
# (The result is handed to adopt() rather than returned, so that no frame
# left behind holds it too: it would be copied at its first change.)  Only the
# coefficients and the fit statistics travel back, through keep(cols, fit),
# in the order of the samples.  A call failed or abandoned kills the
# workers still running, and leaves no spool or shared memory behind.
fork_blocks <- function(plan, y, block, workers, keep, write, read_into = NULL,
                        adopt = NULL) {
  runs <- balanced_runs(rep(1, ncol(y)), workers)
  groups <- lapply(runs, function(run) {
    lapply(balanced_runs(rep(1, length(run)), ceiling(length(run) / block)),
           function(at) run[at])
  })
  plan <- worker_plan(plan)
  room <- block_room(block, nrow(y))
  shared <- if (!is.null(adopt)) {
    .Call(R_shared_result, nrow(y), ncol(y), length(unlist(groups, FALSE)))
  }
  if (is.null(shared)) {
    return(spool_fork_blocks(plan, y, runs, groups, room, keep, write,
                             read_into))
  }
  on.exit(.Call(R_shared_seal, shared), add = TRUE)
  groups <- unlist(groups, FALSE)
  pending <- list()
  on.exit(end_workers(pending), add = TRUE, after = FALSE)
  for (k in seq_along(runs)) {
    pending[[k]] <- parallel::mcparallel(
      queue_blocks(k, groups, plan, y, shared, room),
      name = as.character(k), silent = TRUE, mc.set.seed = FALSE)
  }
  names(pending) <- as.character(seq_along(runs))
  check_point()
  # (Nothing to do here meanwhile: the waits are long, and end as soon as
  # a worker does.)
  results <- collect_workers(pending, timeout = 0.2)
  pending <- list()
  owners <- .Call(R_shared_owners, shared)
  for (k in seq_along(runs)) {
    result <- results[[as.character(k)]]
    if (inherits(result, "try-error")) fork_failed(attr(result, "condition"))
    # A worker that ended without a result (killed, say) is named by the
    # block it was correcting, the last it took.
    if (is.null(result) && any(owners == k)) {
      fork_failed(groups[[max(which(owners == k))]])
    }
  }
  fits <- unlist(unname(results), recursive = FALSE)
  fits <- fits[order(vapply(fits, function(fit) fit$cols[1L], 0L))]
  for (fit in fits) {
    if (!is.null(fit$error)) block_failed(y, fit, " on a worker")
  }
  written <- 0L
  for (fit in fits) {
    check_point()
    if (isTRUE(fit$shared)) written <- written + length(fit$cols)
    keep(fit$cols, fit)
  }
  if (!identical(written, ncol(y))) {
    stop_arg("correcting 'signal' on the workers of 'BPPARAM' failed: ",
             "the workers wrote ", written, " of ", ncol(y), " corrected samples")
  }
  adopt(.Call(R_shared_seal, shared))
  invisible(NULL)
}

# The error for a forked worker that failed: with the condition it ended
# on, or, ended without a result, naming the samples `cols` it was on.
fork_failed <- function(what) {
  stop_arg("correcting 'signal' on the workers of 'BPPARAM' failed: ",
           if (inherits(what, "condition")) conditionMessage(what) else
             paste0("the worker correcting samples ", what[1L], " to ",
                    what[length(what)], " ended without a result"))
}

# The results of the forked workers `pending` by name, as each ends; NULL
# for a worker that ended without one (killed, say: an error of the
# caller's, so that mccollect()'s warnings about it are left out).
# `between()` runs after every wait of at most `timeout` seconds.
collect_workers <- function(pending, between = function() invisible(),
                            timeout = 0.005) {
  results <- list()
  while (length(pending)) {
    got <- suppressWarnings(parallel::mccollect(pending, wait = FALSE,
                                                timeout = timeout))
    between()
    for (name in names(got)) {
      pending[[name]] <- NULL
      if (!is.null(got[[name]])) results[[name]] <- got[[name]]
    }
  }
  results
}

# A forked worker's part: worker `k` takes blocks of samples `groups` from
# the queue of the shared result `shared`, in turn, corrects each (see
# block_task()) into it, and returns their fits; it stops at the first that
# fails, and stops the queue for every worker.
queue_blocks <- function(k, groups, plan, y, shared, room) {
  fits <- list()
  while ((at <- .Call(R_shared_claim, shared, as.integer(k))) > 0L) {
    fit <- block_task(list(cols = groups[[at]]), plan, y, room = room,
                      shared = shared)
    fits[[length(fits) + 1L]] <- fit
    if (!is.null(fit$error)) {
      .Call(R_shared_claim, shared, 0L)
      break
    }
  }
  fits
}

# fork_blocks() without shared memory: worker k corrects the blocks
# groups[[k]] of its run runs[[k]] and leaves them in a spool directory,
# read back here as they come.
spool_fork_blocks <- function(plan, y, runs, groups, room, keep, write,
                              read_into) {
  n <- nrow(y)
  spool <- tempfile("brantoc-blocks")
  if (!dir.create(spool)) {
    stop_arg("cannot create the directory '", spool, "' for the corrected ",
             "blocks of the workers")
  }
  on.exit(unlink(spool, recursive = TRUE), add = TRUE)
  pending <- list()
  on.exit(end_workers(pending), add = TRUE, after = FALSE)
  for (k in seq_along(runs)) {
    pending[[k]] <- parallel::mcparallel(
      worker_blocks(groups[[k]], plan, y, spool, room),
      name = as.character(k), silent = TRUE, mc.set.seed = FALSE)
  }
  names(pending) <- as.character(seq_along(runs))
  read <- 0L
  take_blocks <- function() {
    for (name in list.files(spool, "^block-[0-9]+-[0-9]+$")) {
      cols <- spooled_cols(name)
      path <- file.path(spool, name)
      if (is.null(read_into) || !read_into(cols, path)) {
        write(cols, spooled_block(path, cols, n))
      }
      read <<- read + length(cols)
    }
  }
  results <- collect_workers(pending, take_blocks)
  pending <- list()
  take_blocks()
  for (k in seq_along(runs)) {
    result <- results[[as.character(k)]]
    if (is.null(result)) fork_failed(runs[[k]])
    if (inherits(result, "try-error")) fork_failed(attr(result, "condition"))
    for (fit in result) {
      if (!is.null(fit$error)) block_failed(y, fit, " on a worker")
      # (A block whose file could not be left comes back with the result.)
      if (!is.null(fit$values)) read <- read + length(fit$cols)
      keep(fit$cols, fit)
    }
  }
  if (!identical(read, ncol(y))) {
    stop_arg("correcting 'signal' on the workers of 'BPPARAM' failed: ",
             "the workers left ", read, " of ", ncol(y), " corrected samples")
  }
  invisible(NULL)
}

# A forked worker's run: the blocks `groups` of samples of `y` corrected in
# turn (see block_task()), up to the first that fails.
worker_blocks <- function(groups, plan, y, spool, room) {
  fits <- list()
  for (cols in groups) {
    fit <- block_task(list(cols = cols), plan, y, spool = spool, room = room)
    fits[[length(fits) + 1L]] <- fit
    if (!is.null(fit$error)) break
  }
  fits
}

# Kills the forked workers `jobs` still running and waits for their end
# (without a result, which mccollect() would warn about).
end_workers <- function(jobs) {
  if (!length(jobs)) return(invisible())
  for (job in jobs) tools::pskill(job$pid, tools::SIGKILL)
  suppressWarnings(parallel::mccollect(jobs, wait = TRUE))
  invisible()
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
# file there in place of the result; with the handle of a `shared` result,
# into its columns.  On a worker, the collector's `room`
# (bytes) is made first.  An error comes back as the result, with the
# columns; a time limit abandons the call.
block_task <- function(task, plan, signal, spool = NULL, room = NULL,
                       shared = NULL) {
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
    if (!is.null(shared)) {
      .Call(R_shared_write, shared, as.integer(task$cols[1L]), fit$values)
      fit$values <- NULL
      fit$shared <- TRUE
    } else if (!is.null(spool) && dir.exists(spool)) {
      fit$file <- spool_file(spool, task$cols)
      dim(fit$values) <- NULL
      spool_block(fit$values, fit$file)
      fit$values <- NULL
    }
    # The block's copies go at once, in the newest generation: a worker
    # then seldom reaches the collector's trigger, whose collections would
    # mark the whole heap it started with.
    if (is.null(fit$values) && !is.null(room)) gc(full = FALSE)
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
