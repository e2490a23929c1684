# measure_genome(): many chromosomes, from one FASTA file of many records, a
# directory of one file per chromosome, or a named vector of files.

measure_columns <- c("gc_probe", "gc_150kb", "gc_500kb",
                     "fragment_length", "fragment_gc")

sequence_suffixes <- c(".fa", ".fa.gz", ".fasta", ".fasta.gz")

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
    files <- vapply(chroms, function(chrom) {
      candidates <- file.path(dir, paste0(chrom, sequence_suffixes))
      found <- candidates[file.exists(candidates) & !dir.exists(candidates)]
      if (length(found)) found[1L] else NA_character_
    }, character(1))
    missing <- chroms[is.na(files)]
    if (length(missing)) {
      listed <- list.files(dir)
      pattern <- "\\.(fa|fasta)(\\.gz)?$"
      available <- sub(pattern, "", listed[grepl(pattern, listed)])
      stop_missing(missing, available,
                   paste0("'genome' directory '", genome, "' holds no ",
                          "sequence file (<chrom>",
                          paste(sequence_suffixes, collapse = ", "),
                          ") for"))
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
    stop_missing(missing, nms, "'genome' has no sequence file for")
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
  shown <- utils::head(chroms, 10L)
  paste0("chromosome", if (length(chroms) > 1L) "s" else "", " ",
         paste0("'", shown, "'", collapse = ", "),
         if (length(chroms) > length(shown)) {
           paste0(" and ", length(chroms) - length(shown), " more")
         })
}

measure_genome <- function(genome, probes, sites = character(),
                           cores = 1L, chrom_names = NULL,
                           flanks = c(150000, 500000), min_bases = 1) {
  granges <- is_granges(probes)
  table <- if (granges) granges_probes(probes) else check_probe_table(probes)
  chrom <- table$chrom
  start <- check_positions(table$start, "probes$start")
  end <- check_positions(table$end, "probes$end")
  sites <- resolve_sites(sites, "sites")
  cores <- check_cores(cores, "cores")
  chrom_names <- check_chrom_names(chrom_names, "chrom_names")
  flanks <- check_flanks(flanks, "flanks")
  min_bases <- check_min_bases(min_bases, "min_bases")
  columns <- measure_column_names(flanks)

  # Probes are grouped by the genome's name for their chromosome.
  target <- genome_chromosomes(chrom, chrom_names)
  chroms <- unique(target)
  rows <- split(seq_along(target), factor(target, levels = chroms))
  labels <- chromosome_labels(chrom, rows, chroms)
  report <- function(i) {
    n <- length(rows[[i]])
    message(sprintf("%s: %d probe%s measured", labels[i], n,
                    if (n == 1L) "" else "s"))
  }

  if (is_genome_file(genome)) {
    measures <- measure_genome_file(path.expand(genome), chroms, rows, start,
                                    end, sites, cores, report, flanks,
                                    min_bases)
  } else {
    files <- resolve_genome(genome, chroms)
    tasks <- lapply(seq_along(chroms), function(i) {
      r <- rows[[i]]
      list(file = files[[i]], chrom = chroms[i], start = start[r], end = end[r])
    })
    names(tasks) <- chroms
    results <- map_chromosomes(tasks, measure_chromosome, sites, flanks,
                               min_bases, cores = cores, done = report)
    # Headers are looked at once the routine has read (and so accepted)
    # every file; see measure_probes().
    for (path in files) check_header(path)
    measures <- place_measures(results, rows, length(target), columns)
  }
  if (granges) return(granges_result(probes, measures, flanks))
  probes <- as.data.frame(probes, stringsAsFactors = FALSE)
  probes[columns] <- measures
  new_measures(probes, flanks)
}

