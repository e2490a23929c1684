# write_gc_file(): ASCAT's GC content file and PennCNV's gcmodel, read back
# as those tools read them.

ascat_header <- c("", "Chr", "Position", "25bp", "50bp", "100bp", "200bp",
                  "500bp", "1kb", "2kb", "5kb", "10kb", "20kb", "50kb",
                  "100kb", "200kb", "500kb", "1Mb")
ascat_flank_values <- c(12, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000,
                        25000, 50000, 1e5, 250000, 5e5)

# Two records: a mixed one, and one that is all A but a single G, so that
# some windows hold tiny fractions (written in scientific notation).
gc_file_genome <- function(env = parent.frame()) {
  set.seed(1803)
  mixed <- sample(c("A", "C", "G", "T", "N", "S", "W"), 6000, replace = TRUE,
                  prob = c(5, 5, 5, 5, 3, 1, 1))
  mixed[2000:2100] <- "N"
  sparse <- rep("A", 30000)
  sparse[15000] <- "G"
  list(path = local_fixture(paste0(
         fasta_text(paste0(mixed, collapse = ""), ">chrB"),
         fasta_text(paste0(sparse, collapse = ""), ">chrA")), .local_envir = env),
       letters = list(chrB = mixed, chrA = sparse))
}

test_that("the ASCAT file holds ASCAT's header, row order and values, as write.table() prints them", {
  genome <- gc_file_genome()
  probes <- data.frame(
    name = c("b1", "a1", "b2", "a2", "b3", "b4", "a3"),
    chrom = c("chrB", "chrA", "chrB", "chrA", "chrB", "chrB", "chrA"),
    start = c(1, 15000, 2050, 2, 6000, 3000, 29990),
    end = c(1, 15000, 2050, 2, 6000, 3010, 29990))
  file <- withr::local_tempfile(fileext = ".txt")
  expect_identical(suppressMessages(write_gc_file(genome$path, probes, file)), file)
  lines <- readLines(file)
  expect_identical(strsplit(lines[1], "\t")[[1]], ascat_header)
  expect_identical(substr(lines[1], 1, 4), "\tChr")

  # Grouped by chromosome as they first appear, input order within.
  back <- read.delim(file, check.names = FALSE, row.names = 1)
  rows <- c(1, 3, 5, 6, 2, 4, 7)
  expect_identical(rownames(back), probes$name[rows])
  expect_identical(back$Chr, probes$chrom[rows])
  expect_identical(back$Position, as.integer(probes$start[rows]))

  # Each width against a literal count around the probe, NA under 20 letters.
  for (k in seq_along(ascat_flank_values)) {
    want <- numeric(length(rows))
    for (i in seq_along(rows)) {
      p <- probes[rows[i], ]
      want[i] <- ref_flank_gc_ascat(genome$letters[[p$chrom]], p$start, p$end,
                                    ascat_flank_values[k])
    }
    expect_equal(back[[ascat_header[k + 3]]], round(want, 6),
                 label = ascat_header[k + 3], tolerance = 0)
  }
  expect_true(is.na(back[["25bp"]][rownames(back) == "b2"]))  # in the N run
  expect_true(is.na(back[["25bp"]][rownames(back) == "b3"]))  # 13 letters to the end

  # Byte for byte what write.table() writes for round(x, 6) of the measures.
  flanks <- stats::setNames(ascat_flank_values, ascat_header[-(1:3)])
  m <- suppressMessages(measure_genome(genome$path, probes, flanks = flanks, min_bases = 20))
  values <- round(as.data.frame(m)[rows, paste0("gc_", names(flanks))], 6)
  values[is.na(values)] <- NA
  names(values) <- names(flanks)
  table <- data.frame(Chr = probes$chrom[rows],
                      Position = as.integer(probes$start[rows]), values,
                      row.names = probes$name[rows], check.names = FALSE)
  ref <- textConnection("expected", "w", local = TRUE)
  utils::write.table(table, ref, sep = "\t", quote = FALSE, col.names = NA)
  close(ref)
  expect_identical(lines, expected)
  expect_true(any(grepl("e-0", lines[-1])))
})

