# .2bit files and BSgenome objects as genomes: the same numbers as the same
# genome as FASTA, read through the file's index, and damaged files turned
# down by name.

tb_sites <- c("A|AGCTT", "G|AATTC", "|GATC")

# Records shaped like an assembly's: N gaps (at an end too), soft-masked
# stretches, lengths that are not whole bytes of bases.
tb_genome <- function() {
  a <- random_seq(250003)
  substr(a, 1, 5000) <- strrep("N", 5000)
  substr(a, 100000, 160000) <- tolower(substr(a, 100000, 160000))
  substr(a, 120000, 121000) <- strrep("n", 1001)
  b <- random_seq(70001, c("A", "C", "G", "T", "N"), prob = c(3, 3, 3, 3, 1))
  substr(b, 69000, 70001) <- strrep("N", 1002)
  c(chr1 = a, chr2 = b, chrUn_x = random_seq(2), chrM = tolower(random_seq(16570)))
}

# Probes on chrM, chr1 and chr2, some at or past their ends, shuffled.
tb_probes <- function(records, per = 30L) {
  probes <- do.call(rbind, lapply(c("chrM", "chr1", "chr2"), function(n) {
    len <- nchar(records[[n]])
    start <- c(0L, 1L, len, len + 5L, sample.int(len, per, TRUE))
    data.frame(chrom = n, start = start, end = start + sample.int(2000L, length(start), TRUE))
  }))
  probes[sample.int(nrow(probes)), ]
}

test_that("rtracklayer's .2bit files give the numbers of the same genome as FASTA", {
  skip_if_not_installed("rtracklayer")
  skip_if_not_installed("Biostrings")
  g <- tb_genome()
  fasta <- local_fixture(twobit_fasta(g))
  twobit <- withr::local_tempfile(fileext = ".2bit")
  rtracklayer::export.2bit(Biostrings::DNAStringSet(toupper(g)), twobit)
  probes <- tb_probes(g)
  for (sites in list(tb_sites, c("RCATG|Y", "C|CWWGG"), character())) {
    expected <- suppressMessages(measure_genome(fasta, probes, sites))
    expect_identical(suppressMessages(measure_genome(twobit, probes, sites)), expected)
    # Each worker reads its own records from their offsets.
    expect_identical(suppressMessages(measure_genome(twobit, probes, sites, cores = 2)),
                     expected)
  }
  # Windows of the caller's choosing on every road.
  flanks <- c(12, wide = 40000)
  expected <- measure_genome(fasta, probes, tb_sites, flanks = flanks, min_bases = 20)
  expect_identical(measure_genome(twobit, probes, tb_sites, flanks = flanks, min_bases = 20),
                   expected)
  expect_identical(measure_genome(twobit, probes, tb_sites, cores = 2, flanks = flanks,
                                  min_bases = 20), expected)
  one <- probes[probes$chrom == "chr2", ]
  expect_identical(measure_probes(twobit, one$start, one$end, tb_sites, chrom = "chr2"),
                   measure_probes(fasta, one$start, one$end, tb_sites, chrom = "chr2"))
  expect_error(measure_probes(twobit, 1, 2), "holds 4 records \\('chr1', 'chr2', 'chrUn_x', 'chrM'\\)")
  expect_error(measure_probes(twobit, 1, 2, chrom = "chr9"),
               "holds no record named 'chr9'; its records are 'chr1'")
})

