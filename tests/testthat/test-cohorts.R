# Cohorts: a DelayedMatrix (HDF5) signal, BiocParallel back-ends and PennCNV
# signal files, each against the in-memory correction of this process.

cm <- cohort_measures()
cy <- cohort_signal(cm)

test_that("a DelayedMatrix is corrected as the matrix in memory, into a new HDF5 file", {
  skip_if_not_installed("HDF5Array")
  ref <- quietly(correct_waves(cy, cm, block = 2L))
  h <- as_hdf5(cy)
  sink <- file.path(tempfile("out"), "corrected.h5")
  dir.create(dirname(sink))
  got <- quietly(correct_waves(h, cm, block = 2L, sink = sink))
  expect_s4_class(got, "DelayedMatrix")
  expect_identical(HDF5Array::path(got), normalizePath(sink))
  expect_identical(as.matrix(got), as.matrix(ref))
  expect_identical(dimnames(got), dimnames(cy))
  expect_identical(summary(got), summary(ref))
  expect_identical(coef(got), coef(ref))
  expect_identical(attr(got, "waves"), attr(ref, "waves"))
  # The "auto" choice reads only the samples it looks at, and chooses as
  # from the matrix in memory.
  auto <- quietly(correct_waves(h, cm, covariates = "auto", block = 2L))
  auto_ref <- quietly(correct_waves(cy, cm, covariates = "auto", block = 2L))
  expect_identical(as.matrix(auto), as.matrix(auto_ref))
  expect_identical(attr(auto, "waves")$covariates, attr(auto_ref, "waves")$covariates)
  # A delayed operation over an in-memory matrix, the default block (more
  # than the samples) and the default sink.
  other <- quietly(correct_waves(DelayedArray::DelayedArray(cy) * 1, cm))
  expect_identical(as.matrix(other), as.matrix(ref))
  expect_true(file.exists(HDF5Array::path(other)))
  # The same warning as for a matrix.
  few <- cy
  few[-(1:10), "S3"] <- NA
  expect_warning(correct_waves(as_hdf5(few), cm, block = 2L, sink = tempfile()),
                 "sample S3 of 'signal' has too few probes")

  expect_error(correct_waves(h, cm, sink = sink), "exists")
  expect_error(correct_waves(cy, cm, sink = tempfile()), "'sink' is the HDF5")
  expect_error(correct_waves(h, cm[-1, ]), "has 3000 rows but 'measures'")
  expect_error(correct_waves(h, cm, sink = file.path(tempfile(), "x.h5")),
               "'sink' .* is in a directory that does not exist")
})

test_that("every back-end gives the numbers of this process", {
  skip_if_not_installed("BiocParallel")
  skip_if_not_installed("HDF5Array")
  ref <- quietly(correct_waves(cy, cm, block = 2L))
  h <- as_hdf5(cy)
  backends <- list(snow = snow_param(2L))
  if (.Platform$OS.type != "windows") {
    backends$multicore <- multicore_param(2L)
  }
  for (name in names(backends)) {
    bp <- backends[[name]]
    memory <- quietly(correct_waves(cy, cm, block = 2L, BPPARAM = bp))
    expect_identical(unclass(memory), unclass(ref), label = name)
    disk <- quietly(correct_waves(h, cm, block = 2L, BPPARAM = bp))
    expect_identical(as.matrix(disk), as.matrix(ref), label = name)
    expect_identical(summary(disk), summary(ref), label = name)
  }
  expect_error(correct_waves(cy, cm, BPPARAM = 2L), "'BPPARAM' must be NULL")
})