# The text the native writer makes of columns (header "", plain file).
gc_file_text <- function(columns, kinds, rows = NULL, header = "", gzip = FALSE,
                         through = NULL) {
  file <- withr::local_tempfile()
  .Call("R_write_gc_file", file, header, columns, kinds, rows, through, gzip,
        PACKAGE = "brantoc")
  con <- if (gzip) gzfile(file, "rb") else file(file, "rb")
  on.exit(close(con))
  text <- readBin(con, "raw", file.size(file) * 10 + 100)
  rawToChar(text)
}

test_that("fields are printed as write.table() prints round(x, 6)", {
  # Exact ties of the 7th decimal (1/128, 0.0000005 and its neighbours)
  # are rounded as round() rounds them.
  values <- c(0, 1, 0.5, 0.68, 0.607843, 0.6078434, 0.6078435, 1e-04, 0.001,
              1 / 128, 3 / 128, 5e-07, 1.5e-06, 2.5e-06, 0.1234565, 0.9999995,
              0.0012, 1.2e-05, 0.000123, 5e-06, 0.999999, 0.9999996, 1 / 3,
              2 / 3, 0.0078125, 0.1 + 0.2, 12.5, 123456.789, -0.25, NA, NaN)
  # Both kernels, each value once among four done at a time and once alone.
  for (portable in c("0", "1")) {
    for (v in list(values, rev(values))) {
      text <- withr::with_envvar(c(BRANTOC_PORTABLE = portable), gc_file_text(list(v), 2L))
      ref <- textConnection("expected", "w", local = TRUE)
      utils::write.table(data.frame(x = round(v, 6)), ref, quote = FALSE,
                         row.names = FALSE, col.names = FALSE)
      close(ref)
      expect_identical(strsplit(text, "\n")[[1]], expected, label = portable)
    }
  }
  fixed <- gc_file_text(list(c("a", NA), c(-5L, NA), c(49.8575, NaN)), c(0L, 1L, 3L))
  expect_identical(fixed, paste0("a\t-5\t", sprintf("%.3f", 49.8575), "\nNA\tNA\tNA\n"))
  # Percentages as C's "%.3f" prints them, ties of the exact value included.
  percent <- c(0, 100, 49.8575, 0.0005, 0.0015, 2.5e-4, 12.3455, 99.9995,
               1 / 3 * 100, 200 / 3, -0.0001, -0.0, 1e-12, 123456789.0005, 1e15, 1e300)
  text <- gc_file_text(list(percent), 3L)
  expect_identical(strsplit(text, "\n")[[1]], sprintf("%.3f", percent))
  expect_error(gc_file_text(list(1:3, c(1, 2)), c(1L, 2L)), "column 2")
  picked <- gc_file_text(list(c("a", "b", "c"), 1:3), c(0L, 1L), c(3L, 1L))
  expect_identical(picked, "c\t3\na\t1\n")
  # Names picked from input order beside columns already in the order written.
  through <- gc_file_text(list(c("a", "b", "c"), c(30L, 10L)), c(0L, 1L), c(3L, 1L),
                          through = c(TRUE, FALSE))
  expect_identical(through, "c\t30\na\t10\n")
  expect_error(gc_file_text(list(c("a", "b", "c"), 1:3), c(0L, 1L), c(3L, 1L),
                            through = c(TRUE, FALSE)), "column 2")
  expect_error(gc_file_text(list(1:3), 1L, 1L, through = c(TRUE, FALSE)), "'through'")
  expect_error(gc_file_text(list(1:3), 1L, through = TRUE), "'through'")
  for (rows in list(0L, 4L, NA_integer_, 1)) {
    expect_error(gc_file_text(list(1:3), 1L, rows), "'rows'")
  }
})

