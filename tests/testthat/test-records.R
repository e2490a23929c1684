# FASTA files of many records: measure_genome() on one file, the records
# routine R_measure_records, names, GRanges, the faidx index, bad input.

rec_sites <- c("A|AGCTT", "G|AATTC", "|GATC")

# One record's text: header line, then its letters in lines of `width`, each
# ended by `eol`.
rec_text <- function(name, letters, width = 60, eol = "\n", description = "") {
  fasta_text(letters, header = paste0(">", name, description), width = width, eol = eol)
}

rec_write <- function(text, fileext = ".fa", .local_envir = parent.frame()) {
  local_fixture(paste0(text, collapse = ""), fileext, .local_envir = .local_envir)
}

rec_gzip <- function(path, .local_envir = parent.frame()) {
  gz <- withr::local_tempfile(fileext = ".fa.gz", .local_envir = .local_envir)
  con <- gzfile(gz, "wb")
  writeBin(readBin(path, "raw", file.size(path)), con)
  close(con)
  gz
}

# Probes over a record of n letters, some off either end of it.
rec_probes <- function(name, n, k) {
  start <- c(sample.int(n, k - 4L, TRUE), 0L, 1L, n, n + 10L)
  end <- pmin(start + sample.int(3000L, k, TRUE), n + 400000L)
  data.frame(chrom = name, start = start, end = end, stringsAsFactors = FALSE)
}

# A genome of records shaped like an assembly's: a long record crossing many
# read blocks, lower-case and N stretches, CR LF lines, one line longer than
# a read piece, and a record that no probe touches.
rec_genome <- function() {
  long <- random_seq(700000)
  substr(long, 1000, 60000) <- tolower(substr(long, 1000, 60000))
  substr(long, 200000, 230000) <- strrep("N", 30001)
  records <- list(
    list(name = "chr1", letters = long, description = " assembled"),
    list(name = "chr2", letters = tolower(random_seq(5000)), width = 50, eol = "\r\n",
         description = " second one"),
    list(name = "chrUn_1", letters = random_seq(300)),
    list(name = "chr3", letters = random_seq(150001, c("A", "C", "G", "T", "S", "W")),
         width = 200000),
    list(name = "chrM", letters = random_seq(16569))
  )
  texts <- vapply(records, function(r) {
    rec_text(r$name, r$letters, if (is.null(r$width)) 60 else r$width,
             if (is.null(r$eol)) "\n" else r$eol, r$description)
  }, character(1))
  names(texts) <- vapply(records, `[[`, "", "name")
  lengths <- vapply(records, function(r) nchar(r$letters), numeric(1))
  names(lengths) <- names(texts)
  list(texts = texts, lengths = lengths)
}

rec_measures <- function(x) as.list(as.data.frame(x)[measure_cols])

# R_WACA on a file holding one record alone, by column name.
waca_alone <- function(text, start, end, sites) {
  alone <- local_fixture(text)
  waca(alone, start, end, sites)[measure_cols]
}

measure_cols <- c("gc_probe", "gc_150kb", "gc_500kb", "fragment_length", "fragment_gc")

test_that("every record of one file gets R_WACA's numbers for that record alone", {
  g <- rec_genome()
  plain <- rec_write(g$texts)
  files <- list(plain = plain, gzip = rec_gzip(plain))
  if (nzchar(Sys.which("bgzip"))) {
    bgz <- withr::local_tempfile(fileext = ".fa.gz")
    system2("bgzip", c("-c", shQuote(plain)), stdout = bgz)
    files$bgzip <- bgz
  }
  measured <- c("chr3", "chr1", "chrM", "chr2")
  probes <- do.call(rbind, lapply(measured, function(ch) rec_probes(ch, g$lengths[[ch]], 40L)))
  probes <- probes[sample.int(nrow(probes)), ]
  probes$id <- seq_len(nrow(probes))
  expected <- list()
  for (ch in measured) {
    rows <- probes$chrom == ch
    expected[[ch]] <- waca_alone(g$texts[[ch]], probes$start[rows], probes$end[rows], rec_sites)
  }
  for (portable in c("0", "1")) {
    withr::local_envvar(BRANTOC_PORTABLE = portable)
    for (form in names(files)) {
      got <- suppressMessages(measure_genome(files[[form]], probes, rec_sites))
      expect_identical(got$id, probes$id)
      for (ch in measured) {
        rows <- probes$chrom == ch
        expect_exactly(rec_measures(got[rows, ]), expected[[ch]],
                       label = paste(form, ch, "portable", portable))
      }
    }
    # One record by name, through measure_probes().
    rows <- probes$chrom == "chr2"
    expect_exactly(
      rec_measures(measure_probes(files$gzip, probes$start[rows], probes$end[rows], rec_sites,
                                  chrom = "chr2")),
      expected[["chr2"]], label = paste("chrom = 'chr2', portable", portable))
  }
})

