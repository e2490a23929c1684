# Reading the sequence file: the first piece (line) is dropped, every later
# byte that is a nucleotide code of either case is one letter, everything
# else is skipped; gzip input is recognised by its content. The loaded
# sequence is observed through the outputs (see expect_loaded_sequence()).

bytes_of <- function(...) {
  unlist(lapply(list(...), function(x) if (is.raw(x)) x else charToRaw(x)))
}

write_gzip <- function(bytes, path) {
  con <- gzfile(path, "wb")
  writeBin(bytes, con)
  close(con)
  path
}

test_that("files load as the letters after their first line", {
  set.seed(1023)
  line_1023 <- random_seq(1023, c("A", "C", "G", "T", "S", "W"))
  line_2500 <- random_seq(2500, c("A", "C", "G", "T", "N", "a", "t"))
  no_newline <- random_seq(1500, c("A", "C", "G", "T", "W"))
  nul <- as.raw(0L)
  cases <- list(
    list("plain lines", bytes_of(">chr1 test\nACGTN\nSWRYK\nMBDHV\n"), "ACGTNSWRYKMBDHV"),
    list("lower case", bytes_of(">h\nacgtnrymskwbdhv\nAcGt\n"), "ACGTNRYMSKWBDHVACGT"),
    list("CRLF line ends", bytes_of(">h\r\nACGT\r\nSWgg\r\n\r\nTT\r\n"), "ACGTSWGGTT"),
    list("digits, blanks, U and punctuation",
         bytes_of(">h\n1 A\tC2G-T.U u*N\f\vs>w;\x7f\n"), "ACGTNSW"),
    list("bytes above 127", bytes_of(">h\n", as.raw(c(0x80, 0xc3, 0xa9, 0xff)), "AC",
                                     as.raw(c(0xc1, 0xe7)), "G\n"), "ACG"),
    list("NUL bytes inside a line", bytes_of(">h\nAC", nul, "GT", nul, nul, "\nC", nul, "C\n"),
         "ACGTCC"),
    list("NUL byte in the first line", bytes_of(">h", nul, "AAA\nGG\n"), "GG"),
    list("empty lines", bytes_of(">h\n\n\nAC\n\n\nGT\n\n"), "ACGT"),
    list("line of 1,023 letters", bytes_of(">h\n", line_1023, "\nGG\n"), paste0(line_1023, "GG")),
    list("line of 2,500 letters", bytes_of(">h\n", line_2500, "\n"), toupper(line_2500)),
    list("first line of 1,022 characters and its newline",
         bytes_of(strrep("C", 1022), "\nAT\n"), "AT"),
    list("first line of 1,023 characters", bytes_of(strrep("C", 1023), "\nAT\n"), "AT"),
    list("first line of 1,024 characters", bytes_of(strrep("C", 1024), "\nAT\n"), "CAT"),
    list("first line of 1,030 characters", bytes_of(">", strrep("c", 1029), "\nAT\n"),
         paste0(strrep("C", 7), "AT")),
    list("sequence from the first byte", bytes_of("ACGT\nGG\n"), "GG"),
    list("no final newline", bytes_of(">h\nACGT\nGGs"), "ACGTGGS"),
    list("empty file", raw(0), ""),
    list("header only", bytes_of(">only a header\n"), ""),
    list("header only, no newline", bytes_of(">only a header"), ""),
    list("two records", bytes_of(">a\nAC\n>b desc\nGT\n"), "ACBDSCGT"),
    list("no newline at all", bytes_of(no_newline), substring(no_newline, 1024)),
    list("short file with no newline", bytes_of("ACGTACGT"), ""),
    list("1,023 bytes, no newline", bytes_of(strrep("G", 1023)), ""),
    list("1,024 bytes, no newline", bytes_of(strrep("G", 1023), "a"), "A"),
    list("carriage returns only", bytes_of(">h\rACGT\rGG\r"), "")
  )
  for (case in cases) {
    expected <- case[[3]]
    # the reference reader agrees with the hand-written expectation
    expect_exactly(paste0(ref_letters(case[[2]]), collapse = ""), expected, label = case[[1]])
    path <- local_fixture(case[[2]])
    expect_loaded_sequence(path, expected, label = case[[1]])
  }
})