test_that("the PennCNV gcmodel lists probes in input order and leaves out a window without bases", {
  set.seed(1804)
  g <- sample(c("A", "C", "G", "T"), 2000, replace = TRUE)
  path <- local_fixture(paste0(fasta_text(paste0(g, collapse = ""), ">chr2"),
                               fasta_text(strrep("N", 500), ">chrUn")))
  probes <- data.frame(name = c("p3", "u1", "p1", "p2"),
                       chrom = c("chr2", "chrUn", "chr2", "chr2"),
                       start = c(1500, 20, 1, 2000), end = c(1500, 20, 1, 2000))
  for (file in c(withr::local_tempfile(fileext = ".txt"),
                 withr::local_tempfile(fileext = ".gcmodel.gz"))) {
    suppressMessages(write_gc_file(path, probes, file, "penncnv"))
    raw <- readBin(file, "raw", 2L)
    expect_identical(identical(raw, as.raw(c(0x1f, 0x8b))), grepl("gz$", file))
    back <- read.delim(file)
    expect_identical(names(back), c("Name", "Chr", "Position", "GC"))
    expect_identical(back$Name, c("p3", "p1", "p2"))
    expect_identical(back$Position, c(1500L, 1L, 2000L))
    want <- sapply(c(1500, 1, 2000), function(s) {
      100 * ref_flank_gc(g, s, s, 500000)
    })
    expect_identical(readLines(file)[-1],
                     paste0(c("p3", "p1", "p2"), "\tchr2\t", c(1500, 1, 2000),
                            "\t", sprintf("%.3f", want)))
  }
})

test_that("probe names come from name, row names, GRanges names, else chrom_start", {
  path <- local_fixture(fasta_text(random_seq(3000), ">chr1"))
  base <- data.frame(chrom = "chr1", start = c(100, 2000), end = c(100, 2000))
  named_rows <- base
  rownames(named_rows) <- c("rsA", "rsB")
  with_name <- cbind(base, name = factor(c("n1", "n2")))
  cases <- list(list(base, c("chr1_100", "chr1_2000")),
                list(named_rows, c("rsA", "rsB")),
                list(with_name, c("n1", "n2")),
                list(base[2:1, ], c("chr1_2000", "chr1_100")))
  if (requireNamespace("GenomicRanges", quietly = TRUE)) {
    gr <- GenomicRanges::GRanges(c("chr1:100-100", "chr1:2000-2000"))
    named_gr <- gr
    names(named_gr) <- c("g1", "g2")
    gr_name <- gr
    GenomicRanges::mcols(gr_name)$name <- c("m1", "m2")
    cases <- c(cases, list(list(gr, c("chr1_100", "chr1_2000")),
                           list(named_gr, c("g1", "g2")),
                           list(gr_name, c("m1", "m2"))))
  }
  file <- withr::local_tempfile(fileext = ".txt.gz")
  for (case in cases) {
    suppressMessages(write_gc_file(path, case[[1]], file, overwrite = TRUE))
    back <- read.delim(gzfile(file), check.names = FALSE, row.names = 1)
    expect_identical(rownames(back), case[[2]])
  }
})