test_that("every kernel that loads letters (portable, AVX2, AVX-512 where the CPU has it) reads any bytes as R_WACA does", {
  set.seed(1804)
  members <- charToRaw("ACGTNRYMSKWBDHVacgtnrymskwbdhv")
  others <- as.raw(setdiff(0:255, c(as.integer(members), 10L, 13L, 62L)))
  # Member letters with other bytes (NUL, digits, spaces, ...) strewn among
  # them, in lines of 1 to 200 bytes, some ended by CR LF.
  body <- function(n) {
    bytes <- sample(members, n, TRUE)
    odd <- runif(n) < c(0.02, 0.3)[(seq_len(n) %/% 5000) %% 2 + 1]
    bytes[odd] <- sample(others, sum(odd), TRUE)
    line <- cumsum(seq_len(n) %in% cumsum(sample.int(200L, n %/% 20, TRUE)))
    unlist(lapply(split(bytes, line), function(l) {
      c(l, if (runif(1) < 0.2) as.raw(c(13, 10)) else as.raw(10))
    }), use.names = FALSE)
  }
  records <- list(a = c(charToRaw(">a\n"), body(120000)),
                  b = c(charToRaw(">b two\n"), body(90000)))
  path <- local_fixture(unlist(records, use.names = FALSE))
  probes <- rbind(rec_probes("a", 100000, 60L), rec_probes("b", 70000, 60L))
  expected <- lapply(names(records), function(r) {
    rows <- probes$chrom == r
    waca(local_fixture(records[[r]]), probes$start[rows], probes$end[rows],
         rec_sites)[measure_cols]
  })
  expected <- mapply(function(a, b) c(a, b), expected[[1]], expected[[2]], SIMPLIFY = FALSE)
  levels <- list(portable = c(BRANTOC_PORTABLE = "1"),
                 avx2 = c(BRANTOC_PORTABLE = "0", BRANTOC_AVX512 = "0"),
                 avx512 = c(BRANTOC_PORTABLE = "0", BRANTOC_AVX512 = "1"))
  for (level in names(levels)) {
    got <- withr::with_envvar(levels[[level]], measure_genome(path, probes, rec_sites))
    expect_exactly(rec_measures(got), expected, label = level)
  }
})

test_that("a record longer than the first record buffer gets R_WACA's numbers", {
  # 70 Mb in 60-letter lines, between two small records: the buffer and the
  # GC index grow while the record is read.
  block <- charToRaw(fasta_text(random_seq(7e5), header = ""))[-1]
  text <- c(charToRaw(">small\nACGT\n>big\n"), rep(block, 100), charToRaw(">tail\nGG\n"))
  path <- local_fixture(text)
  alone <- local_fixture(c(charToRaw(">big\n"), rep(block, 100)))
  n <- 7e7
  probes <- data.frame(chrom = "big", start = c(1, 67108000, 69999990, sample.int(n, 200)))
  probes$end <- pmin(probes$start + 30000, n + 5)
  got <- suppressMessages(measure_genome(path, probes, rec_sites))
  expect_exactly(rec_measures(got), waca(alone, probes$start, probes$end, rec_sites)[measure_cols])
})

test_that("measure_probes() turns down a file of many records; R_WACA reads it as one", {
  path <- local_fixture(">chr1 test\nACGTACGTAC\nGGGG\n>chr2 second\nAAAATTTT\n")
  # The routine's defined reading: both records and the second header's
  # member letters as one sequence of 29 letters.
  expect_identical(waca(path, c(1L, 20L))$fragment_length, c(31L, 31L))
  err <- expect_error(measure_probes(path, c(1, 20)), "2 records")
  expect_match(conditionMessage(err), "'chr1', 'chr2'", fixed = TRUE)
  expect_match(conditionMessage(err), "measure_genome()", fixed = TRUE)
  expect_match(conditionMessage(err), "chrom = \"name\"", fixed = TRUE)
  expect_exactly(rec_measures(measure_probes(path, 1:8, chrom = "chr2")),
                 waca_alone(">chr2 second\nAAAATTTT\n", 1:8, 1:8, character()))
  expect_error(measure_probes(path, 1, chrom = "chr9"), "no record named 'chr9'.*'chr1', 'chr2'")
  expect_error(measure_probes(path, 1, chrom = c("chr1", "chr2")), "'chrom'")

  got <- suppressMessages(measure_genome(
    path, data.frame(chrom = c("chr2", "chr1"), start = c(2, 3), end = c(5, 12))))
  expect_identical(got$fragment_length, c(10L, 16L))
  expect_identical(got$gc_probe, c(0, 6 / 10))
})

