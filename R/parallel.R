# The map behind measure_genome(): one call per task (a chromosome, or a run
# of records of one file), in this R process, in forked copies of it
# (parallel::mclapply), on a socket cluster of fresh R processes
# (parallel::makePSOCKcluster), or on the workers of a BiocParallel
# back-end.  `cores` asks for forked processes where R can fork; Windows,
# which cannot, always uses a socket cluster, and
# options(brantoc.parallel = "socket") asks for one anywhere.  `BPPARAM`
# asks for a back-end's workers instead.  Chromosomes of their own files
# are shared out as runs of files of similar work, a few runs per process,
# and a job too small to pay for starting processes is done here.

# "fork" or "socket", from the platform and the option brantoc.parallel.
parallel_backend <- function() {
  backend <- getOption("brantoc.parallel", "fork")
  if (!is.character(backend) || length(backend) != 1L ||
      !(backend %in% c("fork", "socket"))) {
    stop_arg("option 'brantoc.parallel' must be \"fork\" or \"socket\"")
  }
  if (.Platform$OS.type == "windows") "socket" else backend
}

# The CPUs this process may run on: on Linux its affinity (the CPUs that
# taskset, a batch scheduler or a container allow it, as nproc counts
# them), elsewhere every logical CPU of the machine.
usable_cpus <- function() {
  status <- "/proc/self/status"
  if (file.exists(status)) {
    line <- grep("^Cpus_allowed_list:", readLines(status, warn = FALSE),
                 value = TRUE)
    if (length(line)) {
      n <- count_cpu_list(sub("^Cpus_allowed_list:[[:space:]]*", "", line[1L]))
      if (!is.na(n)) return(n)
    }
  }
  n <- parallel::detectCores(logical = TRUE)
  if (is.na(n) || n < 1L) 1L else as.integer(n)
}

# The CPUs of a Linux CPU list such as "0-3,8,10-11"; NA when it is not
# one.
count_cpu_list <- function(text) {
  parts <- strsplit(gsub("[[:space:]]", "", text), ",", fixed = TRUE)[[1L]]
  if (!length(parts) || !all(grepl("^[0-9]+(-[0-9]+)?$", parts))) return(NA_integer_)
  ends <- lapply(strsplit(parts, "-", fixed = TRUE), as.double)
  counts <- vapply(ends, function(e) e[length(e)] - e[1L] + 1, double(1))
  if (any(counts < 1)) return(NA_integer_)
  as.integer(sum(counts))
}

# Work, in letters of sequence, that a process must be given to pay for its
# start: a fork costs about as much as measuring a few million letters, a
# fresh R process that loads the package (a socket cluster, most
# BiocParallel back-ends) as much as a few hundred million.
fork_start_letters <- 8e6
process_start_letters <- 4e8

# Who measures: `n` processes started as `backend` ("fork", "socket" or
# "BPPARAM", with the back-end), and the work a process must get to pay for
# its start.  `cores` is capped at the CPUs this process may run on:
# processes beyond them only wait for each other.  A `BPPARAM` is taken as
# it is (its workers may be other machines').
measure_workers <- function(cores, BPPARAM, note = function(...) NULL) {
  if (!is.null(BPPARAM)) {
    forked <- methods::is(BPPARAM, "MulticoreParam")
    return(list(n = max(1L, as.integer(BiocParallel::bpnworkers(BPPARAM))),
                backend = "BPPARAM", BPPARAM = BPPARAM,
                start = if (forked) fork_start_letters else process_start_letters))
  }
  if (cores > 1L) {
    usable <- usable_cpus()
    if (cores > usable) {
      note("'cores' = ", cores, " is more than the ", usable, " CPU",
           if (usable > 1L) "s", " this process may run on; using ", usable)
      cores <- usable
    }
  }
  backend <- if (cores > 1L) parallel_backend() else "fork"
  list(n = cores, backend = backend, BPPARAM = NULL,
       start = if (backend == "fork") fork_start_letters else process_start_letters)
}

serial_workers <- list(n = 1L, backend = "fork", BPPARAM = NULL,
                       start = fork_start_letters)

# Splits items of the given weights, in their order, into at most `groups`
# runs of consecutive items of similar total weight: each cut falls at the
# item boundary nearest to its share of the total (one heavy item may take
# several shares).  Returns the runs as integer vectors of item indices.
# Runs keep a file's records together, so a process reads one stretch of it.
balanced_runs <- function(weights, groups) {
  n <- length(weights)
  if (!n) return(list())
  groups <- max(1L, min(as.integer(groups), n))
  reach <- c(0, cumsum(as.double(weights)))  # weight before boundary k, k = 0..n
  shares <- reach[n + 1L] * seq_len(groups - 1L) / groups
  below <- findInterval(shares, reach)       # reach[below] <= share
  above <- pmin(below + 1L, n + 1L)
  nearest <- ifelse(shares - reach[below] <= reach[above] - shares, below, above) - 1L
  ends <- sort(unique(c(nearest[nearest > 0L & nearest < n], n)))
  starts <- c(1L, utils::head(ends, -1L) + 1L)
  mapply(seq.int, starts, ends, SIMPLIFY = FALSE)
}

