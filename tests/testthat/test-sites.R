# Restriction sites as users write them: enzyme names, ambiguity codes and
# "^" cut marks, resolved to the patterns the native routines take.

iupac_complement <- c(A = "T", C = "G", G = "C", T = "A", R = "Y", Y = "R",
                      S = "S", W = "W", K = "M", M = "K", B = "V", V = "B",
                      D = "H", H = "D", N = "N")

test_that("the enzyme table holds the array and chromatin-conformation enzymes", {
  table <- restriction_sites()
  expect_identical(names(table), c("name", "site", "source"))
  required <- c("AluI", "ApoI", "BamHI", "BglII", "Csp6I", "DpnII", "EcoRI",
                "HaeIII", "HindIII", "HinfI", "MboI", "MseI", "MspI", "NcoI",
                "NlaIII", "NotI", "NspI", "PstI", "Sau3AI", "SfiI", "StyI",
                "TaqI", "XbaI", "XhoI")
  expect_true(all(required %in% table$name))
  expect_false(anyDuplicated(tolower(table$name)) > 0)
  expect_true(all(nzchar(table$source)))
  # A name must never be read as a site of its letters.
  expect_false(any(grepl(brantoc:::site_pattern_chars, table$name)))
  # Each site resolves, with one "^", and reads the same on the other
  # strand: a typo in a palindrome shows.
  marks <- lengths(regmatches(table$site, gregexpr("^", table$site, fixed = TRUE)))
  expect_identical(table$name[marks != 1L], character())
  palindrome <- vapply(strsplit(gsub("^", "", table$site, fixed = TRUE), ""),
                       function(b) identical(rev(unname(iupac_complement[b])), b),
                       logical(1))
  expect_identical(table$name[!palindrome], character())
  expect_identical(brantoc:::resolve_sites(table$name)$patterns,
                   chartr("^", "|", table$site))
  # Sites as REBASE publishes them.
  published <- c(NspI = "RCATG^Y", StyI = "C^CWWGG", HinfI = "G^ANTC",
                 SfiI = "GGCCNNNN^NGGCC", BglI = "GCCNNNN^NGGC",
                 NlaIII = "CATG^", DpnII = "^GATC", MboI = "^GATC",
                 Sau3AI = "^GATC", MseI = "T^TAA", Csp6I = "G^TAC",
                 ApoI = "R^AATTY", MspI = "C^CGG", TaqI = "T^CGA",
                 HaeIII = "GG^CC", AluI = "AG^CT", HindIII = "A^AGCTT",
                 EcoRI = "G^AATTC", NotI = "GC^GGCCGC", XbaI = "T^CTAGA")
  expect_identical(table$site[match(names(published), table$name)],
                   unname(published))
})

test_that("names, sites and both marks resolve to the patterns the routines take", {
  cases <- list(
    list(sites = "NspI", patterns = "RCATG|Y", iupac = TRUE),
    list(sites = c("hindIII", "ECORI"), patterns = c("A|AGCTT", "G|AATTC"),
         iupac = FALSE),
    list(sites = c("StyI", "g|aattc", "A^AGCTT", "sfii"),
         patterns = c("C|CWWGG", "G|AATTC", "A|AGCTT", "GGCCNNNN|NGGCC"),
         iupac = TRUE),
    list(sites = c("gatc", "^GATC", "CATG^"),
         patterns = c("GATC", "|GATC", "CATG|"), iupac = FALSE),
    list(sites = "ggnta", patterns = "GGNTA", iupac = TRUE),
    list(sites = c(a = "A|AGCTT"), patterns = "A|AGCTT", iupac = FALSE),
    list(sites = character(), patterns = character(), iupac = FALSE)
  )
  for (case in cases) {
    expect_identical(brantoc:::resolve_sites(case$sites),
                     list(patterns = case$patterns, iupac = case$iupac),
                     info = paste(case$sites, collapse = " "))
  }
})

