# FASTA files of many records: the records routine, chromosome names, the
# samtools faidx index, and GRanges probes.

# Calls the records routine.  `rows` is a list with one integer vector per
# wanted record (of `records`, or the file's one record when `records` is
# NULL): the elements of `start` and `end` that are its probes.  `offsets`,
# when given, holds the byte offset of each record's sequence lines (a plain
# file and its index).  Returns the probes' rows, their measures in that
# order, the letters of each wanted record (-1 when the file lacks it) and
# the names of every record met, in file order (none when read by offset).
# `flanks` are checked flanks (check_flanks()), one GC column each.
run_records <- function(path, sites, records, rows, start, end,
                        offsets = NULL, site_syntax = 0L,
                        flanks = check_flanks(default_flanks),
                        min_bases = 1L) {
  stopifnot(is.character(path), length(path) == 1L,
            is.character(sites), !anyNA(sites),
            is.null(records) || (is.character(records) && !anyNA(records)),
            is.list(rows), length(rows) == max(1L, length(records)),
            is.integer(start), is.integer(end), length(end) == length(start))
  idx <- as.integer(unlist(rows, use.names = FALSE))
  bounds <- c(0L, cumsum(lengths(rows, use.names = FALSE)))
  out <- .Call("R_measure_records", enc2native(path), sites,
               as.integer(site_syntax), records, as.integer(bounds),
               start[idx], end[idx],
               if (!is.null(offsets)) as.double(offsets),
               as.vector(flanks), as.integer(min_bases),
               PACKAGE = "brantoc")
  measures <- c(list(gc_probe = out$gc_probe),
                stats::setNames(out$flank_gc, names(flanks)),
                out[c("fragment_length", "fragment_gc")])
  list(rows = idx, measures = measures,
       record_letters = out$record_letters, names = out$names)
}

# TRUE for one unnamed path of an existing file that is not a directory.
is_genome_file <- function(genome) {
  is.character(genome) && length(genome) == 1L && is.null(names(genome)) &&
    !is.na(genome) && file.exists(path.expand(genome)) &&
    !dir.exists(path.expand(genome))
}

is_gzip_file <- function(path) {
  magic <- tryCatch(readBin(path, "raw", n = 2L), error = function(e) raw())
  identical(magic, as.raw(c(0x1f, 0x8b)))
}

# ---- names --------------------------------------------------------------------

# NULL, or a named character vector from the probes' chromosome names to the
# genome's.
check_chrom_names <- function(chrom_names, arg = "chrom_names") {
  if (is.null(chrom_names)) return(NULL)
  nms <- names(chrom_names)
  if (!is.character(chrom_names) || is.null(nms) || anyNA(chrom_names) ||
      anyNA(nms) || !all(nzchar(nms)) || !all(nzchar(chrom_names))) {
    stop_arg("'", arg, "' must be a named character vector from the probes' ",
             "chromosome names to the genome's, e.g. c(chr1 = \"1\", ",
             "chrM = \"MT\")")
  }
  if (anyDuplicated(nms)) {
    stop_arg("'", arg, "' maps chromosome '", nms[anyDuplicated(nms)],
             "' more than once")
  }
  chrom_names <- as.vector(chrom_names)
  names(chrom_names) <- nms
  chrom_names
}

# The genome's name for each probe chromosome: its entry in chrom_names, or
# the name itself.
genome_chromosomes <- function(chrom, chrom_names) {
  if (is.null(chrom_names)) return(chrom)
  mapped <- chrom_names[chrom]
  ifelse(is.na(mapped), chrom, unname(mapped))
}

# A naming style that would match the missing chromosomes to the genome's
# names: "chr1" for "1", "chrM" for "MT", and the reverse.  Returns the
# mapping found (named by the missing names), possibly empty.
style_fix <- function(missing, available) {
  other <- ifelse(grepl("^chr", missing), sub("^chr", "", missing),
                  paste0("chr", missing))
  other[missing == "chrM"] <- "MT"
  other[missing == "MT"] <- "chrM"
  found <- other %in% available
  fix <- other[found]
  names(fix) <- missing[found]
  fix
}

# Names as R code writes them in c(): quoted unless syntactic.
r_name <- function(x) {
  ifelse(make.names(x) == x, x, paste0("\"", x, "\""))
}

# Stops naming the chromosomes that the genome lacks (the first ten and a
# count); when they are there under another naming style, says so and gives
# the chrom_names argument that maps them.
stop_missing <- function(missing, available, where) {
  fix <- style_fix(missing, available)
  hint <- ""
  if (length(fix)) {
    shown <- utils::head(fix, 4L)
    hint <- paste0(
      ". The probes and the genome name chromosomes in different styles (",
      "the probes say '", names(fix)[1L], "', the genome '", fix[[1L]],
      "'). If they are the same sequences, map them with chrom_names = c(",
      paste0(r_name(names(shown)), " = \"", shown, "\"", collapse = ", "),
      if (length(fix) > length(shown)) ", ...", ")",
      if (any(c("chrM", "MT") %in% names(fix))) {
        paste0("; check chrM and MT first, which are different sequences ",
               "in some assemblies")
      })
  }
  stop_arg(where, " ", chromosome_list(missing), hint)
}