test_that("write_gc_file turns down what it cannot write", {
  path <- local_fixture(fasta_text(random_seq(3000), ">chr1"))
  probes <- data.frame(chrom = "chr1", start = c(100, 200), end = c(100, 200))
  file <- withr::local_tempfile(fileext = ".txt")
  cases <- list(
    list(list(probes = cbind(probes, name = c("x", "x"))), "'x' more than once"),
    list(list(probes = cbind(probes, name = c("x", NA))), "missing or empty"),
    list(list(probes = cbind(probes, name = c("x", "a\tb"))), "probe name of probe 2.*tab or line break"),
    list(list(probes = transform(cbind(probes, name = c("x", "y")), chrom = c("chr1", "chr1\n")),
              genome = c("chr1" = path, "chr1\n" = path)), "'probes\\$chrom' of probe 2"),
    list(list(format = "vcf"), "'format' must be \"ascat\" or \"penncnv\""),
    list(list(file = file.path(tempdir(), "no-such-dir", "gc.txt")), "does not exist"),
    list(list(file = tempdir()), "directory"),
    list(list(file = NA_character_), "'file' must be one file path"))
  for (case in cases) {
    args <- utils::modifyList(list(genome = path, probes = probes, file = file),
                              case[[1]])
    expect_error(suppressMessages(do.call(write_gc_file, args)), case[[2]])
  }
  # One name in two encodings is one name, though R keeps two strings.
  e_utf8 <- "\u00e9"
  e_latin1 <- iconv(e_utf8, "UTF-8", "latin1")
  expect_error(suppressMessages(write_gc_file(path, cbind(probes, name = c(e_utf8, e_latin1)),
                                              file)),
               "more than once \\(probes 1 and 2\\)")
  expect_identical(brantoc:::ascat_rows(c(e_utf8, "chr1", e_latin1, "chr1")), c(1L, 3L, 2L, 4L))
  expect_null(brantoc:::ascat_rows(c("chr1", "chr1", "chr2")))
  expect_identical(brantoc:::ascat_rows(c("chr2", "chr1", "chr2")), c(1L, 3L, 2L))
  # Probes not grouped by chromosome are named as given.
  mixed <- data.frame(name = c("x", "y", "a\nb"), chrom = c("chr1", "chr2", "chr1"),
                      start = 100, end = 100)
  expect_error(suppressMessages(write_gc_file(c(chr1 = path, chr2 = path), mixed, file)),
               "probe name of probe 3.*tab or line break")
  expect_error(suppressMessages(write_gc_file(path, transform(mixed, start = c(1, 2, NA)),
                                              file)),
               "'probes\\$start' holds missing values.*element 3")
  expect_false(file.exists(file))
  expect_length(list.files(dirname(file), pattern = paste0("^\\.", basename(file))), 0L)
})

# Columns of n rows for the native writer: names (a few longer than a
# field's room, one longer than the writer's buffer), chromosomes,
# positions, fractions with NA, percentages; rows in another order.
gc_file_columns <- function(n) {
  set.seed(1805)
  names <- sprintf("probe%07d", seq_len(n))
  names[c(7, n - 3)] <- strrep(c("x", "y"), c(400, 5000))
  names[11] <- strrep("z", 3e6)
  chrom <- sample(paste0("chr", c(1:22, "X")), n, replace = TRUE)
  fractions <- round(runif(n), sample(2:9, n, replace = TRUE))
  fractions[sample(n, n / 50)] <- NA
  list(columns = list(names, chrom, sample.int(3e8, n), fractions,
                      runif(n) / 1e4, 100 * runif(n)),
       kinds = c(0L, 0L, 1L, 2L, 2L, 3L),
       rows = order(match(chrom, unique(chrom)), method = "radix"))
}

test_that("a large GC file is the same text plain and gzip, with either kernel and gzip backend", {
  n <- 40000
  x <- gc_file_columns(n)
  c <- x$columns
  table <- data.frame(c[[1]], c[[2]], c[[3]], round(c[[4]], 6), round(c[[5]], 6),
                      sprintf("%.3f", c[[6]]))[x$rows, ]
  ref <- withr::local_tempfile()
  writeLines("head", ref)
  utils::write.table(table, ref, sep = "\t", quote = FALSE, row.names = FALSE,
                     col.names = FALSE, append = TRUE)
  expected <- readChar(ref, file.size(ref), useBytes = TRUE)
  expect_gt(nchar(expected), 2 * 2^21)  # more than the writer's buffer holds
  for (portable in c("0", "1")) {
    plain <- withr::with_envvar(c(BRANTOC_PORTABLE = portable),
                                gc_file_text(x$columns, x$kinds, x$rows, header = "head\n"))
    expect_identical(plain, expected, label = paste("BRANTOC_PORTABLE =", portable))
  }
  for (zlib in c("0", "1")) {
    withr::with_envvar(c(BRANTOC_ZLIB = zlib), {
      gz <- gc_file_text(x$columns, x$kinds, x$rows, header = "head\n", gzip = TRUE)
    })
    expect_identical(gz, expected, label = paste("BRANTOC_ZLIB =", zlib))
  }
  # The gcmodel's columns (names, chromosomes, positions, percentages), with
  # a missing chromosome, and a tab in a name after the long ones.
  c[[2]][5] <- NA
  gcmodel <- data.frame(c[[1]], c[[2]], c[[3]], sprintf("%.3f", c[[6]]))[x$rows, ]
  writeLines("head", ref)
  utils::write.table(gcmodel, ref, sep = "\t", quote = FALSE, row.names = FALSE,
                     col.names = FALSE, append = TRUE)
  kinds <- c(0L, 0L, 1L, 3L)
  expect_identical(gc_file_text(c[c(1:3, 6)], kinds, x$rows, header = "head\n"),
                   readChar(ref, file.size(ref), useBytes = TRUE))
  c[[1]][n - 1] <- "a\tb"
  expect_error(gc_file_text(c[c(1:3, 6)], kinds, x$rows), paste0(
    "field 1 of row ", match(n - 1, x$rows), " holds a tab"))
})

