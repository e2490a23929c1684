# wave_factor(): how wavy a sample is, from medians of its signal in
# fixed windows along each chromosome.

wave_factor <- function(signal, measures, gc = "gc_500kb", window = 1e6,
                        min_probes = 10L) {
  frame <- as_measures_frame(measures)
  y <- check_signal(signal, nrow(frame))
  if (!is.character(gc) || length(gc) != 1L || is.na(gc) ||
      !gc %in% c("gc_probe", "gc_150kb", "gc_500kb", "fragment_gc")) {
    stop_arg("'gc' must name one GC measure: gc_probe, gc_150kb, ",
             "gc_500kb or fragment_gc")
  }
  if (!gc %in% names(frame)) {
    stop_arg("'measures' lacks column ", gc, " named in 'gc'")
  }
  if (!is.numeric(window) || length(window) != 1L || is.na(window) ||
      !is.finite(window) || window < 1) {
    stop_arg("'window' must be one window length in positions, 1 or more")
  }
  min_probes <- check_whole(min_probes, "min_probes", 1L)
  wave_factor_values(y, wave_windows(frame, gc, window), min_probes)
}

# The windows of wave_factor(): the probes of each window that has a GC
# value, and the window's mean GC.
wave_windows <- function(frame, gc, window) {
  windows <- probe_windows(frame, window)
  gc_values <- as.double(frame[[gc]])
  index <- split(seq_len(nrow(frame)), windows)
  window_gc <- vapply(index, function(i) {
    v <- gc_values[i]
    v <- v[is.finite(v)]
    if (length(v)) mean(v) else NA_real_
  }, double(1))
  list(index = index[!is.na(window_gc)], gc = window_gc[!is.na(window_gc)])
}

# wave_factor() of the columns of `y` in the windows `windows`.
wave_factor_values <- function(y, windows, min_probes) {
  index <- windows$index
  window_gc <- windows$gc
  one <- function(v) {
    v[!is.finite(v)] <- NA_real_
    medians <- vapply(index, function(i) {
      w <- v[i]
      w <- w[!is.na(w)]
      if (length(w) >= min_probes) stats::median(w) else NA_real_
    }, double(1))
    used <- !is.na(medians)
    m <- medians[used]
    g <- window_gc[used]
    if (length(m) < 3L) {
      return(c(NA_real_, NA_real_, NA_real_, length(m)))
    }
    spread <- stats::median(abs(m - stats::median(m)))
    r <- if (stats::sd(m) > 0 && stats::sd(g) > 0) stats::cor(m, g) else NA_real_
    factor <- if (spread == 0) 0 else spread * sign(r)
    c(factor, r, r^2, length(m))
  }
  values <- vapply(seq_len(ncol(y)), function(j) one(y[, j]), double(4))
  data.frame(sample = sample_names(y), wave_factor = values[1L, ],
             gc_correlation = values[2L, ], gc_share = values[3L, ],
             windows = as.integer(values[4L, ]), stringsAsFactors = FALSE)
}

# The window of every probe: chromosome and the index of the `window`-long
# stretch that holds the probe's midpoint, counted from position 1.
probe_windows <- function(frame, window) {
  mid <- (as.double(frame$start) + as.double(frame$end)) / 2
  bin <- floor((mid - 1) / window)
  if ("chrom" %in% names(frame)) {
    chrom <- as.character(frame$chrom)
    interaction(factor(chrom, levels = unique(chrom)), bin, drop = TRUE,
                lex.order = TRUE)
  } else {
    factor(bin)
  }
}
