# The map behind measure_genome(): one call per task (a chromosome, or a run
# of records of one file), in this R process, in forked copies of it (parallel::mclapply), or on a
# socket cluster of fresh R processes (parallel::makePSOCKcluster).  Forking
# is the default where R can fork; Windows, which cannot, always uses a
# socket cluster, and options(brantoc.parallel = "socket") asks for one
# anywhere.

# "fork" or "socket", from the platform and the option brantoc.parallel.
parallel_backend <- function() {
  backend <- getOption("brantoc.parallel", "fork")
  if (!is.character(backend) || length(backend) != 1L ||
      !(backend %in% c("fork", "socket"))) {
    stop_arg("option 'brantoc.parallel' must be \"fork\" or \"socket\"")
  }
  if (.Platform$OS.type == "windows") "socket" else backend
}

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

# measure(tasks[[i]], ...) for every task i (named by names(tasks)), on up
# to `cores` processes.  `measure` must be a function of the package
# namespace: a socket worker runs it from the package as installed in the
# caller's library paths.  done(i) runs once chromosome i is measured: right
# after it, in the process that measured it, or, on a socket cluster, in this
# process once every chromosome is back.  Returns the results in order; a
# failure on another process is an error that names its chromosome, or,
# with check = FALSE, a "try-error" or NULL in its place (see
# check_worker_results()).
map_chromosomes <- function(tasks, measure, ..., cores = 1L,
                            done = function(i) NULL, check = TRUE) {
  n <- length(tasks)
  each <- function(i) {
    check_point()
    result <- measure(tasks[[i]], ...)
    done(i)
    result
  }
  if (cores <= 1L || n <= 1L) {
    return(lapply(seq_len(n), each))
  }
  if (parallel_backend() == "fork") {
    # (mclapply's own warning about failed tasks says less than the error.)
    results <- suppressWarnings(
      parallel::mclapply(seq_len(n), each, mc.cores = cores, mc.preschedule = FALSE))
    check_point()
    if (check) check_worker_results(results, names(tasks))
    return(results)
  }
  results <- socket_map(tasks, measure, ..., workers = min(cores, n))
  check_point()
  if (check) check_worker_results(results, names(tasks))
  for (i in seq_len(n)) done(i)
  results
}

# The tasks on a socket cluster of `workers` R processes, handed out one at
# a time as workers come free.  The cluster is stopped however the call
# ends.
socket_map <- function(tasks, measure, ..., workers) {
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
    parallel::parLapplyLB(cl, unname(tasks), socket_task, measure, ...,
                          chunk.size = 1L)
  }, error = function(e) {
    stop_arg("measuring chromosomes on a socket cluster failed: ",
             conditionMessage(e))
  })
}

# Runs on a socket worker: an error comes back as a "try-error", as from
# mclapply().
socket_task <- function(task, measure, ...) {
  try(measure(task, ...), silent = TRUE)
}

# mclapply() and socket_task() hand back a "try-error" for a chromosome whose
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
