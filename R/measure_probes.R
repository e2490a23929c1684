new_measures <- function(df, flanks) {
  class(df) <- c("brantoc_measures", "data.frame")
  attr(df, "flanks") <- as_flank_attribute(flanks)
  df
}

measure_probes <- function(genome_file, start, end = start,
                           sites = character(), chrom = NULL,
                           flanks = default_flanks, min_bases = 1) {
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
                          min_bases = min_bases)
    if (length(walked$names) > 1L) {
      stop_arg("'genome_file' holds ", length(walked$names), " records (",
               record_list(walked$names), "), not one: measure them all ",
               "with measure_genome(), or one of them with chrom = \"name\"")
    }
    if (!is_twobit_file(path)) check_header(path)
  } else {
    walked <- run_records(path, sites$patterns, chrom, rows, start, end,
                          site_syntax = site_syntax(sites), flanks = flanks,
                          min_bases = min_bases)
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
  shown <- utils::head(names, 10L)
  paste0(paste0("'", shown, "'", collapse = ", "),
         if (length(names) > length(shown)) {
           paste0(" and ", length(names) - length(shown), " more")
         })
}
