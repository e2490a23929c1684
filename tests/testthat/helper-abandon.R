# Abandoned calls, reached through the progress check's test hook rather than
# the clock. Every progress check of the native routines and every check
# point of the package's R loops goes through one function; the hook makes
# the k-th check from now raise what an interrupt landing there raises, and
# counts the checks a call makes. The same call abandoned at the same check
# stops at the same place on any machine, however fast or loaded.

progress_hook <- function(at) .Call("R_progress_hook", at, PACKAGE = "brantoc")

# The number of progress checks fun() makes.
checks_made <- function(fun) {
  progress_hook(0)
  on.exit(progress_hook(NULL))
  fun()
  progress_hook(NULL)
}

# fun() abandoned at its k-th progress check: TRUE when the interrupt came,
# FALSE when fun() returned first.
abandon_at <- function(k, fun) {
  progress_hook(k)
  on.exit(progress_hook(NULL))
  tryCatch({
    fun()
    FALSE
  }, interrupt = function(e) TRUE)
}

# The checks a test walks of a call that makes `checks`: every one, or
# `most` of them spread evenly from the first to the last.
walk_points <- function(checks, most = 30L) {
  if (checks <= most) return(seq_len(checks))
  unique(round(seq(1, checks, length.out = most)))
}

# Abandons fun() at each of `points` (every one must stop it) and runs
# after(k) once it has been abandoned at check k.
walk_abandoned <- function(fun, points, after = function(k) invisible()) {
  for (k in points) {
    expect_true(abandon_at(k, fun), label = paste("the call abandoned at check", k))
    after(k)
  }
  invisible(points)
}

# Resident memory of the process's own in kB after a collection, and open
# descriptors (Linux).
rss_kb <- function() {
  invisible(gc())
  status <- readLines("/proc/self/status")
  # The process's own (anonymous) memory, where a leak would show; the
  # pages of mapped files (R's and the library's code) come and go as other
  # processes press on memory. Kernels before 4.5 give the whole resident size.
  line <- grep("^RssAnon:", status, value = TRUE)
  if (!length(line)) line <- grep("^VmRSS:", status, value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

fd_count <- function() length(list.files("/proc/self/fd"))

# Walks fun() through `points` twice: the first walk brings R's heap and the
# C allocator to the working size that abandoning at these points needs (it
# depends on where the calls stop), the second is measured. Returns the
# growth of resident memory (kB) over the second walk and the descriptors it
# left open; a leak of a call's buffers grows it by their size at every point.
abandoned_growth <- function(fun, points, after = function(k) invisible()) {
  run <- function() {
    walk_abandoned(fun, points, function(k) {
      after(k)
      invisible(gc(full = FALSE))
    })
  }
  run()
  rss <- rss_kb()
  fds <- fd_count()
  run()
  list(rss = rss_kb() - rss, fds = fd_count() - fds)
}