test_that("record names: duplicates, missing chromosomes, naming styles and chrom_names", {
  body <- "ACGTTGCA\n"
  file_of <- function(names) local_fixture(paste0(">", names, " x\n", body, collapse = ""),
                                           .local_envir = parent.frame())
  probes_on <- function(chrom) data.frame(chrom = chrom, start = 2, end = 6)
  ucsc <- file_of(c("chr1", "chr2", "chrM"))
  ensembl <- file_of(c("1", "2", "MT"))
  expect_error(measure_genome(file_of(c("chr1", "chr2", "chr1")), probes_on("chr2")),
               "more than one record named 'chr1'")
  missing <- paste0("c", 1:12)
  expect_error(measure_genome(ucsc, probes_on(c("chr1", missing))),
               paste0("chromosomes 'c1', 'c2', 'c3', 'c4', 'c5', 'c6', 'c7', 'c8', 'c9', 'c10' and 2 more; ",
                      "its records are 'chr1', 'chr2', 'chrM'$"))
  # Another naming style is recognised and the fix named; nothing is renamed.
  err <- expect_error(measure_genome(ensembl, probes_on(c("chr1", "chrM"))), "'chr1', 'chrM'")
  expect_match(conditionMessage(err), "chrom_names = c(chr1 = \"1\", chrM = \"MT\")", fixed = TRUE)
  expect_match(conditionMessage(err), "chrM and MT", fixed = TRUE)
  err <- expect_error(measure_genome(ucsc, probes_on(c("2", "MT"))), "'2', 'MT'")
  expect_match(conditionMessage(err), "chrom_names = c(\"2\" = \"chr2\", MT = \"chrM\")",
               fixed = TRUE)

  # chrom_names maps probes to the genome's names for all three forms of genome.
  probes <- data.frame(chrom = c("chrM", "chr2", "chrM"), start = c(1, 2, 3), end = c(8, 6, 5))
  renamed <- probes
  renamed$chrom <- c("MT", "2", "MT")
  map <- c(chrM = "MT", chr2 = "2", chrX = "X")
  want <- rec_measures(suppressMessages(measure_genome(ensembl, renamed)))
  dir <- withr::local_tempfile()
  dir.create(dir)
  for (ch in c("2", "MT")) writeLines(c(paste0(">", ch), "ACGTTGCA"), file.path(dir, paste0(ch, ".fa")))
  vector <- c(MT = file.path(dir, "MT.fa"), "2" = file.path(dir, "2.fa"))
  for (genome in list(ensembl, dir, vector)) {
    msgs <- character()
    got <- withCallingHandlers(
      measure_genome(genome, probes, chrom_names = map, progress = TRUE),
      message = function(m) {
        msgs <<- c(msgs, conditionMessage(m))
        invokeRestart("muffleMessage")
      })
    expect_identical(got$chrom, probes$chrom)
    expect_exactly(rec_measures(got), want)
    expect_identical(msgs, c("chrM (MT): 2 probes measured\n", "chr2 (2): 1 probe measured\n"))
  }
  expect_error(measure_genome(dir, probes), "'chrM', 'chr2'.*chrom_names = c\\(chrM = \"MT\"")
  expect_error(measure_genome(vector, probes), "chrom_names = c\\(chrM = \"MT\"")
  for (bad in list("MT", c(chrM = NA), c(chrM = "MT", chrM = "M"), list(chrM = "MT"))) {
    expect_error(measure_genome(ensembl, probes, chrom_names = bad), "'chrom_names'")
  }
})

test_that("bad files of records are errors naming the problem, and the session goes on", {
  gz_source <- local_fixture(paste0(rec_text("a", random_seq(400000)), rec_text("b", "ACGT")))
  gz <- rec_gzip(gz_source)
  cut_gz <- local_fixture(readBin(gz, "raw", file.size(gz) %/% 2), ".fa.gz")
  cases <- list(
    list(">a\nACGT\n>b\n>c\nAC\n", "record 'b' of sequence file '.*' has no sequence lines"),
    list(">a\nACGT\n>b\n\r\n\n>c\nAC\n", "record 'b' .* has no sequence lines"),
    list(">a desc\n", "record 'a' .* has no sequence lines"),
    list(">a", "record 'a' .* has no sequence lines"),
    list(">a\nACGT\n> b\nAC\n", "record 2 of sequence file .* has an empty name"),
    list(">a\nAC\n>\nAC\n", "record 2 .* has an empty name"),
    list("ACGT\n>a\nACGT\n", "holds text before its first header line"),
    list("", "holds no header line"),
    list(cut_gz, "error reading sequence file .*damaged or truncated")
  )
  probes <- data.frame(chrom = "a", start = 1, end = 2)
  for (case in cases) {
    path <- if (file.exists(case[[1]])) case[[1]] else local_fixture(case[[1]])
    expect_error(measure_genome(path, probes), case[[2]], info = case[[1]])
  }
  # Probes off their record's end are measured as on a file of that record.
  got <- suppressMessages(measure_genome(gz, data.frame(chrom = "b", start = c(3, 9), end = c(6, 9))))
  expect_identical(got$gc_probe, c(0.5, NaN))
  expect_identical(got$fragment_length, c(6L, NA))
})

