# The test genomes and cohorts are far too small to pay for starting worker
# processes, so brantoc would do them in the calling process; the tests send
# them to the workers they ask for, to exercise the parallel paths.
# (test-parallel.R sets the default back where it tests that choice.)
options(brantoc.small_jobs = "workers")

# Puts `value` in place of the package's function `name` until the calling
# test ends (this testthat may predate local_mocked_bindings()).
local_package_function <- function(name, value, env = parent.frame()) {
  ns <- asNamespace("brantoc")
  old <- get(name, envir = ns, inherits = FALSE)
  put <- function(f) {
    unlockBinding(name, ns)
    assign(name, f, envir = ns)
    lockBinding(name, ns)
  }
  put(value)
  withr::defer(put(old), envir = env)
}

# Tests that ask for two or four processes get them even where this process
# may run on one CPU (taskset -c 0, a one-CPU runner), so that they take the
# same paths on every machine; the cap itself is tested in test-parallel.R
# with counts of its own.
local({
  ns <- asNamespace("brantoc")
  real <- get("usable_cpus", envir = ns, inherits = FALSE)
  unlockBinding("usable_cpus", ns)
  assign("usable_cpus", function() max(real(), 4L), envir = ns)
  lockBinding("usable_cpus", ns)
})

# Messages of a call, in order, muffled.
said_by <- function(expr) {
  said <- character()
  withCallingHandlers(expr, message = function(m) {
    said <<- c(said, conditionMessage(m))
    invokeRestart("muffleMessage")
  })
  said
}