test_that("line width, line ends and letter case do not change the outputs", {
  set.seed(60)
  seq <- random_seq(5000, c("A", "C", "G", "T", "N", "S", "W", "R"))
  variants <- list(
    fasta_text(seq, width = 60),
    fasta_text(seq, width = 1),
    fasta_text(seq, width = 5000),
    fasta_text(seq, width = 1023),
    fasta_text(seq, width = 1024),
    fasta_text(tolower(seq), width = 70, eol = "\r\n"),
    sub("\n$", "", fasta_text(seq, width = 80))
  )
  probes <- c(0L, 1L, sample(5000L, 200), 5000L, 5001L)
  sites <- c("G|AATTC", "AC", "|GATC", "T")
  expected <- ref_measure(seq, probes, probes + 7L, sites = sites)
  for (i in seq_along(variants)) {
    path <- local_fixture(variants[[i]])
    expect_exactly(waca(path, probes, probes + 7L, sites = sites), expected,
                   label = paste("variant", i))
  }
})

test_that("lines of any width, with any line ends and stray bytes, load as the reference reads them", {
  # Sequence text is taken line by line while its lines keep one shape, and
  # block by block where the shape breaks; around 64 and 128 bytes a line no
  # longer fits one or two 64-byte steps.
  set.seed(61)
  alphabet <- c("A", "C", "G", "T", "a", "c", "g", "t", "N", "n", "S", "W", "R", "y")
  lines_text <- function(widths, eol = "\n", stray = 0) {
    n <- 3000
    seq <- random_seq(n, alphabet)
    widths <- rep_len(widths, n)
    ends <- cumsum(widths)
    ends <- c(ends[ends < n], n)
    starts <- c(1, head(ends, -1) + 1)
    lines <- substring(seq, starts, ends)
    # stray bytes the alphabet does not hold, inside some lines
    for (k in which(runif(length(lines)) < stray)) {
      at <- sample.int(nchar(lines[k]) + 1, 1) - 1
      lines[k] <- paste0(substr(lines[k], 1, at), sample(c("*", "-", " ", "\t", "1", "\001"), 1),
                         substring(lines[k], at + 1))
    }
    paste0(">chrL", eol, paste0(lines, eol, collapse = ""))
  }
  cases <- list(
    list("each width", lapply(c(8, 9, 50, 60, 61, 62, 63, 64, 65, 70, 80, 126, 127, 128, 129),
                              function(w) lines_text(w))),
    list("CR LF", lapply(c(60, 62, 63, 64, 125, 126, 127), function(w) lines_text(w, "\r\n"))),
    list("widths changing", list(lines_text(c(60, 60, 60, 17, 60, 127, 127, 3, 64, 0, 0, 60)),
                                 lines_text(c(rep(70, 9), 69, rep(71, 5), 200)))),
    list("stray bytes", list(lines_text(60, stray = 0.05), lines_text(80, "\r\n", stray = 0.2),
                             lines_text(63, stray = 0.5)))
  )
  spots <- seq_len(3001L)
  for (case in cases) {
    for (k in seq_along(case[[2]])) {
      text <- case[[2]][[k]]
      path <- local_fixture(text)
      label <- paste(case[[1]], k)
      # Both loaders, and the streaming measurer's, against the portable
      # one: the class of every letter, and where each base lies.
      for (sites in list(character(), "A", "C", "G", "T")) {
        expected <- withr::with_envvar(c(BRANTOC_PORTABLE = "1"),
                                       waca(path, spots, sites = sites)[c("gc_probe",
                                                                          "fragment_length")])
        for (portable in c("0", "1")) {
          withr::local_envvar(BRANTOC_PORTABLE = portable)
          expect_exactly(waca(path, spots, sites = sites)[c("gc_probe", "fragment_length")],
                         expected, label = paste(label, "portable", portable))
          expect_exactly(as.list(measure_probes(path, spots, spots, sites)[c("gc_probe",
                                                                           "fragment_length")]),
                         expected, label = paste(label, "streaming, portable", portable))
        }
      }
    }
  }
})

