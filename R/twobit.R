# Genomes as UCSC and Bioconductor ship them: .2bit files, and BSgenome
# objects (whose sequences are a .2bit file, or are read with getSeq()).
#
# A .2bit file is known by its signature, whatever its name, and read by the
# records routine, which takes only the wanted records from the file's index.

# TRUE when the file begins with the .2bit signature, in either byte order.
is_twobit_file <- function(path) {
  magic <- tryCatch(readBin(path, "raw", n = 4L), error = function(e) raw())
  length(magic) == 4L &&
    (identical(magic, as.raw(c(0x43, 0x27, 0x41, 0x1a))) ||
       identical(magic, as.raw(c(0x1a, 0x41, 0x27, 0x43))))
}

# The records of a .2bit file in the order of its index, list(names,
# lengths), or NULL when the file is not a .2bit file.  A damaged file is an
# error naming it.
twobit_records <- function(path) {
  .Call("R_twobit_records", enc2native(path), PACKAGE = "brantoc")
}

# Records grouped for `groups` processes: the largest first, each to the
# group with the fewest letters so far.  Returns a list of indices into
# `lengths`, each group in index order.
balance_records <- function(lengths, groups) {
  groups <- min(groups, length(lengths))
  load <- numeric(groups)
  member <- integer(length(lengths))
  for (k in order(-lengths, seq_along(lengths))) {
    g <- which.min(load)
    member[k] <- g
    load[g] <- load[g] + lengths[k]
  }
  unname(split(seq_along(lengths), factor(member, levels = seq_len(groups))))
}

# The wanted records of a .2bit file on up to `cores` processes, each
# reading its own group of records from their offsets.  `twobit` is the
# file's record list.
measure_twobit_parallel <- function(path, twobit, chroms, rows, start, end,
                                    sites, cores, reporter) {
  check_record_names(twobit$names, path)
  absent <- !(chroms %in% twobit$names)
  if (any(absent)) {
    stop_missing(chroms[absent], twobit$names,
                 paste0("'genome' file '", path, "' holds no record for"))
  }
  lengths <- twobit$lengths[match(chroms, twobit$names)]
  groups <- balance_records(lengths, cores)
  # The tasks name their records and rows; every worker gets the whole probe
  # vectors (forked workers share them) and hands back the measures alone.
  tasks <- lapply(groups, function(g) {
    list(path = path, records = chroms[g], rows = rows[g])
  })
  names(tasks) <- vapply(groups, function(g) {
    paste(utils::head(chroms[g], 3L), collapse = ", ")
  }, character(1))
  reporter$note("reading '", path, "' in ", length(groups), " groups of ",
                "records, one per process")
  parts <- map_chromosomes(tasks, measure_record_group, sites, start, end,
                           cores = cores)
  reporter$all_done()
  reporter$finish()
  place_measures(parts, lapply(groups, function(g) unlist(rows[g], use.names = FALSE)),
                 length(start))
}

# One group of records of a .2bit file; see measure_twobit_parallel().
measure_record_group <- function(task, sites, start, end) {
  run_records(task$path, sites$patterns, task$records, task$rows, start, end,
              site_syntax = site_syntax(sites))$measures
}

# ---- BSgenome -------------------------------------------------------------------

is_bsgenome <- function(x) {
  inherits(x, "BSgenome")
}

# The measures of a BSgenome object: from its .2bit file where it has one
# (as a .2bit genome file, read in parallel with cores > 1), otherwise
# record by record through getSeq().  `chroms` are the object's sequence
# names as the user sees them (seqlevelsStyle() may have renamed them).
measure_bsgenome <- function(genome, chroms, rows, start, end, sites, cores,
                             reporter) {
  if (!requireNamespace("BSgenome", quietly = TRUE)) {
    stop_arg("'genome' is a BSgenome, but package BSgenome is not installed")
  }
  shown <- genome@user_seqnames
  missing <- setdiff(chroms, shown)
  if (length(missing)) {
    stop_missing(missing, unname(shown),
                 paste0("'genome' (BSgenome ", genome@metadata$genome,
                        ") has no sequence for"))
  }
  if (!length(chroms)) return(place_measures(list(), list(), 0L))
  # The names under which the sequences are stored.
  stored <- names(shown)[match(chroms, shown)]
  single <- genome@single_sequences
  if (inherits(single, "TwobitNamedSequences")) {
    path <- single@twobitfile@resource
    if (is.character(path) && length(path) == 1L && file.exists(path)) {
      return(measure_genome_file(path.expand(path), stored, rows, start, end,
                                 sites, cores, reporter))
    }
  }
  results <- lapply(seq_along(chroms), function(i) {
    sequence <- BSgenome::getSeq(genome, chroms[i])
    fasta <- tempfile("brantoc-", fileext = ".fa")
    on.exit(unlink(fasta))
    writeLines(c(paste0(">", stored[i]), as.character(sequence)), fasta)
    rm(sequence)
    r <- rows[[i]]
    walked <- run_records(fasta, sites$patterns, NULL, list(seq_along(r)),
                          start[r], end[r], site_syntax = site_syntax(sites))
    reporter$done(i)
    walked$measures
  })
  reporter$finish()
  place_measures(results, rows, length(start))
}