test_that("hand-made .2bit files: both byte orders, version 1, mask and N blocks", {
  g <- tb_genome()
  probes <- tb_probes(g, 20L)
  expected <- suppressMessages(measure_genome(local_fixture(twobit_fasta(g)), probes, tb_sites))
  # N blocks that overlap, touch and come out of order fill the same letters
  # as one block per run.
  runs <- tb_runs(toupper(strsplit(g[["chr1"]], "")[[1]]) == "N")
  odd <- list(chr1 = list(starts = c(runs$starts[2], 0, 2000, runs$starts[2] + 10, 4999),
                          sizes = c(runs$sizes[2], 2500, 3000, 5, 1)))
  cases <- list(
    list(name = "version 0, little-endian", args = list()),
    list(name = "version 0, big-endian", args = list(big_endian = TRUE)),
    list(name = "version 1, little-endian", args = list(version = 1L)),
    list(name = "version 1, big-endian", args = list(version = 1L, big_endian = TRUE)),
    list(name = "N blocks out of order and overlapping", args = list(n_blocks = odd)),
    list(name = "recognised by its signature under another name", args = list(), ext = ".dat"),
    list(name = "decoded by the portable kernels", args = list(version = 1L), portable = "1")
  )
  for (case in cases) {
    path <- local_fixture(do.call(twobit_bytes, c(list(g), case$args)),
                          if (is.null(case$ext)) ".2bit" else case$ext)
    withr::with_envvar(c(BRANTOC_PORTABLE = if (is.null(case$portable)) "" else case$portable), {
      expect_identical(suppressMessages(measure_genome(path, probes, tb_sites)), expected,
                       info = case$name)
    })
  }
  # A record of one file alone, as measure_probes() reads it, and a record
  # of no letters.
  alone <- local_fixture(twobit_bytes(g["chrM"], version = 1L), ".2bit")
  pos <- c(0, 1, 2, 16570, 16571)
  expect_identical(measure_probes(alone, pos, pos + 3, tb_sites),
                   measure_probes(local_fixture(twobit_fasta(g["chrM"])), pos, pos + 3, tb_sites))
  empty <- local_fixture(twobit_bytes(c(e = "")), ".2bit")
  expect_identical(measure_probes(empty, 0, 1)$fragment_length, 2L)
  none <- local_fixture(twobit_bytes(character()), ".2bit")
  expect_error(measure_probes(none, 1, 2), "'.*' holds no records")
  expect_error(measure_genome(none, probes), "holds no record for chromosomes")
  twice <- local_fixture(twobit_bytes(c(g["chrM"], chrM = "ACGT")), ".2bit")
  for (cores in 1:2) {
    expect_error(measure_genome(twice, probes[probes$chrom == "chrM", ], cores = cores),
                 "holds more than one record named 'chrM'")
  }
})

test_that("a directory or named vector of .2bit files is read like one of FASTA files", {
  g <- tb_genome()[c("chr1", "chrM")]
  dir <- withr::local_tempdir()
  for (n in names(g)) writeBin(twobit_bytes(g[n]), file.path(dir, paste0(n, ".2bit")))
  probes <- tb_probes(c(g, chr2 = "ACGT"))
  probes <- probes[probes$chrom != "chr2", ]
  expected <- suppressMessages(measure_genome(local_fixture(twobit_fasta(g)), probes, tb_sites))
  expect_identical(suppressMessages(measure_genome(dir, probes, tb_sites)), expected)
  files <- c(chrM = file.path(dir, "chrM.2bit"), chr1 = file.path(dir, "chr1.2bit"))
  expect_identical(suppressMessages(measure_genome(files, probes, tb_sites)), expected)
  # A file of one record is its chromosome whatever the record's name; of
  # more, the record named like the chromosome, or an error naming them.
  writeBin(twobit_bytes(c(chrX = g[["chrM"]])), file.path(dir, "chrM.2bit"))
  expect_identical(suppressMessages(measure_genome(dir, probes, tb_sites)), expected)
  writeBin(twobit_bytes(c(g, chrX = "ACGT")), file.path(dir, "chrM.2bit"))
  expect_identical(suppressMessages(measure_genome(dir, probes, tb_sites)), expected)
  writeBin(twobit_bytes(c(chrA = "ACGT", chrB = "ACGT")), file.path(dir, "chrM.2bit"))
  expect_error(measure_genome(dir, probes, tb_sites), "holds 2 records, none named 'chrM'")
  writeBin(twobit_bytes(character()), file.path(dir, "chrM.2bit"))
  expect_error(measure_genome(dir, probes, tb_sites), "holds no records")
})

# A record with a long stretch that holds no site (no G), N and lower case,
# and a shorter one; probes spread over both, with centres on the given
# cuts, past the ends, before the start and with start after end.
split_genome <- function() {
  a <- random_seq(400003)
  substr(a, 150001, 330000) <- random_seq(180000, c("A", "C", "T"))
  substr(a, 20000, 23000) <- strrep("N", 3001)
  substr(a, 90000, 140000) <- tolower(substr(a, 90000, 140000))
  c(chr1 = a, chr2 = random_seq(90001))
}

split_probes <- function(g, cuts) {
  len <- nchar(g[["chr1"]])
  spread <- sample.int(len, 200L, TRUE)
  start <- c(cuts - 12L, cuts - 13L, 1L, len - 3L, len + 20L, -40L, 160000L, 250000L, spread)
  end <- c(cuts + 12L, cuts + 12L, 30L, len + 9L, len + 60L, 10L, 159000L, 250020L,
           spread + sample.int(3000L, 200L, TRUE))
  two <- sample.int(90001L, 40L, TRUE)
  probes <- rbind(data.frame(chrom = "chr1", start = start, end = end),
                  data.frame(chrom = "chr2", start = two, end = two + 400L))
  probes[sample.int(nrow(probes)), ]
}

