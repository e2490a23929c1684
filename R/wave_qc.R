# wave_qc(): the figures cohorts filter samples on, one row per sample.
#
#   wf    the waviness factor: the median absolute deviation of the medians
#         of the signal in 1-Mb bins of the autosomes, negative when those
#         medians rise with the bins' GC
#   r_gc  the correlation of the bin medians with the bins' GC
#   gcwf  wf * |r_gc|
#   mapd  the median absolute step between neighbouring probes
#   dlrs  the spread of those steps: IQR / (1.34 * sqrt(2))
#   cor_  the signal's correlation with each measure column
#
# The figures themselves are computed in wave_scores.R.

wave_qc <- function(signal, measures, gc = "gc_500kb", window = 1e6,
                    min_probes = 11L, columns = NULL) {
  correction <- inherits(signal, "brantoc_correction")
  inputs <- qc_inputs(signal, if (!missing(measures)) measures,
                      if (!missing(gc)) list(gc), window, min_probes)
  frame <- inputs$frame
  y <- inputs$y
  gc <- inputs$gc
  layout <- inputs$layout
  if (is.null(columns)) {
    columns <- measure_columns_of(frame)
  } else {
    columns <- check_covariates(columns, frame, "columns")
  }
  scores <- wave_scores(y, layout, steps = TRUE, columns = columns)
  out <- data.frame(sample = sample_names(y), wf = scores$wf,
                    r_gc = scores$r_gc, gcwf = scores$gcwf,
                    mapd = scores$mapd, dlrs = scores$dlrs,
                    stringsAsFactors = FALSE)
  for (i in seq_along(columns)) {
    out[[paste0("cor_", columns[i])]] <- scores$correlation[i, ]
  }
  if (correction) {
    # The signal as it went in, on the same bins and GC as the figures after.
    before <- before_scores(signal, layout)
    out$wf_before <- before$wf
    out$gcwf_before <- before$gcwf
  }
  attr(out, "gc") <- if (is.null(gc)) NA_character_ else gc
  class(out) <- c("brantoc_qc", "data.frame")
  out
}

# The measures of wave_qc() and wave_factor() as a data frame: those given,
# else those a correction keeps.
qc_measures <- function(signal, measures = NULL) {
  if (is.null(measures)) {
    if (!inherits(signal, "brantoc_correction")) stop_arg("'measures' is missing")
    measures <- attr(signal, "waves")$measures
  }
  as_measures_frame(measures)
}

# wf and gcwf of the signal a correction was made from: its corrected
# values with each sample's fitted wave put back, a block of samples at a
# time (samples that were not fitted came back as they went in).
before_scores <- function(x, layout) {
  waves <- attr(x, "waves")
  y <- check_signal(correction_values(x), nrow(waves$measures))
  centre <- waves$summary$centre
  fitted <- which(!is.na(centre))
  block <- max(1L, 4000000L %/% max(1L, nrow(y)))
  basis <- if (length(fitted)) {
    wave_basis(waves$measures, waves$covariates, waves$terms, waves$centring)
  }
  wf <- gcwf <- rep(NA_real_, ncol(y))
  for (cols in split(seq_len(ncol(y)), ceiling(seq_len(ncol(y)) / block))) {
    yb <- y[, cols, drop = FALSE]
    with_wave <- cols %in% fitted
    if (any(with_wave)) {
      put <- cols[with_wave]
      wave <- matrix(wave_values(waves$measures, waves$covariates, waves$terms,
                                 waves$coefficients[, put, drop = FALSE],
                                 centre[put], basis), ncol = length(put))
      back <- yb[, with_wave, drop = FALSE]
      has <- is.finite(back) & !is.na(wave)
      back[has] <- back[has] + wave[has]
      yb[, with_wave] <- back
    }
    scores <- wave_scores(yb, layout, steps = FALSE)
    wf[cols] <- scores$wf
    gcwf[cols] <- scores$gcwf
  }
  list(wf = wf, gcwf = gcwf)
}

# The earlier name of wave_qc()'s wf, with the bin correlation and its
# square beside it.
wave_factor <- function(signal, measures, gc = "gc_500kb", window = 1e6,
                        min_probes = 11L) {
  inputs <- qc_inputs(signal, if (!missing(measures)) measures,
                      if (!missing(gc)) list(gc), window, min_probes)
  scores <- wave_scores(inputs$y, inputs$layout, steps = FALSE)
  data.frame(sample = sample_names(inputs$y), wave_factor = scores$wf,
             gc_correlation = scores$r_gc, gc_share = scores$r_gc^2,
             windows = scores$bins, stringsAsFactors = FALSE)
}