test_that("an abandoned or failed write leaves no open file and no half-written output", {
  skip_if_not(dir.exists("/proc/self/fd"), "needs Linux /proc")
  fds <- function() length(list.files("/proc/self/fd"))
  x <- gc_file_columns(2e5)
  content <- list(header = "head\n", columns = x$columns, kinds = x$kinds, rows = x$rows)
  dir <- withr::local_tempdir()
  before <- fds()
  # Abandoned at any progress check of the writer, and at any check of a
  # whole write_gc_file() call (measuring, then writing): no file at all,
  # and no descriptor left open; the call then writes the whole file.
  genome <- gc_file_genome()
  probes <- data.frame(chrom = rep(c("chrB", "chrA"), 500),
                       start = seq(1L, by = 29L, length.out = 1000L))
  probes$end <- probes$start + 20
  for (gz in c("", ".gz")) {
    target <- file.path(dir, paste0("gc.txt", gz))
    calls <- list(
      content = function() brantoc:::write_gc_content(content, target, "'file'", FALSE),
      file = function() suppressMessages(write_gc_file(genome$path, probes, target)))
    for (what in names(calls)) {
      checks <- checks_made(calls[[what]])
      whole <- readBin(target, "raw", file.size(target))
      unlink(target)
      expect_gte(checks, 3)
      walk_abandoned(calls[[what]], walk_points(checks), function(k) {
        label <- paste(what, gz, "abandoned at check", k)
        expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), character(),
                         label = label)
        expect_identical(fds(), before, label = label)
      })
      calls[[what]]()
      expect_identical(readBin(target, "raw", file.size(target)), whole)
      unlink(target)
    }
  }
  if (file.exists("/dev/full")) {
    expect_error(.Call("R_write_gc_file", "/dev/full", "head\n", x$columns, x$kinds,
                       x$rows, NULL, FALSE, PACKAGE = "brantoc"),
                 "cannot write the file: No space left on device")
    expect_identical(fds(), before)
  }
  expect_error(suppressMessages(write_gc_file(local_fixture(fasta_text("ACGT", ">chr1")),
                                              data.frame(chrom = "chr1", start = 1, end = 1),
                                              file.path("/proc", "gc.txt"))),
               "cannot write 'file' '/proc/gc.txt'")
})

# PennCNV's gcmodel values as cal_gc_snp.pl computes them from UCSC's gc5Base
# table, the table laid out here window by window and row by row.
ref_gc5base_rows <- function(letters) {
  up <- toupper(letters)
  n <- length(up) %/% 5L
  rows <- list()
  open <- NULL
  for (k in seq_len(n)) {
    w <- 5L * (k - 1L) + 1L
    bases <- up[w:(w + 4L)]
    if (!all(bases %in% c("A", "C", "G", "T"))) next
    value <- 100 * sum(bases %in% c("C", "G")) / 5
    if (is.null(open) || w + 4L - open$first >= 5120L) {
      if (!is.null(open)) rows[[length(rows) + 1L]] <- open
      open <- list(first = w, chrom_start = w - 1L, valid = 0L, sum = 0)
    }
    open$chrom_end <- w + 4L
    open$valid <- open$valid + 1L
    open$sum <- open$sum + value
  }
  if (!is.null(open)) rows[[length(rows) + 1L]] <- open
  data.frame(chrom_start = vapply(rows, `[[`, 0, "chrom_start"),
             chrom_end = vapply(rows, `[[`, 0, "chrom_end"),
             valid = vapply(rows, `[[`, 0, "valid"),
             sum = vapply(rows, `[[`, 0, "sum"))
}

