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
  .Call(R_twobit_records, enc2native(path))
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

# Letters of a piece of a record when a .2bit file is read in parallel.
twobit_piece_letters <- 16e6

# Letters a probe weighs when pieces are shared out (its windows and fragment
# cost about what loading so many letters costs).
twobit_probe_weight <- 1600

# The wanted records of a .2bit file shared out between `cores` processes.
# With restriction sites each record is cut into pieces of about `piece`
# letters, a piece holding the probes whose centres lie about in it (the
# records routine measures any cut alike); the pieces, in file order, are
# shared out as runs of similar work (letters, and the probes a record's
# share of letters holds), one per process, which measures its pieces one
# after the other in one buffer, reading of each only the letters its probes
# need (see the records routine). Without sites a fragment is a whole
# record, so records are not cut: they are grouped, the largest first, each
# to the group with the fewest letters so far. Returns one task per process:
# its records (indices into `rows`) and of each the pieces it takes, `from`
# and `to` (0-based), of `parts` pieces of `width` letters.
twobit_tasks <- function(lengths, file_order, rows, sites, cores,
                         piece = twobit_piece_letters) {
  if (!length(sites$patterns)) {
    return(lapply(balance_records(lengths, cores), function(g) {
      list(chroms = g, from = integer(length(g)), to = integer(length(g)),
           parts = rep(1L, length(g)), width = rep(.Machine$integer.max, length(g)))
    }))
  }
  parts <- as.integer(pmax(1, ceiling(lengths / piece)))
  width <- as.integer(pmax(1, ceiling(lengths / parts)))
  in_order <- order(file_order)
  chrom <- rep.int(in_order, parts[in_order])
  number <- sequence(parts[in_order]) - 1L
  weight <- ((lengths + twobit_probe_weight * lengths(rows)) / parts)[chrom]
  lapply(balanced_runs(weight, cores), function(run) {
    g <- unique(chrom[run])
    list(chroms = g,
         from = vapply(g, function(i) min(number[run][chrom[run] == i]), 0L),
         to = vapply(g, function(i) max(number[run][chrom[run] == i]), 0L),
         parts = parts[g], width = width[g])
  })
}

# The wanted records of a .2bit file on up to `workers$n` processes, each
# reading its own pieces of records from their offsets (see twobit_tasks()).
# `twobit` is the file's record list.
measure_twobit_parallel <- function(path, twobit, chroms, rows, start, end,
                                    sites, workers, reporter, flanks,
                                    min_bases = 1L, piece = twobit_piece_letters) {
  check_record_names(twobit$names, path)
  absent <- !(chroms %in% twobit$names)
  if (any(absent)) {
    stop_missing(chroms[absent], twobit$names,
                 paste0("'genome' file '", path, "' holds no record for"))
  }
  k <- match(chroms, twobit$names)
  tasks <- twobit_tasks(twobit$lengths[k], k, rows, sites, workers$n, piece)
  # The measures come back through files, written and read as raw numbers.
  files <- tempfile(paste0("brantoc-part", seq_along(tasks), "-"))
  on.exit(unlink(files), add = TRUE)
  for (t in seq_along(tasks)) {
    tasks[[t]]$path <- path
    tasks[[t]]$records <- chroms[tasks[[t]]$chroms]
    tasks[[t]]$out <- files[t]
  }
  names(tasks) <- vapply(tasks, function(t) {
    paste(utils::head(t$records, 3L), collapse = ", ")
  }, character(1))
  reporter$note("reading '", path, "' in ", length(tasks), " parts, one per ",
                "process")
  # Every worker gets the whole probe vectors (forked workers share them).
  counts <- map_chromosomes(tasks, "measure_record_group", sites, start, end,
                            rows, flanks, min_bases, workers = workers)
  reporter$all_done()
  reporter$finish()
  # Each file holds the task's rows, then one column after the other.
  cons <- lapply(files, file, open = "rb")
  on.exit(for (con in cons) close(con), add = TRUE, after = FALSE)
  taken <- lapply(seq_along(cons), function(t) readBin(cons[[t]], "integer", counts[[t]]))
  measures <- list()
  for (column in measure_column_names(flanks)) {
    type <- if (column == "fragment_length") "integer" else "double"
    value <- vector(type, length(start))
    for (t in seq_along(cons)) value[taken[[t]]] <- readBin(cons[[t]], type, counts[[t]])
    measures[[column]] <- value
  }
  measures
}