test_that("workers leave their blocks in the spool directory, and the back-end as they found it", {
  skip_if_not_installed("BiocParallel")
  skip_if_not_installed("HDF5Array")
  ns <- asNamespace("brantoc")
  h <- as_hdf5(cy)
  plan <- ns$worker_plan(ns$wave_plan(ns$as_measures_frame(cm), h, NULL, 4L,
                                      2.5, 5L))
  task <- list(cols = 3:4)
  direct <- ns$block_task(task, plan, h)
  # A worker without the directory (on another machine) sends the values.
  away <- ns$block_task(task, plan, h, spool = tempfile())
  expect_identical(away$values, direct$values)
  spool <- tempfile()
  dir.create(spool)
  left <- ns$block_task(task, plan, h, spool = spool)
  expect_null(left$values)
  expect_identical(ns$spooled_block(left$file, 3:4, nrow(cy)), direct$values)
  expect_false(file.exists(left$file))
  expect_identical(left$stats, direct$stats)
  # A block cut short is an error that names its samples.
  left <- ns$block_task(task, plan, h, spool = spool)
  writeBin(readBin(left$file, "raw", 100L), left$file)
  expect_error(ns$spooled_block(left$file, 3:4, nrow(cy)),
               "block of samples 3 to 4 .* has 12 of its 6000 values")

  ref <- quietly(correct_waves(cy, cm, block = 2L))
  if (.Platform$OS.type != "windows") {
    # A MulticoreParam not running is started for the call and stopped
    # after it, its settings as they were; one running is left running.
    bp <- multicore_param(2L)
    disk <- quietly(correct_waves(h, cm, block = 2L, BPPARAM = bp))
    expect_identical(as.matrix(disk), as.matrix(ref))
    expect_false(BiocParallel::bpisup(bp))
    expect_true(BiocParallel::bpforceGC(bp))
    BiocParallel::bpstart(bp)
    disk <- quietly(correct_waves(h, cm, block = 2L, BPPARAM = bp))
    expect_identical(as.matrix(disk), as.matrix(ref))
    expect_true(BiocParallel::bpisup(bp))
    BiocParallel::bpstop(bp)
    expect_length(ls(ns$forked_plans), 0L)
    # The process that writes the result fails: the call fails with its
    # error.
    expect_error(ns$map_blocks(plan, h, list(1:2, 3:4, 5L), bp,
                               keep = function(cols, fit) NULL,
                               write = function(cols, values) stop("disk full")),
                 "disk full")
  }
  # Without a fork (Windows), every block comes back to this process.
  got <- matrix(NA_real_, nrow(cy), ncol(cy))
  ns$map_blocks(plan, h, list(1:2, 3:4, 5L), snow_param(2L),
                keep = function(cols, fit) got[, cols] <<- fit$values,
                write = function(cols, values) stop("not this way"),
                fork = FALSE)
  expect_identical(got, unname(as.matrix(ref)))
  # A call abandoned at any check of this process while its workers run
  # leaves no output or the whole of it, and no spool directory: with the
  # copier writing the result, and (as without a fork) with this process
  # reading the spooled blocks back.
  if (.Platform$OS.type != "windows") {
    whole <- as.matrix(ref)
    out <- NULL
    call <- function() {
      out <<- file.path(new_dir(), "corrected.h5")
      quietly(correct_waves(h, cm, block = 1L, sink = out,
                            BPPARAM = multicore_param(2L)))
    }
    checks <- checks_made(call)
    expect_gte(checks, 5)
    walk_abandoned(call, walk_points(checks), function(k) {
      left <- list.files(dirname(out), all.files = TRUE, no.. = TRUE)
      expect_true(identical(left, character()) || identical(left, "corrected.h5"),
                  label = paste("check", k, ":", paste(left, collapse = " ")))
      if (identical(left, "corrected.h5")) {
        expect_identical(as.matrix(HDF5Array::HDF5Array(out, "corrected")),
                         unname(whole), label = paste("check", k))
      }
      expect_length(list.files(tempdir(), "^brantoc-blocks"), 0L)
    })
    got <- NULL
    spooled <- function() {
      got <<- matrix(NA_real_, nrow(cy), ncol(cy))
      ns$map_blocks(plan, h, list(1:2, 3:4, 5L), multicore_param(2L),
                    keep = function(cols, fit) got[, cols] <<- fit$values,
                    write = function(cols, values) stop("not this way"),
                    fork = FALSE)
    }
    checks <- checks_made(spooled)
    expect_identical(got, unname(whole))
    expect_gte(checks, 6)
    walk_abandoned(spooled, walk_points(checks), function(k) {
      expect_length(list.files(tempdir(), "^brantoc-blocks"), 0L)
    })
    expect_identical(as.matrix(call()), whole)
  }
  expect_length(list.files(tempdir(), "^brantoc-blocks"), 0L)
})

test_that("BatchtoolsParam on its multicore and socket cluster functions gives the same numbers", {
  skip_on_cran()
  skip_if_not_installed("BiocParallel")
  skip_if_not_installed("batchtools")
  skip_if_not_installed("HDF5Array")
  ref <- quietly(correct_waves(cy, cm, block = 2L))
  h <- as_hdf5(cy)
  # Jobs are polled every 0.1 s instead of batchtools' default of 5 s.
  conf <- tempfile(fileext = ".R")
  writeLines("sleep <- 0.1", conf)
  clusters <- if (.Platform$OS.type == "windows") "socket" else
    c("multicore", "socket")
  for (cluster in clusters) {
    use_free_cluster_ports()
    bp <- BiocParallel::BatchtoolsParam(
      workers = 2L, cluster = cluster,
      registryargs = BiocParallel::batchtoolsRegistryargs(
        file.dir = tempfile("registry"), conf.file = conf))
    disk <- quietly(correct_waves(h, cm, block = 2L, BPPARAM = bp))
    expect_identical(as.matrix(disk), as.matrix(ref), label = cluster)
    expect_identical(coef(disk), coef(ref), label = cluster)
  }
})