# The gc5Base file of probes written with the portable and the vector code
# holds exactly `lines`.
expect_gc5base_lines <- function(genome, probes, file, lines) {
  for (portable in c("1", "")) {
    withr::with_envvar(c(BRANTOC_PORTABLE = portable),
                       suppressMessages(write_gc_file(genome, probes, file, "penncnv",
                                                      penncnv_gc = "gc5base",
                                                      overwrite = TRUE)))
    expect_identical(readLines(file), lines)
  }
}

ref_gc5base_snp <- function(rows, p) {
  counted <- rows$chrom_start - 512000 <= p & p <= rows$chrom_end + 512000
  if (!any(counted)) return(NA_real_)
  sum(rows$sum[counted]) / sum(rows$valid[counted])
}

test_that("penncnv_gc = \"gc5base\" gives cal_gc_snp.pl's values from the gc5Base rows", {
  set.seed(2718)
  piece <- function(n) sample(c("A", "C", "G", "T"), n, TRUE, c(3, 2, 2, 3))
  # chrA: runs of N of every length breaking windows and rows, a gap of N
  # with other codes in it, soft-masked stretches, a length that is no
  # multiple of 5; chrB: a gap wider than twice the reach, so that SNPs in
  # its middle have no row.
  a <- piece(1400003)
  for (at in c(7, 5121, 5126, 10244, 300001, 777777)) a[at + 0:(at %% 9)] <- "N"
  a[400000:430000] <- "N"
  a[900001:912000] <- "N"
  a[900001 + c(5600, 5601, 7003, 9998, 11996)] <- c("R", "Y", "S", "K", "W")
  a[600000:700000] <- tolower(a[600000:700000])
  b <- c(piece(40000), rep("N", 1200000), piece(60002))
  records <- list(chrA = paste(a, collapse = ""), chrB = paste(b, collapse = ""))
  rows <- list(chrA = ref_gc5base_rows(a), chrB = ref_gc5base_rows(b))
  # SNPs at the edges of the reach of a few rows, and anywhere, unsorted.
  edges <- function(r, k) {
    c(r$chrom_start[k] - 512000 + c(-1, 0), r$chrom_end[k] + 512000 + c(0, 1))
  }
  at_a <- c(edges(rows$chrA, c(1, 2, 60, nrow(rows$chrA))), 1, 5125, 415000,
            sample(1400003, 40))
  at_b <- c(edges(rows$chrB, c(8, nrow(rows$chrB) - 3)), 640000, 1, 1300002)
  at_a <- at_a[at_a >= 1]
  at_b <- at_b[at_b >= 1]
  probes <- data.frame(chrom = rep(c("chrA", "chrB"), c(length(at_a), length(at_b))),
                       start = c(at_a, at_b))
  probes$end <- probes$start
  probes <- probes[sample(nrow(probes)), ]
  probes$name <- paste0("snp", seq_len(nrow(probes)))
  want <- mapply(function(chrom, p) ref_gc5base_snp(rows[[chrom]], p),
                 probes$chrom, probes$start)
  expect_true(any(is.na(want)))
  kept <- !is.na(want)
  lines <- c("Name\tChr\tPosition\tGC",
             paste(probes$name, probes$chrom, probes$start,
                   sprintf("%.3f", want), sep = "\t")[kept])
  genomes <- list(fasta = local_fixture(twobit_fasta(records)),
                  twobit = local_fixture(twobit_bytes(records), ".2bit"))
  file <- withr::local_tempfile(fileext = ".gcmodel")
  for (genome in genomes) expect_gc5base_lines(genome, probes, file, lines)
  # The file's call wants the gc5Base values alone, and measures nothing
  # else; beside a window and sites, the same values come with the rest.
  alone <- brantoc:::check_flanks(brantoc:::gc5base_flank)
  beside <- brantoc:::check_flanks(structure(c(gc5base = 0L, w = 1000L),
                                             gc5base = c(TRUE, FALSE)))
  on_a <- which(probes$chrom == "chrA")
  for (genome in genomes) {
    walk <- function(flanks) {
      brantoc:::run_records(genome, "GATC", "chrA", list(seq_along(on_a)),
                            as.integer(probes$start[on_a]), as.integer(probes$end[on_a]),
                            flanks = flanks)$measures
    }
    a <- walk(alone)
    b <- walk(beside)
    expect_exactly(a$gc_gc5base, b$gc_gc5base)
    expect_true(all(is.nan(a$gc_probe)) && all(is.na(a$fragment_length)))
    expect_true(any(!is.na(b$fragment_length)))
  }
  # The per-base window stays the default, and differs.
  suppressMessages(write_gc_file(genomes$fasta, probes, file, "penncnv",
                                 overwrite = TRUE))
  expect_false(identical(readLines(file), lines))
  expect_error(write_gc_file(genomes$fasta, probes, file, penncnv_gc = "gc5base"),
               "'penncnv_gc' chooses the values of format = \"penncnv\"")
})

