# The names probes go by in the files the package writes (GC files) and
# reads (signal files), so that one probe has one name in all of them:
#
#   - the column `name` (of a data frame, or among a GRanges' metadata);
#   - else the names of a GRanges, or the row names of a data frame when
#     they are text: integer row names (1, 2, ..., or what is left of them
#     after subsetting or reordering) name nothing;
#   - else <chrom>_<start>, or <start> without a chrom column, the position
#     written as a whole number (chr1_100000, never chr1_1e+05).
#
# Names come back as UTF-8, whatever encoding they were marked with, so
# that a file holds one encoding and matches a file written by another
# session.  `chrom` and `start` are the probes' columns; the attribute
# "source" says where the names came from, for messages.
probe_names <- function(probes, chrom, start, arg = "probes") {
  granges <- is_granges(probes)
  given <- if (granges) GenomicRanges::mcols(probes)[["name"]] else
    probes[["name"]]
  source <- paste0("'", arg, "$name'")
  if (is.null(given) && granges && !is.null(names(probes))) {
    given <- names(probes)
    source <- paste0("the names of '", arg, "'")
  }
  if (is.null(given) && !granges &&
      is.character(.row_names_info(probes, type = 0L))) {
    given <- row.names(probes)
    source <- paste0("the row names of '", arg, "'")
  }
  if (is.null(given)) {
    given <- if (is.null(chrom) || !length(start)) position_text(start) else
      paste0(as.character(chrom), "_", position_text(start))
    source <- "the names made from chromosome and start"
  }
  if (is.factor(given)) given <- as.character(given)
  if (is.numeric(given)) {
    whole <- !is.na(given) & is.finite(given) & given == round(given)
    text <- as.character(given)
    text[whole] <- position_text(given[whole])
    given <- text
  }
  if (!is.character(given)) stop_arg(source, " must be character")
  structure(enc2utf8(given), source = source)
}

# Whole numbers as text without exponent: 100000 as "100000".
position_text <- function(x) {
  out <- sprintf("%.0f", as.double(x))
  out[is.na(x)] <- NA_character_
  out
}