test_that("a worker that fails is named in the error", {
  skip_if_not_installed("BiocParallel")
  skip_if_not_installed("HDF5Array")
  h <- damaged_hdf5(cy)
  expect_error(quietly(correct_waves(h, cm, block = 2L,
                                     BPPARAM = snow_param(2L))),
               "correcting samples S[0-9], S[0-9] of 'signal' on a worker failed")
  expect_error(quietly(correct_waves(h, cm, block = 2L)),
               "correcting samples S[0-9], S[0-9] of 'signal' failed")
})

test_that("workers forked for the call: balanced blocks, failures named, nothing left behind", {
  skip_on_os("windows")
  skip_if_not_installed("BiocParallel")
  ns <- asNamespace("brantoc")
  plan <- ns$wave_plan(ns$as_measures_frame(cm), cy, NULL, 4L, 2.5, 5L)
  ref <- quietly(correct_waves(cy, cm, block = 2L))
  # A signal whose column `fail` fails as a worker reads it: with an error,
  # or by killing the worker outright.
  registerS3method("[", "brantoc_test_signal", function(x, i, j, ...) {
    fail <- attr(x, "fail")
    if (fail$column %in% j) {
      if (fail$how == "error") stop("unreadable column")
      tools::pskill(Sys.getpid(), tools::SIGKILL)
    }
    unclass(x)[i, j, ...]
  })
  bad <- function(column, how) {
    structure(cy, fail = list(column = column, how = how),
              class = c("brantoc_test_signal", "matrix"))
  }
  # Shared: the workers write the result themselves (Linux), or leave their
  # blocks in the spool, read back through read_into() or write().
  linux <- Sys.info()[["sysname"]] == "Linux"
  fork <- function(y, workers, block = 2L, shared = FALSE, read_into = NULL) {
    got <- matrix(NA_real_, nrow(cy), ncol(cy))
    runs <- list()
    ns$fork_blocks(plan, y, block, workers,
                   keep = function(cols, fit) runs[[length(runs) + 1L]] <<- cols,
                   write = function(cols, values) {
                     if (shared && linux) stop("not this way")
                     got[, cols] <<- values
                   },
                   read_into = read_into,
                   adopt = if (shared) function(values) got <<- values)
    list(values = got, blocks = runs)
  }
  shared_maps <- function() {
    if (!linux) return(0L)
    sum(grepl("brantoc-shared", readLines("/proc/self/maps"), fixed = TRUE))
  }
  fds <- fd_count()
  for (shared in c(FALSE, TRUE)) {
    # More workers than samples, and blocks cut within each worker's run.
    for (case in list(list(2L, 2L, list(1:2, 3L, 4:5)), list(9L, 1L, as.list(1:5)),
                      list(2L, 32L, list(1:2, 3:5)))) {
      got <- fork(cy, case[[1L]], case[[2L]], shared)
      expect_identical(got$values, unname(unclass(ref)[, ]), label = paste("shared", shared))
      expect_identical(got$blocks, case[[3L]], label = paste("shared", shared))
    }
    rm(got)
    invisible(gc())
    maps <- shared_maps()
    cases <- list(
      list(bad(4L, "error"), "correcting samples S4, S5 of 'signal' on a worker failed: unreadable column"),
      list(bad(2L, "kill"), "the worker correcting samples 1 to 2 ended without a result"))
    if (!shared) cases <- c(cases, list(list(cy, "disk full")))
    for (case in cases) {
      expect_error(fork(case[[1L]], 2L, shared = shared,
                        read_into = if (identical(case[[1L]], cy)) {
                          function(cols, path) stop("disk full")
                        }), case[[2L]], fixed = TRUE)
      # No worker is left running, nor a block on disk, nor shared memory.
      expect_null(parallel::mccollect(wait = FALSE))
      expect_length(list.files(tempdir(), "^brantoc-blocks"), 0L)
      invisible(gc())
      expect_identical(shared_maps(), maps)
      expect_identical(fd_count(), fds)
    }
  }
})