test_that("a GRanges comes back as a GRanges with the measures added, in input order", {
  skip_if_not_installed("GenomicRanges")
  g <- rec_genome()
  path <- rec_write(g$texts[c("chr1", "chr2", "chrM")])
  probes <- rbind(rec_probes("chrM", g$lengths[["chrM"]], 10L),
                  rec_probes("chr1", g$lengths[["chr1"]], 10L))
  probes <- probes[probes$start >= 1 & probes$end >= probes$start, ]
  probes <- probes[sample.int(nrow(probes)), ]
  ranges <- GenomicRanges::makeGRangesFromDataFrame(
    data.frame(chrom = probes$chrom, start = probes$start, end = probes$end,
               score = seq_len(nrow(probes))),
    keep.extra.columns = TRUE)
  got <- suppressMessages(measure_genome(path, ranges, rec_sites))
  expect_s4_class(got, "GRanges")
  expect_identical(as.character(GenomicRanges::seqnames(got)), probes$chrom)
  expect_identical(GenomicRanges::start(got), as.integer(probes$start))
  columns <- as.list(as.data.frame(GenomicRanges::mcols(got)))
  expect_identical(names(columns), c("score", measure_cols))
  expect_exactly(columns[measure_cols],
                 rec_measures(suppressMessages(measure_genome(path, probes, rec_sites))))
})

# samtools faidx's index of a file of records written by rec_text() with
# lines of `width` letters and one-byte line ends.
rec_fai <- function(path, names, lengths, width = 60, stated = lengths) {
  header_bytes <- nchar(paste0(">", names, "\n"), type = "bytes")
  body_bytes <- lengths + ceiling(lengths / width)
  offsets <- cumsum(c(0, header_bytes + body_bytes))[seq_along(names)] + header_bytes
  writeLines(paste(names, stated, offsets, width, width + 1, sep = "\t"), paste0(path, ".fai"))
}

test_that("with cores > 1 a plain file and its index are measured record by record", {
  skip_on_os("windows")
  lengths <- c(a = 50000, b = 1234, c = 20000, d = 700)
  texts <- vapply(names(lengths), function(n) rec_text(n, random_seq(lengths[[n]])), "")
  path <- rec_write(texts)
  probes <- do.call(rbind, lapply(c("c", "a", "d"), function(n) rec_probes(n, lengths[[n]], 12L)))
  sequential <- suppressMessages(measure_genome(path, probes, rec_sites))
  rec_fai(path, names(lengths), lengths)
  expect_identical(suppressMessages(measure_genome(path, probes, rec_sites, cores = 2)),
                   sequential)
  # Every record is read by one process or another: a bad record the index
  # does not list is the error it is on one process.
  broken <- rec_write(c(texts, "> \nACGT\n"))
  rec_fai(broken, names(lengths), lengths)
  expect_error(measure_genome(broken, probes, rec_sites), "record 5 .* has an empty name")
  expect_error(measure_genome(broken, probes, rec_sites, cores = 2),
               "record 5 .* has an empty name")
  # An index that disagrees with the file is noticed, and the file read from
  # start to end.
  rec_fai(path, names(lengths), lengths, stated = lengths + c(0, 0, 60, 0))
  expect_warning(got <- suppressMessages(measure_genome(path, probes, rec_sites, cores = 2)),
                 "disagrees with the file")
  expect_identical(got, sequential)
  writeLines("not an index", paste0(path, ".fai"))
  expect_identical(suppressMessages(measure_genome(path, probes, rec_sites, cores = 2)),
                   sequential)
  gz <- rec_gzip(path)
  rec_fai(gz, names(lengths), lengths)
  expect_identical(suppressMessages(measure_genome(gz, probes, rec_sites, cores = 2)),
                   sequential)
})

