# The registered routine R_WACA as R sees it: registration, argument
# contract, which elements it reads and writes, repeatability, abandoned
# calls and the two kernel sets.

test_that("the library registers the .C routine R_WACA, the .Call routines R_measure_records and R_twobit_records, those of write_gc_file(), correct_waves(), wave_qc() and correct_wave_files(), and the progress check's", {
  routines <- getDLLRegisteredRoutines("brantoc")
  expect_exactly(names(routines$.C), "R_WACA")
  expect_equal(routines$.C$R_WACA$numParameters, 11)
  calls <- c(R_measure_records = 17, R_twobit_records = 1, R_write_gc_file = 7,
             R_gc_file_names = 1, R_chrom_groups = 1, R_known_rows = 1,
             R_fit_block = 10, R_spline_basis = 3, R_design_gram = 1, R_design_matrix = 4,
             R_centre_design = 2, R_choice_orthonormal = 2, R_choice_project = 3,
             R_choice_spread = 2,
             R_wave_stats = 6, R_format_signal = 1, R_signal_read = 1, R_signal_scan = 6,
             R_signal_write = 7, R_spool_read = 4, R_path_kind = 1,
             R_probe_output = 2, R_progress_check = 0, R_progress_hook = 1,
             R_result_matrix = 2, R_shared_result = 3, R_shared_write = 3,
             R_shared_claim = 2, R_shared_owners = 1, R_shared_seal = 1)
  expect_setequal(names(routines$.Call), names(calls))
  for (name in names(calls)) {
    expect_equal(routines$.Call[[name]]$numParameters, calls[[name]], label = name)
  }
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
})

test_that("no other symbol of the library can be called", {
  for (symbol in c("R_init_brantoc", "host_progress_check", "find_cut",
                   "window_gc", "count_sequence_letters", "load_sequence",
                   "fragment_measures", "r_waca", "R_WACA_")) {
    expect_error(.C(symbol, PACKAGE = "brantoc"), label = symbol)
  }
})

test_that("R refuses calls with the wrong number or types of arguments", {
  missing_file <- file.path(tempdir(), "no-such-sequence.fa")
  args <- waca_args(missing_file, c(1L, 2L), sites = "A|AGCTT")
  call_with <- function(a) do.call(.C, c(list("R_WACA"), a, list(PACKAGE = "brantoc")))
  wrong <- list(
    "ten arguments" = args[-11],
    "twelve arguments" = c(args, list(extra = 0L)),
    "double probe_start" = replace(args, "probe_start", list(as.double(args$probe_start))),
    "double probe_end" = replace(args, "probe_end", list(as.double(args$probe_end))),
    "integer fragment_gc" = replace(args, "fragment_gc", list(c(0L, 0L))),
    "double fragment_length" = replace(args, "fragment_length", list(c(0, 0))),
    "double probe_count" = replace(args, "probe_count", list(2)),
    "integer gc_probe" = replace(args, "gc_probe", list(c(0L, 0L)))
  )
  # the routine never runs: it would have failed on the missing file
  for (case in names(wrong)) {
    err <- tryCatch(call_with(wrong[[case]]), error = function(e) conditionMessage(e))
    expect_type(err, "character")
    expect_false(grepl("cannot open sequence file", err, fixed = TRUE), label = case)
  }
  expect_error(call_with(args), "cannot open sequence file", fixed = TRUE)
})

test_that("a probe count of 0 or less leaves every output as passed but still reads the file", {
  path <- local_fixture(fasta_text("ACGTACGTGGCC"))
  missing_file <- file.path(tempdir(), "no-such-sequence.fa")
  passed <- sentinel_outputs(3, value = 42)
  for (n in list(0L, -3L, NA_integer_)) {
    got <- waca(path, c(1L, 5L, 9L), sites = c("GG|CC", "A"), n = n,
                outputs = passed, naok = TRUE)
    expect_exactly(got, passed, label = paste("probe count", n))
    expect_error(waca(missing_file, 1:3, n = n, outputs = passed, naok = TRUE),
                 paste0("cannot open sequence file '", missing_file, "'"), fixed = TRUE)
  }
})

