# plot() for the result of correct_waves(): one sample along one
# chromosome, before and after, with the wave that was taken off.

plot.brantoc_correction <- function(x, sample = 1L, chrom = NULL,
                                    gc = "gc_500kb", ...) {
  waves <- attr(x, "waves")
  frame <- waves$measures
  values <- correction_values(x)
  if (!is.matrix(values)) values <- matrix(values, ncol = 1L)
  names <- sample_names(values)
  if (length(sample) != 1L || is.na(sample) ||
      !(is.character(sample) && sample %in% names) &&
      !(is.numeric(sample) && sample >= 1 && sample <= ncol(values) &&
        sample == round(sample))) {
    stop_arg("'sample' must be one column number (1 to ", ncol(values),
             ") or column name of 'x'")
  }
  j <- if (is.character(sample)) match(sample, names) else as.integer(sample)
  rows <- seq_len(nrow(frame))
  if ("chrom" %in% names(frame)) {
    chroms <- unique(as.character(frame$chrom))
    if (is.null(chrom)) chrom <- chroms[1L]
    if (!is.character(chrom) || length(chrom) != 1L || !chrom %in% chroms) {
      stop_arg("'chrom' must name one chromosome of the measures")
    }
    rows <- which(as.character(frame$chrom) == chrom)
  } else if (!is.null(chrom)) {
    stop_arg("'chrom' was given but the measures have no chrom column")
  } else {
    chrom <- ""
  }
  s <- waves$summary[j, ]
  after <- values[rows, j]
  wave <- if (is.na(s$centre)) {
    rep(NA_real_, length(rows))
  } else {
    shown <- frame[rows, , drop = FALSE]
    wave_values(shown, waves$covariates, waves$terms,
                waves$coefficients[, j], s$centre,
                wave_basis(shown, waves$covariates, waves$terms,
                           waves$centring))
  }
  before <- ifelse(is.finite(after) & !is.na(wave), after + wave, after)
  mb <- (as.double(frame$start[rows]) + as.double(frame$end[rows])) / 2e6
  ord <- order(mb)
  finite <- c(before[is.finite(before)], after[is.finite(after)])
  ylim <- if (length(finite)) range(finite) else c(-1, 1)
  xlim <- if (length(mb)) range(mb) else c(0, 1)

  old <- graphics::par(mfrow = c(2L, 1L), mar = c(4, 4, 2, 4) + 0.1)
  on.exit(graphics::par(old))
  title <- paste0(names[j], if (nzchar(chrom)) paste0(", ", chrom))
  panel <- function(y, main) {
    frame_args <- utils::modifyList(
      list(x = NA, xlim = xlim, ylim = ylim, main = main,
           xlab = "Probe midpoint (Mb)", ylab = "Signal"), list(...))
    do.call(graphics::plot, frame_args)
    graphics::points(mb, y, pch = 20, cex = 0.4, col = "grey55")
  }
  panel(before, paste0(title, ": before"))
  if (any(!is.na(wave))) {
    graphics::lines(mb[ord], (wave + s$centre)[ord], lwd = 1.5,
                    col = "#D55E00")
  }
  gc_line <- gc %in% names(frame) && any(is.finite(frame[[gc]][rows]))
  if (gc_line) {
    g <- as.double(frame[[gc]][rows])[ord]
    g_range <- range(g[is.finite(g)])
    usr <- graphics::par("usr")
    scaled <- if (diff(g_range) > 0) {
      usr[3L] + (g - g_range[1L]) / diff(g_range) * (usr[4L] - usr[3L])
    } else {
      rep(mean(usr[3:4]), length(g))
    }
    graphics::lines(mb[ord], scaled, col = "#0072B2")
    at <- pretty(g_range)
    at <- at[at >= g_range[1L] & at <= g_range[2L]]
    if (diff(g_range) > 0 && length(at)) {
      graphics::axis(4L, at = usr[3L] + (at - g_range[1L]) /
                       diff(g_range) * (usr[4L] - usr[3L]), labels = at)
      graphics::mtext(gc, side = 4L, line = 2.5)
    }
  }
  graphics::legend("topright", legend = c("fitted wave", if (gc_line) gc),
                   col = c("#D55E00", if (gc_line) "#0072B2"),
                   lwd = c(1.5, if (gc_line) 1), bg = "white", cex = 0.75)
  panel(after, paste0(title, ": after"))
  invisible(x)
}