test_that("a result the workers wrote themselves behaves as any matrix, and an abandoned call leaves nothing behind", {
  skip_on_os("windows")
  skip_if_not_installed("BiocParallel")
  bp <- multicore_param(2L)
  ref <- quietly(correct_waves(cy, cm, block = 2L))
  got <- quietly(correct_waves(cy, cm, block = 2L, BPPARAM = bp))
  expect_identical(unclass(got), unclass(ref))
  expect_identical(unserialize(serialize(got, NULL)), got)
  # A process forked later changes its own copy; so does a copy here.
  job <- parallel::mcparallel({
    got[1L, 1L] <- 1e6
    got[1L, 1L]
  })
  expect_identical(parallel::mccollect(job)[[1L]], 1e6)
  copy <- got
  copy[2L, 1L] <- -1e6
  expect_identical(unclass(got), unclass(ref))
  rm(got, copy)
  skip_if_not(file.exists("/proc/self/maps"), "needs Linux /proc")
  shared_maps <- function() {
    sum(grepl("brantoc-shared", readLines("/proc/self/maps"), fixed = TRUE))
  }
  call <- function() quietly(correct_waves(cy, cm, block = 1L, BPPARAM = bp))
  checks <- checks_made(call)
  expect_gte(checks, 5)
  invisible(gc())
  maps <- shared_maps()
  growth <- abandoned_growth(call, walk_points(checks), function(k) {
    expect_null(parallel::mccollect(wait = FALSE), label = paste("check", k))
  })
  expect_identical(growth$fds, 0L)
  expect_identical(shared_maps(), maps)
  expect_lt(growth$rss, 32 * 1024)
  expect_identical(unclass(call()), unclass(quietly(correct_waves(cy, cm, block = 1L))))
})

# --- signal files ---------------------------------------------------------------

fields <- function(path) {
  lines <- readLines(path, warn = FALSE)
  do.call(rbind, strsplit(lines, "\t", fixed = TRUE))
}

test_that("values no sum can hold are written back as they were, and the others corrected", {
  inputs <- new_dir()
  lines <- signal_lines(cy, "S1", cm)
  parts <- strsplit(lines, "\t", fixed = TRUE)
  huge <- c(3L, 10L, 20L, 30L)
  texts <- c("1e308", "1e308", "-1e308", "1.7976931348623157e308")
  for (k in seq_along(huge)) parts[[huge[k] + 1L]][4L] <- texts[k]
  path <- write_lines(vapply(parts, paste, "", collapse = "\t"),
                      file.path(inputs, "huge.txt"))
  result <- correct_wave_files(path, cm, new_dir())
  expect_identical(result$status, "ok")
  after <- fields(result$output)
  expect_identical(after[huge + 1L, 4L], texts)
  lrr <- suppressWarnings(as.double(fields(path)[2:(nrow(cm) + 1L), 4L]))
  values <- suppressWarnings(as.double(after[2:(nrow(cm) + 1L), 4L]))
  expect_false(anyNA(values[is.finite(lrr)]))
  expect_true(all(is.finite(unlist(result[c("wf_before", "wf_after", "gcwf_after")]))))
  # Elsewhere the numbers of the file without those values.
  plain <- lrr
  plain[huge] <- NA
  want <- as.vector(correct_waves(plain, cm))
  others <- setdiff(which(is.finite(lrr)), huge)
  expect_lt(max(abs(values[others] - want[others])), 0.01)
})

