# The waviness figures of a signal, for wave_qc() and for every block a
# correction fits: the probes laid out by bin and along each chromosome
# for the native passes (bin medians, steps, correlations), and their
# results turned into wf, r_gc, gcwf, mapd and dlrs.

# The GC column the waviness figures are signed by (and gcwf taken on)
# when none is named: gc_500kb, else the measured window whose flank lies
# nearest 500 kb (the wider of two as near), else NULL (wf unsigned).
qc_gc_column <- function(frame) {
  if ("gc_500kb" %in% names(frame) && is.numeric(frame$gc_500kb)) {
    return("gc_500kb")
  }
  flanks <- window_flanks(frame)
  if (!length(flanks)) return(NULL)
  off <- abs(flanks - 5e5)
  near <- which(off == min(off))
  names(flanks)[near[which.max(flanks[near])]]
}

# How the figures name their GC column when it is not gc_500kb.
qc_gc_note <- function(gc) {
  if (identical(gc, "gc_500kb")) return(NULL)
  if (is.null(gc) || is.na(gc)) {
    return("no GC window in the measures: wf is unsigned and gcwf NA")
  }
  paste0("wf signed and gcwf taken by ", gc, ", the measured window nearest ",
         "500 kb (the measures have no gc_500kb)")
}

# Chromosome names that are whole numbers, with or without "chr": the
# autosomes of the genomes cohorts are typed on.  TRUE for every probe of a
# genome without such names, or without chromosome names at all.
# The attribute "named" tells which of the two it was.
autosome_rows <- function(frame, chroms = chrom_codes(frame)) {
  auto <- grepl("^(chr)?[0-9]+$", chroms$names, ignore.case = TRUE)
  named <- any(auto) && "chrom" %in% names(frame)
  structure(if (named) auto[chroms$code] else rep(TRUE, nrow(frame)),
            named = named)
}

# Each probe's chromosome as a number, and the chromosome names in order of
# first appearance ("" for all when there is no chrom column).
chrom_codes <- function(frame) {
  if (!"chrom" %in% names(frame)) {
    return(list(code = rep(1L, nrow(frame)), names = ""))
  }
  chrom <- frame$chrom
  if (is.factor(chrom)) {
    used <- unique(as.integer(chrom))
    return(list(code = match(as.integer(chrom), used),
                names = levels(chrom)[used]))
  }
  chrom <- as.character(chrom)
  names <- unique(chrom)
  list(code = match(chrom, names), names = names)
}

# The probes laid out for the native passes: autosomal probes grouped by
# bin (the `window`-long stretch from position 0 that holds the probe's
# start), each bin's GC (the mean of `gc` over its probes), and every probe
# in position order along its chromosome.  Rows are 0-based.
qc_layout <- function(frame, gc, window, min_probes) {
  n <- nrow(frame)
  chroms <- chrom_codes(frame)
  code <- chroms$code
  start <- as.double(frame$start)
  walk <- order(code, start, as.double(frame$end), method = "radix")
  walk_code <- code[walk]
  walk_first <- c(TRUE, walk_code[-1L] != walk_code[-n])[seq_len(n)]

  # Along the walk the probes of a bin follow one another.
  keep <- autosome_rows(frame, chroms)[walk] & is.finite(start[walk])
  rows <- walk[keep]
  bin <- floor(start[rows] / window)
  k <- length(rows)
  first <- c(TRUE, walk_code[keep][-1L] != walk_code[keep][-k] |
               bin[-1L] != bin[-k])[seq_len(k)]
  ends <- c(which(first)[-1L] - 1L, k)
  if (!k) ends <- integer()
  bin_gc <- double()
  if (k) {
    g <- if (is.null(gc)) rep(NA_real_, k) else as.double(frame[[gc]])[rows]
    have <- is.finite(g)
    g[!have] <- 0
    from <- c(0L, ends[-length(ends)])
    total <- cumsum(g)
    count <- cumsum(have)
    sums <- total[ends] - c(0, total)[from + 1L]
    counts <- count[ends] - c(0L, count)[from + 1L]
    bin_gc <- ifelse(counts > 0L, sums / counts, NA_real_)
  }
  list(bin_rows = as.integer(rows - 1L), bin_ends = as.integer(ends),
       bin_gc = bin_gc, min_probes = min_probes,
       walk_rows = as.integer(walk - 1L),
       walk_first = as.integer(walk_first), frame = frame)
}

# The figures of every column of the double matrix `y` on `layout`: wf,
# r_gc, gcwf and the bins they used; with `steps`, mapd and dlrs; with
# `columns`, the correlation with each of them (a matrix, one row each).
wave_scores <- function(y, layout, steps = TRUE, columns = character()) {
  values <- lapply(columns, covariate_values, frame = layout$frame)
  walk <- if (steps) layout$walk_rows else integer()
  first <- if (steps) layout$walk_first else integer()
  stats <- .Call(R_wave_stats, y, layout$bin_rows, layout$bin_ends, walk,
                 first, values)
  samples <- ncol(y)
  wf <- r <- rep(NA_real_, samples)
  bins <- integer(samples)
  for (j in seq_len(samples)) {
    used <- stats$bin_values[, j] >= layout$min_probes
    m <- stats$bin_median[used, j]
    g <- layout$bin_gc[used]
    bins[j] <- length(m)
    if (length(m) < 3L) next
    spread <- stats::median(abs(m - stats::median(m)))
    have <- !is.na(g)
    if (sum(have) >= 3L && stats::sd(m[have]) > 0 && stats::sd(g[have]) > 0) {
      r[j] <- stats::cor(m[have], g[have])
    }
    # Signed as PennCNV signs it: negative when the medians rise with GC;
    # the waviness itself needs no GC, so without a correlation it stays
    # unsigned.
    wf[j] <- if (spread == 0) 0 else if (is.na(r[j])) spread else
      -sign(r[j]) * spread
  }
  out <- list(wf = wf, r_gc = r, gcwf = wf * abs(r), bins = bins)
  if (steps) {
    have <- stats$steps > 0L
    out$mapd <- ifelse(have, stats$step_median, NA_real_)
    out$dlrs <- ifelse(have, (stats$step_q3 - stats$step_q1) /
                         (1.34 * sqrt(2)), NA_real_)
  }
  out$correlation <- stats$correlation
  out
}