# ---- the faidx index ----------------------------------------------------------

# The index beside a plain FASTA file (samtools faidx: name, length, offset,
# bases per line, bytes per line), or NULL when there is none or it does not
# fit the file as a whole.
read_fai <- function(path) {
  fai_path <- paste0(path, ".fai")
  if (!file.exists(fai_path)) return(NULL)
  fai <- tryCatch(
    utils::read.table(fai_path, sep = "\t", header = FALSE, quote = "",
                      comment.char = "", flush = TRUE, fill = FALSE,
                      colClasses = c("character", rep("numeric", 4L)),
                      col.names = c("name", "length", "offset", "line_bases",
                                    "line_bytes")),
    error = function(e) NULL, warning = function(w) NULL)
  if (is.null(fai) || nrow(fai) == 0L) return(NULL)
  numbers <- as.matrix(fai[-1L])
  size <- file.size(path)
  span <- (fai$length %/% pmax(fai$line_bases, 1)) * fai$line_bytes +
    fai$length %% pmax(fai$line_bases, 1)
  sound <- !anyNA(numbers) && all(numbers >= 0) &&
    all(numbers == round(numbers)) && !anyDuplicated(fai$name) &&
    all(fai$line_bases >= 1 | fai$length == 0) &&
    all(fai$line_bytes >= fai$line_bases) &&
    !is.unsorted(fai$offset, strictly = TRUE) &&
    all(fai$offset + span <= size)
  if (!sound) return(NULL)
  fai
}

# TRUE when the line before byte `offset` of the file is the header line of
# record `name`, as the index says.
header_before <- function(con, offset, name) {
  from <- max(0, offset - 4096)
  seek(con, from)
  bytes <- readBin(con, "raw", n = offset - from)
  nl <- as.raw(10L)
  if (length(bytes) != offset - from || !length(bytes) ||
      bytes[length(bytes)] != nl) {
    return(FALSE)
  }
  ends <- which(bytes[-length(bytes)] == nl)
  if (!length(ends) && from > 0) return(FALSE)
  line <- bytes[seq.int((if (length(ends)) max(ends) else 0L) + 1L,
                        length(bytes) - 1L)]
  if (length(line) && line[length(line)] == as.raw(13L)) {
    line <- line[-length(line)]
  }
  expected <- c(charToRaw(">"), charToRaw(enc2native(name)))
  if (length(line) < length(expected) ||
      !identical(line[seq_along(expected)], expected)) {
    return(FALSE)
  }
  length(line) == length(expected) ||
    line[length(expected) + 1L] %in% as.raw(c(9L, 32L, 11L, 12L))
}

# Offsets of the sequence lines of `records` in a plain file with a sound
# index that lists them all, each offset checked against the header line
# before it; NULL otherwise.
fai_offsets <- function(path, records) {
  if (is_gzip_file(path)) return(NULL)
  fai <- read_fai(path)
  if (is.null(fai)) return(NULL)
  k <- match(records, fai$name)
  if (anyNA(k)) return(NULL)
  con <- file(path, open = "rb")
  on.exit(close(con))
  for (j in seq_along(k)) {
    if (!header_before(con, fai$offset[k[j]], records[j])) return(NULL)
  }
  list(offsets = fai$offset[k], lengths = fai$length[k], names = fai$name)
}

# ---- GRanges --------------------------------------------------------------------

is_granges <- function(x) {
  inherits(x, "GRanges")
}

# The probe table of a GRanges: its seqnames, start and end.
granges_probes <- function(x) {
  if (!requireNamespace("GenomicRanges", quietly = TRUE)) {
    stop_arg("'probes' is a GRanges, but package GenomicRanges is not ",
             "installed")
  }
  data.frame(chrom = as.character(GenomicRanges::seqnames(x)),
             start = as.double(GenomicRanges::start(x)),
             end = as.double(GenomicRanges::end(x)),
             stringsAsFactors = FALSE)
}

# The GRanges with the measures added to (or replaced in) its metadata
# columns, and its flanks kept in its metadata.
granges_result <- function(x, measures, flanks = check_flanks(default_flanks)) {
  columns <- GenomicRanges::mcols(x)
  for (column in names(measures)) columns[[column]] <- measures[[column]]
  GenomicRanges::mcols(x) <- columns
  x@metadata$flanks <- as_flank_attribute(flanks)
  x
}
