# Who measures: cores capped at the CPUs this process may run on, files
# shared out as runs of similar work, jobs too small for workers done here,
# and BPPARAM as the other way to ask for workers.

# A directory of `n` one-record files chr1.fa ... (every fourth gzipped),
# and probes on each.
many_files <- function(n = 12L) {
  set.seed(30)
  dir <- tempfile("files")
  dir.create(dir)
  chroms <- paste0("chr", seq_len(n))
  for (i in seq_len(n)) {
    letters <- paste(sample(c("A", "C", "G", "T"), 3000L + 500L * i, TRUE),
                     collapse = "")
    lines <- c(">x", substring(letters, seq(1, nchar(letters), 60),
                               pmin(seq(60, nchar(letters) + 59, 60), nchar(letters))))
    path <- file.path(dir, paste0(chroms[i], if (i %% 4L == 0L) ".fa.gz" else ".fa"))
    con <- if (i %% 4L == 0L) gzfile(path, "w") else file(path, "w")
    writeLines(lines, con)
    close(con)
  }
  probes <- data.frame(chrom = rep(chroms, each = 3L),
                       start = rep(c(100L, 1200L, 2500L), n), stringsAsFactors = FALSE)
  probes$end <- probes$start + 24L
  list(dir = dir, probes = probes[sample.int(nrow(probes)), ])
}

test_that("Linux CPU lists are counted as nproc counts them", {
  cases <- list(list("0-14", 15L), list("3", 1L), list("0-2,7,9-11\n", 7L),
                list("7-9", 3L), list("", NA_integer_), list("2-1", NA_integer_),
                list("0-3,x", NA_integer_))
  for (case in cases) {
    expect_identical(brantoc:::count_cpu_list(case[[1L]]), case[[2L]], info = case[[1L]])
  }
  n <- brantoc:::usable_cpus()
  expect_true(is.integer(n) && n >= 1L)
})

test_that("files are shared out as runs of consecutive files of similar work", {
  fork <- function(n) list(n = n, backend = "fork", BPPARAM = NULL, start = 8e6)
  withr::local_options(brantoc.small_jobs = "here")
  cases <- list(
    # 1,000 files of 40 kb on 4 processes: a few runs per process, each of
    # many files.
    list(rep(4e4, 1000), fork(4), 4L),
    # 10 files of 100 Mb: a run a file at most.
    list(rep(1e8, 10), fork(4), 10L),
    # Too little work for a second process: one run, done here.
    list(rep(4e4, 100), fork(4), 1L),
    list(rep(1e8, 10), fork(1), 1L))
  for (case in cases) {
    runs <- brantoc:::work_runs(case[[1L]], case[[2L]])
    expect_identical(unlist(runs), seq_along(case[[1L]]))
    expect_gte(length(runs), case[[3L]])
    expect_lte(length(runs), 4L * case[[2L]]$n)
    if (length(runs) > 1L) {
      work <- vapply(runs, function(r) sum(case[[1L]][r]), 0)
      expect_lte(max(work) / min(work), 1.2)
      expect_gte(min(lengths(runs)), length(case[[1L]]) %/% (4L * case[[2L]]$n))
    }
  }
})

test_that("many files give the numbers of one process on every way of asking for workers", {
  skip_on_cran()
  g <- many_files()
  one <- measure_genome(g$dir, g$probes, "G|AATTC")
  local_package_function("usable_cpus", function() 2L)
  ways <- list(fork = list(cores = 2L), socket = list(cores = 2L))
  if (requireNamespace("BiocParallel", quietly = TRUE)) {
    ways$serial_param <- list(BPPARAM = BiocParallel::SerialParam())
    ways$snow_param <- list(BPPARAM = snow_param(2L))
    if (.Platform$OS.type != "windows") {
      ways$multicore_param <- list(BPPARAM = multicore_param(2L))
    }
  }
  for (way in names(ways)) {
    withr::local_options(brantoc.parallel = if (way == "socket") "socket" else "fork")
    got <- do.call(measure_genome, c(list(g$dir, g$probes, "G|AATTC"), ways[[way]]))
    expect_identical(got, one, info = way)
  }
  # Too small a job is done here, and says so.
  withr::local_options(brantoc.small_jobs = "here", brantoc.parallel = "socket")
  said <- said_by(got <- measure_genome(g$dir, g$probes, "G|AATTC", cores = 2L,
                                        progress = TRUE))
  expect_identical(got, one)
  expect_match(said[1L], "measuring in this process: 12 files of too little work",
               fixed = TRUE)
})

test_that("cores beyond the usable CPUs are not started, and cores and BPPARAM do not mix", {
  g <- many_files(4L)
  one <- measure_genome(g$dir, g$probes)
  local_package_function("usable_cpus", function() 1L)
  said <- said_by(got <- measure_genome(g$dir, g$probes, cores = 4L, progress = TRUE))
  expect_identical(got, one)
  expect_match(said[1L], "'cores' = 4 is more than the 1 CPU this process may run on; using 1",
               fixed = TRUE)
  skip_if_not_installed("BiocParallel")
  expect_error(measure_genome(g$dir, g$probes, cores = 2L,
                              BPPARAM = BiocParallel::SerialParam()),
               "give 'cores' or 'BPPARAM', not both")
  expect_error(measure_genome(g$dir, g$probes, BPPARAM = 2L), "'BPPARAM' must be NULL")
  expect_error(write_gc_file(g$dir, g$probes, tempfile(), cores = 2L,
                             BPPARAM = BiocParallel::SerialParam()),
               "give 'cores' or 'BPPARAM', not both")
})

