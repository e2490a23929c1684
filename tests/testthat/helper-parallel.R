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
