# measure_genome(): many chromosomes, one sequence file each.

measure_columns <- c("gc_probe", "gc_150kb", "gc_500kb",
                     "fragment_length", "fragment_gc")

sequence_suffixes <- c(".fa", ".fa.gz", ".fasta", ".fasta.gz")

# Maps each chromosome in `chroms` to its sequence file, from either a
# named vector of files or a directory of <chrom>.fa[.gz] / .fasta[.gz].
# Stops, naming them, when chromosomes have no file.
resolve_genome <- function(genome, chroms) {
  if (!is.character(genome) || length(genome) == 0L || anyNA(genome)) {
    stop_arg("'genome' must be a named character vector of sequence ",
             "files, or one directory path")
  }
  nms <- names(genome)
  if (length(genome) == 1L && is.null(nms)) {
    dir <- path.expand(genome)
    if (!dir.exists(dir)) {
      stop_arg("'genome' is neither a named vector of sequence files nor ",
               "an existing directory: '", genome, "'")
    }
    files <- vapply(chroms, function(chrom) {
      candidates <- file.path(dir, paste0(chrom, sequence_suffixes))
      found <- candidates[file.exists(candidates) & !dir.exists(candidates)]
      if (length(found)) found[1L] else NA_character_
    }, character(1))
    missing <- chroms[is.na(files)]
    if (length(missing)) {
      stop_arg("'genome' directory '", genome, "' holds no sequence ",
               "file for ", chromosome_list(missing), " (looked for <chrom>",
               paste(sequence_suffixes, collapse = ", "), ")")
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
    stop_arg("'genome' has no sequence file for ", chromosome_list(missing))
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
                           cores = 1L) {
  if (!is.data.frame(probes)) {
    stop_arg("'probes' must be a data.frame with columns chrom, start, end")
  }
  absent <- setdiff(c("chrom", "start", "end"), names(probes))
  if (length(absent)) {
    stop_arg("'probes' lacks column", if (length(absent) > 1L) "s",
             " ", paste(absent, collapse = ", "))
  }
  probes <- as.data.frame(probes, stringsAsFactors = FALSE)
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
  start <- check_positions(probes$start, "probes$start")
  end <- check_positions(probes$end, "probes$end")
  sites <- check_sites(sites, "sites")
  cores <- check_cores(cores, "cores")

  chroms <- unique(chrom)
  files <- resolve_genome(genome, chroms)

  rows <- split(seq_along(chrom), factor(chrom, levels = chroms))
  tasks <- lapply(chroms, function(ch) {
    list(file = files[[ch]], start = start[rows[[ch]]], end = end[rows[[ch]]])
  })
  names(tasks) <- chroms
  reported <- function(i) {
    n <- length(rows[[i]])
    message(sprintf("%s: %d probe%s measured", chroms[i], n,
                    if (n == 1L) "" else "s"))
  }
  results <- map_chromosomes(tasks, measure_chromosome, sites, cores = cores,
                             done = reported)

  # Headers are looked at once the routine has read (and so accepted) every
  # file; see measure_probes().
  for (path in files) check_header(path)

  for (column in measure_columns) {
    value <- if (column == "fragment_length") {
      integer(nrow(probes))
    } else {
      double(nrow(probes))
    }
    for (i in seq_along(chroms)) {
      value[rows[[i]]] <- results[[i]][[column]]
    }
    probes[[column]] <- value
  }
  new_measures(probes)
}

# One chromosome's measures; see map_chromosomes().
measure_chromosome <- function(task, sites) {
  run_routine(task$file, sites, task$start, task$end)
}
