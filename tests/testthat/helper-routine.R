# Shared helpers for the tests of the native routine R_WACA: a wrapper that
# calls it through .C and names its outputs, fixture writers, and a
# deliberately literal R model of what the routine measures (sequence
# reading, probe windows, restriction fragments), used as the reference in
# differential tests.

output_names <- c("gc_150kb", "gc_500kb", "gc_probe", "fragment_gc", "fragment_length")

int_max <- .Machine$integer.max
int_min_dbl <- -2^31          # what NA_integer_ is inside the routine

# Output vectors prefilled with a value the routine never produces, so that an
# element it forgets to write shows up.
sentinel_outputs <- function(len, value = -7) {
  list(
    gc_150kb = rep(as.double(value), len),
    gc_500kb = rep(as.double(value), len),
    gc_probe = rep(as.double(value), len),
    fragment_gc = rep(as.double(value), len),
    fragment_length = rep(as.integer(value), len)
  )
}

# The argument list of one call, in the routine's order.
waca_args <- function(file, start, end = start, sites = character(),
                      n = length(start), site_count = length(sites),
                      outputs = NULL) {
  if (is.null(outputs)) outputs <- sentinel_outputs(length(start))
  c(list(
    genome_file = as.character(file),
    sites = as.character(sites),
    site_count = as.integer(site_count),
    probe_count = as.integer(n),
    probe_start = as.integer(start),
    probe_end = as.integer(end)
  ), outputs[output_names])
}

# Calls R_WACA and returns its five outputs, named.
waca <- function(file, start, end = start, sites = character(),
                 n = length(start), site_count = length(sites),
                 outputs = NULL, naok = FALSE) {
  args <- waca_args(file, start, end, sites, n, site_count, outputs)
  res <- do.call(.C, c(list("R_WACA"), args, list(NAOK = naok, PACKAGE = "brantoc")))
  res[output_names]
}

# ---------------------------------------------------------------------------
# Fixtures

as_bytes <- function(content) {
  if (is.raw(content)) content else charToRaw(paste0(content, collapse = ""))
}

# Writes content (a string, pasted strings, or raw bytes) exactly as given to a
# temporary file removed when the calling test ends.
local_fixture <- function(content, fileext = ".fa", .local_envir = parent.frame()) {
  path <- withr::local_tempfile(fileext = fileext, .local_envir = .local_envir)
  writeBin(as_bytes(content), path)
  path
}

# A FASTA text: header line, then the sequence in lines of `width` letters.
fasta_text <- function(seq, header = ">chr1", width = 60, eol = "\n") {
  n <- nchar(seq)
  if (n == 0) return(paste0(header, eol))
  starts <- seq(1, n, by = width)
  lines <- substring(seq, starts, pmin(starts + width - 1, n))
  paste0(header, eol, paste0(lines, eol, collapse = ""))
}

# Random letters as one string.
random_seq <- function(n, letters = c("A", "C", "G", "T"), prob = NULL) {
  paste0(sample(letters, n, replace = TRUE, prob = prob), collapse = "")
}

# ---------------------------------------------------------------------------
# Literal reference model

member_bytes <- charToRaw("ACGTNRYMSKWBDHVacgtnrymskwbdhv")

# The sequence the routine loads from the bytes of a file: the first piece
# (through the first newline if it comes within the first 1,023 bytes,
# otherwise the first 1,023 bytes) is dropped; of every later byte, the
# sequence letters are kept, upper-cased, in file order.
ref_letters <- function(bytes) {
  bytes <- as_bytes(bytes)
  if (length(bytes) == 0) return(character())
  newline <- which(bytes == as.raw(10L))[1]
  first <- if (!is.na(newline) && newline <= 1023) newline else min(1023L, length(bytes))
  rest <- bytes[-seq_len(first)]
  rest <- rest[rest %in% member_bytes]
  if (length(rest) == 0) return(character())
  toupper(strsplit(rawToChar(rest), "")[[1]])
}

as_letters <- function(g) {
  if (length(g) == 1 && nchar(g) != 1) strsplit(g, "")[[1]] else g
}

gc_class <- c("C", "G", "S")
at_class <- c("A", "T", "W")

# Class of each letter: 1 for C, G, S; 2 for A, T, W; 0 for every other code.
letter_class <- function(g) {
  as.integer(g %in% gc_class) + 2L * as.integer(g %in% at_class)
}

# GC fraction of positions from..to of g (letters at 1..length(g)), counted
# position by position; the sentinel positions 0 and length + 1 belong to
# neither class; an empty window or one without either class gives 0 / 0.
ref_window_gc <- function(g, from, to, cls = letter_class(g)) {
  gc <- 0L
  at <- 0L
  if (from <= to) {
    stopifnot(from >= 0, to <= length(cls) + 1)
    a <- max(from, 1)
    b <- min(to, length(cls))
    if (a <= b) {
      w <- cls[a:b]
      gc <- sum(w == 1L)
      at <- sum(w == 2L)
    }
  }
  gc / (at + gc)
}

