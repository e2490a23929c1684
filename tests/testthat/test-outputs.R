# Where the writers put their files: special files, existing files, full
# and read-only file systems, for write_gc_file(), correct_wave_files() and
# the HDF5 sink of correct_waves().

is_root <- function() identical(unname(Sys.info()[["effective_user"]]), "root")

path_kind <- function(path) .Call("R_path_kind", path, PACKAGE = "brantoc")[[1L]]

# A file system of `size` in a new directory of the test's own, unmounted
# when the test ends; skips where it cannot be mounted.
local_tmpfs <- function(size = "1m", options = NULL, env = parent.frame()) {
  skip_on_os(c("windows", "mac", "solaris"))
  if (!is_root()) skip("mounting a small file system needs root")
  dir <- withr::local_tempdir(.local_envir = env)
  status <- suppressWarnings(system2(
    "mount", c("-t", "tmpfs", "-o", paste(c(paste0("size=", size), options),
                                          collapse = ","), "tmpfs", dir),
    stdout = FALSE, stderr = FALSE))
  if (!identical(status, 0L)) skip("cannot mount a tmpfs here")
  withr::defer(system2("umount", c("-l", dir), stdout = FALSE, stderr = FALSE),
               envir = env, priority = "first")
  dir
}

# Fills the file system of `dir` up to `free` bytes left.
fill_up <- function(dir, free) {
  filler <- file.path(dir, "filler")
  con <- file(filler, "wb")
  on.exit(close(con))
  repeat {
    left <- disk_free(dir)
    if (left <= free) break
    n <- min(left - free, 65536)
    if (n < 4096) break
    writeBin(raw(n), con)
    flush(con)
  }
  filler
}

disk_free <- function(dir) {
  out <- system2("df", c("-B1", "--output=avail", dir), stdout = TRUE)
  as.numeric(trimws(out[length(out)]))
}

# A special file of `kind` at `path`: "full" and "null" are character
# devices that behave as /dev/full and /dev/null.
make_special <- function(path, kind) {
  args <- switch(kind, full = c(path, "c", "1", "7"),
                 null = c(path, "c", "1", "3"), fifo = c(path, "p"))
  status <- suppressWarnings(system2("mknod", args, stdout = FALSE,
                                     stderr = FALSE))
  if (!identical(status, 0L) || path_kind(path) != "other") {
    skip(paste("cannot make a", kind, "node here"))
  }
  path
}

out_fixtures <- local({
  m <- sim_measures(1200L)
  m$name <- paste0("p", seq_len(nrow(m)))
  y <- sim_signal(m)$y
  list(m = m, y = y,
       fasta = fasta_text(random_seq(4000L), ">chr1"),
       probes = data.frame(chrom = "chr1", start = c(100, 2000, 3900),
                           end = c(120, 2020, 3910)))
})

# One write of each writer to `target`: the error message, or "ok".
write_each <- function(target, overwrite = FALSE) {
  fx <- out_fixtures
  genome <- tempfile(fileext = ".fa")
  writeLines(fx$fasta, genome)
  on.exit(unlink(genome))
  outcome <- function(expr) {
    tryCatch({
      expr
      "ok"
    }, error = function(e) conditionMessage(e))
  }
  gc <- outcome(suppressMessages(write_gc_file(
    genome, fx$probes, target, progress = FALSE, overwrite = overwrite)))
  # A signal file whose output is the target: same name, in another directory.
  input <- file.path(withr::local_tempdir(), basename(target))
  writeLines(c("Name\tS.Log R Ratio", paste0(fx$m$name, "\t", fx$y)), input)
  signal <- suppressWarnings(correct_wave_files(input, fx$m, dirname(target),
                                                overwrite = overwrite))$status
  sink <- if (requireNamespace("HDF5Array", quietly = TRUE)) {
    h <- HDF5Array::writeHDF5Array(matrix(fx$y), tempfile(fileext = ".h5"), "y")
    outcome(suppressWarnings(correct_waves(h, fx$m, sink = target,
                                           overwrite = overwrite)))
  }
  list(gc = gc, signal = signal, sink = sink)
}