# The measures of each group of rows, placed in one column each.
place_measures <- function(results, rows, n, columns = measure_columns) {
  measures <- list()
  if (length(rows) == 1L && length(rows[[1L]]) == n) {
    # One group holding every row (a one-file genome): each column is taken
    # in row order at once, with no zeroed column to place it in.
    back <- order(rows[[1L]], method = "radix")
    for (column in columns) measures[[column]] <- results[[1L]][[column]][back]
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
# when chrom_names maps it to another.
chromosome_labels <- function(chrom, rows, chroms) {
  first <- chrom[vapply(rows, `[`, 1L, 1L, USE.NAMES = FALSE)]
  ifelse(first == chroms, chroms, paste0(first, " (", chroms, ")"))
}

# One chromosome's measures from its own file; see map_chromosomes().
# `sites` as resolve_sites() gives them: concrete sites go to R_WACA; sites
# with ambiguity codes need the IUPAC parse of the records routine, which
# reads a file of one record as R_WACA does.
measure_chromosome <- function(task, sites, flanks = check_flanks(default_flanks),
                               min_bases = 1L) {
  if (!sites$iupac && is_default_windows(flanks, min_bases)) {
    return(run_routine(task$file, sites$patterns, task$start, task$end))
  }
  walked <- run_records(task$file, sites$patterns, NULL,
                        list(seq_along(task$start)), task$start, task$end,
                        site_syntax = site_syntax(sites), flanks = flanks,
                        min_bases = min_bases)
  if (length(walked$names) > 1L) {
    stop_arg("the sequence file of chromosome '", task$chrom, "', '",
             task$file, "', holds ", length(walked$names), " records (",
             record_list(walked$names), "), not one")
  }
  walked$measures
}

# One record's measures, read from its offset in a file of many records.
measure_record <- function(task, sites, flanks = check_flanks(default_flanks),
                           min_bases = 1L) {
  run_records(task$path, sites$patterns, task$record,
              list(seq_along(task$start)), task$start, task$end,
              offsets = task$offset, site_syntax = site_syntax(sites),
              flanks = flanks, min_bases = min_bases)
}

# One FASTA file of many records.  With cores > 1 a plain file whose faidx
# index is sound and agrees with the file is measured record by record in
# parallel processes, each reading its record from its offset; otherwise the
# file is read once, from start to end.
measure_genome_file <- function(path, chroms, rows, start, end, sites, cores,
                                report, flanks = check_flanks(default_flanks),
                                min_bases = 1L) {
  columns <- measure_column_names(flanks)
  if (!length(chroms)) return(place_measures(list(), list(), 0L, columns))
  if (cores > 1L && length(chroms) > 1L) {
    index <- fai_offsets(path, chroms)
    if (!is.null(index)) {
      tasks <- lapply(seq_along(chroms), function(i) {
        r <- rows[[i]]
        list(path = path, record = chroms[i], start = start[r], end = end[r],
             offset = index$offsets[i])
      })
      names(tasks) <- chroms
      parts <- map_chromosomes(tasks, measure_record, sites, flanks, min_bases,
                               cores = cores)
      letters <- vapply(parts, function(p) p$record_letters, double(1))
      if (identical(letters, as.double(index$lengths))) {
        for (i in seq_along(chroms)) report(i)
        return(place_measures(lapply(parts, function(p) p$measures), rows,
                              length(start), columns))
      }
      warning("the index '", path, ".fai' disagrees with the file; ",
              "reading the file from start to end", call. = FALSE)
    }
  }
  walked <- run_records(path, sites$patterns, chroms, rows, start, end,
                        site_syntax = site_syntax(sites), flanks = flanks,
                        min_bases = min_bases)
  check_record_names(walked$names, path)
  absent <- walked$record_letters < 0
  if (any(absent)) {
    stop_missing(chroms[absent], walked$names,
                 paste0("'genome' file '", path, "' holds no record for"))
  }
  for (i in seq_along(chroms)) report(i)
  place_measures(list(walked$measures), list(walked$rows), length(start),
                 columns)
}

# Duplicate record names are an error naming the record.
check_record_names <- function(names, path) {
  dup <- anyDuplicated(names)
  if (dup) {
    stop_arg("sequence file '", path, "' holds more than one record named '",
             names[dup], "'")
  }
  invisible(names)
}
