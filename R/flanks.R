# Flanks: the windows measured around every probe besides its own span.  A
# flank of f positions widens the probe's span by f on each side; its GC
# column is gc_<label>, the label being the flank's name or made from its
# value (150000 -> "150kb", 1e6 -> "1Mb", 12 -> "12bp").

default_flanks <- c(150000, 500000)

# The label of each flank value: whole Mb, whole kb, else bp.
flank_labels <- function(values) {
  ifelse(values >= 1e6 & values %% 1e6 == 0, paste0(values %/% 1e6, "Mb"),
         ifelse(values >= 1e3 & values %% 1e3 == 0,
                paste0(values %/% 1e3, "kb"),
                paste0(format(values, scientific = FALSE, trim = TRUE),
                       "bp")))
}

# The checked flanks as an integer vector named by their GC columns, in the
# order given.
check_flanks <- function(flanks, arg = "flanks") {
  if (!is.numeric(flanks) || is.factor(flanks)) {
    stop_arg("'", arg, "' must be a numeric vector of whole numbers from 0 ",
             "to ", .Machine$integer.max, ", not ",
             if (is.null(flanks)) "NULL" else paste0("a ", class(flanks)[1L]))
  }
  bad <- is.na(flanks) | !is.finite(flanks) | flanks != round(flanks) |
    flanks < 0 | flanks > .Machine$integer.max
  if (any(bad)) {
    k <- which(bad)[1L]
    stop_arg("'", arg, "' must hold whole numbers from 0 to ",
             .Machine$integer.max, "; element ", k, " is ",
             format(flanks[k], digits = 15))
  }
  values <- as.vector(flanks)
  if (!length(values)) return(stats::setNames(integer(), character()))
  labels <- flank_labels(values)
  given <- names(flanks)
  if (!is.null(given)) {
    named <- !is.na(given) & nzchar(given)
    labels[named] <- given[named]
  }
  columns <- paste0("gc_", labels)
  taken <- c("gc_probe", columns)
  dup <- anyDuplicated(taken)
  if (dup) {
    stop_arg("'", arg, "' gives two windows the column '", taken[dup],
             "' (flank ", format(values[dup - 1L], scientific = FALSE),
             "); give them distinct names")
  }
  values <- as.integer(values)
  names(values) <- columns
  # write_gc_file()'s PennCNV values by the gc5Base rows travel as a window
  # marked so (see gc5base_flank).
  rule <- attr(flanks, "gc5base")
  if (is.logical(rule) && length(rule) == length(values) && !anyNA(rule) &&
      any(rule)) {
    attr(values, "gc5base") <- rule
  }
  values
}

# One whole number from 0 to the integer range's top.
check_min_bases <- function(min_bases, arg = "min_bases") {
  if (!is.numeric(min_bases) || length(min_bases) != 1L || is.na(min_bases) ||
      min_bases < 0 || min_bases != round(min_bases) ||
      min_bases > .Machine$integer.max) {
    stop_arg("'", arg, "' must be one whole number, 0 or more, not ",
             if (length(min_bases) == 1L) format(min_bases) else
               paste0("a vector of length ", length(min_bases)))
  }
  as.integer(min_bases)
}

# The measure columns for a set of checked flanks, in the order of the
# results.
measure_column_names <- function(flanks) {
  c("gc_probe", names(flanks), "fragment_length", "fragment_gc")
}

# The flanks of a result of measure_probes() or measure_genome(): a named
# numeric vector from GC column name to flank, in column order.  It is the
# "flanks" attribute of a data frame (the metadata of a GRanges); without
# one, the gc_<n>bp / gc_<n>kb / gc_<n>Mb columns of x are read back.
measure_flanks <- function(x) {
  kept <- if (is_granges(x)) {
    x@metadata$flanks
  } else {
    attr(x, "flanks", exact = TRUE)
  }
  columns <- if (is_granges(x)) names(GenomicRanges::mcols(x)) else names(x)
  if (is.numeric(kept) && !is.null(names(kept))) {
    return(kept[names(kept) %in% columns])
  }
  pattern <- "^gc_([0-9]+)(bp|kb|Mb)$"
  found <- grep(pattern, columns, value = TRUE)
  scale <- c(bp = 1, kb = 1e3, Mb = 1e6)
  values <- as.numeric(sub(pattern, "\\1", found)) *
    scale[sub(pattern, "\\2", found)]
  names(values) <- found
  values
}

# The "flanks" attribute of a result: GC column name -> flank, as doubles.
as_flank_attribute <- function(flanks) {
  stats::setNames(as.numeric(flanks), names(flanks))
}