test_that("gc5Base rows take A, C, G and T alone as data, whichever code else a row holds", {
  # One record per ambiguity code: three rows of bases with the code once
  # in the middle row, so that a whole row summed at once must be turned
  # down for it. Some share their low bits with a base (S, W, D).
  set.seed(31)
  others <- c("B", "D", "H", "K", "M", "N", "R", "S", "V", "W", "Y")
  records <- lapply(others, function(letter) {
    x <- sample(c("A", "C", "G", "T"), 3 * 5120, TRUE)
    x[5120 + 2501] <- letter
    x
  })
  names(records) <- paste0("chr", others)
  probes <- data.frame(chrom = names(records), start = 7000L, end = 7000L,
                       name = paste0("snp", others))
  want <- vapply(records, function(x) ref_gc5base_snp(ref_gc5base_rows(x), 7000L), 0)
  lines <- c("Name\tChr\tPosition\tGC",
             paste(probes$name, probes$chrom, 7000L, sprintf("%.3f", want), sep = "\t"))
  genome <- local_fixture(twobit_fasta(lapply(records, paste, collapse = "")))
  file <- withr::local_tempfile(fileext = ".gcmodel")
  expect_gc5base_lines(genome, probes, file, lines)
})

test_that("names and chromosomes marked Latin-1 are written as UTF-8", {
  g <- random_seq(3000)
  path <- local_fixture(fasta_text(g, ">chr\xe9"))
  latin <- function(x) {
    Encoding(x) <- "latin1"
    x
  }
  probes <- data.frame(chrom = latin("chr\xe9"), start = c(100, 2000),
                       end = c(100, 2000), name = latin(c("caf\xe9", "na\xefve")))
  file <- withr::local_tempfile(fileext = ".gcmodel")
  for (format in c("ascat", "penncnv")) {
    suppressMessages(write_gc_file(path, probes, file, format,
                                   chrom_names = c("chr\u00e9" = "chr\xe9"),
                                   overwrite = TRUE))
    text <- readBin(file, "raw", file.size(file))
    lines <- strsplit(rawToChar(text), "\n", fixed = TRUE)[[1]][-1]
    expect_true(all(validUTF8(lines)))
    fields <- strsplit(lines, "\t", fixed = TRUE)
    expect_identical(vapply(fields, `[`, "", 1L), c("caf\u00e9", "na\u00efve"))
    expect_identical(vapply(fields, `[`, "", 2L), rep("chr\u00e9", 2))
  }
})

test_that("no probes give a file holding the header alone", {
  path <- local_fixture(fasta_text(random_seq(3000), ">chr1"))
  none <- list(data.frame(chrom = character(), start = numeric(), end = numeric()))
  if (requireNamespace("GenomicRanges", quietly = TRUE)) {
    none <- c(none, GenomicRanges::GRanges())
  }
  headers <- c(ascat = paste(ascat_header, collapse = "\t"),
               penncnv = "Name\tChr\tPosition\tGC")
  for (probes in none) {
    for (format in names(headers)) {
      file <- withr::local_tempfile(fileext = ".txt")
      suppressMessages(write_gc_file(path, probes, file, format))
      expect_identical(readLines(file), unname(headers[format]))
    }
  }
})
