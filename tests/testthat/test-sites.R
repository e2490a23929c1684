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
  for (k in seq_len(nrow(table))) {
    site <- table$site[k]
    expect_identical(lengths(regmatches(site, gregexpr("\\^", site))), 1L,
                     info = table$name[k])
    bases <- strsplit(gsub("^", "", site, fixed = TRUE), "")[[1]]
    expect_identical(rev(unname(iupac_complement[bases])), bases,
                     info = table$name[k])
    expect_identical(brantoc:::resolve_sites(table$name[k])$patterns,
                     chartr("^", "|", site), info = table$name[k])
  }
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
})