test_that("a device, a FIFO or a read-only file is never renamed over", {
  skip_on_os("windows")
  if (!is_root()) skip("making device nodes needs root")
  dir <- withr::local_tempdir()
  cases <- list(
    # kind, the GC and signal writers' outcome, and the sink's
    list(kind = "full", text = "No space left on device",
         sink = "not a regular file"),
    list(kind = "null", text = "^ok$", sink = "not a regular file"),
    list(kind = "fifo", text = "a FIFO that no process reads",
         sink = "not a regular file"))
  for (case in cases) {
    target <- make_special(file.path(dir, paste0(case$kind, ".txt")), case$kind)
    for (overwrite in c(FALSE, TRUE)) {
      got <- write_each(target, overwrite)
      label <- paste(case$kind, "overwrite =", overwrite)
      expect_match(got$gc, case$text, label = label)
      expect_match(got$signal, case$text, label = label)
      if (!is.null(got$sink)) expect_match(got$sink, case$sink, label = label)
      expect_identical(path_kind(target), "other", label = label)
      expect_identical(sort(list.files(dir, all.files = TRUE, no.. = TRUE)),
                       sort(basename(list.files(dir, full.names = TRUE))),
                       label = paste(label, "(no temporary file left)"))
    }
  }
  # A read-only file stays as it was, whatever 'overwrite' says.
  kept <- file.path(dir, "kept.txt")
  writeLines("keep", kept)
  Sys.chmod(kept, "0444")
  for (overwrite in c(FALSE, TRUE)) {
    got <- write_each(kept, overwrite)
    expected <- if (overwrite) "is a read-only file and is not replaced" else
      "exists; 'overwrite = TRUE' replaces it"
    for (what in names(got)) {
      if (!is.null(got[[what]])) {
        expect_match(got[[what]], expected, label = paste(what, overwrite))
      }
    }
    expect_identical(readLines(kept), "keep")
  }
})

test_that("an existing file is replaced with overwrite = TRUE only, and through a link", {
  dir <- withr::local_tempdir()
  cases <- list(
    list(name = "taken.txt", overwrite = FALSE, expect = "exists; 'overwrite = TRUE'"),
    list(name = "taken.txt", overwrite = TRUE, expect = "^ok$"),
    list(name = "folder", overwrite = TRUE, expect = "names a directory"),
    list(name = "dangling", overwrite = TRUE, expect = "broken symbolic link"),
    list(name = "link.txt", overwrite = TRUE, expect = "^ok$"))
  for (case in cases) {
    target <- file.path(dir, case$name)
    unlink(c(target, file.path(dir, "real.txt")), recursive = TRUE)
    switch(case$name,
           taken.txt = writeLines("old", target),
           folder = dir.create(target),
           dangling = file.symlink(file.path(dir, "nowhere"), target),
           link.txt = {
             writeLines("old", file.path(dir, "real.txt"))
             file.symlink(file.path(dir, "real.txt"), target)
           })
    got <- write_each(target, case$overwrite)
    for (what in names(got)) {
      if (is.null(got[[what]])) next
      expect_match(got[[what]], case$expect, label = paste(case$name, what))
      if (case$name == "link.txt") {
        expect_identical(Sys.readlink(target), file.path(dir, "real.txt"))
      }
      # Each writer leaves the file it wrote for the next to replace.
    }
    if (case$expect == "^ok$") {
      expect_false(identical(readLines(target, n = 1L, warn = FALSE), "old"))
    }
    if (case$name == "taken.txt" && !case$overwrite) {
      expect_identical(readLines(target), "old")
    }
    expect_false(any(grepl("^\\.", list.files(dir, all.files = TRUE, no.. = TRUE))))
  }
  expect_error(write_gc_file("x.fa", out_fixtures$probes, tempfile(),
                             overwrite = NA), "'overwrite' must be TRUE or FALSE")
})