test_that("signal files keep their layout and compression; only the log R ratios change", {
  inputs <- new_dir()
  files <- c(write_lines(signal_lines(cy, "S1", cm), file.path(inputs, "S1.txt")),
             write_lines(signal_lines(cy, "S3", cm), file.path(inputs, "S3.txt.gz")),
             write_lines(signal_lines(cy, "S4", cm), file.path(inputs, "S4.txt"),
                         eol = "\r\n", bom = TRUE))
  readers <- if (requireNamespace("data.table", quietly = TRUE)) {
    c(TRUE, FALSE)
  } else {
    FALSE
  }
  outputs <- list()
  for (fast in readers) {
    out <- new_dir()
    withr::with_options(list(brantoc.data.table = fast), {
      result <- correct_wave_files(files, cm, out)
    })
    expect_identical(result$status, rep("ok", 3L))
    expect_identical(result$output, file.path(normalizePath(out), basename(files)))
    expect_identical(result$probes, rep(nrow(cm) + 1L, 3L))
    # The probe without measures, the "-" and the NaN values stay.
    unchanged <- 2L + colSums(is.na(cy[-7L, c("S1", "S3", "S4")]))
    expect_identical(result$unchanged, as.integer(unchanged))
    expect_identical(result$adjusted + result$unchanged, result$probes)
    expect_true(all(abs(result$wf_after) < abs(result$wf_before)))
    expect_identical(list.files(out, all.files = TRUE, no.. = TRUE),
                     sort(basename(files)))
    for (i in seq_along(files)) {
      before <- fields(files[i])
      after <- fields(result$output[i])
      expect_identical(after[, -4], before[, -4])
      j <- c("S1", "S3", "S4")[i]
      lrr <- suppressWarnings(as.double(before[2:(nrow(cm) + 1L), 4]))
      corrected <- as.vector(correct_waves(lrr, cm))
      expect_identical(after[2:(nrow(cm) + 1L), 4][is.finite(lrr)],
                       sprintf("%.15g", corrected[is.finite(lrr)]))
      expect_identical(after[!is.finite(c(0, lrr, NA)), 4],
                       before[!is.finite(c(0, lrr, NA)), 4])
    }
    raw <- lapply(result$output, function(f) readBin(f, raw(), file.size(f)))
    expect_identical(raw[[2]][1:2], as.raw(c(0x1f, 0x8b)))
    expect_identical(raw[[3]][1:3], as.raw(c(0xef, 0xbb, 0xbf)))
    expect_identical(sum(raw[[3]] == as.raw(0x0d)), nrow(cm) + 2L)
    expect_false(any(raw[[1]] == as.raw(0x0d)))
    outputs[[length(outputs) + 1L]] <- lapply(result$output, inflated)
  }
  # Both readers write the same bytes.
  if (length(outputs) == 2L) expect_identical(outputs[[1]], outputs[[2]])

  # On workers, the same files.
  skip_if_not_installed("BiocParallel")
  out <- new_dir()
  remote <- correct_wave_files(files, cm, out,
                               BPPARAM = snow_param(2L))
  expect_identical(remote$status, rep("ok", 3L))
  expect_identical(lapply(remote$output, inflated), outputs[[1]])
})

test_that("a bad file is reported in its status and the others go on", {
  inputs <- new_dir()
  header <- "Name\tChr\tS.Log R Ratio"
  cases <- list(
    list("nolrr.txt", c("Name\tChr", "rs1\t1"), "no column ending in 'Log R Ratio'"),
    list("twolrr.txt", c("Name\tA.Log R Ratio\tB.Log R Ratio", "rs1\t1\t2"),
         "more than one column ending in 'Log R Ratio'"),
    list("noname.txt", c("Probe\tS.Log R Ratio", "rs1\t1"), "no column 'Name'"),
    list("dup.txt", c(header, "rs1\t1\t0.1", "rs2\t1\t0.2", "rs1\t1\t0.3"),
         "probe 'rs1' is named on lines 2 and 4"),
    list("short.txt", c(header, "rs1\t1\t0.1", "rs2\t1"),
         "line 3 has 2 fields where the header has 3"),
    list("long.txt", c(header, "rs1\t1\t0.1\tx", "rs2\t1\t0.2\ty"),
         "line 2 has 4 fields where the header has 3"),
    list("dupother.txt", c(header, "x1\t1\t0.1", "rs2\t1\t0.2", "x1\t1\t0.3"),
         "probe 'x1' is named on lines 2 and 4"),
    list("blank.txt", c(header, "rs1\t1\t0.1", "", "rs2\t1\t0.2"),
         "line 3 has 1 field where the header has 3"),
    list("nomatch.txt", c(header, "x1\t1\t0.1", "x2\t1\t0.2", "x3\t1\t0.3", "x4\t1\t0"),
         paste0("no probe name of the file is a name of 'measures': the file ",
                "names 'x1', 'x2', 'x3', ...; 'measures' names 'rs1', 'rs2', ",
                "'rs3', ... \\('measures\\$name'\\)")),
    list("empty.txt", character(), "no header line"))
  files <- vapply(cases, function(case) {
    write_lines(case[[2]], file.path(inputs, case[[1]]))
  }, "")
  good <- write_lines(signal_lines(cy, "S1", cm), file.path(inputs, "good.txt"))
  cut <- write_lines(signal_lines(cy, "S1", cm), file.path(inputs, "cut.txt.gz"))
  packed <- readBin(cut, raw(), file.size(cut))
  writeBin(packed[seq_len(length(packed) %/% 2L)], cut)
  files <- c(files, cut)
  gone <- file.path(inputs, "gone.txt")
  folder <- file.path(inputs, "folder.txt")
  dir.create(folder)
  taken <- write_lines(signal_lines(cy, "S1", cm), file.path(inputs, "taken.txt"))
  files <- c(files, gone, folder, good, taken)
  for (fast in c(TRUE, FALSE)) {
    if (fast && !requireNamespace("data.table", quietly = TRUE)) next
    out <- new_dir()
    file.copy(taken, out)
    withr::with_options(list(brantoc.data.table = fast), {
      result <- correct_wave_files(files, cm, out)
    })
    expected <- c(vapply(cases, `[[`, "", 3L),
                  "cannot be read: its gzip data are damaged or cut short",
                  "cannot be read: no such file",
                  "cannot be read: a directory", "^ok$",
                  "exists; 'overwrite = TRUE' replaces it")
    for (i in seq_along(files)) {
      expect_match(result$status[i], expected[i], label = basename(files[i]))
    }
    bad <- result$status != "ok"
    expect_true(all(is.na(result$probes[bad]) & is.na(result$output[bad])))
    expect_identical(sort(list.files(out, all.files = TRUE, no.. = TRUE)),
                     c("good.txt", "taken.txt"))
  }
})

