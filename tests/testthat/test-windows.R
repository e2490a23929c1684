# GC fraction of windows: the probe's own span (gc_probe), the span widened
# by 150,000 and 500,000 positions on each side and cut to the sequence.

# Expected value of a window given by its bounds; NA bounds mean an empty
# window.
expected_gc <- function(g, from, to) {
  mapply(function(a, b) if (is.na(a)) NaN else ref_window_gc(g, a, b), from, to)
}

test_that("a window's GC counts C, G, S against A, T, W and ignores other codes", {
  path <- local_fixture(fasta_text("ACGTNRYMSKWBDHV"))
  cases <- data.frame(
    from = c(1, 2, 3, 9, 11, 5, 12, 4, 9, 11, 1),
    to = c(4, 3, 3, 11, 15, 8, 15, 3, 9, 11, 15),
    gc = c(0.5, 1, 1, 0.5, 0, NaN, NaN, NaN, 1, 0, 0.5)
  )
  got <- waca(path, cases$from, cases$to)
  expect_exactly(got$gc_probe, cases$gc)
  # every flanked window covers the whole sequence, reversed probes included
  expect_exactly(got$gc_150kb, rep(0.5, nrow(cases)))
  expect_exactly(got$gc_500kb, rep(0.5, nrow(cases)))

  # with no site the fragment runs over both sentinels, 0..16
  frag <- waca(path, c(0L, 1L, 8L, 15L))
  expect_exactly(frag$fragment_length, rep(17L, 4))
  expect_exactly(frag$fragment_gc, rep(0.5, 4))
})

