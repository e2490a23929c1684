# Restriction fragments: from the centre of each probe, the nearest site
# occurrence starting at or before it bounds the fragment on the left (the
# first position after its cut), the nearest starting after it bounds it on
# the right (the last position before its cut); without one, the sentinel
# position 0 or length + 1.

small_seq <- "AAGGTAAAACCAAAAGGTAA"   # GGTA starts at 3 and 16, CCA at 10

test_that("fragments around probe centres on a small sequence", {
  path <- local_fixture(fasta_text(small_seq))
  # left and right ends for reading; length and GC are what the routine reports
  cases <- read.table(header = TRUE, text = "
    start end centre left right length gc
        8   9      8    5     9      5 0
       13  14     13   10    17      8 0.5
       10  10     10   10    17      8 0.5
        3   3      3    5     9      5 0
        1   2      1    0     4      5 0.5
       19  20     19   18    21      4 0
       20  20     20   18    21      4 0
        0   0      0    0     4      5 0.5
  ")
  got <- waca(path, cases$start, cases$end, sites = c("gg|ta", "CCA"))
  expect_exactly(got$fragment_length, as.integer(cases$length))
  expect_exactly(got$fragment_gc, cases$gc)
  expect_exactly(cases$length, cases$right - cases$left + 1L)
  expect_exactly(got, ref_measure(small_seq, cases$start, cases$end, c("gg|ta", "CCA")))
})

test_that("pattern order, cut offsets and the ends of the sequence decide the ends", {
  path <- local_fixture(fasta_text(small_seq))
  cases <- list(
    # GG and GGTA both start at 3: the pattern listed first wins
    list(sites = c("GG", "gg|ta", "CCA"), start = 8, end = 9, length = 7L, gc = 2 / 7),
    list(sites = c("gg|ta", "GG", "CCA"), start = 8, end = 9, length = 5L, gc = 0),
    # CA starts at the centre and is cut after it; AA starts right after it
    list(sites = c("CA|", "AA"), start = 11, end = 11, length = -1L, gc = NaN),
    list(sites = c("T", "c|"), start = 8, end = 9, length = 6L, gc = 1 / 6),
    list(sites = c("T", "c|"), start = 13, end = 14, length = 6L, gc = 1 / 3),
    # no site at all: every fragment spans both sentinels, 0..21
    list(sites = character(), start = 0:20, end = 0:20, length = 22L, gc = 0.3),
    # TAA stands at 18..20; TAAC would run past the last letter
    list(sites = "TAAC", start = c(0, 10, 19, 20), end = c(0, 10, 19, 20),
         length = 22L, gc = 0.3),
    # AA starts at 14 and 19; at 20 it would run past the last letter
    list(sites = "A|A", start = c(18, 19, 20), end = c(18, 19, 20),
         length = c(5L, 2L, 2L), gc = c(0.4, 0, 0))
  )
  for (case in cases) {
    got <- waca(path, case$start, case$end, sites = case$sites)
    n <- length(case$start)
    label <- paste(case$sites, collapse = " ")
    expect_exactly(got$fragment_length, rep_len(case$length, n), label = label)
    expect_exactly(got$fragment_gc, rep_len(case$gc, n), label = label)
    expect_exactly(got, ref_measure(small_seq, case$start, case$end, case$sites),
                   label = label)
  }
})

test_that("site patterns are read as bases and a cut mark, other bytes skipped", {
  path <- local_fixture(fasta_text(small_seq))
  cases <- list(
    list(written = "gg-|t.a", bases = "GGTA", cut = 2L),
    list(written = "GG TA|", bases = "GGTA", cut = 4L),
    list(written = "GGNTA", bases = "GGTA", cut = 0L),     # N is no wildcard
    list(written = "GGUTA", bases = "GGTA", cut = 0L),
    list(written = "g\tg\xe9|ta", bases = "GGTA", cut = 2L),
    list(written = "C|C|A", bases = "CCA", cut = 2L),      # the last mark counts
    list(written = "CCA|", bases = "CCA", cut = 3L),
    list(written = "|CCA", bases = "CCA", cut = 0L),
    list(written = "cca", bases = "CCA", cut = 0L),
    list(written = "a|a", bases = "AA", cut = 1L)
  )
  probes <- 0:20
  for (case in cases) {
    parsed <- ref_parse_site(case$written)
    expect_exactly(paste0(parsed$bases, collapse = ""), case$bases, label = case$written)
    expect_exactly(parsed$cut, case$cut, label = case$written)
    canonical <- paste0(substr(case$bases, 1, case$cut), "|",
                        substring(case$bases, case$cut + 1))
    got <- waca(path, probes, sites = case$written)
    expect_exactly(got, waca(path, probes, sites = canonical), label = case$written)
    expect_exactly(got, ref_measure(small_seq, probes, sites = canonical),
                   label = case$written)
  }
  # the cut moves the ends: CCA| and CCA differ
  expect_false(identical(waca(path, probes, sites = "CCA|")$fragment_length,
                         waca(path, probes, sites = "CCA")$fragment_length))
})

test_that("patterns without a base never occur", {
  path <- local_fixture(fasta_text(small_seq))
  probes <- c(0:20)
  none <- waca(path, probes)
  with_site <- waca(path, probes, sites = "gg|ta")
  expect_exactly(waca(path, probes, sites = c("", "|", "||", "N-N", "123 U")), none)
  expect_exactly(waca(path, probes, sites = c("", "gg|ta", "|", "xyz")), with_site)
  expect_exactly(waca(path, probes, sites = c("|", "gg|ta")), with_site)
  # a site count of 0 or less, NA included, tries no pattern
  for (count in list(0L, -2L, NA_integer_)) {
    expect_exactly(waca(path, probes, sites = "gg|ta", site_count = count, naok = TRUE), none,
                   label = paste("site count", count))
  }
})

test_that("on a sequence of length 0 the fragment of centre 0 is both sentinels", {
  path <- local_fixture(">nothing\n")
  start <- c(0L, -1L, 1L, -1L, 0L, 2L)
  end <- c(0L, 0L, 1L, -1L, 1L, -1L)
  for (sites in list(character(), c("A", "C|G"))) {
    got <- waca(path, start, end, sites = sites)
    expect_exactly(got$fragment_length, c(2L, 2L, NA, NA, 2L, 2L))
    expect_true(all(is.nan(got$fragment_gc)))
  }
})

test_that("probes whose centre lies off the sequence get NA and NaN", {
  path <- local_fixture(fasta_text(small_seq))
  na <- NA_integer_
  cases <- data.frame(
    start = c(21L, 20L, 21L, -1L, -1L, -2L, -3L, na, na, int_max, 1L, 1L, 1L, -21L, na, 5L),
    end = c(21L, 21L, 22L, -1L, 0L, 1L, 1L, -int_max + 20L, int_max, int_max,
            39L, 40L, 41L, 20L, na, int_max),
    # centre = (start + end) / 2 truncated toward zero, without overflow
    length = c(NA, 4L, NA, NA, 5L, 5L, NA, NA, 5L, NA, 4L, 4L, NA, 5L, NA, NA),
    gc = c(NaN, 0, NaN, NaN, 0.5, 0.5, NaN, NaN, 0.5, NaN, 0, 0, NaN, 0.5, NaN, NaN)
  )
  got <- waca(path, cases$start, cases$end, sites = c("gg|ta", "CCA"), naok = TRUE)
  expect_exactly(got$fragment_length, cases$length)
  expect_exactly(got$fragment_gc, cases$gc)
  expect_exactly(got, ref_measure(small_seq, cases$start, cases$end, c("gg|ta", "CCA")))
})

test_that("random small sequences and patterns agree with the position-by-position scan", {
  set.seed(20261220)
  path <- withr::local_tempfile(fileext = ".fa")
  file_letters <- c("A", "C", "G", "T", "N", "a", "c", "g", "t", "n", "S", "W", "R",
                    " ", "1", "U", "\r\n", "\n", "*")
  letter_weights <- c(6, 6, 6, 6, 2, 3, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1)
  pattern_bytes <- c("A", "C", "G", "T", "a", "c", "g", "t", "N", "-")
  exact_lengths <- c(0, 1, 2, 31, 32, 33, 63, 64, 65, 127, 128, 129, 255, 256, 257)
  for (k in 1:200) {
    body <- if (k <= length(exact_lengths)) {
      random_seq(exact_lengths[k], c("A", "C", "G", "T", "S", "W", "N"))
    } else {
      paste0(sample(file_letters, sample(0:330, 1), replace = TRUE,
                    prob = letter_weights), collapse = "")
    }
    bytes <- charToRaw(fasta_text(body, header = ">r", width = sample(1:90, 1)))
    writeBin(bytes, path)
    g <- ref_letters(bytes)
    len <- length(g)

    sites <- vapply(seq_len(sample(0:4, 1)), function(j) {
      p <- sample(pattern_bytes, sample(1:6, 1), replace = TRUE,
                  prob = c(4, 4, 4, 4, 2, 2, 2, 2, 0.3, 0.3))
      marks <- sample(0:2, 1, prob = c(1, 3, 1))
      for (m in seq_len(marks)) p <- append(p, "|", after = sample(0:length(p), 1))
      paste0(p, collapse = "")
    }, character(1))

    start <- c(sample(-3:(len + 3), 16, replace = TRUE), 0L, len, len + 1L, 1L)
    end <- start + sample(c(-2:6, 40), 20, replace = TRUE)
    got <- waca(path, start, end, sites = sites)
    expected <- ref_measure(g, start, end, sites)
    expect_exactly(got, expected, label = paste("case", k))
    portable <- withr::with_envvar(c(BRANTOC_PORTABLE = "1"), waca(path, start, end, sites = sites))
    expect_exactly(portable, expected, label = paste("portable kernels, case", k))
    # the vectorised reference used for long sequences agrees with the literal one
    expect_exactly(cum_measure(paste0(g, collapse = ""), start, end, sites), expected,
                   label = paste("reference, case", k))
  }
})

test_that("many patterns, long patterns and long sequences agree with the reference", {
  set.seed(912)
  path <- withr::local_tempfile(fileext = ".fa")
  for (k in 1:60) {
    len <- sample(c(0:5, 500, 1000, 4000, 20000), 1)
    seq <- random_seq(len, c("A", "C", "G", "T", "N", "R", "S", "W"),
                      prob = c(5, 5, 5, 5, 1, 0.5, 0.5, 0.5))
    writeBin(charToRaw(fasta_text(tolower(seq), width = sample(c(60, 1023, 1024), 1))), path)
    # pieces of the sequence itself (they occur), random ones, repeats and
    # prefixes of one another
    pieces <- vapply(seq_len(sample(0:6, 1)), function(j) {
      if (len < 2) return("ACG")
      w <- sample(c(2:12, 16, 17, 31, 32, 33, 40, 64, 65), 1)
      from <- sample(len, 1)
      piece <- gsub("[^ACGT]", "", substr(seq, from, from + w - 1))
      cut <- sample(0:nchar(piece), 1)
      paste0(substr(piece, 1, cut), "|", substring(piece, cut + 1))
    }, character(1))
    random <- vapply(seq_len(sample(0:7, 1)), function(j) {
      random_seq(sample(1:9, 1), c("A", "C", "G", "T", "a", "t", "|"))
    }, character(1))
    sites <- sample(c(pieces, random, if (length(random)) random[1],
                      if (length(random)) substr(random[1], 1, 2)))
    start <- c(sample(-2:(len + 2), 40, replace = TRUE), 0, len, len + 1)
    end <- start + sample(c(0:3, 100), length(start), replace = TRUE)
    got <- waca(path, start, end, sites = sites)
    expect_exactly(got, cum_measure(seq, start, end, sites),
                   label = paste("case", k, "with", length(sites), "patterns"))
  }
})

test_that("fragments on the E. coli genome agree with the reference", {
  path <- ecoli_path()
  skip_if(!nzchar(path), "E. coli genome not available")
  con <- gzfile(path)
  lines <- readLines(con)
  close(con)
  seq_string <- paste0(lines[-1], collapse = "")
  len <- nchar(seq_string)
  cs <- class_cumsums(strsplit(seq_string, "")[[1]])
  set.seed(4639675)
  hindiii <- site_occurrences(seq_string, "A|AGCTT")$start
  start <- c(sample(len, 3000), 0, 1, len, len + 1,
             hindiii[1:50] - 1, hindiii[1:50], hindiii[1:50] + 1)
  end <- start + sample(c(0, 1, 2, 50, 1000, 20000), length(start), replace = TRUE)
  end[start %in% c(0, len, len + 1)] <- start[start %in% c(0, len, len + 1)]
  for (sites in list("A|AGCTT", "G|AATTC", "|GATC",
                     c("A|AGCTT", "G|AATTC", "|GATC"), c("|GATC", "G|AATTC", "A|AGCTT"))) {
    got <- waca(path, start, end, sites = sites)
    expect_exactly(got, cum_measure(seq_string, start, end, sites, cs = cs),
                   label = paste(sites, collapse = " "))
  }
  portable <- withr::with_envvar(c(BRANTOC_PORTABLE = "1"), waca(path, start, end, sites = sites))
  expect_exactly(portable, got)
})