test_that("gzip input is recognised by its content and gives identical results", {
  set.seed(9)
  seq <- random_seq(300000, c("A", "C", "G", "T", "a", "c", "N", "S", "W"))
  cases <- list(
    small = bytes_of(">g z\r\nac GT\x01 12\nNNsw", as.raw(c(0, 200)), "\nTTAC"),
    large = charToRaw(fasta_text(seq, width = 70)),
    empty = raw(0),
    header = charToRaw(">just a header\n"),
    long_first_line = bytes_of(">", strrep("c", 1029), "\nAT\nGG"),
    no_newline = bytes_of(random_seq(1500, c("A", "C", "G", "T", "W")))
  )
  probes <- c(0L, 1L, 2L, 5L, 9L, 100L, 150000L, 299999L, 300000L, 300001L)
  sites <- c("A|AGCTT", "gt", "CATG|")
  for (name in names(cases)) {
    plain <- local_fixture(cases[[name]])
    zipped <- write_gzip(cases[[name]], withr::local_tempfile(fileext = ".fa.gz"))
    unnamed <- write_gzip(cases[[name]], withr::local_tempfile(fileext = ".fa"))
    expected <- waca(plain, probes, probes + 3L, sites = sites)
    expect_exactly(waca(zipped, probes, probes + 3L, sites = sites), expected, label = name)
    expect_exactly(waca(unnamed, probes, probes + 3L, sites = sites), expected, label = name)
  }
  # a plain file named like a gzip file is read as plain text
  plain_gz_name <- local_fixture(cases$small, fileext = ".gz")
  expect_exactly(waca(plain_gz_name, probes), waca(local_fixture(cases$small), probes))
  # two gzip members one after the other read as one stream
  halves <- list(charToRaw(">h\nACGTTT\n"), charToRaw("GGCCSW\nAC\n"))
  members <- lapply(halves, function(b) {
    readBin(write_gzip(b, withr::local_tempfile()), "raw", 1e4)
  })
  two_members <- local_fixture(c(members[[1]], members[[2]]), fileext = ".fa.gz")
  expect_loaded_sequence(two_members, "ACGTTTGGCCSWAC")
})

test_that("a sequence file that cannot be opened stops the call with an error", {
  good <- local_fixture(">h\nACGTSSWW\n")
  missing_file <- file.path(tempdir(), "missing-dir", "absent.fa")
  odd_name <- file.path(tempdir(), "odd %s %n %d 100% 'quoted' \"name\".fa")
  # A FIFO cannot be read twice, and opening one would wait for a writer.
  fifo <- file.path(tempdir(), "sequence-fifo")
  has_fifo <- .Platform$OS.type == "unix" && system2("mkfifo", fifo) == 0L
  on.exit(unlink(fifo), add = TRUE)
  fds <- if (dir.exists("/proc/self/fd")) length(list.files("/proc/self/fd"))
  for (path in c(missing_file, tempdir(), odd_name, if (has_fifo) fifo)) {
    expect_error(waca(path, 1:3), paste0("cannot open sequence file '", path, "'"),
                 fixed = TRUE)
    expect_error(waca(path, 1:3, sites = "AC", n = 0L),
                 paste0("cannot open sequence file '", path, "'"), fixed = TRUE)
    expect_exactly(waca(good, 1:8), ref_measure("ACGTSSWW", 1:8))
  }
  if (!is.null(fds)) expect_exactly(length(list.files("/proc/self/fd")), fds)
  # the same odd name, once the file exists, is read like any other
  writeBin(charToRaw(">h\nACGTSSWW\n"), odd_name)
  on.exit(unlink(odd_name), add = TRUE)
  expect_exactly(waca(odd_name, 1:8), ref_measure("ACGTSSWW", 1:8))
})

test_that("a read failing part-way stops the call with an error naming the file", {
  set.seed(42)
  seq <- random_seq(400000)
  gz <- readBin(write_gzip(charToRaw(fasta_text(seq)), withr::local_tempfile()), "raw", 1e7)
  corrupt <- gz
  middle <- seq(length(gz) %/% 3, length.out = 4000)
  corrupt[middle] <- as.raw(sample(0:255, length(middle), replace = TRUE))
  truncated <- gz[seq_len(length(gz) %/% 2)]
  good <- local_fixture(">h\nACGTSSWW\n")
  fds <- if (dir.exists("/proc/self/fd")) length(list.files("/proc/self/fd"))
  for (bytes in list(corrupt, truncated)) {
    path <- local_fixture(bytes, fileext = ".fa.gz")
    for (i in 1:3) expect_error(waca(path, 1:3), path, fixed = TRUE)
    expect_exactly(waca(good, 1:8), ref_measure("ACGTSSWW", 1:8))
  }
  if (!is.null(fds)) expect_exactly(length(list.files("/proc/self/fd")), fds)
})

# The gzip backends the package may use: ISA-L where it was built with it,
# and zlib, which BRANTOC_ZLIB forces. Returns f()'s value under each.
gzip_backends <- c(default = NA, zlib = "1")
under_each_backend <- function(f) {
  lapply(gzip_backends, function(v) withr::with_envvar(c(BRANTOC_ZLIB = v), f()))
}