test_that("probe windows are widened by their flank and cut to the sequence", {
  set.seed(1000)
  g <- sample(c("A", "C", "G", "T", "N", "R", "Y", "M", "S", "K", "W", "B", "D", "H", "V"),
              1000, replace = TRUE)
  path <- local_fixture(fasta_text(paste0(g, collapse = ""), width = 80))
  # expected windows for flanks 0, 150,000 and 500,000; NA: empty window
  cases <- read.table(header = TRUE, text = "
      start     end   f0   t0    f150 t150   f500 t500
        100     200  100  200       1 1000      1 1000
        151     200  151  200       1 1000      1 1000
        900     950  900  950       1 1000      1 1000
        900     900  900  900       1 1000      1 1000
         -5       3    1    3       1 1000      1 1000
       1001    1001   NA   NA       1 1000      1 1000
          0       0   NA   NA       1 1000      1 1000
        300     100   NA   NA       1 1000      1 1000
          1    1000    1 1000       1 1000      1 1000
     150002  150002   NA   NA       2 1000      1 1000
     150001  150500   NA   NA       1 1000      1 1000
     151000  151000   NA   NA    1000 1000      1 1000
     151001  151001   NA   NA      NA   NA      1 1000
    -149000 -149000   NA   NA       1 1000      1 1000
    -149001 -149001   NA   NA       1  999      1 1000
    -149999 -149999   NA   NA       1    1      1 1000
    -150000 -150000   NA   NA      NA   NA      1 1000
     500500  500500   NA   NA      NA   NA    500 1000
     501000  501000   NA   NA      NA   NA   1000 1000
     501001  501001   NA   NA      NA   NA     NA   NA
    -499500 -499500   NA   NA      NA   NA      1  500
    -500000 -500000   NA   NA      NA   NA     NA   NA
     150600  150500   NA   NA     600 1000      1 1000
     300400     100   NA   NA      NA   NA      1 1000
     500800 -499600   NA   NA      NA   NA     NA   NA
     150500 -149500   NA   NA     500  500      1 1000
     150501 -149500   NA   NA      NA   NA      1 1000
     500500 -499500   NA   NA      NA   NA    500  500
     500501 -499500   NA   NA      NA   NA     NA   NA
     500400 -499600   NA   NA      NA   NA    400  400
  ")
  got <- waca(path, cases$start, cases$end)
  expect_exactly(got$gc_probe, expected_gc(g, cases$f0, cases$t0))
  expect_exactly(got$gc_150kb, expected_gc(g, cases$f150, cases$t150))
  expect_exactly(got$gc_500kb, expected_gc(g, cases$f500, cases$t500))
  expect_exactly(got[1:3], ref_measure(g, cases$start, cases$end)[1:3])
})

test_that("on a sequence of length 0 every window is NaN", {
  path <- local_fixture(">empty\n\n\n")
  start <- c(0L, 1L, -1L, 1L, -500000L, 2L)
  end <- c(0L, 1L, 5L, 200000L, 500000L, 1L)
  got <- waca(path, start, end)
  for (out in c("gc_probe", "gc_150kb", "gc_500kb")) {
    expect_true(all(is.nan(got[[out]])), label = out)
  }
})

test_that("probe positions at the limits of a 32-bit integer, and NA, are measured safely", {
  set.seed(77)
  g <- sample(c("A", "C", "G", "T", "N", "S", "W"), 1000, replace = TRUE)
  path <- local_fixture(fasta_text(paste0(g, collapse = "")))
  na <- NA_integer_                       # arrives as the most negative integer
  start <- c(na, na, int_max, int_max, na, 1L, int_max - 100000L, -int_max,
             -int_max, na, na, 500L, int_max - 10L, 999L, na, -int_max + 5L)
  end <- c(na, int_max, int_max, na, 5L, int_max, int_max, int_max,
           -int_max, -int_max + 19L, 500L, na, 5L, int_max, 1000L, 2000L)
  got <- waca(path, start, end, sites = c("GA|TC", "SW"), naok = TRUE)
  expect_exactly(got, ref_measure(g, start, end, sites = c("GA|TC", "SW")))
  # the whole sequence when the probe spans all of it
  whole <- ref_window_gc(g, 1, 1000)
  expect_exactly(got$gc_probe[c(2, 8)], c(whole, whole))
  # and a following regular call is unaffected
  expect_exactly(waca(path, 1:1000), ref_measure(g, 1:1000))
})

test_that("windows on a few megabases match the reference, clipped at both ends", {
  set.seed(3000000)
  len <- 3e6
  x <- seq_len(len)
  p_gc <- 0.42 + 0.18 * sin(2 * pi * x / 350000) + 0.05 * sin(2 * pi * x / 9000)
  is_gc <- runif(len) < p_gc
  g <- ifelse(is_gc, ifelse(runif(len) < 0.5, "C", "G"), ifelse(runif(len) < 0.5, "A", "T"))
  odd <- sample(len, 3000)
  g[odd] <- sample(c("S", "W", "R", "Y", "K", "M"), 3000, replace = TRUE)
  for (run_start in c(1, 420000, 1500000, 2999000)) {   # N runs, one at each end
    g[run_start:min(len, run_start + 20000)] <- "N"
  }
  file_letters <- g
  for (low in c(100000, 1200000, 2600000)) {            # soft-masked stretches
    idx <- low:(low + 80000)
    file_letters[idx] <- tolower(file_letters[idx])
  }
  seq_file <- paste0(file_letters, collapse = "")
  seq_string <- paste0(g, collapse = "")
  path <- local_fixture(fasta_text(seq_file, header = ">chrW waves", width = 61))

  # edge windows written out; NA: empty window
  edges <- read.table(header = TRUE, text = "
      start     end      f0      t0    f150    t150    f500    t500
     150001  200000  150001  200000       1  350000       1  700000
     150000  150000  150000  150000       1  300000       1  650000
     300000  100000      NA      NA  150000  250000       1  600000
    2850000 2850000 2850000 2850000 2700000 3000000 2350000 3000000
    2500000 2500000 2500000 2500000 2350000 2650000 2000000 3000000
    2500001 2500001 2500001 2500001 2350001 2650001 2000001 3000000
     500001 2500000  500001 2500000  350001 2650000       1 3000000
    1000000 1000000 1000000 1000000  850000 1150000  500000 1500000
    3150001 3150001      NA      NA      NA      NA 2650001 3000000
    -149999 -149999      NA      NA       1       1       1  350001
    1300000  300000      NA      NA      NA      NA  800000  800000
  ")
  cs <- class_cumsums(g)
  window_of <- function(from, to) {
    out <- rep(NaN, length(from))
    ok <- !is.na(from)
    out[ok] <- cum_window_gc(cs, from[ok], to[ok])
    out
  }
  got <- waca(path, edges$start, edges$end)
  expect_exactly(got$gc_probe, window_of(edges$f0, edges$t0))
  expect_exactly(got$gc_150kb, window_of(edges$f150, edges$t150))
  expect_exactly(got$gc_500kb, window_of(edges$f500, edges$t500))

  # random probes, and probes starting and ending around powers of two
  around <- as.vector(outer(-2:2, 2^(5:21), `+`))
  spans <- c(0, 1, 31, 32, 63, 64, 127, 128, 65535, 65536)
  start <- c(sample(-600000:(len + 600000), 1500, replace = TRUE), 1, len, len + 1, 0,
             rep(around, each = length(spans)), rep(around, each = length(spans)) - spans)
  width <- c(sample(c(0:100, sample(2e5, 200)), 1500, replace = TRUE), 0, 0, 0, 0,
             rep(spans, length(around)), rep(spans, length(around)))
  end <- start + width
  sites <- c("GGATCC", "G|AATTC", "A|AGCTT")
  got <- waca(path, start, end, sites = sites)
  expect_exactly(got, cum_measure(seq_string, start, end, sites, cs = cs))
  portable <- withr::with_envvar(c(BRANTOC_PORTABLE = "1"), waca(path, start, end, sites = sites))
  expect_exactly(portable, got)
  # ten four-base sites, dense; and a site that occurs nowhere
  for (sites in list(c("GATC", "CATG", "AATT", "GGCC", "TTAA", "CCGG", "ACGT", "TG|CA",
                       "AGCT|", "G|TAC"), "ACGTACGTACGTACGTACGTAC")) {
    expect_exactly(waca(path, start, end, sites = sites),
                   cum_measure(seq_string, start, end, sites, cs = cs),
                   label = paste(sites, collapse = " "))
  }
})