test_that("only elements 0..n-1 are written and their prior values do not matter", {
  seq <- "AACCGGTTSWNNACGTGGATCCAATTGC"
  path <- local_fixture(fasta_text(seq))
  start <- c(3L, 1L, 10L, 20L, 7L, 2L)
  end <- start + 4L
  prior <- list(
    gc_150kb = c(NA, Inf, -Inf, NaN, 1e300, 42),
    gc_500kb = c(0, 1, NA, 0.5, -1, 42),
    gc_probe = c(NaN, NaN, 7, 8, 9, 42),
    fragment_gc = c(Inf, 0, 0, NA, 3, 42),
    fragment_length = c(NA, 0L, .Machine$integer.max, -1L, 5L, 42L)
  )
  got <- waca(path, start, end, sites = "GATC", n = 4L, outputs = prior, naok = TRUE)
  fresh <- waca(path, start[1:4], end[1:4], sites = "GATC")
  expect_exactly(lapply(got, `[`, 1:4), fresh)
  expect_exactly(lapply(got, `[`, 5:6), lapply(prior, `[`, 5:6))
  expect_exactly(fresh, ref_measure(seq, start[1:4], end[1:4], sites = "GATC"))
})

test_that("calls are repeatable and read the file anew each time", {
  path <- local_fixture(fasta_text(random_seq(3000, c("A", "C", "G", "T", "N", "s"))))
  probes <- c(0L, 1L, 500L, 2999L, 3000L, 3001L)
  first <- waca(path, probes, probes + 10L, sites = c("G|AATTC", "ac"))
  expect_exactly(waca(path, probes, probes + 10L, sites = c("G|AATTC", "ac")), first)

  writeBin(charToRaw(fasta_text("GGGGCCCC")), path)
  expect_exactly(waca(path, 1:8), ref_measure("GGGGCCCC", 1:8))
})

test_that("only the first element of genome_file, site_count and probe_count is read", {
  seq <- "ACGTTAGGCCATGGAATTCAAGCTTGA"
  first <- local_fixture(fasta_text(seq))
  second <- local_fixture(fasta_text("GGGGGGGGGGGGGGGGGGGGGGGGGGGGG"))
  missing_file <- file.path(tempdir(), "no-such-sequence.fa")
  expected <- waca(first, 1:27)
  expect_exactly(waca(c(first, second), 1:27), expected)
  expect_exactly(waca(c(first, missing_file), 1:27), expected)

  sites <- c("A|AGCTT", "G|AATTC", "CC")
  expect_exactly(waca(first, 1:27, sites = sites, site_count = c(1L, 3L)),
                 waca(first, 1:27, sites = sites[1]))
  passed <- sentinel_outputs(3)
  got <- waca(first, c(4L, 9L, 20L), n = c(2L, 3L), outputs = passed)
  expect_exactly(lapply(got, `[`, 3), lapply(passed, `[`, 3))
  expect_exactly(lapply(got, `[`, 1:2), waca(first, c(4L, 9L)))
})

test_that("on a sequence shorter than 150,000 letters both flanked windows cover it all", {
  set.seed(11)
  seq <- random_seq(40000, c("A", "C", "G", "T", "N", "S", "W", "R", "Y"))
  g <- as_letters(seq)
  path <- local_fixture(fasta_text(seq, width = 70))
  start <- c(1L, 17L, 20000L, 39990L, 40000L)
  end <- c(1L, 1000L, 20100L, 40000L, 40000L)
  got <- waca(path, start, end)
  whole <- ref_window_gc(g, 1, length(g))
  expect_exactly(got$gc_150kb, rep(whole, 5))
  expect_exactly(got$gc_500kb, rep(whole, 5))
  expect_exactly(got$gc_probe,
                 mapply(function(s, e) ref_window_gc(g, s, e), start, end))
})

