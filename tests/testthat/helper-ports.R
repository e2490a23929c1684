# Ports of the socket back-ends. A port drawn from R's random numbers (which
# the tests seed, so that two suites started together draw the same one) or
# a fixed default collides when two suites run at once. free_port() draws
# from a stream of its own, seeded by the clock and the process id, and
# binds the port to see that it is free.
free_port <- function() {
  withr::with_preserve_seed({
    set.seed(NULL)
    for (port in sample(20000:60000, 200L)) {
      con <- tryCatch(serverSocket(port), error = function(e) NULL)
      if (!is.null(con)) {
        close(con)
        return(port)
      }
    }
  })
  stop("no free port found for a socket back-end")
}

snow_param <- function(workers) {
  BiocParallel::SnowParam(workers, manager.port = free_port())
}

# The default port of socket clusters made by parallel (the package's
# socket back-end; parallel keeps its setter to itself) and by snow, which
# batchtools' socket cluster functions use (a package of batchtools', not of
# these tests: named through a variable).
use_free_cluster_ports <- function() {
  utils::getFromNamespace("setDefaultClusterOptions", "parallel")(port = free_port())
  snow <- "snow"
  if (requireNamespace(snow, quietly = TRUE)) {
    utils::getFromNamespace("setDefaultClusterOptions", snow)(port = free_port())
  }
  invisible()
}

# MulticoreParam's forked workers talk to this process over a socket too.
multicore_param <- function(workers) {
  BiocParallel::MulticoreParam(workers, manager.port = free_port())
}
