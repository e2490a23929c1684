# measure_genome(): many chromosomes, from one FASTA file of many records, a
# directory of one file per chromosome, or a named vector of files.

sequence_suffixes <- c(".fa", ".fa.gz", ".fasta", ".fasta.gz", ".2bit")

# Maps each chromosome in `chroms` (the genome's names) to its sequence file,
# from either a named vector of files or a directory of <chrom>.fa[.gz] /
# .fasta[.gz].  Stops, naming them, when chromosomes have no file.
resolve_genome <- function(genome, chroms) {
  if (!is.character(genome) || length(genome) == 0L || anyNA(genome)) {
    stop_arg("'genome' must be one FASTA file, one directory path, or a ",
             "named character vector of sequence files")
  }
  nms <- names(genome)
  if (length(genome) == 1L && is.null(nms)) {
    dir <- path.expand(genome)
    if (!dir.exists(dir)) {
      stop_arg("'genome' is neither a FASTA file, nor a directory, nor a ",
               "named vector of sequence files: '", genome, "'")
    }
    # The first entry named for the chromosome is its file; one that is not
    # a regular file (a directory, a broken link, a FIFO) is an error that
    # says so.
    files <- vapply(chroms, function(chrom) {
      candidates <- file.path(dir, paste0(chrom, sequence_suffixes))
      for (candidate in candidates) {
        if (check_regular_input(candidate, paste0(
          "the entry for chromosome '", chrom, "' in 'genome' directory"))) {
          return(candidate)
        }
      }
      NA_character_
    }, character(1))
    missing <- chroms[is.na(files)]
    if (length(missing)) {
      listed <- list.files(dir)
      pattern <- "\\.((fa|fasta)(\\.gz)?|2bit)$"
      available <- sub(pattern, "", listed[grepl(pattern, listed)])
      stop_missing(missing, available,
                   paste0("'genome' directory '", genome, "' holds no ",
                          "sequence file (<chrom>",
                          paste(sequence_suffixes, collapse = ", "),
                          ") for"),
                   held = "it holds files for")
    }
    return(files)
  }
  if (is.null(nms) || anyNA(nms) || any(!nzchar(nms))) {
    stop_arg("'genome' must name every file with its chromosome, ",
             "e.g. c(chr1 = \"chr1.fa.gz\")")
  }
  if (anyDuplicated(nms)) {
    stop_arg("'genome' names chromosome '", nms[anyDuplicated(nms)],
             "' more than once")
  }
  missing <- setdiff(chroms, nms)
  if (length(missing)) {
    stop_missing(missing, nms, "'genome' has no sequence file for",
                 held = "it names files for")
  }
  files <- genome[chroms]
  for (chrom in chroms) {
    check_sequence_file(files[[chrom]],
                        paste0("genome[[\"", chrom, "\"]]"))
  }
  files <- path.expand(files)
  names(files) <- chroms
  files
}

chromosome_list <- function(chroms) {
  shown <- shown_names(utils::head(chroms, 10L))
  paste0("chromosome", if (length(chroms) > 1L) "s" else "", " ",
         paste0("'", shown, "'", collapse = ", "),
         if (length(chroms) > length(shown)) {
           paste0(" and ", length(chroms) - length(shown), " more")
         })
}

measure_genome <- function(genome, probes, sites = character(),
                           cores = 1L, chrom_names = NULL,
                           progress = interactive(),
                           flanks = default_flanks, min_bases = 1,
                           BPPARAM = NULL) {
  measure_probes_of(genome, probes, sites, cores, chrom_names, progress,
                    flanks, min_bases, BPPARAM, joined = TRUE)
}