# Tasks of the given weights (letters) as runs for `workers`: a few runs per
# process, in task order, each at least a process start's worth of work, on
# as many processes as the work pays for.  One run means the work is done
# here.
work_runs <- function(weights, workers) {
  total <- sum(as.double(weights))
  processes <- workers$n
  if (small_jobs_here()) {
    processes <- min(processes, max(1, floor(total / workers$start)))
  }
  if (processes <= 1L) return(list(seq_along(weights)))
  balanced_runs(weights, min(runs_per_core * processes,
                             max(processes, floor(total / workers$start))))
}

# measure(tasks[[i]], ...) for every task i (named by names(tasks)), by
# `workers` (see measure_workers()), the tasks taken in `runs` (lists of
# task indices, one call of a process each; by default one task a run).
# `measure` must be a function of the package namespace, named by its name:
# a fresh worker process finds it in the package as installed in the
# caller's library paths.  done(i) runs once task i is measured: right
# after it, in the process that measured it, or, on a socket cluster or a
# BiocParallel back-end, in this process once every task is back.
# Returns the results in order; a failure on another process is an error
# that names its chromosome, or, with check = FALSE, a "try-error" or NULL
# in its place (see check_worker_results()).
map_chromosomes <- function(tasks, measure, ..., workers = serial_workers,
                            done = function(i) NULL, check = TRUE,
                            runs = as.list(seq_along(tasks))) {
  n <- length(tasks)
  fun <- get(measure, envir = asNamespace("brantoc"), inherits = FALSE)
  if (workers$n <= 1L || n <= 1L || length(runs) <= 1L) {
    return(lapply(seq_len(n), function(i) {
      check_point()
      result <- fun(tasks[[i]], ...)
      done(i)
      result
    }))
  }
  processes <- min(workers$n, length(runs))
  if (workers$backend == "fork") {
    # Each task of a run is tried on its own, so that a failure names its
    # chromosome.  (mclapply's own warning about failed tasks says less
    # than the error.)
    per_run <- suppressWarnings(parallel::mclapply(runs, function(run) {
      lapply(run, function(i) {
        result <- try(fun(tasks[[i]], ...), silent = TRUE)
        if (!inherits(result, "try-error")) done(i)
        result
      })
    }, mc.cores = processes, mc.preschedule = FALSE))
  } else {
    shipped <- lapply(runs, function(run) tasks[run])
    per_run <- if (workers$backend == "socket") {
      socket_map(shipped, measure, ..., workers = processes)
    } else {
      bpparam_map(shipped, measure, ..., BPPARAM = workers$BPPARAM)
    }
  }
  check_point()
  results <- vector("list", n)
  for (r in seq_along(runs)) {
    got <- per_run[[r]]
    # A run whose process failed or died as a whole fails each of its tasks.
    whole <- is.null(got) || inherits(got, "try-error")
    for (k in seq_along(runs[[r]])) {
      results[runs[[r]][k]] <- list(if (whole) got else got[[k]])
    }
  }
  if (check) check_worker_results(results, names(tasks))
  if (workers$backend != "fork") for (i in seq_len(n)) done(i)
  results
}

# The runs of tasks on a socket cluster of `workers` R processes, each run
# shipped once, handed out as workers come free.  The cluster is stopped
# however the call ends.
socket_map <- function(runs, measure, ..., workers) {
  cl <- tryCatch(parallel::makePSOCKcluster(workers), error = function(e) {
    stop_arg("cannot start ", workers, " R processes for 'cores': ",
             conditionMessage(e))
  })
  on.exit(try(parallel::stopCluster(cl), silent = TRUE), add = TRUE)
  tryCatch({
    # Workers load the package from where this process found it. (The
    # functions go by name: a copy of .libPaths would set a copy's paths.)
    parallel::clusterCall(cl, ".libPaths", .libPaths())
    parallel::clusterCall(cl, "loadNamespace", "brantoc")
    parallel::clusterApplyLB(cl, runs, remote_function("measure_tasks"),
                             measure, ...)
  }, error = function(e) {
    stop_arg("measuring chromosomes on a socket cluster failed: ",
             conditionMessage(e))
  })
}

# The runs of tasks on the workers of a BiocParallel back-end.
bpparam_map <- function(runs, measure, ..., BPPARAM) {
  tryCatch(
    BiocParallel::bplapply(runs, remote_function("measure_tasks"), measure,
                           ..., BPPARAM = BPPARAM),
    error = function(e) {
      stop_arg("measuring chromosomes on the workers of 'BPPARAM' failed: ",
               conditionMessage(e))
    })
}

# Runs on a worker: the tasks of a run, each failure coming back as a
# "try-error" in its place, as from mclapply().
measure_tasks <- function(tasks, measure, ...) {
  fun <- get(measure, envir = asNamespace("brantoc"), inherits = FALSE)
  lapply(tasks, function(task) try(fun(task, ...), silent = TRUE))
}

# mclapply() and measure_tasks() hand back a "try-error" for a chromosome whose
# worker stopped with an error, and mclapply() NULL for one whose worker died
# (killed for lack of memory, say).  Turn the first of either into an error
# naming the chromosome.
check_worker_results <- function(results, chroms) {
  failed <- worker_failed(results)
  if (any(failed)) {
    first <- which(failed)[1L]
    why <- if (is.null(results[[first]])) {
      "its worker process ended without a result"
    } else {
      conditionMessage(attr(results[[first]], "condition"))
    }
    stop_arg("measuring chromosome '", chroms[first], "' failed: ", why)
  }
  invisible(results)
}

worker_failed <- function(results) {
  vapply(results, function(r) is.null(r) || inherits(r, "try-error"), logical(1))
}
