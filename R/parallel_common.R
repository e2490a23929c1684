# What measuring and correcting share to hand work to other processes:
# the check of a BiocParallel back-end, whether jobs too small for their
# processes stay in this one, the function a fresh worker runs a package
# function through, and telling R's time limits from the other errors a
# task meets.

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

# Whether jobs too small to pay for their processes are done in this
# process (options(brantoc.small_jobs = "workers") sends every job to the
# workers asked for).
small_jobs_here <- function() {
  choice <- getOption("brantoc.small_jobs", "here")
  if (!identical(choice, "here") && !identical(choice, "workers")) {
    stop_arg("option 'brantoc.small_jobs' must be \"here\" or \"workers\"")
  }
  identical(choice, "here")
}