test_that("records calls abandoned at any progress check leave no memory or files behind", {
  skip_if_not(file.exists("/proc/self/status"), "needs Linux /proc")
  withr::local_envvar(BRANTOC_PORTABLE = "1", BRANTOC_ZLIB = "1")
  # Three records of 900,000 letters in whole lines of 60, plain, gzip, and
  # as a .2bit file (the other source of the walk); the plain file also
  # with an index, read in runs of records on two processes.
  block <- charToRaw(fasta_text(random_seq(1.8e5), header = "")) [-1]
  plain <- withr::local_tempfile(fileext = ".fa")
  con <- file(plain, "wb")
  for (r in 1:3) writeBin(c(charToRaw(sprintf(">r%d\n", r)), rep(block, 5)), con)
  close(con)
  gz <- withr::local_tempfile(fileext = ".fa.gz")
  con <- gzfile(gz, "wb", compression = 1)
  writeBin(readBin(plain, "raw", file.size(plain)), con)
  close(con)
  letters <- gsub("\n", "", strrep(rawToChar(block), 5))
  twobit <- local_fixture(twobit_bytes(c(r1 = letters, r2 = letters, r3 = letters)), ".2bit")
  indexed <- withr::local_tempfile(fileext = ".fa")
  file.copy(plain, indexed)
  rec_fai(indexed, c("r1", "r2", "r3"), rep(9e5, 3))
  n <- 3e4
  probes <- data.frame(chrom = sprintf("r%d", sample.int(3L, n, TRUE)),
                       start = sample.int(9e5, n, TRUE))
  probes$end <- probes$start + sample.int(5000L, n, TRUE)
  calls <- list(
    plain = function() suppressMessages(measure_genome(plain, probes, rec_sites)),
    gz = function() suppressMessages(measure_genome(gz, probes, rec_sites)),
    twobit = function() suppressMessages(measure_genome(twobit, probes, rec_sites)),
    runs = function() suppressMessages(measure_genome(indexed, probes, rec_sites, cores = 2)),
    threads = function() suppressMessages(measure_genome(indexed, probes, rec_sites, cores = 4)))
  if (.Platform$OS.type == "windows") calls$runs <- calls$threads <- NULL
  full <- calls$plain()
  for (f in names(calls)) {
    expect_identical(calls[[f]](), full, label = f)
    checks <- checks_made(calls[[f]])
    expect_gte(checks, if (f %in% c("runs", "threads")) 2 else 8)
    growth <- abandoned_growth(calls[[f]], walk_points(checks))
    expect_lt(growth$rss, 3 * 1024, label = paste(f, "memory growth (kB)"))
    expect_identical(growth$fds, 0L, label = paste(f, "descriptors left open"))
    expect_identical(calls[[f]](), full, label = paste(f, "after the walk"))
  }
})

# ---- assemblies: files named for one chromosome, runs of records, progress ----

test_that("a directory entry or named file holding several records gives the chromosome's record", {
  # chr1.fa holds chr1 (20,000 letters, half of them G or C) and chr2.
  chr1 <- paste0(strrep("AT", 5000), strrep("GC", 5000))
  chr2 <- random_seq(30000)
  path <- rec_write(c(rec_text("chr1", chr1), rec_text("chr2", chr2)))
  dir <- withr::local_tempfile()
  dir.create(dir)
  file.copy(path, file.path(dir, "chr1.fa"))
  file.copy(path, file.path(dir, "chr2.fa"))
  probes <- data.frame(chrom = c("chr1", "chr2", "chr1"), start = c(1, 100, 19990),
                       end = c(10, 5000, 20000))
  rows <- probes$chrom == "chr1"
  for (sites in list(character(), "A|AGCTT", "G|ANTC")) {
    want <- rec_measures(measure_genome(path, probes, sites))
    if (!length(sites)) {
      expect_identical(want$gc_150kb[rows], c(0.5, 0.5))
      expect_identical(want$fragment_length[rows], c(20002L, 20002L))
    }
    for (genome in list(c(chr1 = path, chr2 = path), dir)) {
      expect_exactly(rec_measures(measure_genome(genome, probes, sites)), want,
                     label = paste(class(genome), names(genome)[1], sites))
    }
  }
  # A file of one record is the chromosome whatever its record's name, read
  # as R_WACA reads it; it is only a file of more records that must name it.
  one <- rec_write(rec_text("1", chr2))
  expect_exactly(rec_measures(measure_genome(c(chr2 = one), probes[!rows, ], "G|AATTC")),
                 waca(one, 100, 5000, "G|AATTC")[measure_cols])
  err <- expect_error(measure_genome(c(chr3 = path), transform(probes, chrom = "chr3")),
                      "holds 2 records, none named 'chr3'")
  expect_match(conditionMessage(err), "its records are 'chr1', 'chr2'", fixed = TRUE)
})