test_that("rows in any order and any line ends: every byte but the corrected log R ratios is kept", {
  inputs <- new_dir()
  lines <- signal_lines(cy, "S1", cm)
  # The log R ratio last, rows reversed, lines ending in LF, CR LF and a
  # lone CR inside a field, no newline at the end.
  parts <- strsplit(lines, "\t", fixed = TRUE)
  lines <- vapply(parts, function(f) paste(f[c(1, 2, 3, 5, 4)], collapse = "\t"), "")
  body <- rev(lines[-1L])
  body[5L] <- sub("\t", "\t\r", body[5L], fixed = TRUE)
  eol <- rep(c("\n", "\r\n", "\n"), length.out = length(body))
  text <- paste0(c(lines[1L], body), c("\n", eol[-length(eol)], ""), collapse = "")
  path <- file.path(inputs, "mixed.txt")
  writeBin(charToRaw(text), path)
  out <- new_dir()
  result <- correct_wave_files(path, cm, out)
  expect_identical(result$status, "ok")
  expect_identical(result$adjusted, sum(is.finite(cy[-7L, "S1"])))
  after <- rawToChar(readBin(result$output, raw(), 2 * nchar(text)))
  # Line by line, the same bytes but for the last field.
  split_lines <- function(x) {
    regmatches(x, gregexpr("[^\n]*\n|[^\n]+$", x))[[1L]]
  }
  a <- split_lines(after)
  b <- split_lines(text)
  expect_identical(length(a), length(b))
  expect_identical(sub("[^\t\r\n]*(\r?\n?)$", "\\1", a),
                   sub("[^\t\r\n]*(\r?\n?)$", "\\1", b))
  # Blank lines at the end are read as R's readers read them, and kept.
  trailing <- file.path(new_dir(), "mixed.txt")
  writeBin(charToRaw(paste0(text, "\n\n\r\n")), trailing)
  blank <- correct_wave_files(trailing, cm, new_dir())
  expect_identical(blank[c("status", "adjusted")], result[c("status", "adjusted")])
  expect_identical(rawToChar(readBin(blank$output, raw(), 2 * nchar(text))),
                   paste0(after, "\n\n\r\n"))
  # The corrected values are those of the file in the order of the measures.
  ordered <- file.path(new_dir(), "S1.txt")
  write_lines(signal_lines(cy, "S1", cm), ordered)
  reference <- fields(correct_wave_files(ordered, cm, new_dir())$output)
  lrr <- sub("\r?\n?$", "", sub("^.*\t", "", a))
  expect_identical(rev(lrr[-1L]), reference[-1L, 4])
})