test_that("a full file system under the HDF5 sink is an error and leaves no file", {
  skip_if_not_installed("HDF5Array")
  skip_if_not_installed("rhdf5")
  dir <- local_tmpfs("1m")
  fx <- out_fixtures
  n <- nrow(fx$m)
  # Signals of several shapes and chunkings, in blocks of several sizes,
  # on a disk with a little room or with too little for anything.
  set.seed(31)
  signals <- list(
    list(samples = 6L, chunk = c(n, 1L)),
    list(samples = 5L, chunk = c(100L, 2L)),
    list(samples = 9L, chunk = NULL))
  free <- c(4096, 36864, 200000)
  for (s in signals) {
    y <- sapply(seq_len(s$samples), function(j) fx$y + rnorm(n, 0, 0.05))
    h <- HDF5Array::writeHDF5Array(y, tempfile(fileext = ".h5"), "y",
                                   chunkdim = s$chunk)
    ref <- suppressWarnings(correct_waves(y, fx$m))
    for (room in free) {
      for (block in list(NULL, 1L, 4L)) {
        label <- sprintf("%d samples, chunk %s, %g bytes free, block %s",
                         s$samples, paste(s$chunk, collapse = "x"), room,
                         format(block))
        unlink(list.files(dir, full.names = TRUE, all.files = TRUE, no.. = TRUE))
        fill_up(dir, room)
        sink <- file.path(dir, "c.h5")
        got <- tryCatch(suppressWarnings(correct_waves(h, fx$m, block = block,
                                                       sink = sink)),
                        error = function(e) e)
        # The result takes 8 bytes a value: less room than that must fail.
        if (room < 8 * n * s$samples) {
          expect_s3_class(got, "error")
        }
        if (inherits(got, "error")) {
          expect_match(conditionMessage(got),
                       paste0("'sink' '", sink, "': No space left on device"),
                       fixed = TRUE, label = label)
          expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE),
                           "filler", label = label)
        } else {
          # What fits is written whole.
          expect_equal(as.matrix(got), unclass(ref)[, , drop = FALSE],
                       ignore_attr = TRUE, label = label)
        }
      }
    }
  }
  # Workers of a back-end, the result written by a process of its own.
  if (requireNamespace("BiocParallel", quietly = TRUE) &&
      .Platform$OS.type == "unix") {
    unlink(list.files(dir, full.names = TRUE, all.files = TRUE, no.. = TRUE))
    fill_up(dir, 8192)
    sink <- file.path(dir, "c.h5")
    expect_error(suppressWarnings(correct_waves(
      h, fx$m, block = 2L, sink = sink,
      BPPARAM = BiocParallel::MulticoreParam(2L))),
      paste0("'sink' '", sink, "': No space left on device"), fixed = TRUE)
    expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "filler")
  }
  # With room for it all, the same call writes the sink.
  unlink(list.files(dir, full.names = TRUE, all.files = TRUE, no.. = TRUE))
  sink <- file.path(dir, "c.h5")
  got <- suppressWarnings(correct_waves(h, fx$m, sink = sink))
  expect_equal(as.matrix(got), unclass(ref), ignore_attr = TRUE)
})

test_that("an unwritable place for an output names the user's path and the reason", {
  dir <- local_tmpfs("1m", options = "ro")
  fx <- out_fixtures
  target <- file.path(dir, "out.txt")
  got <- write_each(target)
  expect_match(got$gc, paste0("cannot write 'file' '", target,
                              "': Read-only file system"), fixed = TRUE)
  expect_match(got$signal, "Read-only file system", fixed = TRUE)
  if (!is.null(got$sink)) {
    expect_match(got$sink, paste0("cannot write 'sink' '", target,
                                  "': Read-only file system"), fixed = TRUE)
  }
})

test_that("the sink is never a file the signal reads from", {
  skip_if_not_installed("HDF5Array")
  fx <- out_fixtures
  file <- tempfile(fileext = ".h5")
  h <- HDF5Array::writeHDF5Array(matrix(fx$y), file, "y")
  expect_error(correct_waves(h, fx$m, sink = file, overwrite = TRUE),
               "is a file 'signal' reads from")
  expect_identical(as.vector(as.matrix(h)), fx$y)
})