test_that("odd first lines of a file named for a chromosome are read as a walk of records reads them", {
  a <- random_seq(3000)
  b <- random_seq(2000)
  probes <- data.frame(chrom = "a", start = c(5, 1500), end = c(400, 2999))
  bom <- as.raw(c(0xef, 0xbb, 0xbf))
  cases <- list(
    "header longer than a first piece" =
      c(rec_text("a", a, description = paste0(" ", strrep("x", 1100))), rec_text("b", b)),
    "byte-order mark" = c(bom, charToRaw(paste0(rec_text("a", a), rec_text("b", b)))),
    "the record second" = c(rec_text("b", b), rec_text("a", a)),
    "blank lines first" = c("\n \n", rec_text("a", a), rec_text("b", b))
  )
  want <- waca_alone(rec_text("a", a), probes$start, probes$end, rec_sites)
  for (case in names(cases)) {
    text <- cases[[case]]
    path <- if (is.raw(text)) local_fixture(text) else rec_write(text)
    for (genome in list(path, c(a = path))) {
      expect_exactly(rec_measures(measure_genome(genome, probes, rec_sites)), want,
                     label = paste(case, length(names(genome))))
    }
  }
  # A file of one record after a byte-order mark: R_WACA's reading, without
  # a warning about its first line.
  marked <- local_fixture(c(bom, charToRaw(rec_text("a", a))))
  expect_no_warning(got <- measure_probes(marked, probes$start, probes$end, rec_sites))
  expect_exactly(rec_measures(got), want)
  bad <- list(
    list(c("not a header\n", rec_text("a", a), rec_text("b", b)), "text before its first header"),
    list(c(rec_text("a", a), rec_text("b", b), rec_text("a", b)), "more than one record named 'a'"),
    list(c(rec_text("x", a), rec_text(">a", b)), "none named 'a'.*'x', '>a' \\(a header line starting '>>'")
  )
  for (case in bad) {
    expect_error(measure_genome(c(a = rec_write(case[[1]])), probes, rec_sites), case[[2]],
                 info = case[[2]])
  }
  # One-file genomes say the same of a header written '>>a'.
  expect_error(measure_genome(rec_write(bad[[3]][[1]]), probes),
               "no record for chromosome 'a'; its records are 'x', '>a' \\(a header line")
})

# samtools faidx's index of the records `texts` as rec_text() writes them
# (lines of `width`, one-byte line ends), leaving out those in `unlisted` as
# it leaves out the second of two records of one name.
fai_of <- function(path, texts, width = 60, unlisted = integer()) {
  header <- sub("\n.*", "", texts)
  name <- sub("^>([^ ]*).*", "\\1", header)
  letters <- nchar(gsub("\n", "", sub("^[^\n]*\n", "", texts)))
  offset <- cumsum(c(0, nchar(texts, type = "bytes")))[seq_along(texts)] +
    nchar(header, type = "bytes") + 1
  line <- sprintf("%s\t%d\t%.0f\t%d\t%d", name, letters, offset, width, width + 1)
  writeLines(line[setdiff(seq_along(texts), unlisted)], paste0(path, ".fai"))
}

test_that("with cores > 1 the records are read in runs by the index, duplicates caught on every path", {
  skip_on_os("windows")
  lengths <- sample(200:3000, 40)
  names(lengths) <- sprintf("s%02d", seq_along(lengths))
  texts <- vapply(names(lengths), function(n) rec_text(n, random_seq(lengths[[n]])), "")
  probes <- do.call(rbind, lapply(sample(names(lengths), 25), function(n) {
    rec_probes(n, lengths[[n]], 5L)
  }))
  path <- rec_write(texts)
  rec_fai(path, names(lengths), lengths)
  one <- suppressMessages(measure_genome(path, probes, rec_sites))
  said <- said_by(two <- measure_genome(path, probes, rec_sites, cores = 2, progress = TRUE))
  expect_identical(two, one)
  expect_match(said[1], "in [0-9]+ parts on 2 threads, by its index")
  expect_length(said, 26L)
  use_free_cluster_ports()
  withr::with_options(list(brantoc.parallel = "socket"), {
    expect_identical(measure_genome(path, probes, rec_sites, cores = 2), one)
  })

  # samtools faidx lists the first of two records of one name; the second
  # is caught wherever it stands, on one process or several.
  for (at in c(10L, 40L)) {
    with_dup <- append(texts, rec_text("s05", "ACGT"), after = at)
    dup <- rec_write(with_dup)
    fai_of(dup, with_dup, unlisted = at + 1L)
    for (cores in c(1, 2)) {
      expect_error(measure_genome(dup, probes, rec_sites, cores = cores),
                   "more than one record named 's05'", info = paste(at, cores))
    }
  }
})