# measure_genome(); with joined = FALSE the measures alone, a list of
# columns in probe order, for callers that only read them (the GC files):
# joining them to a copy of the probes costs a hundredth of a second for a
# million probes. `table`, when given, is the probes' table as
# granges_probes() or check_probe_table() made it already.
measure_probes_of <- function(genome, probes, sites, cores, chrom_names,
                              progress, flanks, min_bases, BPPARAM, joined,
                              table = NULL) {
  granges <- is_granges(probes)
  if (is.null(table)) {
    table <- if (granges) granges_probes(probes) else check_probe_table(probes)
  }
  chrom <- table$chrom
  start <- check_positions(table$start, "probes$start")
  end <- check_positions(table$end, "probes$end")
  sites <- resolve_sites(sites, "sites")
  cores <- check_cores(cores, "cores")
  BPPARAM <- check_bpparam(BPPARAM)
  if (!is.null(BPPARAM) && cores != 1L) {
    stop_arg("give 'cores' or 'BPPARAM', not both ('cores' is the short ",
             "form of a back-end of forked processes)")
  }
  chrom_names <- check_chrom_names(chrom_names, "chrom_names")
  progress <- check_progress(progress, "progress")
  flanks <- check_flanks(flanks, "flanks")
  min_bases <- check_min_bases(min_bases, "min_bases")
  columns <- measure_column_names(flanks)

  # Probes are grouped by the genome's name for their chromosome: `group`
  # numbers each probe's chromosome among `chroms`, in order of appearance.
  target <- genome_chromosomes(chrom, chrom_names)
  first <- which(!duplicated(target))
  chroms <- target[first]
  group <- match(target, chroms)
  reporter <- progress_reporter(chromosome_labels(chrom, first, chroms),
                                tabulate(group, length(chroms)), progress)
  workers <- measure_workers(cores, BPPARAM, reporter$note)

  if (is_bsgenome(genome)) {
    measures <- measure_bsgenome(genome, chroms, group, start, end, sites,
                                 workers, reporter, flanks, min_bases)
  } else if (is_genome_file(genome)) {
    check_regular_input(path.expand(genome), "'genome' file")
    measures <- measure_genome_file(path.expand(genome), chroms, group, start,
                                    end, sites, workers, reporter, flanks,
                                    min_bases)
  } else {
    files <- resolve_genome(genome, chroms)
    rows <- group_rows(group, length(chroms))
    tasks <- lapply(seq_along(chroms), function(i) {
      r <- rows[[i]]
      list(file = files[[i]], chrom = chroms[i], start = start[r], end = end[r])
    })
    names(tasks) <- chroms
    runs <- work_runs(file_work(files, lengths(rows)), workers)
    if (workers$n > 1L && length(runs) == 1L) {
      reporter$note("measuring in this process: ", length(files), " file",
                    if (length(files) > 1L) "s", " of too little work to pay ",
                    "for starting other processes")
    }
    results <- map_chromosomes(tasks, "measure_chromosome", sites, flanks,
                               min_bases, workers = workers,
                               done = reporter$done, runs = runs)
    reporter$finish()
    # The warnings about the headers of one-record files come once every
    # file is read, in the order of the files; see measure_chromosome().
    for (result in results) {
      check_point()
      for (said in result$warnings) warning(said, call. = FALSE)
    }
    measures <- place_measures(lapply(results, `[[`, "measures"), rows,
                               length(target), columns)
  }
  if (!joined) return(measures)
  if (granges) return(granges_result(probes, measures, flanks))
  probes <- as.data.frame(probes, stringsAsFactors = FALSE)
  probes[columns] <- measures
  new_measures(probes, flanks)
}

# The work of measuring each file, in letters: its letters (a compressed
# or .2bit file, known here by its name, holds about four a byte) and those
# that measuring its `probes` costs about as much as.
file_work <- function(files, probes) {
  bytes <- file.size(files)
  bytes[is.na(bytes)] <- 0
  packed <- grepl("\\.(gz|bgz|2bit)$", files, ignore.case = TRUE)
  bytes * ifelse(packed, 4, 1) + twobit_probe_weight * probes
}

