# plot() for the results of measure_probes() and measure_genome().

plot_series <- data.frame(
  column = c("gc_probe", "fragment_gc", "gc_150kb", "gc_500kb"),
  label = c("probe span", "restriction fragment",
            "probe \u00b1 150 kb", "probe \u00b1 500 kb"),
  colour = c("grey55", "#E69F00", "#0072B2", "#D55E00"),
  points = c(TRUE, TRUE, FALSE, FALSE),
  stringsAsFactors = FALSE
)

plot.brantoc_measures <- function(x, chrom = NULL, ...) {
  needed <- c("start", "end", plot_series$column)
  absent <- setdiff(needed, names(x))
  if (length(absent)) {
    stop_arg("'x' lacks column", if (length(absent) > 1L) "s", " ",
             paste(absent, collapse = ", "))
  }
  if (is.null(chrom)) {
    panels <- if ("chrom" %in% names(x)) unique(as.character(x$chrom))
  } else {
    if (!"chrom" %in% names(x)) {
      stop_arg("'chrom' was given but 'x' has no chrom column")
    }
    if (!is.character(chrom) || !length(chrom) || anyNA(chrom)) {
      stop_arg("'chrom' must name chromosomes of 'x'")
    }
    unknown <- setdiff(chrom, as.character(x$chrom))
    if (length(unknown)) {
      stop_arg("'chrom' names ", chromosome_list(unknown),
               ", absent from 'x'")
    }
    panels <- unique(chrom)
  }
  if (length(panels) > 1L) {
    old <- graphics::par(mfrow = grDevices::n2mfrow(length(panels)))
    on.exit(graphics::par(old))
  }
  if (is.null(panels)) {
    plot_panel(x, panel_title = "", ...)
  } else {
    for (ch in panels) {
      plot_panel(x[as.character(x$chrom) == ch, , drop = FALSE],
                 panel_title = ch, ...)
    }
  }
  invisible(x)
}

plot_panel <- function(x, panel_title, ...) {
  mb <- (as.numeric(x$start) + as.numeric(x$end)) / 2 / 1e6
  order_mb <- order(mb)
  mb <- mb[order_mb]
  values <- lapply(plot_series$column, function(column) {
    as.numeric(x[[column]])[order_mb]
  })
  finite <- unlist(lapply(values, function(v) v[is.finite(v)]))
  ylim <- if (length(finite)) range(finite) else c(0, 1)
  xlim <- if (length(mb)) range(mb) else c(0, 1)
  frame <- utils::modifyList(
    list(x = NA, xlim = xlim, ylim = ylim, main = panel_title,
         xlab = "Probe midpoint (Mb)", ylab = "GC fraction"),
    list(...))
  do.call(graphics::plot, frame)
  for (i in seq_len(nrow(plot_series))) {
    if (plot_series$points[i]) {
      graphics::points(mb, values[[i]], pch = 20, cex = 0.4,
                       col = plot_series$colour[i])
    } else {
      graphics::lines(mb, values[[i]], lwd = 2,
                      col = plot_series$colour[i])
    }
  }
  graphics::legend("topright", legend = plot_series$label,
                   col = plot_series$colour,
                   pch = ifelse(plot_series$points, 20, NA),
                   lty = ifelse(plot_series$points, NA, 1),
                   lwd = 2, bg = "white", cex = 0.75)
}