test_that("write_gc_file() on BPPARAM's workers writes the bytes of one process", {
  skip_if_not_installed("BiocParallel")
  g <- many_files(6L)
  for (format in c("ascat", "penncnv")) {
    one <- tempfile(fileext = ".txt")
    two <- tempfile(fileext = ".txt")
    write_gc_file(g$dir, g$probes, one, format)
    write_gc_file(g$dir, g$probes, two, format, BPPARAM = snow_param(2L))
    expect_identical(readBin(two, "raw", 1e6), readBin(one, "raw", 1e6), info = format)
  }
})

test_that("a worker that fails names its chromosome within a run of files", {
  g <- many_files(6L)
  bad <- file.path(g$dir, "chr3.fa")
  writeLines(c(">x", "ACGT", ">y"), bad)
  for (backend in c("fork", "socket")) {
    if (backend == "fork" && .Platform$OS.type == "windows") next
    withr::local_options(brantoc.parallel = backend)
    local_package_function("usable_cpus", function() 2L)
    expect_error(measure_genome(g$dir, g$probes, cores = 2L),
                 "measuring chromosome 'chr3' failed", info = backend)
  }
})

test_that("a block left in the spool is read into its columns of the result, or not at all", {
  path <- tempfile("block-")
  writeBin(as.double(1:6), path, size = 8L, endian = "little")
  # A result of its own (as correct_waves() holds it) gets the block in
  # place; a shared one is left alone, and the caller reads the block
  # another way.
  read <- function(first, count, shared = FALSE) {
    out <- matrix(0, 3L, 4L)
    out[1L] <- 0
    if (shared) other <- out
    done <- .Call("R_spool_read", path, out, as.integer(first), as.integer(count),
                  PACKAGE = "brantoc")
    list(done = done, out = out)
  }
  expect_identical(read(2L, 2L), list(done = TRUE, out = cbind(0, 1:3, 4:6, 0)))
  expect_identical(read(2L, 2L, shared = TRUE), list(done = FALSE, out = matrix(0, 3L, 4L)))
  # A block of another size, columns beyond the result and a missing file
  # are errors.
  for (case in list(list(1L, 1L, "other than the 3 values"),
                    list(1L, 3L, "other than the 9 values"),
                    list(4L, 2L, "must name columns"))) {
    expect_error(read(case[[1L]], case[[2L]]), case[[3L]], fixed = TRUE)
  }
  unlink(path)
  expect_error(read(1L, 2L), "cannot open the block file", fixed = TRUE)
})

test_that("a shared result: forks write its columns and share its queue, and sealed it is this process's own", {
  skip_if_not(Sys.info()[["sysname"]] == "Linux", "shared results need Linux")
  call <- function(name, ...) .Call(name, ..., PACKAGE = "brantoc")
  h <- call("R_shared_result", 3L, 4L, 3L)
  expect_false(is.null(h))
  job <- parallel::mcparallel({
    call("R_shared_write", h, 2L, matrix(as.double(1:6), 3L))
    c(call("R_shared_claim", h, 2L), call("R_shared_claim", h, 2L))
  })
  expect_identical(parallel::mccollect(job)[[1L]], 1:2)
  # The last block, then none: taken, or once the queue is stopped.
  expect_identical(call("R_shared_claim", h, 1L), 3L)
  expect_identical(call("R_shared_claim", h, 1L), 0L)
  expect_identical(call("R_shared_owners", h), c(2L, 2L, 1L))
  call("R_shared_write", h, 4L, matrix(7, 3L, 1L))
  for (case in list(list(4L, matrix(0, 3L, 2L)), list(0L, matrix(0, 3L, 1L)),
                    list(1L, matrix(0, 2L, 1L)))) {
    expect_error(call("R_shared_write", h, case[[1L]], case[[2L]]), "columns of the result")
  }
  m <- call("R_shared_seal", h)
  # A later fork changes its own copy of the values, in place.
  job <- parallel::mcparallel({
    before <- tracemem(m)
    m[1L, 1L] <- 99
    untracemem(m)
    list(in_place = identical(tracemem(m), before), value = m[1L, 1L])
  })
  expect_identical(parallel::mccollect(job)[[1L]], list(in_place = TRUE, value = 99))
  expect_identical(m, cbind(0, 1:3, 4:6, 7))
  expect_null(call("R_shared_seal", h))
  expect_error(call("R_shared_write", h, 1L, matrix(0, 3L, 1L)), "sealed")
  s <- call("R_shared_result", 3L, 4L, 1L)
  expect_identical(call("R_shared_claim", s, 0L), 0L)
  expect_identical(call("R_shared_claim", s, 1L), 0L)
  expect_identical(call("R_shared_owners", s), 0L)
})