test_that("a .2bit record measured in pieces gives the numbers of the whole record", {
  g <- split_genome()
  fasta <- local_fixture(twobit_fasta(g))
  twobit <- local_fixture(twobit_bytes(g), ".2bit")
  cuts <- c(60000L, 150000L, 200000L, 260000L, 331000L)
  probes <- split_probes(g, cuts)
  flanks <- brantoc:::check_flanks(c(500, wide = 30000))
  run <- function(path, sites, records, rows) {
    walked <- brantoc:::run_records(path, sites, records, rows, as.integer(probes$start),
                                    as.integer(probes$end), flanks = flanks)
    expect_identical(walked$record_letters, as.double(nchar(g[records])))
    lapply(walked$measures, function(m) m[order(walked$rows)])
  }
  one <- which(probes$chrom == "chr1")
  centre <- trunc((probes$start[one] + probes$end[one]) / 2)
  # Pieces cut at the probes' centres (one of them empty), and pieces cut
  # anywhere: every piece is read over its own letters, whatever the others.
  splits <- list(split(one, findInterval(centre, cuts)),
                 c(split(one, findInterval(centre, c(100, 5000))), list(integer())),
                 split(one, one %% 3L))
  # Sites in the record and none in its middle, a site that never occurs,
  # and no site: a fragment reaching far, or the whole record.
  for (sites in list(c("A|AGCTT", "G|AATTC", "|GATC"), "GGGGGGGGGGGGGGGG", character())) {
    expected <- run(fasta, sites, c("chr1", "chr2"),
                    list(one, which(probes$chrom == "chr2")))
    for (pieces in splits) {
      pieces <- unname(pieces)
      expect_identical(run(twobit, sites, c(rep("chr1", length(pieces)), "chr2"),
                           c(pieces, list(which(probes$chrom == "chr2")))),
                       expected)
    }
  }
  # measure_genome() on parallel processes, with pieces of 25,000 letters.
  for (sites in list(c("A|AGCTT", "G|AATTC", "|GATC"), "GGGGGGGGGGGGGGGG")) {
    expected <- measure_genome(fasta, probes, sites, flanks = c(500, wide = 30000))
    target <- probes$chrom
    chroms <- unique(target)
    rows <- unname(split(seq_along(target), factor(target, levels = chroms)))
    reporter <- brantoc:::progress_reporter(chroms, lengths(rows), FALSE)
    measured <- brantoc:::measure_twobit_parallel(
      twobit, brantoc:::twobit_records(twobit), chroms, rows, as.integer(probes$start),
      as.integer(probes$end), brantoc:::resolve_sites(sites, "sites"),
      brantoc:::measure_workers(2L, NULL), reporter,
      flanks, piece = 25000)
    expect_identical(measured, as.list(expected[names(measured)]))
  }
})