test_that("with cores = 4 a damaged record amid the runs is the error it is with cores = 1", {
  skip_on_os("windows")
  lengths <- sample(20000:40000, 12)
  names(lengths) <- sprintf("s%02d", seq_along(lengths))
  texts <- vapply(names(lengths), function(n) rec_text(n, random_seq(lengths[[n]])), "")
  probes <- do.call(rbind, lapply(names(lengths), function(n) rec_probes(n, lengths[[n]], 6L)))
  damaged <- list(
    no_lines = c(texts[1:6], ">hollow\n", texts[7:12]),
    empty_name = c(texts[1:6], ">\nACGT\n", texts[7:12]),
    nul_name = c(texts[1:6], ">s\001x\nACGT\n", texts[7:12]))
  for (what in names(damaged)) {
    path <- rec_write(damaged[[what]])
    if (what == "nul_name") {
      bytes <- readBin(path, "raw", file.size(path))
      bytes[bytes == as.raw(1L)] <- as.raw(0L)
      writeBin(bytes, path)
    }
    # samtools faidx leaves a record of no name out of its index.
    fai_of(path, damaged[[what]], unlisted = if (what == "empty_name") 7L else integer())
    said <- lapply(c(1, 4), function(cores) {
      tryCatch(suppressWarnings(measure_genome(path, probes, rec_sites, cores = cores)),
               error = conditionMessage)
    })
    expect_type(said[[1]], "character")
    expect_identical(said[[2]], said[[1]], label = what)
  }
  plain <- rec_write(texts)
  fai_of(plain, texts)
  whole <- suppressMessages(measure_genome(plain, probes, rec_sites))
  expect_identical(suppressMessages(measure_genome(plain, probes, rec_sites, cores = 4)), whole)
})

test_that("an index is used when the file ends in a full line without its newline", {
  skip_on_os("windows")
  texts <- c(rec_text("a", random_seq(1000)), rec_text("b", random_seq(500)),
             rec_text("c", random_seq(120)))
  texts[3] <- sub("\n$", "", texts[3])
  path <- rec_write(texts)
  fai_of(path, texts)
  probes <- data.frame(chrom = c("c", "a", "c"), start = c(1, 10, 100), end = c(120, 900, 120))
  one <- suppressMessages(measure_genome(path, probes, rec_sites))
  said <- said_by(two <- measure_genome(path, probes, rec_sites, cores = 2, progress = TRUE))
  expect_identical(two, one)
  expect_match(said[1], "by its index", fixed = TRUE)
  # The path taken is said when it is the whole file, and why.
  gz <- rec_gzip(path)
  said <- said_by(measure_genome(gz, probes, rec_sites, cores = 2, progress = TRUE))
  expect_match(said[1], "whole in this process: it is compressed", fixed = TRUE)
  writeLines("a\t1000\t3\t60\t61", paste0(path, ".fai"))
  said <- said_by(measure_genome(path, probes, rec_sites, cores = 2, progress = TRUE))
  expect_match(said[1], "lists no record 'c'", fixed = TRUE)
  expect_identical(said_by(measure_genome(path, probes, rec_sites, cores = 2)), character())
})

test_that("progress: a message per record up to 100, a bar beyond, nothing when off", {
  n <- 150
  texts <- vapply(sprintf("r%03d", seq_len(n)), function(r) rec_text(r, random_seq(2500)), "")
  path <- rec_write(texts)
  probes <- data.frame(chrom = sprintf("r%03d", seq_len(n)), start = 10, end = 2000)
  many <- said_by(got <- measure_genome(path, probes, progress = TRUE))
  expect_false(any(grepl("probes? measured$", many)))
  few <- said_by(measure_genome(path, probes[1:100, ], progress = TRUE))
  expect_identical(few, sprintf("r%03d: 1 probe measured\n", 1:100))
  expect_identical(said_by(measure_genome(path, probes[1:3, ], progress = FALSE)), character())
  expect_identical(said_by(measure_genome(path, probes, progress = FALSE)), character())

  # The walk reports the records measured so far as it goes; an error
  # there ends the call, which leaves the session as it was.
  run <- function(on_progress) {
    brantoc:::run_records(path, character(), probes$chrom, as.list(seq_len(n)),
                          rep(10L, n), rep(2000L, n),
                          flanks = brantoc:::check_flanks(brantoc:::default_flanks),
                          on_progress = on_progress)
  }
  counts <- numeric()
  walked <- run(function(k) counts <<- c(counts, k))
  expect_gt(length(counts), 1L)
  expect_true(all(diff(counts) > 0) && counts[length(counts)] <= n)
  expect_identical(walked$measures, rec_measures(got))
  fds <- length(list.files("/proc/self/fd"))
  expect_error(run(function(k) stop("enough")), "enough")
  if (dir.exists("/proc/self/fd")) expect_identical(length(list.files("/proc/self/fd")), fds)
  expect_identical(run(NULL)$measures, walked$measures)
})

