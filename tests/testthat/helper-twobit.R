# A writer of .2bit files for the tests, from the layout of the format:
# header (signature, version, record count, reserved), index (name length
# byte, name, offset of 32 bits, 64 in version 1), records (letter count, N
# blocks, mask blocks, reserved word, bases four to a byte, T C A G as 0-3,
# the first base in the high bits).

# Words of 32 bits, four bytes each, least significant first unless
# big_endian.
tb_words <- function(x, big_endian = FALSE) {
  x <- as.double(x)
  b <- rbind(x %% 256, (x %/% 256) %% 256, (x %/% 65536) %% 256, (x %/% 16777216) %% 256)
  if (big_endian) b <- b[4:1, , drop = FALSE]
  as.raw(b)
}

tb_longs <- function(x, big_endian = FALSE) {
  lo <- tb_words(x %% 2^32, big_endian)
  hi <- tb_words(x %/% 2^32, big_endian)
  if (big_endian) c(hi, lo) else c(lo, hi)
}

# Runs of TRUE in flags: 0-based starts and sizes.
tb_runs <- function(flags) {
  r <- rle(flags)
  ends <- cumsum(r$lengths)
  list(starts = (ends - r$lengths)[r$values], sizes = r$lengths[r$values])
}

# One record: N runs become N blocks (`n_blocks` replaces them when given,
# as list(starts, sizes)), lower-case runs mask blocks.
tb_record <- function(letters, big_endian = FALSE, n_blocks = NULL) {
  ch <- strsplit(letters, "")[[1]]
  up <- toupper(ch)
  n <- if (is.null(n_blocks)) tb_runs(up == "N") else n_blocks
  m <- tb_runs(ch != up)
  codes <- match(up, c("T", "C", "A", "G"), nomatch = 1L) - 1L
  codes <- c(codes, integer((4L - length(codes) %% 4L) %% 4L))
  q <- matrix(codes, nrow = 4L)
  w <- function(x) tb_words(x, big_endian)
  c(w(length(ch)), w(length(n$starts)), w(n$starts), w(n$sizes),
    w(length(m$starts)), w(m$starts), w(m$sizes), w(0),
    as.raw(q[1L, ] * 64L + q[2L, ] * 16L + q[3L, ] * 4L + q[4L, ]))
}

# A .2bit file of the named records (letters A, C, G, T and N in either
# case). Returns the bytes and where each record and index entry starts
# (1-based byte positions), for the tests that damage them.
tb_layout <- function(records, version = 0L, big_endian = FALSE, n_blocks = list()) {
  bodies <- lapply(seq_along(records), function(k) {
    tb_record(records[[k]], big_endian, n_blocks[[names(records)[k]]])
  })
  offset_bytes <- if (version == 1L) 8L else 4L
  entry_sizes <- 1L + nchar(names(records), type = "bytes") + offset_bytes
  index_end <- 16 + sum(entry_sizes)
  offsets <- index_end + cumsum(c(0, lengths(bodies)))[seq_along(bodies)]
  entries <- lapply(seq_along(records), function(k) {
    name <- charToRaw(names(records)[k])
    c(as.raw(length(name)), name,
      if (version == 1L) tb_longs(offsets[k], big_endian) else tb_words(offsets[k], big_endian))
  })
  header <- tb_words(c(0x1A412743, version, length(records), 0), big_endian)
  list(bytes = c(header, unlist(entries), unlist(bodies)),
       entries = 17 + cumsum(c(0, entry_sizes))[seq_along(records)],
       records = offsets + 1)
}

twobit_bytes <- function(records, ...) tb_layout(records, ...)$bytes

# The same records as a FASTA file.
twobit_fasta <- function(records) {
  paste0(vapply(names(records), function(n) fasta_text(records[[n]], paste0(">", n)), ""),
         collapse = "")
}