# The pieces of records of one task of measure_twobit_parallel(), measured
# as consecutive entries of their records. Writes the rows measured, then
# every measure column, to task$out as raw numbers, and returns the number
# of rows.
measure_record_group <- function(task, sites, start, end, rows,
                                 flanks,
                                 min_bases = 1L) {
  records <- character()
  held <- list()
  for (g in seq_along(task$chroms)) {
    r <- rows[[task$chroms[g]]]
    at <- (start[r] %/% 2L + end[r] %/% 2L) %/% task$width[g]
    at <- pmin.int(pmax.int(at, 0L), task$parts[g] - 1L) - task$from[g]
    if (task$from[g] > 0L || task$to[g] < task$parts[g] - 1L) {
      mine <- at >= 0L & at <= task$to[g] - task$from[g]
      r <- r[mine]
      at <- at[mine]
    }
    r <- r[sort.list(at, method = "radix")]
    ends <- cumsum(tabulate(at + 1L, task$to[g] - task$from[g] + 1L))
    ends <- ends[!duplicated(ends) & ends > 0L]
    records <- c(records, rep(task$records[g], length(ends)))
    held <- c(held, mapply(function(from, to) r[from:to], c(1L, utils::head(ends, -1L) + 1L),
                           ends, SIMPLIFY = FALSE))
  }
  walked <- run_records(task$path, sites$patterns, records, held, start, end,
                        site_syntax = site_syntax(sites), flanks = flanks,
                        min_bases = min_bases)
  con <- file(task$out, open = "wb")
  on.exit(close(con))
  writeBin(walked$rows, con)
  for (column in walked$measures) writeBin(column, con)
  length(walked$rows)
}

# ---- BSgenome -------------------------------------------------------------------

is_bsgenome <- function(x) {
  inherits(x, "BSgenome")
}

# The measures of a BSgenome object: from its .2bit file where it has one
# (as a .2bit genome file, read in parallel with cores > 1), otherwise
# record by record through getSeq().  `chroms` are the object's sequence
# names as the user sees them (seqlevelsStyle() may have renamed them), and
# `group` numbers each probe's among them.
measure_bsgenome <- function(genome, chroms, group, start, end, sites, workers,
                             reporter, flanks, min_bases = 1L) {
  columns <- measure_column_names(flanks)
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
  if (!length(chroms)) return(place_measures(list(), list(), 0L, columns))
  # The names under which the sequences are stored.
  stored <- names(shown)[match(chroms, shown)]
  single <- genome@single_sequences
  if (inherits(single, "TwobitNamedSequences")) {
    path <- single@twobitfile@resource
    if (is.character(path) && length(path) == 1L && file.exists(path)) {
      return(measure_genome_file(path.expand(path), stored, group, start, end,
                                 sites, workers, reporter, flanks, min_bases))
    }
  }
  rows <- group_rows(group, length(chroms))
  results <- lapply(seq_along(chroms), function(i) {
    sequence <- BSgenome::getSeq(genome, chroms[i])
    fasta <- tempfile("brantoc-", fileext = ".fa")
    on.exit(unlink(fasta))
    writeLines(c(paste0(">", stored[i]), as.character(sequence)), fasta)
    rm(sequence)
    r <- rows[[i]]
    walked <- run_records(fasta, sites$patterns, NULL, list(seq_along(r)),
                          start[r], end[r], site_syntax = site_syntax(sites),
                          flanks = flanks, min_bases = min_bases)
    reporter$done(i)
    walked$measures
  })
  reporter$finish()
  place_measures(results, rows, length(start), columns)
}
