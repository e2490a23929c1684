# Damaged and unusual genome inputs: special files, broken directory
# entries, NUL bytes and undecodable bytes in names, centres off the ends.

probes_on <- function(chrom, start = 2, end = start) {
  data.frame(chrom = chrom, start = start, end = end)
}

test_that("a FIFO or a device as the genome is turned down before anything opens it", {
  skip_on_os("windows")
  dir <- withr::local_tempdir()
  fifo <- file.path(dir, "chr1.fa")
  if (!identical(suppressWarnings(system2("mkfifo", fifo, stderr = FALSE)), 0L)) {
    skip("cannot make a FIFO here")
  }
  nodes <- list(fifo = fifo)
  zero <- file.path(tempfile("dev"), "zero.fa")
  dir.create(dirname(zero))
  if (identical(unname(Sys.info()[["effective_user"]]), "root") &&
      identical(suppressWarnings(system2("mknod", c(zero, "c", "1", "5"),
                                         stderr = FALSE)), 0L)) {
    nodes$zero <- zero
  }
  # An index beside a sound file that is a FIFO is passed over, unread.
  genome <- local_fixture(fasta_text("ACGTACGT", ">chr1"))
  if (identical(suppressWarnings(system2("mkfifo", paste0(genome, ".fai"),
                                         stderr = FALSE)), 0L)) {
    expect_message(got <- measure_genome(genome, probes_on("chr1"), cores = 2L,
                                         progress = TRUE),
                   "index .* is not a regular file")
    expect_identical(got$gc_probe, 1)
  }
  for (name in names(nodes)) {
    node <- nodes[[name]]
    roads <- list(
      "one file" = function(cores) measure_genome(node, probes_on("chr1"), cores = cores),
      "a directory" = function(cores) {
        measure_genome(dirname(node), probes_on(sub("\\.fa$", "", basename(node))),
                       cores = cores)
      },
      "a named vector" = function(cores) {
        measure_genome(c(chr1 = node), probes_on("chr1"), cores = cores)
      },
      "measure_probes" = function(cores) measure_probes(node, 2),
      "write_gc_file" = function(cores) {
        write_gc_file(node, probes_on("chr1"), tempfile(), cores = cores)
      })
    for (road in names(roads)) {
      for (cores in c(1L, 2L)) {
        label <- paste(name, "as", road, "with cores =", cores)
        expect_no_warning(expect_error(suppressMessages(roads[[road]](cores)),
                                       "is not a regular file", label = label))
      }
    }
  }
})

test_that("a broken directory entry says what is wrong with it", {
  skip_on_os("windows")
  dir <- withr::local_tempdir()
  writeLines(c(">chr1", "ACGTACGT"), file.path(dir, "chr1.fa"))
  entries <- list(
    list(make = function(p) file.symlink(file.path(dir, "gone.fa"), p),
         expect = "is a broken symbolic link"),
    list(make = function(p) {
      file.symlink(file.path(dir, "loop2.fa"), p)
      file.symlink(p, file.path(dir, "loop2.fa"))
    }, expect = "is a broken symbolic link .*loop"),
    list(make = function(p) dir.create(p), expect = "is a directory, not a sequence file"))
  for (entry in entries) {
    target <- file.path(dir, "chr2.fa")
    unlink(c(target, file.path(dir, "loop2.fa")), recursive = TRUE)
    entry$make(target)
    err <- expect_error(measure_genome(dir, probes_on(c("chr1", "chr2"))),
                        paste0("the entry for chromosome 'chr2' in 'genome' directory '",
                               target, "' ", entry$expect))
    expect_no_match(conditionMessage(err), "holds no sequence file")
  }
})

test_that("a NUL byte in a record's name is an error naming the record", {
  bytes <- function(...) unlist(lapply(list(...), function(x) {
    if (is.raw(x)) x else charToRaw(x)
  }))
  nul <- as.raw(0)
  cases <- list(
    list(file = bytes(">chr1", nul, "x\nACGT\n>chr2\nACGT\n"), record = 1),
    list(file = bytes(">chr1\nACGT\n>chr2", nul, "\nACGT\n"), record = 2),
    list(file = bytes(">chr1\nACGT\n>chr2 text", nul, "\nACGT\n"), record = NA))
  for (case in cases) {
    path <- local_fixture(case$file)
    if (is.na(case$record)) {
      # After the name, in the rest of the header line, a NUL is no harm.
      expect_identical(measure_genome(path, probes_on("chr2"))$gc_probe, 1)
    } else {
      expect_error(measure_genome(path, probes_on("chr2")),
                   paste0("record ", case$record, " of sequence file .* holds a NUL byte"))
    }
  }
})

test_that("names in messages are valid text, bytes escaped and long names cut", {
  db <- as.raw(0xdb)
  long <- strrep("A", 1e6)
  records <- c(charToRaw(">chr1"), db, charToRaw("\nACGT\n>"), charToRaw(long),
               charToRaw("\nAC\n"))
  cases <- list(
    # the file, what is asked, what the message shows
    list(file = records, probes = probes_on("chrX"),
         shows = c("'chr1\\xdb'", "... (1000000 bytes)")),
    list(file = c(records, charToRaw(">empty\n")), probes = probes_on("empty"),
         shows = "record 'empty' .* has no sequence lines"))
  for (case in cases) {
    message <- tryCatch(measure_genome(local_fixture(case$file), case$probes),
                        error = function(e) conditionMessage(e))
    expect_true(validUTF8(message))
    expect_lt(nchar(message), 1000)
    for (shown in case$shows) expect_match(message, shown, fixed = !grepl("\\*", shown))
  }
  # A name the routine reports itself is escaped and cut alike.
  bad <- local_fixture(c(charToRaw(">chr1"), db, charToRaw(long), charToRaw("\n>chr2\nAC\n")))
  message <- tryCatch(measure_genome(bad, probes_on("chr2")),
                      error = function(e) conditionMessage(e))
  expect_true(validUTF8(message))
  expect_match(message, "record 'chr1\\xdbAAA", fixed = TRUE)
  expect_match(message, "... (1000005 bytes)' of sequence file", fixed = TRUE)
})

test_that("a centre at 0 or at length + 1 has no fragment, on every road", {
  letters <- "ACGTAAGCTTGGCCAATT"
  n <- nchar(letters)
  fasta <- local_fixture(fasta_text(letters, ">chr1"))
  twobit <- local_fixture(twobit_bytes(c(chr1 = letters)), ".2bit")
  cases <- data.frame(start = c(0, -3, 1, n, n + 1, 0),
                      end = c(0, 2, 1, n, n + 1, n + 2),
                      on = c(FALSE, FALSE, TRUE, TRUE, FALSE, TRUE))
  for (genome in c(fasta, twobit)) {
    for (sites in list(character(), "A|AGCTT")) {
      label <- paste(basename(genome), paste(sites, collapse = ""))
      got <- list(measure_probes(genome, cases$start, cases$end, sites = sites),
                  measure_genome(genome, probes_on("chr1", cases$start, cases$end),
                                 sites = sites))
      for (m in got) {
        expect_identical(is.na(m$fragment_length), !cases$on, label = label)
        expect_true(all(is.nan(m$fragment_gc[!cases$on])), label = label)
        expect_true(all(m$fragment_length[cases$on] > 0L), label = label)
      }
    }
  }
  # R_WACA itself keeps its contract: a centre at 0 lies on its sentinel.
  expect_identical(waca(fasta, 0L)$fragment_length, n + 2L)
})
