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
  one <- function(ch) {
    r <- rows[[ch]]
    result <- run_routine(files[[ch]], sites, start[r], end[r])
    message(sprintf("%s: %d probe%s measured", ch, length(r),
                    if (length(r) == 1L) "" else "s"))
    result
  }
  if (cores > 1L && .Platform$OS.type == "windows") {
    warning("'cores' > 1 needs forking, which Windows lacks; ",
            "measuring one chromosome at a time", call. = FALSE)
    cores <- 1L
  }
  if (cores > 1L && length(chroms) > 1L) {
    results <- parallel::mclapply(chroms, one, mc.cores = cores,
                                  mc.preschedule = FALSE)
    check_worker_results(results, chroms)
  } else {
    results <- lapply(chroms, one)
  }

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

# mclapply() hands back a "try-error" for a chromosome whose worker stopped
# with an error, and NULL for one whose worker died (killed for lack of
# memory, say).  Turn the first of either into an error naming the
# chromosome.
check_worker_results <- function(results, chroms) {
  failed <- vapply(results, function(r) {
    is.null(r) || inherits(r, "try-error")
  }, logical(1))
  if (any(failed)) {
    first <- which(failed)[1L]
    why <- if (is.null(results[[first]])) {
      "its worker process ended without a result"
    } else {
      conditionMessage(attr(results[[first]], "condition"))
    }
    stop_arg("measuring chromosome '", chroms[first], "' failed: ", why)
  }
  invisible(results)
}