# Probe positions as the routine sees them: NA is the most negative integer.
probe_positions <- function(x) {
  x <- as.double(x)
  x[is.na(x)] <- int_min_dbl
  x
}

# Window of one probe widened by flank (in exact arithmetic) and cut to
# 1..genome length.
ref_probe_window <- function(start, end, flank, genome_length) {
  from <- start - flank
  if (from <= 0) from <- 1
  to <- end + flank
  if (to > genome_length) to <- genome_length
  c(from, to)
}

# A pattern string as the routine reads it: its bases (A, C, G, T in either
# case, upper-cased) and the number of bases before its last "|".
ref_parse_site <- function(pattern) {
  chars <- strsplit(pattern, "", useBytes = TRUE)[[1]]
  bases <- character()
  cut <- 0L
  for (ch in chars) {
    if (ch %in% c("A", "C", "G", "T", "a", "c", "g", "t")) {
      bases <- c(bases, toupper(ch))
    } else if (ch == "|") {
      cut <- length(bases)
    }
  }
  list(bases = bases, cut = cut)
}

# Patterns with no base never occur.
ref_parse_sites <- function(sites) {
  parsed <- lapply(sites, ref_parse_site)
  parsed[vapply(parsed, function(p) length(p$bases) > 0, logical(1))]
}

# For every position 1..length(g): the index (into patterns) of the first
# pattern, in the given order, whose bases stand at positions p, p + 1, ...,
# all within the sequence; 0 where none does.
ref_first_occurrence <- function(g, patterns) {
  hit <- integer(length(g))
  for (p in seq_along(g)) {
    for (j in seq_along(patterns)) {
      b <- patterns[[j]]$bases
      last <- p + length(b) - 1
      if (last <= length(g) && all(g[p:last] == b)) {
        hit[p] <- j
        break
      }
    }
  }
  hit
}

# Directional scan, position by position from `position` towards `limit`
# (never tested): the cut next to the first occurrence met.
ref_find_cut <- function(hit, patterns, position, limit, step) {
  if (!any(hit > 0)) return(limit)   # nothing occurs: the scan runs to its limit
  p <- position
  while (p != limit) {
    j <- hit[p]
    if (j > 0) {
      cut <- patterns[[j]]$cut
      return(if (step > 0) p + cut - 1 else p + cut)
    }
    p <- p + step
  }
  limit
}

# Fragment ends of every probe; centre = (start + end) / 2 truncated toward
# zero, in exact arithmetic; centres outside 0..length give NA ends.
ref_fragment_ends <- function(g, sites, start, end) {
  patterns <- ref_parse_sites(sites)
  hit <- ref_first_occurrence(g, patterns)
  len <- length(g)
  start <- probe_positions(start)
  end <- probe_positions(end)
  left <- right <- rep(NA_real_, length(start))
  for (i in seq_along(start)) {
    centre <- trunc((start[i] + end[i]) / 2)
    if (centre < 0 || centre > len) next
    right[i] <- ref_find_cut(hit, patterns, centre + 1, len + 1, +1)
    left[i] <- ref_find_cut(hit, patterns, centre, 0, -1)
  }
  list(left = left, right = right)
}

# All five outputs the routine should give for the loaded letters g.
ref_measure <- function(g, start, end = start, sites = character()) {
  g <- as_letters(g)
  len <- length(g)
  start <- probe_positions(start)
  end <- probe_positions(end)
  n <- length(start)
  cls <- letter_class(g)
  window <- function(flank) {
    vapply(seq_len(n), function(i) {
      w <- ref_probe_window(start[i], end[i], flank, len)
      ref_window_gc(g, w[1], w[2], cls)
    }, double(1))
  }
  ends <- ref_fragment_ends(g, sites, start, end)
  frag_gc <- vapply(seq_len(n), function(i) {
    if (is.na(ends$left[i])) NaN else ref_window_gc(g, ends$left[i], ends$right[i], cls)
  }, double(1))
  list(
    gc_150kb = window(150000),
    gc_500kb = window(500000),
    gc_probe = window(0),
    fragment_gc = frag_gc,
    fragment_length = as.integer(ends$right - ends$left + 1)
  )
}

# ---------------------------------------------------------------------------
# Vectorised reference for long sequences, same meaning as the literal one:
# class counts through cumulative sums, occurrences gathered once with
# overlapping regular-expression matches.

class_cumsums <- function(g) {
  list(gc = c(0L, cumsum(g %in% gc_class)), at = c(0L, cumsum(g %in% at_class)))
}

# GC fraction of windows from..to (vectors); bounds within 0..length + 1.
cum_window_gc <- function(cs, from, to) {
  len <- length(cs$gc) - 1
  a <- pmax(from, 1)
  b <- pmin(to, len)
  empty <- a > b
  a[empty] <- 1
  b[empty] <- 0
  gc <- cs$gc[b + 1] - cs$gc[a]
  at <- cs$at[b + 1] - cs$at[a]
  gc / (at + gc)
}