test_that("records are cut into runs of similar weight, in order", {
  cases <- list(
    list(weights = c(1, 1, 1, 1), groups = 2, runs = list(1:2, 3:4)),
    list(weights = c(1, 1, 1, 1), groups = 9, runs = list(1L, 2L, 3L, 4L)),
    list(weights = c(100, 1, 1, 1), groups = 4, runs = list(1L, 2:4)),
    list(weights = c(1, 1, 1, 100), groups = 2, runs = list(1:3, 4L)),
    list(weights = c(3, 0, 0, 3, 0), groups = 2, runs = list(1:3, 4:5)),
    list(weights = c(5, 1, 1, 5, 1, 1, 5, 1, 1), groups = 3, runs = list(1:3, 4:6, 7:9)),
    list(weights = 7, groups = 3, runs = list(1L)),
    list(weights = numeric(), groups = 3, runs = list())
  )
  for (case in cases) {
    expect_identical(brantoc:::balanced_runs(case$weights, case$groups), case$runs,
                     label = deparse(case[1:2]))
  }
})

test_that("the records routine puts the measures in the rows asked for, and refuses rows that are no permutation", {
  set.seed(1803)
  g <- rec_genome()
  path <- rec_write(g$texts)
  # Probes of three records (one the file lacks) interleaved, unsorted.
  probes <- do.call(rbind, lapply(c("chr3", "chrNone", "chr1"), function(ch) {
    rec_probes(ch, if (ch == "chrNone") 1000 else g$lengths[[ch]], 30L)
  }))
  probes <- probes[sample.int(nrow(probes)), ]
  chroms <- unique(probes$chrom)
  rows <- unname(split(seq_len(nrow(probes)), factor(probes$chrom, levels = chroms)))
  flanks <- brantoc:::check_flanks(c(0, 12, 25, 100, 2500, 150000))
  run <- function(placed, rows = rows_of) {
    brantoc:::run_records(path, rec_sites, chroms, rows, as.integer(probes$start),
                          as.integer(probes$end), flanks = flanks, placed = placed)
  }
  rows_of <- rows
  for (portable in c("0", "1")) {
    withr::local_envvar(BRANTOC_PORTABLE = portable)
    grouped <- run(FALSE)
    placed <- run(TRUE)
    # Each probe's record number in place of the rows: grouped natively.
    numbered <- run(FALSE, match(probes$chrom, chroms))
    expect_identical(placed$rows, seq_len(nrow(probes)))
    back <- order(grouped$rows)
    for (got in list(placed, numbered)) {
      expect_identical(got$rows, seq_len(nrow(probes)))
      expect_exactly(got$measures, lapply(grouped$measures, `[`, back),
                     label = paste("portable", portable))
      expect_identical(got$record_letters, grouped$record_letters)
    }
  }

  n <- 3L
  call_with <- function(r, groups = NULL, bounds = if (is.null(groups)) c(0L, n, n)) {
    .Call("R_measure_records", path, character(), 0L, c("chr1", "chr3"), bounds, 1:3,
          1:3, NULL, FALSE, NULL, integer(), 1L, r, groups, NULL, 1L, NULL, PACKAGE = "brantoc")
  }
  expect_exactly(call_with(c(3L, 1L, 2L))$gc_probe[c(3, 1, 2)], call_with(NULL)$gc_probe)
  for (bad in list(c(1L, 1L, 2L), c(0L, 1L, 2L), c(1L, 2L, 4L), 1:2, c(1, 2, 3), c(1L, NA, 2L))) {
    expect_error(call_with(bad), "'rows' must be NULL or a permutation", label = deparse(bad))
  }
  # Record numbers: chr3's probe 2 among chr1's 1 and 3.
  expect_exactly(call_with(NULL, c(1L, 2L, 1L))$gc_probe,
                 c(call_with(NULL, rep(1L, 3))$gc_probe[c(1, 3)],
                   call_with(NULL, rep(2L, 3))$gc_probe[2])[c(1, 3, 2)])
  bad_groups <- list(list(groups = c(1L, 3L, 1L)), list(groups = c(0L, 1L, 1L)),
                     list(groups = c(1L, NA, 1L)), list(groups = c(1, 1, 1)),
                     list(groups = 1:2), list(groups = rep(1L, 3), bounds = c(0L, 3L)),
                     list(groups = rep(1L, 3), r = 1:3))
  for (bad in bad_groups) {
    expect_error(call_with(bad$r, bad$groups, bad$bounds), "'groups' must be NULL",
                 label = deparse(bad))
  }
})