# The rows of each group, from each row's group number (1..count): a list of
# `count` integer vectors, rows in order within each.
group_rows <- function(group, count) {
  rows <- split(seq_along(group), factor(group, levels = seq_len(count)))
  names(rows) <- NULL
  rows
}

# The measures of each group of rows, placed in one column each.
place_measures <- function(results, rows, n, columns) {
  measures <- list()
  if (length(rows) == 1L && length(rows[[1L]]) == n) {
    # One group holding every row (a one-file genome): each column is taken
    # in row order at once, with no zeroed column to place it in.
    in_order <- identical(rows[[1L]], seq_len(n))
    back <- if (!in_order) order(rows[[1L]], method = "radix")
    for (column in columns) {
      value <- results[[1L]][[column]]
      measures[[column]] <- if (in_order) value else value[back]
    }
    return(measures)
  }
  for (column in columns) {
    value <- if (column == "fragment_length") integer(n) else double(n)
    for (i in seq_along(rows)) value[rows[[i]]] <- results[[i]][[column]]
    measures[[column]] <- value
  }
  measures
}

# The checked probe table: a data frame with chrom (character, no NA or
# empty names), start and end.
check_probe_table <- function(probes) {
  if (!is.data.frame(probes)) {
    stop_arg("'probes' must be a data.frame with columns chrom, start, end, ",
             "or a GRanges")
  }
  absent <- setdiff(c("chrom", "start", "end"), names(probes))
  if (length(absent)) {
    stop_arg("'probes' lacks column", if (length(absent) > 1L) "s",
             " ", paste(absent, collapse = ", "))
  }
  chrom <- probes$chrom
  if (!(is.character(chrom) || is.factor(chrom))) {
    stop_arg("'probes$chrom' must be character or factor")
  }
  chrom <- as.character(chrom)
  if (anyNA(chrom)) {
    stop_arg("'probes$chrom' holds missing values (NA), first at row ",
             which(is.na(chrom))[1L])
  }
  if (!all(nzchar(chrom))) {
    stop_arg("'probes$chrom' holds empty chromosome names, first at row ",
             which(!nzchar(chrom))[1L])
  }
  list(chrom = chrom, start = probes$start, end = probes$end)
}

# How the messages name each chromosome: the probes' name, and the genome's
# when chrom_names maps it to another.  `first` is the first row of each.
chromosome_labels <- function(chrom, first, chroms) {
  named <- chrom[first]
  ifelse(named == chroms, chroms, paste0(named, " (", chroms, ")"))
}