check_gc_column <- function(gc, frame, arg = "gc") {
  if (!is.character(gc) || length(gc) != 1L || is.na(gc) ||
      !grepl("gc", gc, fixed = TRUE)) {
    stop_arg("'", arg, "' must name one GC column of the measures, such as ",
             "gc_500kb")
  }
  if (!gc %in% names(frame) || !is.numeric(frame[[gc]])) {
    stop_arg("'measures' lacks column ", gc, " named in '", arg, "'")
  }
  invisible(gc)
}

check_window <- function(window, arg = "window") {
  if (!is.numeric(window) || length(window) != 1L || is.na(window) ||
      !is.finite(window) || window < 1) {
    stop_arg("'", arg, "' must be one bin length in positions, 1 or more")
  }
  as.double(window)
}

print.brantoc_qc <- function(x, ...) {
  cat("Wave QC of ", nrow(x), " sample", if (nrow(x) != 1L) "s",
      "; |wf| above 0.04 flags a sample\n", sep = "")
  note <- qc_gc_note(attr(x, "gc"))
  if (!is.null(note) && "gc" %in% names(attributes(x))) cat(note, "\n", sep = "")
  plain <- x
  attr(plain, "gc") <- NULL
  print(as.data.frame(unclass(plain), stringsAsFactors = FALSE), ...)
  invisible(x)
}

# plot(): each sample's |wf|, before (the correction's own figure, or the
# wf of `before`) and after, with the line cohorts filter on.
plot.brantoc_qc <- function(x, before = NULL, threshold = 0.04, ...) {
  after <- abs(x$wf)
  was <- if (!is.null(before)) {
    if (!is.data.frame(before) || !all(c("sample", "wf") %in% names(before))) {
      stop_arg("'before' must be a result of wave_qc()")
    }
    abs(before$wf[match(x$sample, before$sample)])
  } else if ("wf_before" %in% names(x)) {
    abs(x$wf_before)
  }
  if (!is.numeric(threshold) || length(threshold) != 1L || is.na(threshold)) {
    stop_arg("'threshold' must be one number")
  }
  at <- seq_len(nrow(x))
  top <- max(c(after, was, threshold), na.rm = TRUE)
  args <- utils::modifyList(
    list(x = NA, xlim = c(0.5, max(1, nrow(x)) + 0.5), ylim = c(0, top * 1.05),
         xaxt = "n", xlab = "", ylab = "|wf|",
         main = if (is.null(was)) "Waviness" else "Waviness before and after"),
    list(...))
  do.call(graphics::plot, args)
  graphics::axis(1L, at = at, labels = x$sample,
                 las = if (nrow(x) > 6L) 2L else 1L, cex.axis = 0.8)
  graphics::abline(h = threshold, lty = 2L, col = "#D55E00")
  if (!is.null(was)) {
    graphics::segments(at, was, at, after, col = "grey70")
    graphics::points(at, was, pch = 1, col = "grey40")
  }
  graphics::points(at, after, pch = 19, col = "#0072B2")
  graphics::legend("topright", bg = "white", cex = 0.75,
                   legend = c(if (!is.null(was)) "before",
                              if (!is.null(was)) "after" else "|wf|",
                              paste("flag at", threshold)),
                   pch = c(if (!is.null(was)) 1, 19, NA),
                   lty = c(if (!is.null(was)) NA, NA, 2),
                   col = c(if (!is.null(was)) "grey40", "#0072B2", "#D55E00"))
  invisible(x)
}

# The measures, signal, GC column and bin layout of wave_qc() and
# wave_factor(), checked.  `gc` is NULL when the caller left it out (the
# column is then chosen from the measures), else a list of the caller's value.
qc_inputs <- function(signal, measures, gc, window, min_probes) {
  frame <- qc_measures(signal, measures)
  y <- check_signal(signal, nrow(frame))
  gc <- if (is.null(gc)) qc_gc_column(frame) else gc[[1L]]
  if (!is.null(gc)) check_gc_column(gc, frame)
  layout <- qc_layout(frame, gc, check_window(window),
                      check_whole(min_probes, "min_probes", 1L))
  list(frame = frame, y = y, gc = gc, layout = layout)
}