test_that("the portable kernels give the same outputs as the default ones", {
  set.seed(23)
  messy <- local_fixture(c(">chr junk header\r\n",
                           "acgtNNss\r\n", "AC GT\t12 U u*", "\x01\x7f", "wwRYk\r\n",
                           random_seq(3000, c("a", "C", "g", "T", "n", " ", "\r\n")), "\n"))
  seq <- paste0(sample(c("A", "C", "G", "T", "a", "c", "g", "t", "N", "S", "W", "R"),
                       200000, replace = TRUE,
                       prob = c(4, 2, 2, 4, 1, 1, 1, 1, 1, 0.5, 0.5, 0.5)), collapse = "")
  large <- local_fixture(fasta_text(seq, width = 77))
  probes <- c(0L, 1L, sample(200000L, 300), 199999L, 200000L, 200001L, 250000L)
  cases <- list(
    list(messy, c(0L, 1:40, 3000L, 3100L), character()),
    list(messy, 0:200, c("AC", "g|t", "TNA")),
    list(large, probes, c("A|AGCTT", "G|AATTC", "|GATC", "CATG|")),
    list(large, probes, character())
  )
  for (case in cases) {
    ends <- case[[2]] + c(0L, 50L, 20000L)[seq_along(case[[2]]) %% 3 + 1]
    default <- waca(case[[1]], case[[2]], ends, sites = case[[3]])
    portable <- withr::with_envvar(c(BRANTOC_PORTABLE = "1"),
                                   waca(case[[1]], case[[2]], ends, sites = case[[3]]))
    expect_exactly(portable, default)
  }
})

test_that("calls abandoned inside the routine leak neither memory nor file descriptors", {
  skip_if_not(file.exists("/proc/self/status") && dir.exists("/proc/self/fd"),
              "needs Linux /proc")
  # 5 MB: one random megabase in 100-letter lines, written 5 times; and a
  # gzip-compressed file of 2 of them
  set.seed(5)
  letters_raw <- matrix(sample(charToRaw("ACGTACGTNS"), 1e6, replace = TRUE), nrow = 100)
  chunk <- as.vector(rbind(letters_raw, as.raw(10L)))
  plain <- withr::local_tempfile(fileext = ".fa")
  zipped <- withr::local_tempfile(fileext = ".fa.gz")
  for (path in c(plain, zipped)) {
    con <- if (path == plain) file(path, "wb") else gzfile(path, "wb", compression = 1)
    writeBin(charToRaw(">big\n"), con)
    for (i in seq_len(if (path == plain) 5 else 2)) writeBin(chunk, con)
    close(con)
  }
  probes <- as.integer(seq(1, 5e6, length.out = 100000))
  ends <- probes + 5000L
  sites <- c("A|AGCTT", "G|AATTC")
  # the plain file through the portable kernels, the gzip file through the
  # default ones
  measure <- function(path) {
    if (path == plain) {
      withr::with_envvar(c(BRANTOC_PORTABLE = "1"), waca(path, probes, ends, sites = sites))
    } else {
      waca(path, probes, ends, sites = sites)
    }
  }
  expected <- list()
  for (path in c(plain, zipped)) {
    expected[[path]] <- waca(path, probes, ends, sites = sites)
    expect_exactly(measure(path), expected[[path]])
  }
  expect_exactly(is.na(expected[[plain]]$fragment_length), (probes + ends) %/% 2 > 5e6)
  expect_exactly(lapply(expected[[zipped]], `[`, 1:500), lapply(expected[[plain]], `[`, 1:500))

  for (path in c(plain, zipped)) {
    call <- function() measure(path)
    checks <- checks_made(call)
    expect_gte(checks, 25)
    # R's own copies of the arguments are collected after every call: only
    # the routine's memory counts
    growth <- abandoned_growth(call, walk_points(checks))
    expect_lt(growth$rss, 4 * 1024)
    expect_exactly(growth$fds, 0L)
    expect_exactly(waca(path, probes, ends, sites = sites), expected[[path]])
  }
})
