new_measures <- function(df, flanks) {
  class(df) <- c("brantoc_measures", "data.frame")
  attr(df, "flanks") <- as_flank_attribute(flanks)
  df
}

measure_probes <- function(genome_file, start, end = start,
                           sites = character(), chrom = NULL,
                           flanks = default_flanks, min_bases = 1,
                           cores = 1L) {
  path <- check_sequence_file(genome_file, "genome_file")
  start <- check_positions(start, "start")
  end <- check_positions(end, "end")
  if (length(start) != length(end)) {
    stop_arg("'start' and 'end' must have the same length (",
             length(start), " and ", length(end), ")")
  }
  sites <- resolve_sites(sites, "sites")
  flanks <- check_flanks(flanks, "flanks")
  min_bases <- check_min_bases(min_bases, "min_bases")
  # Threads of the native library decode a gzip file beside the measuring;
  # beyond the CPUs this process may run on they would only wait.
  threads <- min(check_cores(cores, "cores"), usable_cpus())
  if (!is.null(chrom) && (!is.character(chrom) || length(chrom) != 1L ||
                          is.na(chrom) || !nzchar(chrom))) {
    stop_arg("'chrom' must be NULL or the name of one record of ",
             "'genome_file'")
  }
  # The routine runs first: it turns down a FIFO or device before anything
  # opens it (which would wait for a writer), then the header is looked at.
  rows <- list(seq_along(start))
  if (is.null(chrom)) {
    # The file's one record, read as R_WACA reads it; a file of more records
    # is turned down.
    walked <- run_records(path, sites$patterns, NULL, rows, start, end,
                          site_syntax = site_syntax(sites), flanks = flanks,
                          min_bases = min_bases, threads = threads)
    if (length(walked$names) > 1L) {
      stop_arg("'genome_file' holds ", length(walked$names), " records (",
               record_list(walked$names), "), not one: measure them all ",
               "with measure_genome(), or one of them with chrom = \"name\"")
    }
    if (!is_twobit_file(path)) check_header(path)
  } else {
    walked <- run_records(path, sites$patterns, chrom, rows, start, end,
                          site_syntax = site_syntax(sites), flanks = flanks,
                          min_bases = min_bases, threads = threads)
    check_record_names(walked$names, path)
    if (walked$record_letters < 0) {
      stop_arg("'genome_file' holds no record named '", chrom, "'; its ",
               "records are ", record_list(walked$names))
    }
  }
  new_measures(data.frame(start = start, end = end, walked$measures,
                          check.names = FALSE), flanks)
}

# The first names of a list of records, and how many there are in all.
record_list <- function(names) {
  shown <- shown_names(utils::head(names, 10L))
  paste0(paste0("'", shown, "'", collapse = ", "),
         if (length(names) > length(shown)) {
           paste0(" and ", length(names) - length(shown), " more")
         })
}

# Names from a file as messages show them: valid UTF-8 as it is, any other
# byte and control characters as \xNN (so that the message is valid text
# whatever the file held), and names of more than `limit` characters cut
# short with their length in bytes.
shown_names <- function(names, limit = 60L) {
  names <- as.character(names)
  vapply(names, function(name) {
    bytes <- charToRaw(name)
    if (validUTF8(name) && !any(bytes < as.raw(0x20) | bytes == as.raw(0x7f))) {
      Encoding(name) <- "UTF-8"
      if (nchar(name) <= limit) return(name)
      return(paste0(substr(name, 1L, limit), "... (", length(bytes), " bytes)"))
    }
    # Only the first characters are looked at: at most 4 bytes each.
    head <- bytes[seq_len(min(length(bytes), 4L * limit))]
    out <- character()
    at <- 1L
    while (at <= length(head) && length(out) < limit) {
      len <- utf8_length(head, at)
      if (len == 0L) {
        out <- c(out, sprintf("\\x%02x", as.integer(head[at])))
        len <- 1L
      } else {
        piece <- rawToChar(head[at:(at + len - 1L)])
        Encoding(piece) <- "UTF-8"
        out <- c(out, piece)
      }
      at <- at + len
    }
    shown <- paste(out, collapse = "")
    if (at <= length(bytes)) {
      shown <- paste0(shown, "... (", length(bytes), " bytes)")
    }
    enc2utf8(shown)
  }, "", USE.NAMES = FALSE)
}

# The length of the valid UTF-8 character at bytes[at], 0 when none starts
# there (a stray byte, an overlong form, a surrogate, beyond U+10FFFF, or a
# control character).
utf8_length <- function(bytes, at) {
  b <- as.integer(bytes[at:min(length(bytes), at + 3L)])
  c <- b[1L]
  if (c < 0x20 || c == 0x7f) return(0L)
  if (c < 0x80) return(1L)
  len <- if (c >= 0xc2 && c <= 0xdf) 2L else if (c >= 0xe0 && c <= 0xef) 3L else
    if (c >= 0xf0 && c <= 0xf4) 4L else return(0L)
  if (length(b) < len || any(bitwAnd(b[2:len], 0xc0) != 0x80)) return(0L)
  piece <- rawToChar(bytes[at:(at + len - 1L)])
  if (validUTF8(piece)) len else 0L
}