gunzip_bytes <- function(path) {
  con <- gzfile(path, "rb")
  on.exit(close(con))
  readBin(con, "raw", 1e7)
}

test_that("bgzip files and concatenated gzip members are read to the end by both backends", {
  # bgzip output: three data members of up to 65,280 bytes, then the empty
  # end-of-file member.
  bgzf <- test_path("fixtures", "bgzf-test.fa.gz")
  text <- gunzip_bytes(bgzf)
  expect_equal(length(text), 142345L)
  plain <- local_fixture(text)
  pos <- 0:(length(ref_letters(text)) + 1L)
  sites <- c("A|AGCTT", "GC", "T")
  expected <- waca(plain, pos, pos + 2L, sites = sites)
  for (got in under_each_backend(function() waca(bgzf, pos, pos + 2L, sites = sites))) {
    expect_exactly(got, expected, label = "bgzip fixture")
  }

  gz <- function(x, level = 6) {
    path <- withr::local_tempfile(.local_envir = parent.frame(2))
    con <- gzfile(path, "wb", compression = level)
    writeBin(as_bytes(x), con)
    close(con)
    readBin(path, "raw", 1e7)
  }
  bgzf_bytes <- readBin(bgzf, "raw", 1e6)
  eof_member <- tail(bgzf_bytes, 28)
  head_piece <- ">h desc\nACGTTT\n"
  cases <- list(
    list("members, one of them empty", "ACGTTTGGCCSWACGTNTT",
         c(gz(head_piece), gz("GGCCSW\nac", 1), gz(""), gz("gtN\nTT", 9))),
    list("then bgzip's end-of-file member", "ACGTTTGGCCSW",
         c(gz(head_piece), gz("GGCCSW\n"), eof_member)),
    list("then NUL padding", "ACGTTTGGCC", c(gz(head_piece), gz("GGCC"), as.raw(rep(0, 700)))),
    list("the header line split between members", "ACGTTTGG",
         c(gz(">h d"), gz("esc\nACGTTT\n"), gz("GG")))
  )
  for (case in cases) {
    path <- local_fixture(case[[3]], fileext = ".fa.gz")
    under_each_backend(function() expect_loaded_sequence(path, case[[2]], label = case[[1]]))
  }
})

test_that("a damaged gzip member part-way is an error naming the file, with both backends", {
  bgzf <- readBin(test_path("fixtures", "bgzf-test.fa.gz"), "raw", 1e6)
  n <- length(bgzf)
  member_starts <- which(bgzf[1:(n - 3)] == as.raw(0x1f) & bgzf[2:(n - 2)] == as.raw(0x8b) &
                         bgzf[3:(n - 1)] == as.raw(8) & bgzf[4:n] == as.raw(4))
  expect_length(member_starts, 4L)
  second <- member_starts[2]
  third <- member_starts[3]
  damage <- function(at, value) {
    x <- bgzf
    x[at] <- as.raw(value)
    x
  }
  set.seed(11)
  cases <- list(
    "data of the second member" = damage(second + 40:80, sample(0:255, 41, replace = TRUE)),
    "checksum of the second member" = damage(third - 8, as.integer(bgzf[third - 8]) %/% 2 + 1),
    "cut inside the second member" = bgzf[seq_len(second + 3000)],
    "cut inside the header of the third member" = bgzf[seq_len(third + 5)],
    "header of the third member" = damage(third, 0x1e),
    "text after the last member" = c(bgzf, charToRaw(">more\nACGT\n")),
    "NUL padding, then more bytes" = c(bgzf, as.raw(c(0, 0, 0, 0x1f, 0x8b)))
  )
  good <- local_fixture(">h\nACGTSSWW\n")
  fds <- if (dir.exists("/proc/self/fd")) length(list.files("/proc/self/fd"))
  for (name in names(cases)) {
    path <- local_fixture(cases[[name]], fileext = ".fa.gz")
    under_each_backend(function() {
      expect_error(waca(path, 1:3), paste0("error reading sequence file '", path, "'"),
                   fixed = TRUE, info = name)
      expect_error(waca(path, 1:3, n = 0L), "error reading", fixed = TRUE, info = name)
    })
    expect_exactly(waca(good, 1:8), ref_measure("ACGTSSWW", 1:8))
  }
  if (!is.null(fds)) expect_exactly(length(list.files("/proc/self/fd")), fds)
})
