# Windows of the user's choosing: flanks, their column names, min_bases,
# and the measures' "flanks" attribute through data frames, GRanges and
# plot().

iupac_letters <- c("A", "C", "G", "T", "N", "S", "W", "R", "a", "c")

test_that("flank columns equal the default call's where the flank is the same, and a literal count elsewhere", {
  set.seed(1801)
  g1 <- sample(iupac_letters, 3000, replace = TRUE,
               prob = c(4, 4, 4, 4, 1, 1, 1, 1, 1, 1))
  g2 <- sample(c("A", "C", "G", "T", "N"), 700, replace = TRUE)
  path <- local_fixture(paste0(fasta_text(paste0(g1, collapse = ""), ">one"),
                               fasta_text(paste0(g2, collapse = ""), ">two")))
  upper <- list(one = toupper(g1), two = toupper(g2))
  # Ends, clipping, a probe past the end, a reversed probe.
  probes <- data.frame(
    chrom = c("one", "two", "one", "one", "two", "one", "two", "one"),
    start = c(1, 350, 2990, 1500, 700, 3001, 1, 1200),
    end = c(1, 360, 3000, 1524, 700, 3001, 700, 1100))
  flanks <- c(150000, 12, 0, wide = 1000, 37, 2^31 - 1)
  got <- suppressMessages(measure_genome(path, probes, "G|AATTC", flanks = flanks))
  default <- suppressMessages(measure_genome(path, probes, "G|AATTC"))
  expect_named(got, c("chrom", "start", "end", "gc_probe", "gc_150kb",
                      "gc_12bp", "gc_0bp", "gc_wide", "gc_37bp",
                      "gc_2147483647bp", "fragment_length", "fragment_gc"))
  expect_exactly(attr(got, "flanks"),
                 c(gc_150kb = 150000, gc_12bp = 12, gc_0bp = 0, gc_wide = 1000,
                   gc_37bp = 37, gc_2147483647bp = 2^31 - 1))
  for (column in c("gc_probe", "gc_150kb", "fragment_length", "fragment_gc")) {
    expect_exactly(got[[column]], default[[column]], label = column)
  }
  expect_exactly(got$gc_0bp, default$gc_probe)
  for (k in c(2, 4, 5, 6)) {
    column <- paste0("gc_", c("150kb", "12bp", "0bp", "wide", "37bp",
                              "2147483647bp")[k])
    want <- numeric(nrow(probes))
    for (chrom in names(upper)) {
      on <- probes$chrom == chrom
      want[on] <- ref_flank_gc(upper[[chrom]], probes$start[on],
                               probes$end[on], flanks[[k]])
    }
    expect_exactly(got[[column]], want, label = column)
  }

  # One record through measure_probes(), the same numbers; no flanks at all
  # leaves the probe and its fragment.
  one <- probes$chrom == "one"
  alone <- measure_probes(path, probes$start[one], probes$end[one],
                          "G|AATTC", chrom = "one", flanks = flanks)
  expect_exactly(as.list(alone[-(1:2)]), as.list(got[one, -(1:3)]))
  bare <- suppressMessages(measure_genome(path, probes, flanks = numeric()))
  expect_named(bare, c("chrom", "start", "end", "gc_probe", "fragment_length",
                       "fragment_gc"))
  expect_exactly(attr(bare, "flanks"), stats::setNames(numeric(), character()))
})

test_that("the default flanks give R_WACA's numbers on every road to the routine", {
  set.seed(1802)
  g <- paste0(sample(c("A", "C", "G", "T", "N"), 4000, replace = TRUE),
              collapse = "")
  path <- local_fixture(fasta_text(g, ">chrA"))
  start <- c(1, 50, 1999, 3990, 4000)
  want <- waca(path, start, start + 10L, "A|AGCTT")
  for (flanks in list(c(150000, 500000), c("150kb" = 150000, 500000))) {
    got <- measure_probes(path, start, start + 10, "A|AGCTT", flanks = flanks)
    for (column in output_names) expect_exactly(got[[column]], want[[column]])
  }
  # Reordered flanks reorder the columns and keep the numbers.
  swapped <- measure_probes(path, start, start + 10, "A|AGCTT",
                            flanks = c(500000, 150000))
  expect_identical(names(swapped)[4:5], c("gc_500kb", "gc_150kb"))
  expect_exactly(swapped$gc_500kb, want$gc_500kb)
})

test_that("column labels come from names or whole Mb, kb or bp of the value", {
  cases <- list(
    list(150000, "gc_150kb"), list(12, "gc_12bp"), list(1e6, "gc_1Mb"),
    list(2500, "gc_2500bp"), list(1500000, "gc_1500kb"), list(0, "gc_0bp"),
    list(3e6, "gc_3Mb"), list(1000, "gc_1kb"),
    list(c(near = 100), "gc_near"), list(c(5, b = 5), c("gc_5bp", "gc_b")))
  for (case in cases) {
    flanks <- brantoc:::check_flanks(case[[1]])
    expect_identical(names(flanks), case[[2]])
    expect_identical(unname(flanks), as.integer(case[[1]]))
  }
})