test_that("correct_wave_files checks its directories and arguments", {
  inputs <- new_dir()
  f <- write_lines(signal_lines(cy, "S1", cm), file.path(inputs, "a.txt"))
  other <- new_dir()
  g <- write_lines(signal_lines(cy, "S1", cm), file.path(other, "a.txt"))
  out <- new_dir()
  expect_error(correct_wave_files(f, cm, file.path(out, "none")),
               "'out_dir' .* does not exist")
  expect_error(correct_wave_files(f, cm, inputs), "holds input files")
  expect_error(correct_wave_files(c(f, g), cm, out), "two files named 'a.txt'")
  expect_error(correct_wave_files(f, cm, out, dF = 3), "passes arguments")
  expect_error(correct_wave_files(f, cm, out, trim = -1), "'trim' must be")
  twice <- cm
  twice$name[2] <- twice$name[1]
  expect_error(correct_wave_files(f, twice, out), "names probe 'rs1' twice")
  # Without a name column, probes go by <chrom>_<start>.
  unnamed <- cm[setdiff(names(cm), "name")]
  lines <- signal_lines(cy, "S1", cm)
  lines[-1] <- sub("^rs[0-9]+", "", lines[-1])
  lines[2:(nrow(cm) + 1L)] <- paste0(cm$chrom, "_", cm$start,
                                     lines[2:(nrow(cm) + 1L)])
  h <- write_lines(lines, file.path(other, "b.txt"))
  expect_identical(correct_wave_files(h, unnamed, out)$adjusted,
                   sum(is.finite(cy[-7, "S1"])))
  expect_identical(nrow(correct_wave_files(character(), cm, out)), 0L)
  # A GRanges goes by its names.
  skip_if_not_installed("GenomicRanges")
  ranges <- GenomicRanges::GRanges(paste0(cm$chrom, ":", cm$start, "-", cm$end))
  GenomicRanges::mcols(ranges) <- unnamed[c("gc_probe", "gc_150kb", "gc_500kb",
                                            "fragment_length", "fragment_gc")]
  names(ranges) <- cm$name
  again <- new_dir()
  expect_identical(correct_wave_files(f, ranges, again)$adjusted,
                   sum(is.finite(cy[-7, "S1"])))
})

test_that("corrected values are written as %.15g writes them", {
  # Ties at the 15th digit, values that round up to the next power of ten
  # or across 1e-4 and 1e15, and values of every size.
  set.seed(3)
  values <- c(0, -0, 0.1, 1 / 3, -2 / 3, 1e-20, -2.5e-5, 1.5e-4, 123456.789,
              1e15, 123456789012345678, 1e300, 5e-324, -1.7976931348623157e308,
              100000000000000.5, 100000000000001.5, -999.9999999999994,
              999.9999999999996, 9.999999999999995e-5, 9.99999999999999e-05,
              999999999999999.5, 99999999999999.95,
              rnorm(20000, 0, 0.3), rnorm(2000) * 10^runif(2000, -12, 18))
  expect_identical(.Call("R_format_signal", values, PACKAGE = "brantoc"),
                   sprintf("%.15g", values))
  expect_identical(.Call("R_format_signal", double(), PACKAGE = "brantoc"),
                   character())
})

test_that("an abandoned call leaves no half-written output", {
  inputs <- new_dir()
  files <- vapply(sprintf("s%02d.txt%s", 1:8, c("", ".gz")), function(name) {
    write_lines(signal_lines(cy, "S1", cm), file.path(inputs, name))
  }, "")
  reference <- new_dir()
  correct_wave_files(files, cm, reference)
  # Abandoned at any check, the call leaves only whole files, each equal
  # to the full call's.
  out <- NULL
  call <- function() {
    out <<- new_dir()
    correct_wave_files(files, cm, out)
  }
  checks <- checks_made(call)
  expect_gte(checks, 25)
  walk_abandoned(call, walk_points(checks, 40L), function(k) {
    left <- list.files(out, all.files = TRUE, no.. = TRUE)
    expect_true(all(left %in% basename(files)),
                label = paste("check", k, ":", paste(left, collapse = " ")))
    for (name in left) {
      expect_identical(inflated(file.path(out, name)),
                       inflated(file.path(reference, name)))
    }
  })
  call()
  for (name in basename(files)) {
    expect_identical(inflated(file.path(out, name)), inflated(file.path(reference, name)))
  }

  skip_if_not_installed("HDF5Array")
  h <- as_hdf5(cbind(cy, cy, cy, cy))
  whole <- as.matrix(quietly(correct_waves(h, cm, block = 1L)))
  # Checks in the fits, between the blocks and before each block's write,
  # and between the last write and the file's name: a write abandoned must
  # not leave a block of zeros in a file that is then given its name.
  call <- function() {
    out <<- file.path(new_dir(), "corrected.h5")
    quietly(correct_waves(h, cm, block = 1L, sink = out))
  }
  checks <- checks_made(call)
  expect_gte(checks, 25)
  walk_abandoned(call, walk_points(checks, 40L), function(k) {
    # Stopped before the last block, no file; after it, the whole of it.
    left <- list.files(dirname(out), all.files = TRUE, no.. = TRUE)
    expect_true(identical(left, character()) || identical(left, "corrected.h5"),
                label = paste("check", k, ":", paste(left, collapse = " ")))
    if (identical(left, "corrected.h5")) {
      expect_identical(as.matrix(HDF5Array::HDF5Array(out, "corrected")),
                       whole, label = paste("check", k))
    }
  })
  expect_identical(as.matrix(call()), whole)
})