test_that("sites that would not be read as written are errors naming them", {
  cases <- list(
    list("A|AG^CTT", "element 1, \"A|AG^CTT\", holds more than one cut mark"),
    list(c("G|AATTC", "A||AGCTT"), "element 2, \"A||AGCTT\", holds more than one"),
    list("GGTCTC(1/5)", "\"GGTCTC(1/5)\", holds '(', '1', '/', '5', ')', neither bases"),
    list("GA ATTC", "holds ' ', neither a base, an ambiguity code nor a cut mark"),
    list("A-AGCTT", "holds '-'"),
    list("GGTCTC(1/5)", "type IIS sites, such as (1/5), cannot be written"),
    list(c("HindIII", ""), "element 2, \"\", holds no base"),
    list("|", "\"|\", holds no base"),
    list("^", "\"^\", holds no base"),
    list("EcoRJ", "\"EcoRJ\", is no known enzyme name (nearest: EcoRI"),
    list("Hind3", "nearest: HinfI, HincII, HindIII"),
    list("ACGU", "and no site: it holds 'U', neither a base"),
    list(NA_character_, "'sites' holds missing values (NA)"),
    list(1, "'sites' must be a character vector"),
    list(list("NspI"), "'sites' must be a character vector")
  )
  for (case in cases) {
    expect_error(brantoc:::resolve_sites(case[[1]]), case[[2]], fixed = TRUE,
                 info = deparse(case[[1]]))
  }
  expect_error(brantoc:::resolve_sites("A|A|A", arg = "enzymes"),
               "'enzymes' element 1", fixed = TRUE)
  expect_error(brantoc:::resolve_sites("sfi1"), "nearest: SfiI", fixed = TRUE)
  # A byte that is no text (in a UTF-8 session) or no site letter.
  expect_error(brantoc:::resolve_sites(c("HindIII", "g\xe9|ta")),
               "'sites' element 2", fixed = TRUE)
})

# ---------------------------------------------------------------------------
# Degenerate sites against their concrete expansions through R_WACA

iupac_bases <- list(A = "A", C = "C", G = "G", T = "T", R = c("A", "G"),
                    Y = c("C", "T"), S = c("C", "G"), W = c("A", "T"),
                    K = c("G", "T"), M = c("A", "C"), B = c("C", "G", "T"),
                    D = c("A", "G", "T"), H = c("A", "C", "T"),
                    V = c("A", "C", "G"), N = c("A", "C", "G", "T"))

# Every concrete site a pattern ("|" cut) stands for, cut kept.
expand_site <- function(site) {
  out <- ""
  for (ch in strsplit(toupper(site), "")[[1]]) {
    choices <- if (ch == "|") "|" else iupac_bases[[ch]]
    out <- as.vector(outer(out, choices, paste0))
  }
  out
}

# The sites with each one's expansions listed in its place.
expand_sites <- function(sites) {
  unlist(lapply(brantoc:::resolve_sites(sites)$patterns, expand_site))
}

expect_as_expanded <- function(path, start, end, sites, label) {
  got <- measure_probes(path, start, end, sites = sites)
  want <- waca(path, start, end, sites = expand_sites(sites))
  # R_WACA finds a fragment for a centre at 0, its left sentinel; the
  # package gives none there, as for any centre off the letters.
  at_zero <- (start + end) %/% 2L == 0L
  want$fragment_length[at_zero] <- NA_integer_
  want$fragment_gc[at_zero] <- NaN
  for (column in c("fragment_length", "fragment_gc", "gc_probe")) {
    expect_exactly(got[[column]], want[[column]],
                   label = paste(label, paste(sites, collapse = " "), column))
  }
  invisible(got)
}

test_that("degenerate sites give the numbers of their expansions on real genomes", {
  lambda <- test_path("fixtures", "lambda-phage.fa.gz")
  genomes <- c(lambda = lambda, ecoli = ecoli_path())
  genomes <- genomes[nzchar(genomes)]
  set.seed(14)
  for (name in names(genomes)) {
    path <- genomes[[name]]
    len <- if (name == "lambda") 48502L else 4639675L
    start <- c(sample(len, 400), 0L, 1L, len, len + 1L)
    end <- start + sample(c(0L, 24L, 500L), length(start), replace = TRUE)
    end[start > len - 1000L] <- start[start > len - 1000L]
    site_sets <- list("NspI", "StyI", c("NspI", "StyI"), "HinfI", "SfiI")
    if (name == "lambda") {
      site_sets <- c(site_sets, list(c("SfiI", "HindIII", "BglI"),
                                     c("HinfI", "DpnII", "MseI")))
    }
    for (sites in site_sets) expect_as_expanded(path, start, end, sites, name)
  }
  # NspI is not the site CATG: its R and Y count.
  skip_if(!nzchar(ecoli_path()), "E. coli genome not available")
  s <- c(100000, 200000, 300000)
  nsp <- measure_probes(ecoli_path(), s, s + 24, sites = "RCATG|Y")
  expect_false(identical(nsp$fragment_length,
                         measure_probes(ecoli_path(), s, s + 24, "CATG")$fragment_length))
})