test_that("damaged .2bit files are errors naming the file and the record", {
  g <- c(chrA_KI270706v1_random = "ACGTNNNNacgtACGTA", chrB = paste0(strrep("ACGT", 10), strrep("acgt", 10), "NN"),
         chrC = "GGGCCCAAATTTN")
  lay <- tb_layout(g)
  bytes <- lay$bytes
  at <- function(pos, value) {
    x <- bytes
    x[pos:(pos + length(value) - 1L)] <- value
    x
  }
  w <- function(x) tb_words(x)
  n_a <- lay$records[1] + 4L          # N block count of record a
  mask_b <- lay$records[2] + 8L + 8L  # mask block count of record b (one N block)
  cases <- list(
    list(at(1, w(0)), "'%s' does not start with the .2bit signature"),
    list(at(5, w(2)), "'%s' is of version 2; versions 0 and 1 are read"),
    list(bytes[1:11], "'%s' is cut short in its header"),
    list(bytes[1:34], "'%s' is cut short in its index, at record 1"),
    list(bytes[1:(lay$entries[3] + 2L)], "'%s' is cut short in its index, at record 3"),
    list(at(9, w(4e9)), "'%s' claims 4000000000 records, more than the file can hold"),
    list(bytes[1:18], "'%s' claims 3 records, more than the file can hold"),
    list(at(lay$entries[2], as.raw(0)), "record 2 of .2bit file '%s' has an empty name"),
    list(at(lay$entries[2] + 3L, as.raw(0)), "record 2 of .2bit file '%s' has a name holding a NUL byte"),
    list(at(lay$entries[2] + 5L, w(length(bytes) + 10)),
         sprintf("record 'chrB' of .2bit file '%%s' starts at byte %d, past the end of the file \\(%d bytes\\)",
                 length(bytes) + 10, length(bytes))),
    list(bytes[1:(length(bytes) - 1L)], "record 'chrC' of .2bit file '%s' is cut short by the end of the file"),
    list(bytes[1:(lay$records[3] + 9L)], "record 'chrC' .* is cut short by the end of the file"),
    list(at(lay$records[3], w(1e6)), "record 'chrC' .* is cut short by the end of the file"),
    list(at(n_a, w(1e8)), "record 'chrA_KI270706v1_random' .* is cut short by the end of the file"),
    list(at(n_a + 8L, w(14)), "record 'chrA_KI270706v1_random' of .2bit file '%s' has an N block that ends past the end of the record"),
    list(at(n_a + 4L, w(2^32 - 1)), "record 'chrA_KI270706v1_random' .* has an N block that ends past the end"),
    list(at(mask_b + 8L, w(80)), "record 'chrB' of .2bit file '%s' has a mask block that ends past the end of the record"),
    list(at(lay$records[2], w(2^31 - 1)),
         "record 'chrB' of .2bit file '%s' holds more letters than a sequence may have \\(2147483645\\)")
  )
  probes <- data.frame(chrom = names(g), start = 1, end = 3)
  fds <- if (dir.exists("/proc/self/fd")) length(list.files("/proc/self/fd"))
  for (k in seq_along(cases)) {
    path <- local_fixture(cases[[k]][[1]], ".2bit")
    pattern <- cases[[k]][[2]]
    if (grepl("%s", pattern, fixed = TRUE)) {
      pattern <- sprintf(pattern, gsub("([.\\\\(){}+*?^$|])", "\\\\\\1", path))
    }
    expect_error(measure_genome(path, probes), pattern, info = k)
  }
  if (!is.null(fds)) expect_identical(length(list.files("/proc/self/fd")), fds)
  # Only the wanted records are read: a damaged record without probes goes
  # unseen, sequentially and in parallel.
  path <- local_fixture(at(n_a + 8L, w(14)), ".2bit")
  good <- local_fixture(bytes, ".2bit")
  expected <- suppressMessages(measure_genome(good, probes[2:3, ]))
  expect_identical(suppressMessages(measure_genome(path, probes[2:3, ])), expected)
  expect_identical(suppressMessages(measure_genome(path, probes[2:3, ], cores = 2)), expected)
  expect_error(suppressWarnings(measure_genome(path, probes, cores = 2)),
               "record 'chrA_KI270706v1_random' .* N block")
  expect_error(measure_genome(good, data.frame(chrom = "chr1", start = 1, end = 1)),
               "holds no record for chromosome 'chr1'")
})

# A BSgenome over the sequences of a directory, as BSgenome::BSgenome()
# builds one for a data package, without installing a package.
tb_bsgenome <- function(dir) {
  BSgenome::BSgenome(organism = "Testus testus", common_name = "Test",
                     provider = "brantoc", provider_version = "tst1",
                     release_date = "2026", release_name = "test",
                     source_url = "none", seqnames = NULL, mseqnames = NULL,
                     seqs_pkgname = "BSgenome.Ttestus.brantoc.tst1", seqs_dirpath = dir)
}

test_that("a BSgenome is read from its .2bit file, or through getSeq() without one", {
  skip_if_not_installed("BSgenome")
  skip_if_not_installed("Biostrings")
  g <- toupper(tb_genome())
  probes <- tb_probes(g, 15L)
  fasta <- local_fixture(twobit_fasta(g))
  expected <- suppressMessages(measure_genome(fasta, probes, tb_sites))
  with_twobit <- withr::local_tempdir()
  writeBin(twobit_bytes(g), file.path(with_twobit, "single_sequences.2bit"))
  with_fasta <- withr::local_tempdir()
  file.copy(fasta, file.path(with_fasta, "single_sequences.fa"))
  for (dir in c(with_twobit, with_fasta)) {
    genome <- tb_bsgenome(dir)
    expect_identical(suppressMessages(measure_genome(genome, probes, tb_sites)), expected)
    expect_identical(suppressMessages(measure_genome(genome, probes, tb_sites, cores = 2)),
                     expected)
    expect_identical(measure_genome(genome, probes, tb_sites, flanks = c(a = 5, b = 50000)),
                     measure_genome(fasta, probes, tb_sites, flanks = c(a = 5, b = 50000)))
    # Renamed to another style, its names are the ones to use; chrom_names
    # maps the probes' names to them, and the error says so.
    GenomeInfoDb::seqlevelsStyle(genome) <- "NCBI"
    expect_error(measure_genome(genome, probes, tb_sites),
                 "BSgenome tst1\\) has no sequence for chromosomes .*chrom_names = c\\(.*chrM = \"MT\"")
    got <- suppressMessages(measure_genome(genome, probes, tb_sites,
                                           chrom_names = c(chrM = "MT", chr1 = "1", chr2 = "2")))
    expect_identical(got, expected)
  }
})