test_that("a back-end without bpiterate (DoparParam) gets the blocks by bplapply, with the same numbers", {
  skip_if_not_installed("BiocParallel")
  skip_if_not_installed("doParallel")
  skip_if_not_installed("foreach")
  ref <- quietly(correct_waves(cy, cm, block = 2L))
  cl <- parallel::makePSOCKcluster(2L)
  on.exit(parallel::stopCluster(cl))
  doParallel::registerDoParallel(cl)
  on.exit(foreach::registerDoSEQ(), add = TRUE, after = FALSE)
  bp <- BiocParallel::DoparParam()
  memory <- quietly(correct_waves(cy, cm, block = 2L, BPPARAM = bp))
  expect_identical(as.matrix(memory), as.matrix(ref))
  expect_identical(attr(memory, "waves"), attr(ref, "waves"))
  skip_if_not_installed("HDF5Array")
  disk <- quietly(correct_waves(as_hdf5(cy), cm, block = 2L, BPPARAM = bp))
  expect_identical(as.matrix(disk), as.matrix(ref))
})

test_that("a job too small to pay for its workers is corrected here, with a message", {
  skip_if_not_installed("BiocParallel")
  ref <- quietly(correct_waves(cy, cm, block = 2L))
  withr::local_options(brantoc.small_jobs = "here")
  said <- character()
  got <- withCallingHandlers(
    suppressWarnings(correct_waves(cy, cm, block = 2L,
                                   BPPARAM = BiocParallel::SnowParam(2L))),
    message = function(m) {
      said <<- c(said, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  expect_identical(unclass(got), unclass(ref))
  expect_identical(said, paste0("correcting 'signal' in this process: 5 samples of ",
                                "3,000 probes are too few to pay for the workers ",
                                "of 'BPPARAM'\n"))
  withr::local_options(brantoc.small_jobs = "always")
  expect_error(correct_waves(cy, cm, BPPARAM = BiocParallel::SnowParam(2L)),
               "option 'brantoc.small_jobs' must be")
})

test_that("a gcmodel and the signal files named from it match the measures, reordered and at round positions", {
  set.seed(27)
  genome <- local_fixture(paste0(fasta_text(random_seq(2.1e6), ">chr1"),
                                 fasta_text(random_seq(2.1e6), ">chr2")))
  # Positions that are round thousands (1e+05 when pasted as doubles), and
  # integer row names left in a new order by the reordering.
  probes <- data.frame(chrom = rep(c("chr1", "chr2"), each = 400),
                       start = rep(seq(5000, by = 5000, length.out = 400), 2))
  probes$end <- probes$start
  probes <- probes[sample(nrow(probes)), ]
  m <- quietly(measure_genome(genome, probes))
  gcmodel <- file.path(new_dir(), "probes.gcmodel")
  quietly(write_gc_file(genome, probes, gcmodel, "penncnv"))
  model <- read.delim(gcmodel, colClasses = "character")
  expect_true(all(c("chr1_100000", "chr2_1000000") %in% model$Name))
  expect_identical(nrow(model), nrow(probes))
  rows <- sample(nrow(model))
  lrr <- rnorm(nrow(model), 0, 0.2)
  path <- write_lines(c("Name\tChr\tPosition\tS.Log R Ratio",
                        paste(model$Name, model$Chr, model$Position,
                              sprintf("%.4f", lrr), sep = "\t")[rows]),
                      file.path(new_dir(), "S.txt"))
  measured <- list(m)
  if (requireNamespace("GenomicRanges", quietly = TRUE)) {
    ranges <- GenomicRanges::GRanges(sprintf("%s:%d-%d", probes$chrom,
                                             as.integer(probes$start),
                                             as.integer(probes$end)))
    measured <- c(measured, quietly(measure_genome(genome, ranges)))
  }
  for (measures in measured) {
    result <- quietly(correct_wave_files(path, measures, new_dir()))
    expect_identical(result$status, "ok")
    expect_identical(result$adjusted, nrow(probes))
  }
})

test_that("names marked Latin-1 in the measures match the same names in a UTF-8 file", {
  latin <- cm
  latin$name <- paste0("caf\xe9", seq_len(nrow(cm)))
  Encoding(latin$name) <- "latin1"
  path <- file.path(new_dir(), "S1.txt")
  con <- file(path, "wb")
  writeLines(c("Name\tS1.Log R Ratio",
               paste(enc2utf8(latin$name), sprintf("%.4f", cy[, "S1"]), sep = "\t")),
             con, useBytes = TRUE)
  close(con)
  got <- correct_wave_files(path, latin, new_dir())
  expect_identical(got$status, "ok")
  expect_identical(got$adjusted, sum(is.finite(cy[, "S1"])))
})
