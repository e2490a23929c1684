# Records are measured while their letters stream through a buffer of
# 65,536-letter segments: sites, window bounds and fragment ends that fall on
# or around the segment edges must get the numbers of a whole-record count.

stream_cols <- c("gc_probe", "gc_150kb", "gc_500kb", "fragment_length", "fragment_gc")

# Letters with each pattern planted so that occurrences start on every
# position from 20 before to 3 after each multiple of 65,536 (the patterns
# overlap and overwrite each other, so some occurrences are cut).
stream_letters <- function(n, sites, letters = c("A", "C", "G", "T", "N", "S", "W", "c", "g")) {
  s <- random_seq(n, letters)
  bases <- gsub("[^ACGT]", "", toupper(sites))
  for (edge in 65536 * seq_len(n %/% 65536)) {
    for (d in -20:3) {
      pat <- bases[(d %% length(bases)) + 1]
      p <- edge + d
      if (p >= 1 && p + nchar(pat) - 1 <= n) substr(s, p, p + nchar(pat) - 1) <- pat
    }
  }
  s
}

# Probes whose centres, starts, ends and flank bounds (150 kb, 500 kb) fall
# around the segment edges, with reversed, one-letter and off-the-end ones.
stream_probes <- function(n) {
  edges <- seq(65536, n + 65536, by = 65536)
  near <- as.vector(outer(edges, -2:2, `+`))
  start <- c(near, near + 150001, near - 150000, near + 500001, near - 500000,
             1, n, n + 1, sample.int(n, 40))
  start <- start[start >= 1]
  end <- start + sample(c(0L, 1L, 24L, 64L, 130000L, -3L), length(start), TRUE)
  list(start = as.integer(start), end = as.integer(pmax(end, 1L)))
}

test_that("sites, windows and fragments across the streaming segments get R_WACA's numbers", {
  set.seed(2901)
  cases <- list(
    # length, sites
    list(n = 65535, sites = c("A|AGCTT", "G|AATTC", "GC|GGCCGC")),
    list(n = 65536 * 2, sites = c("|GATC")),
    list(n = 65536 * 3 + 21, sites = c("ACGTACGTACGTACGTAC|GT", "CCGG|")),
    list(n = 400000, sites = c("C|G", "GATC|")),
    list(n = 300001, sites = character())
  )
  for (case in cases) {
    text <- fasta_text(stream_letters(case$n, if (length(case$sites)) case$sites else "ACGT"),
                       header = ">chrS", width = 61)
    plain <- local_fixture(text)
    gz <- withr::local_tempfile(fileext = ".fa.gz")
    con <- gzfile(gz, "wb")
    writeBin(charToRaw(text), con)
    close(con)
    p <- stream_probes(case$n)
    expected <- waca(plain, p$start, p$end, case$sites)[stream_cols]
    for (portable in c("0", "1")) {
      withr::local_envvar(BRANTOC_PORTABLE = portable)
      for (path in c(plain, gz)) {
        got <- measure_probes(path, p$start, p$end, case$sites)
        expect_exactly(as.list(as.data.frame(got)[stream_cols]), expected,
                       label = paste(case$n, "letters,", length(case$sites), "sites,",
                                     basename(path), "portable", portable))
      }
    }
  }
})

test_that("flanks on the segment edges and the min_bases rule match a letter-by-letter count", {
  set.seed(2902)
  n <- 200000
  s <- stream_letters(n, "GAATTC")
  g <- strsplit(s, "")[[1]]
  path <- local_fixture(fasta_text(s, header = ">chrF"))
  flanks <- c(f1 = 1L, f63 = 63L, f64 = 64L, f65535 = 65535L)
  # With runs of probes in order, whose windows end in one segment together
  # (measure_genome() takes the values in the order it visits the probes).
  start <- as.integer(c(65536 - 65535 + -1:1, 65536 + -1:1, 131072 + -64:-62, 131073, n, n + 2,
                        sample.int(n, 90)))
  start <- sort(unique(start[start >= 1]))
  end <- start + 10L
  probes <- data.frame(chrom = "chrF", start = start, end = end)
  for (portable in c("0", "1")) {
    withr::local_envvar(BRANTOC_PORTABLE = portable)
    for (min_bases in c(1L, 30L)) {
      got <- list(probes = measure_probes(path, start, end, flanks = flanks,
                                          min_bases = min_bases),
                  genome = suppressMessages(measure_genome(path, probes, flanks = flanks,
                                                           min_bases = min_bases)))
      for (f in names(flanks)) {
        expected <- ref_flank_gc(toupper(g), start, end, flanks[[f]], min_bases)
        for (road in names(got)) {
          expect_exactly(got[[road]][[paste0("gc_", f)]], expected,
                         label = paste(road, "flank", f, "min_bases", min_bases,
                                       "portable", portable))
        }
      }
    }
  }
})

test_that(".2bit records stream with N and mask blocks and sites across the segment ends", {
  set.seed(2902)
  sites <- c("A|AGCTT", "G|AATTC", "|GATC")
  n <- 65536 * 4 + 3
  s <- stream_letters(n, sites, c("A", "C", "G", "T", "c", "g"))
  # An N block across the first end (cutting the sites planted there), one
  # ending on the third and one starting after it, a mask block across the
  # second, and N at the record's last letters.
  blocks <- list(c(65530, 65541, "N"), c(196590, 196608, "N"), c(196609, 196612, "N"),
                 c(131060, 131085, "m"), c(n - 1, n, "N"))
  for (b in blocks) {
    from <- as.integer(b[1])
    to <- as.integer(b[2])
    piece <- substr(s, from, to)
    substr(s, from, to) <- if (b[3] == "N") strrep("N", to - from + 1) else tolower(piece)
  }
  fasta <- local_fixture(fasta_text(s, ">chrS"))
  twobit <- local_fixture(twobit_bytes(c(chrS = s)), ".2bit")
  p <- stream_probes(n)
  # Probes near the third end alone, with a short flank: the record streams
  # from the last site before them, and stops once their fragments end.
  near <- c(196600L, 196605L, 196609L, 196615L, 196640L)
  cases <- list(
    list(name = "the whole record", start = p$start, end = p$end, flanks = c(150000, 500000)),
    list(name = "a stretch", start = near, end = near + c(0L, 3L, 10L, 64L, 2L), flanks = 40),
    list(name = "a stretch, no site after it", start = n - 30L, end = n - 2L, flanks = 10))
  for (case in cases) {
    expected <- measure_probes(fasta, case$start, case$end, sites, flanks = case$flanks)
    for (portable in c("0", "1")) {
      withr::local_envvar(BRANTOC_PORTABLE = portable)
      expect_exactly(measure_probes(twobit, case$start, case$end, sites, flanks = case$flanks),
                     expected, label = paste(case$name, "portable", portable))
    }
  }
})
