# plot() for the results of measure_probes() and measure_genome().

# The two per-probe series, drawn as points; every flank column is a line.
plot_points <- data.frame(
  column = c("gc_probe", "fragment_gc"),
  label = c("probe span", "restriction fragment"),
  colour = c("grey55", "#E69F00"),
  stringsAsFactors = FALSE
)
plot_line_colours <- c("#0072B2", "#D55E00", "#009E73", "#CC79A7", "#56B4E9",
                       "#F0E442", "#000000")

# A flank as the legend shows it: "150 kb", "1 Mb", "12 bp".
flank_text <- function(values) {
  ifelse(values >= 1e6 & values %% 1e6 == 0, paste(values / 1e6, "Mb"),
         ifelse(values >= 1e3 & values %% 1e3 == 0, paste(values / 1e3, "kb"),
                paste(format(values, scientific = FALSE, trim = TRUE), "bp")))
}

# The series of x: its points, then one line per flank column, in the
# order of its flanks.
plot_series_of <- function(x) {
  flanks <- measure_flanks(x)
  label <- character()
  if (length(flanks)) {
    made <- paste0("gc_", flank_labels(unname(flanks)))
    label <- paste0("probe \u00b1 ", flank_text(unname(flanks)))
    named <- names(flanks) != made
    label[named] <- paste0(sub("^gc_", "", names(flanks)[named]), " (",
                           label[named], ")")
  }
  lines <- data.frame(
    column = names(flanks), label = label,
    colour = rep_len(plot_line_colours, length(flanks)),
    stringsAsFactors = FALSE)
  series <- rbind(plot_points, lines)
  series$points <- seq_len(nrow(series)) <= nrow(plot_points)
  series
}

plot.brantoc_measures <- function(x, chrom = NULL, ...) {
  needed <- c("start", "end", plot_points$column)
  absent <- setdiff(needed, names(x))
  if (length(absent)) {
    stop_arg("'x' lacks column", if (length(absent) > 1L) "s", " ",
             paste(absent, collapse = ", "))
  }
  series <- plot_series_of(x)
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
    plot_panel(x, series, panel_title = "", ...)
  } else {
    for (ch in panels) {
      plot_panel(x[as.character(x$chrom) == ch, , drop = FALSE], series,
                 panel_title = ch, ...)
    }
  }
  invisible(x)
}

plot_panel <- function(x, series, panel_title, ...) {
  mb <- (as.numeric(x$start) + as.numeric(x$end)) / 2 / 1e6
  order_mb <- order(mb)
  mb <- mb[order_mb]
  values <- lapply(series$column, function(column) {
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
  for (i in seq_len(nrow(series))) {
    if (series$points[i]) {
      graphics::points(mb, values[[i]], pch = 20, cex = 0.4,
                       col = series$colour[i])
    } else {
      graphics::lines(mb, values[[i]], lwd = 2, col = series$colour[i])
    }
  }
  graphics::legend("topright", legend = series$label, col = series$colour,
                   pch = ifelse(series$points, 20, NA),
                   lty = ifelse(series$points, NA, 1),
                   lwd = 2, bg = "white", cex = 0.75)
}