test_that("degenerate sites tied at one start keep their place in the order", {
  set.seed(1414)
  # Random sequence with the sites planted where several start together:
  # GAATC is GANTC and GAWTC, CCATGG is StyI and CCWW and CATG inside NspI's
  # reach, and N, R letters of the genome that match no base.
  pieces <- c("GAATC", "GATTC", "CCATGG", "ACATGT", "GGCCAAGTCGGCC",
              "GCCTTAACGGC", "NNN", "R")
  parts <- character()
  for (k in 1:600) {
    parts <- c(parts, paste(sample(c("A", "C", "G", "T"), sample(0:40, 1),
                                   replace = TRUE), collapse = ""),
               sample(pieces, 1))
  }
  letters <- paste(parts, collapse = "")
  path <- local_fixture(fasta_text(letters))
  len <- nchar(letters)
  starts <- unlist(gregexpr("GA|CC|AC|GG|GC", letters))
  start <- c(starts, starts - 1L, sample(len, 200), 0L, len)
  end <- start + sample(0:3, length(start), replace = TRUE)
  end[start >= len] <- start[start >= len]
  for (sites in list(c("G|ANTC", "GAWTC|", "StyI", "CCWW|"),
                     c("CCWW|", "GAWTC|", "StyI", "G|ANTC"),
                     c("NspI", "CATG", "C^ATG", "RCATG"),
                     c("SfiI", "GGCC|", "BglI", "gcc"),
                     c("|NNNN", "HinfI"))) {
    got <- expect_as_expanded(path, start, end, sites, "planted")
    portable <- withr::with_envvar(c(BRANTOC_PORTABLE = "1"),
                                   measure_probes(path, start, end, sites = sites))
    expect_identical(portable, got)
  }
})

test_that("names equal their sites, '^' equals '|', and measure_genome routes them alike", {
  lambda <- test_path("fixtures", "lambda-phage.fa.gz")
  start <- seq(1, 48000, by = 700)
  by_site <- measure_probes(lambda, start, start + 24,
                            sites = c("RCATG|Y", "C|CWWGG", "A|AGCTT"))
  expect_identical(measure_probes(lambda, start, start + 24,
                                  sites = c("NspI", "styi", "HindIII")), by_site)
  expect_identical(measure_probes(lambda, start, start + 24,
                                  sites = c("RCATG^Y", "c^cwwgg", "A^AGCTT")), by_site)
  concrete <- measure_probes(lambda, start, start + 24, sites = "HindIII")
  expect_identical(concrete$fragment_length,
                   waca(lambda, start, start + 24, sites = "A|AGCTT")$fragment_length)

  # Chromosome files in a directory: concrete sites through R_WACA,
  # degenerate ones through the records routine; both as measure_probes.
  con <- gzfile(lambda)
  letters <- paste(readLines(con)[-1], collapse = "")
  close(con)
  dir <- withr::local_tempdir()
  writeLines(c(">a", substr(letters, 1, 30000)), file.path(dir, "chrA.fa"))
  writeLines(c(">b", substring(letters, 30001)), file.path(dir, "chrB.fa"))
  probes <- data.frame(chrom = c("chrB", "chrA", "chrA", "chrB"),
                       start = c(100, 5000, 29990, 18000),
                       end = c(124, 5024, 30000, 18400))
  for (sites in list(c("NspI", "StyI"), "HindIII")) {
    got <- suppressMessages(measure_genome(dir, probes, sites))
    for (chrom in c("chrA", "chrB")) {
      rows <- probes$chrom == chrom
      one <- measure_probes(file.path(dir, paste0(chrom, ".fa")),
                            probes$start[rows], probes$end[rows], sites)
      expect_identical(got$fragment_length[rows], one$fragment_length)
      expect_identical(got$fragment_gc[rows], one$fragment_gc)
    }
  }
  # ... and a file of two records in the directory is refused with them.
  writeLines(c(">b1", "ACGTRCATGY", ">b2", "ACGT"), file.path(dir, "chrB.fa"))
  expect_error(suppressMessages(measure_genome(dir, probes, "NspI")),
               "chromosome 'chrB'", fixed = TRUE)
  expect_error(measure_genome(dir, probes, c("NspI", "EcoRJ")),
               "'sites' element 2, \"EcoRJ\"", fixed = TRUE)
})