# One chromosome's measures from its own file; see map_chromosomes().  A
# file of one record is that chromosome, whatever the record's name (read as
# R_WACA reads it); a file of more records gives the record named like the
# chromosome, and is an error naming its records when it has none.
# The header of a one-record FASTA file is looked at once the routine has
# read (and so accepted) it; see measure_probes().  Returns list(measures,
# sole, warnings): sole is TRUE for a file of one record, and warnings are
# those about its header, for the caller to give.
measure_chromosome <- function(task, sites, flanks,
                               min_bases = 1L) {
  walked <- run_records(task$file, sites$patterns, task$chrom,
                        list(seq_along(task$start)), task$start, task$end,
                        or_sole = TRUE, site_syntax = site_syntax(sites),
                        flanks = flanks, min_bases = min_bases)
  sole <- length(walked$names) <= 1L
  if (!sole) {
    check_record_names(walked$names, task$file)
    if (walked$record_letters < 0) {
      stop_arg("the sequence file of chromosome '", task$chrom, "', '",
               task$file, "', holds ", length(walked$names), " records, none ",
               "named '", task$chrom, "'; its records are ",
               held_list(walked$names))
    }
  }
  said <- character()
  if (sole && !is_twobit_file(task$file)) {
    withCallingHandlers(check_header(task$file), warning = function(w) {
      said <<- c(said, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  }
  list(measures = walked$measures, sole = sole, warnings = said)
}

# A run of records of one plain file, read over its byte range; see
# index_plan().  Returns the walk: the measures of the run's wanted records,
# their letters, whether the names of the records met are those the index
# lists for the run (`agrees`), and those names when they are not.
measure_run <- function(task, sites, flanks,
                        min_bases = 1L) {
  walked <- run_records(task$path, sites$patterns, task$chroms, task$rows,
                        task$start, task$end, span = task$span,
                        site_syntax = site_syntax(sites), flanks = flanks,
                        min_bases = min_bases)
  walked$agrees <- identical(walked$names, task$records)
  if (walked$agrees) walked$names <- NULL
  walked
}

# One FASTA file of many records.  With workers a plain file whose faidx
# index is sound is read in runs of records on parallel processes, each over
# its own byte range, cut where the index says a record ends and checked to
# be one; the names and letters met are checked against the index, and
# when they disagree the file is read from start to end instead.  Otherwise
# the file is read once, from start to end, here.  `group` numbers each
# probe's chromosome among `chroms`.
measure_genome_file <- function(path, chroms, group, start, end, sites, workers,
                                reporter, flanks, min_bases = 1L) {
  columns <- measure_column_names(flanks)
  if (!length(chroms)) return(place_measures(list(), list(), 0L, columns))
  if (workers$n > 1L) {
    rows <- group_rows(group, length(chroms))
    twobit <- twobit_records(path)
    if (!is.null(twobit)) {
      return(measure_twobit_parallel(path, twobit, chroms, rows, start, end,
                                     sites, workers, reporter, flanks,
                                     min_bases))
    }
    index <- index_plan(path, chroms, workers$n)
    if (!is.null(index$plan) && is.null(workers$BPPARAM) &&
        !any(attr(flanks, "gc5base") == 1L)) {
      measured <- measure_by_threads(path, index$plan, chroms, group, start,
                                     end, sites, workers, reporter, flanks,
                                     min_bases)
      if (!is.null(measured)) return(measured)
    } else if (!is.null(index$plan)) {
      measured <- measure_by_index(path, index$plan, chroms, rows, start, end,
                                   sites, workers, reporter, flanks, min_bases)
      if (!is.null(measured)) return(measured)
    } else {
      reporter$note("reading '", path, "' whole in this process: ", index$reason)
    }
  }
  walked <- run_records(path, sites$patterns, chroms, group, start, end,
                        on_progress = if (reporter$bar) reporter$measured,
                        site_syntax = site_syntax(sites), flanks = flanks,
                        min_bases = min_bases,
                        threads = if (is.null(workers$BPPARAM)) workers$n else 1L)
  check_record_names(walked$names, path)
  absent <- walked$record_letters < 0
  if (any(absent)) {
    stop_missing(chroms[absent], walked$names,
                 paste0("'genome' file '", path, "' holds no record for"),
                 held = "its records are")
  }
  reporter$all_done()
  reporter$finish()
  place_measures(list(walked$measures), list(walked$rows), length(start),
                 columns)
}

# The runs of index_plan() measured on `workers$n` threads of the native
# library, in this process: each thread walks runs with its own reader, as
# they come free.  Returns the measures, or NULL (after a warning) when the
# file and its index disagree, and NULL when a run failed: the caller then
# reads the file whole, which stops with the error one walk gives.  Checked
# against the index as the runs on processes are.
measure_by_threads <- function(path, plan, chroms, group, start, end, sites,
                               workers, reporter, flanks, min_bases = 1L) {
  threads <- min(workers$n, length(plan))
  reporter$note("reading '", path, "' in ", length(plan), " parts on ",
                threads, " threads, by its index '", path, ".fai'")
  run_of <- integer(length(chroms))
  for (g in seq_along(plan)) run_of[plan[[g]]$wanted] <- g
  spans <- as.double(unlist(lapply(plan, `[[`, "span"), use.names = FALSE))
  walked <- run_records(path, sites$patterns, chroms, group, start, end,
                        site_syntax = site_syntax(sites), flanks = flanks,
                        min_bases = min_bases, threads = max(2L, threads),
                        runs = list(spans, run_of))
  if (isTRUE(walked$failed)) return(NULL)
  met <- split(walked$names, factor(rep(seq_along(plan), walked$run_names),
                                    levels = seq_along(plan)))
  agrees <- vapply(seq_along(plan), function(g) {
    identical(unname(met[[g]]), plan[[g]]$records)
  }, logical(1))
  if (!all(agrees)) check_record_names(walked$names, path)
  letters <- lapply(plan, function(run) walked$record_letters[run$wanted])
  if (!runs_agree(path, plan, chroms, agrees, letters)) return(NULL)
  reporter$all_done()
  reporter$finish()
  place_measures(list(walked$measures), list(walked$rows), length(start),
                 measure_column_names(flanks))
}

# The runs of index_plan() measured by `workers`.  Returns the
# measures, or NULL (after a warning) when the file and its index disagree:
# the caller then reads the file whole, as after a run that failed.
# Duplicate record names are an error, as on one process.
measure_by_index <- function(path, plan, chroms, rows, start, end, sites,
                             workers, reporter, flanks, min_bases = 1L) {
  reporter$note("reading '", path, "' in ", length(plan), " parts on ",
                min(workers$n, length(plan)), " processes, by its index '", path,
                ".fai'")
  # Every task holds the whole probe vectors (forked workers share them).
  tasks <- lapply(plan, function(run) {
    list(path = path, chroms = chroms[run$wanted], span = run$span,
         records = run$records, rows = rows[run$wanted], start = start,
         end = end)
  })
  names(tasks) <- vapply(plan, function(run) run$records[1L], "")
  parts <- map_chromosomes(tasks, "measure_run", sites, flanks, min_bases,
                           workers = workers, check = FALSE)
  check_point()
  # A run that failed (a bad record, a worker out of memory) has the file
  # read whole, which stops with the error as one process would give it.
  if (any(worker_failed(parts))) return(NULL)
  # The index names no record twice, so names that agree with it hold no
  # duplicate; others are looked at with the rest of the file's names.
  agrees <- vapply(parts, `[[`, logical(1), "agrees")
  if (!all(agrees)) {
    met <- lapply(seq_along(parts), function(g) {
      if (agrees[g]) plan[[g]]$records else parts[[g]]$names
    })
    check_record_names(unlist(met, use.names = FALSE), path)
  }
  letters <- lapply(parts, `[[`, "record_letters")
  if (!runs_agree(path, plan, chroms, agrees, letters)) return(NULL)
  reporter$all_done()
  reporter$finish()
  place_measures(lapply(parts, `[[`, "measures"), lapply(parts, `[[`, "rows"),
                 length(start), measure_column_names(flanks))
}

# TRUE when every run of index_plan() met the names the index lists for it
# (`agrees`) and, per run, the letters the index gives its wanted records
# (`letters`); otherwise a warning that the file is read whole, and FALSE.
runs_agree <- function(path, plan, chroms, agrees, letters) {
  agrees <- agrees & vapply(seq_along(plan), function(g) {
    run <- plan[[g]]
    identical(letters[[g]],
              as.double(run$lengths[match(chroms[run$wanted], run$records)]))
  }, logical(1))
  if (!all(agrees)) {
    warning("the index '", path, ".fai' disagrees with the file; reading the ",
            "file from start to end", call. = FALSE)
  }
  all(agrees)
}

# Duplicate record names are an error naming the record.
check_record_names <- function(names, path) {
  dup <- anyDuplicated(names)
  if (dup) {
    stop_arg("sequence file '", path, "' holds more than one record named '",
             shown_names(names[dup]), "'")
  }
  invisible(names)
}
