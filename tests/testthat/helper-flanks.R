# Literal references for the flank windows and the GC files.

# Literal GC of every probe widened by flank and cut to the sequence, with
# fewer than min_bases counted letters giving NaN.
ref_flank_gc <- function(g, start, end, flank, min_bases = 1) {
  cls <- letter_class(g)
  mapply(function(s, e) {
    w <- ref_probe_window(s, e, flank, length(g))
    if (w[1] > w[2]) return(NaN)
    counted <- sum(cls[w[1]:w[2]] > 0L)
    if (counted < min_bases) NaN else ref_window_gc(g, w[1], w[2], cls)
  }, start, end)
}

# ASCAT's rule: fewer than 20 counted letters in the window is NA.
ref_flank_gc_ascat <- function(g, start, end, flank) {
  cls <- letter_class(g)
  w <- ref_probe_window(start, end, flank, length(g))
  if (sum(cls[w[1]:w[2]] > 0L) < 20) NA_real_ else ref_window_gc(g, w[1], w[2], cls)
}
