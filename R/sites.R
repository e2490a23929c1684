# Restriction sites as users write them: enzyme names from the table shipped
# in inst/extdata/enzymes.csv, sites of bases and IUPAC ambiguity codes in
# either case, and "|" or "^" as the cut mark.

# Every character a site may hold: bases, ambiguity codes, the two marks.
site_pattern_chars <- "^[ACGTRYSWKMBDHVNacgtryswkmbdhvn|^]*$"
ambiguity_code_chars <- "[RYSWKMBDHVNryswkmbdhvn]"

restriction_sites <- function() {
  path <- system.file("extdata", "enzymes.csv", package = "brantoc")
  if (!nzchar(path)) {
    stop_arg("the enzyme table of brantoc (extdata/enzymes.csv) is missing; ",
             "reinstall the package")
  }
  utils::read.csv(path, colClasses = "character", strip.white = TRUE)
}

# Turns `sites` (enzyme names and site patterns, mixed) into the patterns
# the native routines take: upper-case, the cut marked with "|".  `iupac`
# is TRUE when a pattern holds an ambiguity code and so must be read by the
# IUPAC parse; R_WACA's own parse would drop such letters.  Stops, naming
# the argument and the site, on anything that would not be read as written.
resolve_sites <- function(sites, arg = "sites") {
  if (!is.character(sites)) {
    stop_arg("'", arg, "' must be a character vector of enzyme names or ",
             "site patterns, such as \"HindIII\" or \"A|AGCTT\"")
  }
  if (anyNA(sites)) {
    stop_arg("'", arg, "' holds missing values (NA), first at element ",
             which(is.na(sites))[1L])
  }
  sites <- as.vector(sites)
  if (!all(validEnc(sites))) {
    stop_arg("'", arg, "' element ", which(!validEnc(sites))[1L], " is not ",
             "valid text in its encoding")
  }
  patterns <- sites
  plain <- grepl(site_pattern_chars, sites)
  if (!all(plain)) {
    table <- restriction_sites()
    hit <- match(tolower(sites), tolower(table$name))
    named <- !plain & !is.na(hit)
    patterns[named] <- table$site[hit[named]]
    unknown <- which(!plain & is.na(hit))
    if (length(unknown)) stop_unknown_site(sites, unknown[1L], table$name, arg)
  }
  for (k in seq_along(patterns)) {
    marks <- lengths(regmatches(patterns[k], gregexpr("[|^]", patterns[k])))
    if (marks > 1L) {
      stop_arg(site_label(sites, k, arg), " holds more than one cut mark ",
               "('|' or '^')")
    }
    if (!grepl("[A-Za-z]", patterns[k])) {
      stop_arg(site_label(sites, k, arg), " holds no base")
    }
  }
  patterns <- toupper(chartr("^", "|", patterns))
  list(patterns = patterns,
       iupac = any(grepl(ambiguity_code_chars, patterns)))
}

site_label <- function(sites, k, arg) {
  paste0("'", arg, "' element ", k, ", \"", sites[k], "\",")
}

# A string that is neither a known enzyme name nor a site.  One of letters
# and digits alone reads as a name, and the nearest names are offered;
# anything else reads as a site with characters it may not hold.
stop_unknown_site <- function(sites, k, names, arg) {
  chars <- strsplit(sites[k], "")[[1L]]
  foreign <- unique(chars[!grepl(site_pattern_chars, chars)])
  what <- if (length(foreign) > 1L) {
    "neither bases, ambiguity codes nor cut marks"
  } else {
    "neither a base, an ambiguity code nor a cut mark"
  }
  foreign <- paste0("'", foreign, "'", collapse = ", ")
  if (grepl("^[A-Za-z0-9]+$", sites[k])) {
    distance <- drop(utils::adist(tolower(sites[k]), tolower(names)))
    nearest <- names[order(distance)][seq_len(min(3L, length(names)))]
    stop_arg(site_label(sites, k, arg), " is no known enzyme name (nearest: ",
             paste(nearest, collapse = ", "), "; see restriction_sites()) ",
             "and no site: it holds ", foreign, ", ", what)
  }
  stop_arg(site_label(sites, k, arg), " holds ", foreign, ", ", what,
           " ('|' or '^')",
           if (grepl("[()/0-9]", sites[k])) {
             "; the cut offsets of type IIS sites, such as (1/5), cannot be written"
           })
}

# The site syntax the records routine takes for resolved sites: 0 reads them
# as R_WACA does, 1 with ambiguity codes.
site_syntax <- function(sites) {
  if (sites$iupac) 1L else 0L
}
