# FASTA files of many records: the records routine, chromosome names, the
# samtools faidx index, and GRanges probes.

# Calls the records routine.  `rows` is a list with one integer vector per
# wanted record (of `records`, or the file's one record when `records` is
# NULL): the elements of `start` and `end` that are its probes.  With
# `or_sole` and one name in `records`, a file of one record is that record
# whatever its name (read as R_WACA reads it).  `span`, when given, is the
# byte range c(from, to) of a plain file to walk (to = 0: its end; see
# index_plan()).  `on_progress`, when given, is called during the walk with
# the number of wanted records measured so far.  `flanks` are checked flanks
# (check_flanks()), one GC column each, and `min_bases` the fewest counted
# letters of a probe window.  Returns the probes' rows, their measures in
# that order, the letters of each wanted record (-1 when the file lacks it)
# and the names of every record met, in file order.  With `placed`, when
# `rows` hold every element of `start` once, the routine puts the measures
# in the order of `start` itself, and rows are seq_along(start).  `rows` may
# also be an integer vector giving each element of `start` its wanted record
# (1-based, every element once): the routine groups them itself, and the
# measures come in the order of `start`.  `threads` above 1 has a gzip
# file decoded on that many threads of the native library beside the walk.
# `runs`, when given (with `threads` above 1), has a plain file measured on
# those threads: list(spans, run_of), the byte ranges of index_plan()'s runs
# (from, to of each) and the run of each wanted record; the walk then also gives
# the count of names each run met (`run_names`), and `failed` is TRUE, with
# nothing measured, when a run failed (the caller reads the file whole).
run_records <- function(path, sites, records, rows, start, end,
                        span = NULL, or_sole = FALSE, on_progress = NULL,
                        site_syntax = 0L, flanks,
                        min_bases = 1L, placed = FALSE, threads = 1L,
                        runs = NULL) {
  stopifnot(is.character(path), length(path) == 1L,
            is.character(sites), !anyNA(sites),
            is.null(records) || (is.character(records) && !anyNA(records)),
            is.list(rows) || (is.integer(rows) && length(rows) == length(start)),
            !is.list(rows) ||
              length(rows) == if (is.null(records)) 1L else length(records),
            is.integer(start), is.integer(end), length(end) == length(start))
  groups <- if (!is.list(rows)) rows
  if (is.null(groups)) {
    idx <- as.integer(unlist(rows, use.names = FALSE))
    bounds <- as.integer(c(0L, cumsum(lengths(rows, use.names = FALSE))))
    placed <- placed && length(idx) == length(start)
    start <- start[idx]
    end <- end[idx]
  } else {
    bounds <- NULL
    placed <- FALSE
  }
  out <- .Call(R_measure_records, enc2native(path), sites,
               as.integer(site_syntax), records, bounds, start, end,
               if (!is.null(span)) as.double(span), isTRUE(or_sole),
               on_progress, as.vector(flanks), as.integer(min_bases),
               if (placed) idx, groups,
               window_rules(flanks),
               as.integer(threads), runs)
  if (placed || !is.null(groups)) idx <- seq_along(start)
  measures <- c(list(gc_probe = out$gc_probe),
                stats::setNames(out$flank_gc, names(flanks)),
                out[c("fragment_length", "fragment_gc")])
  list(rows = idx, measures = measures,
       record_letters = out$record_letters, names = out$names,
       run_names = out$run_names, failed = out$failed)
}