cum_probe_windows <- function(cs, start, end, flank) {
  len <- length(cs$gc) - 1
  start <- probe_positions(start)
  end <- probe_positions(end)
  cum_window_gc(cs, pmax(start - flank, 1), pmin(end + flank, len))
}

# Starts of every occurrence of every pattern; at one start the pattern listed
# first wins. Returns starts (sorted) and the cut offset of the winner.
site_occurrences <- function(seq_string, sites) {
  patterns <- ref_parse_sites(sites)
  occ <- lapply(seq_along(patterns), function(j) {
    b <- paste0(patterns[[j]]$bases, collapse = "")
    m <- gregexpr(paste0("(?=", b, ")"), seq_string, perl = TRUE)[[1]]
    m <- if (m[1] == -1) integer() else as.integer(m)
    data.frame(start = m, order = rep(j, length(m)),
               cut = rep(patterns[[j]]$cut, length(m)))
  })
  occ <- do.call(rbind, c(list(data.frame(start = integer(), order = integer(),
                                          cut = integer())), occ))
  occ <- occ[order(occ$start, occ$order), ]
  occ[!duplicated(occ$start), ]
}

cum_measure <- function(seq_string, start, end, sites, cs = NULL) {
  if (is.null(cs)) cs <- class_cumsums(strsplit(seq_string, "")[[1]])
  len <- length(cs$gc) - 1
  occ <- site_occurrences(seq_string, sites)
  start <- probe_positions(start)
  end <- probe_positions(end)
  centre <- trunc((start + end) / 2)
  on_seq <- centre >= 0 & centre <= len
  k <- findInterval(centre, occ$start)   # occurrences starting at or before centre
  left <- ifelse(k == 0, 0, occ$start[pmax(k, 1)] + occ$cut[pmax(k, 1)])
  right <- ifelse(k + 1 > nrow(occ), len + 1,
                  occ$start[pmin(k + 1, nrow(occ))] + occ$cut[pmin(k + 1, nrow(occ))] - 1)
  left[!on_seq] <- NA
  right[!on_seq] <- NA
  frag_gc <- rep(NaN, length(start))
  frag_gc[on_seq] <- cum_window_gc(cs, left[on_seq], right[on_seq])
  list(
    gc_150kb = cum_probe_windows(cs, start, end, 150000),
    gc_500kb = cum_probe_windows(cs, start, end, 500000),
    gc_probe = cum_probe_windows(cs, start, end, 0),
    fragment_gc = frag_gc,
    fragment_length = as.integer(right - left + 1)
  )
}

# The bundled E. coli K-12 genome, or "" when it is not available.
ecoli_path <- function() {
  p <- system.file("extdata", "ecoli-k12-mg1655.fa.gz", package = "brantoc")
  if (!nzchar(p)) {
    p <- "/work/shared/data/ecoli-k12-mg1655.fa.gz"
    if (!file.exists(p)) p <- ""
  }
  p
}

# Expects the file at path to load as the letters `expected` (a string):
# a probe on every position 0..length + 1 shows each letter's class through
# gc_probe and the length through the fragment of no site (length + 2); the
# four one-base sites A, C, G and T show where each base stands.
expect_loaded_sequence <- function(path, expected, label = path) {
  g <- as_letters(expected)
  pos <- 0:(length(g) + 1)
  expect_exactly(waca(path, pos), ref_measure(g, pos), label = label)
  for (base in c("A", "C", "G", "T")) {
    ends <- ref_fragment_ends(g, base, pos, pos)
    expect_exactly(
      waca(path, pos, sites = base)$fragment_length,
      as.integer(ends$right - ends$left + 1),
      label = paste(label, "with site", base)
    )
  }
}

# expect_identical() of the third edition does not tell NA from NaN; the
# routine's outputs must be NaN, never NA, so they are compared with
# identical() itself.
expect_exactly <- function(object, expected, label = NULL) {
  if (is.null(label)) label <- paste(deparse(substitute(object)), collapse = " ")
  same <- identical(object, expected)
  message <- ""
  if (!same) {
    diff <- all.equal(object, expected, tolerance = 0)
    if (isTRUE(diff)) diff <- "the values are equal but not identical (types or attributes)"
    x <- unlist(object)
    y <- unlist(expected)
    if (is.numeric(x) && is.numeric(y) && length(x) == length(y)) {
      odd <- which(is.nan(x) != is.nan(y) | is.na(x) != is.na(y))
      if (length(odd)) {
        where <- if (is.null(names(x))) odd else names(x)[odd]
        diff <- c(diff, paste("NA and NaN differ at", paste(head(where, 8), collapse = ", ")))
      }
    }
    message <- paste0(label, " is not identical to the expected value.\n",
                      paste(diff, collapse = "\n"))
  }
  testthat::expect(same, message)
  invisible(object)
}