test_that("min_bases turns windows with too few counted letters into NaN", {
  # 8 counted letters (A C G T S W and two more) among N, R and lower case
  # that the reader folds.
  g <- "NNNNNACGTNNNNNRRSWNNNNacNNNNN"
  path <- local_fixture(fasta_text(g, ">m"))
  letters <- strsplit(toupper(g), "")[[1]]
  start <- c(6, 1, 15, 29)
  end <- c(9, 29, 18, 29)
  for (min_bases in c(0, 1, 4, 5, 8, 9)) {
    got <- measure_probes(path, start, end, flanks = c(3, 100),
                          min_bases = min_bases)
    for (flank in c(0, 3, 100)) {
      column <- if (flank == 0) "gc_probe" else paste0("gc_", flank, "bp")
      expect_exactly(got[[column]],
                     ref_flank_gc(letters, start, end, flank, min_bases),
                     label = paste(column, "min_bases", min_bases))
    }
  }
  # The fragment keeps its own rule.
  strict <- measure_probes(path, start, end, min_bases = 1000)
  expect_exactly(strict$fragment_gc, measure_probes(path, start, end)$fragment_gc)
  expect_true(all(is.nan(strict$gc_500kb)))
})

test_that("bad flanks and min_bases are errors naming the argument and the value", {
  path <- local_fixture(fasta_text("ACGTACGT"))
  probes <- data.frame(chrom = "chr1", start = 2, end = 3)
  cases <- list(
    list(flanks = -1, "'flanks'.*element 1 is -1"),
    list(flanks = c(10, 1.5), "'flanks'.*element 2 is 1.5"),
    list(flanks = NA_real_, "'flanks'.*element 1 is NA"),
    list(flanks = Inf, "'flanks'.*Inf"),
    list(flanks = 2^31, "'flanks'.*2147483648"),
    list(flanks = "1000", "'flanks' must be a numeric vector"),
    list(flanks = NULL, "'flanks' must be a numeric vector.*NULL"),
    list(flanks = c(1000, 1000), "'flanks'.*'gc_1kb'"),
    list(flanks = c(1000, a = 5, a = 6), "'flanks'.*'gc_a'"),
    list(flanks = c(probe = 5), "'flanks'.*'gc_probe'"),
    list(min_bases = -1, "'min_bases'.*-1"),
    list(min_bases = 2.5, "'min_bases'.*2.5"),
    list(min_bases = NA, "'min_bases'"),
    list(min_bases = c(1, 2), "'min_bases'.*length 2"),
    list(min_bases = "20", "'min_bases'"))
  for (case in cases) {
    args <- case[1]
    expect_error(do.call(measure_genome, c(list(path, probes), args)),
                 case[[2]], label = deparse(case[[1]]))
    expect_error(do.call(measure_probes, c(list(path, 2, 3), args)),
                 case[[2]], label = deparse(case[[1]]))
  }
  # The session goes on as before.
  expect_s3_class(suppressMessages(measure_genome(path, probes)), "brantoc_measures")
})

test_that("GRanges probes get the flank columns and keep the flanks", {
  skip_if_not_installed("GenomicRanges")
  path <- local_fixture(fasta_text("ACGTTTGGCCAAGGGCCCATATATGC", ">chr1"))
  gr <- GenomicRanges::GRanges(c("chr1:3-6", "chr1:10-13"))
  got <- suppressMessages(measure_genome(path, gr, flanks = c(2, far = 8)))
  expect_s4_class(got, "GRanges")
  columns <- GenomicRanges::mcols(got)
  expect_identical(names(columns), c("gc_probe", "gc_2bp", "gc_far",
                                     "fragment_length", "fragment_gc"))
  expect_exactly(brantoc:::measure_flanks(got), c(gc_2bp = 2, gc_far = 8))
  table <- suppressMessages(measure_genome(path, data.frame(chrom = "chr1", start = c(3, 10),
                                           end = c(6, 13)),
                          flanks = c(2, far = 8)))
  expect_exactly(columns$gc_far, table$gc_far)
})

test_that("the flanks of a result are read from its attribute or its column names", {
  path <- local_fixture(fasta_text("ACGTTTGGCCAAGGGCCCATATATGC", ">chr1"))
  m <- measure_probes(path, c(3, 10), flanks = c(12, 2e6, mid = 5000))
  expect_exactly(brantoc:::measure_flanks(m),
                 c(gc_12bp = 12, gc_2Mb = 2e6, gc_mid = 5000))
  plain <- as.data.frame(unclass(m))
  attr(plain, "flanks") <- NULL
  expect_exactly(brantoc:::measure_flanks(plain), c(gc_12bp = 12, gc_2Mb = 2e6))
  m$gc_2Mb <- NULL
  expect_exactly(brantoc:::measure_flanks(m), c(gc_12bp = 12, gc_mid = 5000))
})

test_that("plot draws a line for every flank column", {
  path <- local_fixture(fasta_text(random_seq(5000), ">chr1"))
  m <- measure_probes(path, seq(100, 4900, by = 200),
                      flanks = c(50, 1000, named = 2000))
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(m), m)
  bare <- measure_probes(path, c(100, 200), flanks = numeric())
  expect_silent(plot(bare))
  series <- brantoc:::plot_series_of(m)
  expect_identical(series$column, c("gc_probe", "fragment_gc", "gc_50bp",
                                    "gc_1kb", "gc_named"))
  expect_identical(series$label[3:5], c("probe \u00b1 50 bp", "probe \u00b1 1 kb",
                                        "named (probe \u00b1 2 kb)"))
})