# The routine's rule of each window: 0 the widened span's GC, 1 PennCNV's
# gc5Base value; 2 where every window is gc5Base's, a call that then reads
# those values alone (the span's GC and the fragments are not measured).
window_rules <- function(flanks) {
  rule <- attr(flanks, "gc5base")
  if (is.null(rule)) return(NULL)
  as.integer(rule) * if (all(rule)) 2L else 1L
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
# the chrom_names argument that maps them.  `held`, when given, names what
# the genome holds instead (its records, say) for the message.
stop_missing <- function(missing, available, where, held = NULL) {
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
  stop_arg(where, " ", chromosome_list(missing), hint,
           if (!is.null(held)) paste0("; ", held, " ", held_list(available)))
}

# Names a genome holds, as a message lists them: the first ten and a count,
# none as "none".  A name that starts with '>' comes from a header line
# written with two ('>>b' names its record '>b'), which the list says.
held_list <- function(names) {
  if (!length(names)) return("none")
  paste0(record_list(names),
         if (any(startsWith(names, ">"))) {
           paste0(" (a header line starting '>>' names a record starting '>')")
         })
}

# ---- the faidx index ----------------------------------------------------------

# The index beside a plain FASTA file (samtools faidx: name, length, offset,
# bases per line, bytes per line) as a list(fai, reason): fai is NULL, and
# reason says why, when there is none or it does not fit the file as a
# whole.  Each record's bytes run from its offset to its last letter; the
# last record's last line may lack its newline.
read_fai <- function(path) {
  fai_path <- paste0(path, ".fai")
  if (!file.exists(fai_path)) {
    return(list(fai = NULL, reason = paste0("it has no index '", fai_path, "'")))
  }
  # (Looked at without opening it: a FIFO would block the read.)
  if (.Call(R_path_kind, fai_path)[[1L]] != "regular") {
    return(list(fai = NULL, reason = paste0("its index '", fai_path,
                                            "' is not a regular file")))
  }
  unsound <- list(fai = NULL, reason = paste0("its index '", fai_path, "' does not fit it"))
  fai <- tryCatch(
    scan(fai_path, what = list(name = "", length = 0, offset = 0, line_bases = 0,
                               line_bytes = 0),
         sep = "\t", quote = "", comment.char = "", na.strings = character(),
         fill = TRUE, flush = TRUE, quiet = TRUE),
    error = function(e) NULL, warning = function(w) NULL)
  if (is.null(fai) || !length(fai$name)) return(unsound)
  numbers <- unlist(fai[-1L], use.names = FALSE)
  if (anyNA(numbers) || any(numbers < 0) || any(numbers != round(numbers))) return(unsound)
  fai$bytes <- fai_bytes(fai$length, fai$line_bases, fai$line_bytes)
  sound <- !anyDuplicated(fai$name) && all(nzchar(fai$name)) &&
    all(fai$line_bases >= 1 | fai$length == 0) &&
    all(fai$line_bytes >= fai$line_bases) &&
    !is.unsorted(fai$offset, strictly = TRUE) &&
    all(fai$offset + fai$bytes <= file.size(path))
  if (!sound) return(unsound)
  list(fai = fai, reason = NULL)
}

# Bytes from a record's offset to its last letter: full lines of line_bytes,
# then the letters of the last line.
fai_bytes <- function(length, line_bases, line_bytes) {
  last <- pmax(length - 1, 0)
  per_line <- pmax(line_bases, 1)
  ifelse(length > 0, (last %/% per_line) * line_bytes + last %% per_line + 1, 0)
}

# Runs of records per process when a file is read by its index.
runs_per_core <- 4L

# How a plain file with a sound index is read on `cores` processes: its
# records, in file order, cut into runs of similar work (the letters of
# records with probes, and the bytes of every record, which are scanned),
# each run a byte range that starts where the run's first record starts and
# ends where the next run's starts.  There are a few runs per process,
# handed out as processes come free, so that a run of one long record does
# not leave the others waiting.  `chroms` are the wanted records.
# Returns list(plan, reason): plan is NULL, and reason says why, when the
# file is compressed or the index is missing, does not fit or lacks a
# wanted record.
index_plan <- function(path, chroms, cores) {
  if (is_gzip_file(path)) {
    return(list(plan = NULL, reason = "it is compressed (only a plain file is read in parts)"))
  }
  read <- read_fai(path)
  fai <- read$fai
  if (is.null(fai)) return(list(plan = NULL, reason = read$reason))
  k <- match(chroms, fai$name)
  if (anyNA(k)) {
    return(list(plan = NULL, reason = paste0(
      "its index '", path, ".fai' lists no record '", chroms[is.na(k)][1L], "'")))
  }
  wanted <- integer(length(fai$name))  # the chromosome each record is, or 0
  wanted[k] <- seq_along(k)
  runs <- balanced_runs(fai$bytes + ifelse(wanted > 0L, fai$length, 0),
                        runs_per_core * cores)
  cut <- vapply(runs, function(r) {
    first <- r[1L]
    if (first == 1L) 0 else fai$offset[first - 1L] + fai$bytes[first - 1L]
  }, double(1))
  if (!all(vapply(cut[-1L], record_starts_at, logical(1), path = path))) {
    return(list(plan = NULL, reason = paste0(
      "its index '", path, ".fai' disagrees with the file")))
  }
  plan <- lapply(seq_along(runs), function(g) {
    r <- runs[[g]]
    list(records = fai$name[r], lengths = fai$length[r],
         wanted = wanted[r][wanted[r] > 0L],
         span = c(cut[g], if (g < length(runs)) cut[g + 1L] else 0))
  })
  list(plan = plan, reason = NULL)
}

# TRUE when byte `at` of the file starts blank lines (or none) and then a
# header line: a record ends there and the next starts, as a walk of the
# file would find them.
record_starts_at <- function(at, path) {
  con <- file(path, open = "rb")
  on.exit(close(con))
  seek(con, at - 1)
  bytes <- readBin(con, "raw", n = 4097L)
  blank <- bytes %in% as.raw(c(9L, 10L, 11L, 12L, 13L, 32L))
  first <- match(FALSE, blank[-1L]) + 1L
  !is.na(first) && bytes[first] == charToRaw(">") && bytes[first - 1L] == as.raw(10L)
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
granges_result <- function(x, measures, flanks) {
  columns <- GenomicRanges::mcols(x)
  for (column in names(measures)) columns[[column]] <- measures[[column]]
  GenomicRanges::mcols(x) <- columns
  x@metadata$flanks <- as_flank_attribute(flanks)
  x
}
