# Hardening: bad input of every kind through .C("R_WACA") (and measure_probes()
# when the package has it) either gives defined values, checked here against a
# small R model, or an R error naming the problem and the path; the session
# then runs a regular call correctly. Calls abandoned mid-way by a time limit
# leave no memory and no open file behind.

# ---- model ------------------------------------------------------------------

# Byte-value lookup tables (index: byte + 1).
h_table <- function(chars) {
  t <- logical(256)
  t[as.integer(charToRaw(chars)) + 1L] <- TRUE
  t
}
h_is_member <- h_table("ACGTNRYMSKWBDHVacgtnrymskwbdhv")
h_is_gc <- h_table("CGS")
h_is_at <- h_table("ATW")

# Letters of a sequence file's bytes: the first piece (through the first
# newline within 1,023 bytes, else 1,023 bytes) dropped, members upper-cased.
h_letters <- function(bytes) {
  n <- length(bytes)
  nl <- which(bytes[seq_len(min(n, 1023L))] == as.raw(10L))
  first <- if (length(nl)) nl[1L] else min(n, 1023L)
  rest <- bytes[seq_len(n - first) + first]
  keep <- rest[h_is_member[as.integer(rest) + 1L]]
  as.raw(bitwAnd(as.integer(keep), 0xDFL))
}

h_parse_site <- function(site) {
  b <- charToRaw(enc2utf8(site))
  is_base <- b %in% charToRaw("ACGTacgt")
  marks <- which(b == charToRaw("|"))
  cut <- if (length(marks)) sum(is_base[seq_len(max(marks))]) else 0L
  list(bases = as.raw(bitwAnd(as.integer(b[is_base]), 0xDFL)), cut = cut)
}

# Expected outputs for a genome given as raw upper-case letters. Positions are
# taken as doubles, NA as the routine sees it (-2^31).
h_expected <- function(g, start, end, sites) {
  len <- length(g)
  s <- ifelse(is.na(start), -2^31, as.double(start))
  e <- ifelse(is.na(end), -2^31, as.double(end))
  code <- as.integer(g) + 1L
  gc_cum <- c(0, cumsum(h_is_gc[code]))
  at_cum <- c(0, cumsum(h_is_at[code]))
  win <- function(from, to) {            # from, to: positions, clipped to 1..len here
    f <- pmax(from, 1); t <- pmin(to, len)
    empty <- from > to | f > t
    f[empty] <- 1; t[empty] <- 0
    gc <- gc_cum[t + 1] - gc_cum[f]
    at <- at_cum[t + 1] - at_cum[f]
    r <- gc / (at + gc)
    r[empty] <- NaN
    r
  }
  probe <- function(flank) win(pmax(1, s - flank), pmin(len, e + flank))

  # First pattern, in order, starting at each position; starts and their cuts.
  first <- rep(NA_integer_, len)
  for (j in seq_along(sites)) {
    p <- h_parse_site(sites[j])
    k <- length(p$bases)
    if (k == 0L || k > len) next
    ok <- code[1:(len - k + 1L)] == as.integer(p$bases[1L]) + 1L
    for (t in seq_len(k)[-1L]) {
      at <- which(ok)
      ok[at] <- code[at + t - 1L] == as.integer(p$bases[t]) + 1L
    }
    hit <- which(ok & is.na(first[seq_along(ok)]))
    first[hit] <- j
  }
  starts <- which(!is.na(first))
  cuts <- vapply(sites, function(x) h_parse_site(x)$cut, 0)[first[starts]]
  centre <- trunc((s + e) / 2)
  on <- centre >= 0 & centre <= len
  idx <- findInterval(centre, starts)          # starts at or before the centre
  left <- ifelse(idx >= 1, starts[pmax(idx, 1)] + cuts[pmax(idx, 1)], 0)
  right <- ifelse(idx < length(starts), starts[pmin(idx + 1, length(starts))] +
                    cuts[pmin(idx + 1, length(starts))] - 1, len + 1)
  if (!length(starts)) { left <- rep(0, length(s)); right <- rep(len + 1, length(s)) }
  list(gc_probe = probe(0), gc_150kb = probe(150000), gc_500kb = probe(500000),
       fragment_length = ifelse(on, as.integer(right - left + 1), NA_integer_),
       fragment_gc = ifelse(on, win(left, right), NaN))
}

# ---- calling ----------------------------------------------------------------

h_outputs <- c("gc_probe", "gc_150kb", "gc_500kb", "fragment_length", "fragment_gc")

h_args <- function(path, start, end, sites) {
  n <- length(start)
  list("R_WACA", genome_file = path, sites = as.character(sites),
       site_count = length(sites), probe_count = n,
       probe_start = as.integer(start), probe_end = as.integer(end),
       gc_150kb = rep(-7, n), gc_500kb = rep(-7, n), gc_probe = rep(-7, n),
       fragment_gc = rep(-7, n), fragment_length = rep(-7L, n),
       PACKAGE = "brantoc")
}

h_call <- function(path, start, end = start, sites = character(), naok = TRUE) {
  do.call(.C, c(h_args(path, start, end, sites), NAOK = naok))[h_outputs]
}

# Fixture files live in the session's temporary directory; each test removes
# its own at its end (h_cleanup).
h_made <- new.env()
h_file <- function(bytes, ext = ".fa") {
  path <- tempfile("hardening-", fileext = ext)
  writeBin(bytes, path)
  assign(path, TRUE, envir = h_made)
  path
}
h_cleanup <- function(...) {
  unlink(c(ls(h_made, all.names = TRUE), ...), recursive = TRUE)
  rm(list = ls(h_made, all.names = TRUE), envir = h_made)
}

h_gzip <- function(bytes) {
  path <- tempfile("hardening-", fileext = ".fa.gz")
  con <- gzfile(path, "wb", compression = 1)
  writeBin(bytes, con)
  close(con)
  on.exit(unlink(path))
  readBin(path, "raw", file.size(path))
}

h_check_values <- function(got, want, label) {
  for (name in c("gc_probe", "gc_150kb", "gc_500kb", "fragment_gc")) {
    x <- got[[name]]
    expect_true(all(is.nan(x) | (x >= 0 & x <= 1)), label = paste(label, name, "in [0, 1] or NaN"))
    expect_false(any(is.na(x) & !is.nan(x)), label = paste(label, name, "has no NA"))
    expect_identical(x, want[[name]], label = paste(label, name))
  }
  expect_identical(got$fragment_length, want$fragment_length, label = paste(label, "fragment_length"))
}

set.seed(20261220)
h_acgt <- charToRaw("ACGT")
h_random_letters <- function(n, set = h_acgt) set[sample.int(length(set), n, TRUE)]
h_lines <- function(letters, width = 60L) {
  n <- length(letters)
  if (!n) return(raw(0))
  out <- rep(as.raw(10L), n + ceiling(n / width))
  i <- seq_len(n)
  out[i + (i - 1L) %/% width] <- letters
  out
}

h_or <- function(x, default) if (is.null(x)) default else x

h_gunzip <- function(path) {
  con <- gzfile(path, "rb")
  on.exit(close(con))
  readBin(con, "raw", 1e8)
}

# A small genome whose every output the model predicts: the session check.
h_regular_genome <- h_random_letters(20000, charToRaw("ACGTACGTACGTNSW"))
h_regular_path <- tempfile("hardening-regular-", fileext = ".fa")
writeBin(c(charToRaw(">regular\n"), h_lines(h_regular_genome)), h_regular_path)
h_regular_sites <- c("A|AGCTT", "|GATC", "CC|GG")
h_regular_start <- c(1L, 500L, 9000L, 19990L, 0L, 15000L)
h_regular_end <- c(10L, 800L, 9000L, 20000L, 0L, 14000L)

h_expect_regular_call <- function(label) {
  got <- h_call(h_regular_path, h_regular_start, h_regular_end, h_regular_sites, naok = FALSE)
  h_check_values(got, h_expected(h_regular_genome, h_regular_start, h_regular_end,
                                 h_regular_sites), paste("regular call after", label))
}

# Probes that stress positions: NA (the routine's INT_MIN), INT_MAX, start > end,
# far off the sequence, sentinel centres.
h_probes <- function(len) {
  big <- .Machine$integer.max
  data.frame(
    start = c(1, 5, 100, NA, NA, big, big, NA, 100, 1e9, -1e9, 0, len, len + 1, -1),
    end = c(1, 50, 50, NA, 10, big, NA, big, 1e5, 1e9 + 10, -1e9 + 5, 0, len, len + 1, 0)
  )
}

# ---- bad input ----------------------------------------------------------------

test_that("bad sequence files give defined values or an error naming the path", {
  header <- charToRaw(">chr1 test\n")
  garbage <- as.raw(sample.int(256L, 3e6, TRUE) - 1L)
  garbage[1] <- charToRaw(">")
  nul_lines <- c(header, charToRaw("ACGT"), as.raw(0), charToRaw("GG"), as.raw(c(0, 0)),
                 charToRaw("nn\nA"), as.raw(0), charToRaw("c\n"))
  long_line <- h_random_letters(10e6)
  lambda_gz <- test_path("fixtures", "lambda-phage.fa.gz")
  good_gz <- h_gzip(c(header, h_lines(h_random_letters(300000))))
  dir <- tempfile("hardening-dir-")
  dir.create(dir)

  cases <- list(
    list(name = "missing path", path = file.path(dir, "none.fa"), error = "cannot open"),
    list(name = "a directory", path = dir, error = "cannot open"),
    list(name = "truncated gzip", bytes = good_gz[seq_len(length(good_gz) %/% 2)],
         ext = ".fa.gz", error = "error reading"),
    list(name = "gzip cut in its trailer", bytes = good_gz[seq_len(length(good_gz) - 3)],
         ext = ".fa.gz", error = "error reading"),
    list(name = "empty file", bytes = raw(0)),
    list(name = "header only", bytes = header),
    list(name = "header only, no newline", bytes = charToRaw(">chr1")),
    list(name = "binary garbage", bytes = garbage, sites = c("A|AGCTT", "|GATC")),
    list(name = "NUL bytes inside lines", bytes = nul_lines, sites = "G|G"),
    list(name = "one 10 MB line without a newline", bytes = long_line, sites = "|GATC"),
    list(name = "CRLF lines", bytes = c(header, charToRaw(gsub("\n", "\r\n",
         rawToChar(h_lines(h_random_letters(5000))), fixed = TRUE))), sites = "T|TAA"),
    list(name = "bundled lambda genome", path = lambda_gz, sites = c("G|AATTC", "A|AGCTT"))
  )
  for (case in cases) {
    path <- if (is.null(case$bytes)) case$path else h_file(case$bytes, h_or(case$ext, ".fa"))
    if (!is.null(case$error)) {
      err <- tryCatch({ h_call(path, 1L); NULL }, error = identity)
      expect_s3_class(err, "error")
      expect_match(conditionMessage(err), case$error, fixed = TRUE, label = case$name)
      expect_match(conditionMessage(err), path, fixed = TRUE, label = case$name)
    } else {
      bytes <- h_or(case$bytes, h_gunzip(path))
      g <- h_letters(bytes)
      p <- h_probes(length(g))
      sites <- h_or(case$sites, character())
      got <- h_call(path, p$start, p$end, sites)
      h_check_values(got, h_expected(g, p$start, p$end, sites), case$name)
    }
    h_expect_regular_call(case$name)
  }
  h_cleanup(dir)
})

test_that("odd site patterns and extreme probes give defined values", {
  g <- h_regular_genome
  p <- h_probes(length(g))
  site_sets <- list(
    none = character(),
    empty = "",
    marks_only = c("|", "||", "|||"),
    non_ascii = c("\u00e9\u00e8", "G\u00e9|AATTC", "\u4e2d"),
    ambiguity_codes_only = c("NNNN", "ryswkm", "u"),
    long = c(paste(rep("ACGT", 600), collapse = ""), "A|AGCTT"),
    many = vapply(1:60, function(i) paste0(paste(sample(c("A", "C", "G", "T"), 4, TRUE), collapse = ""), "|"), "")
  )
  for (name in names(site_sets)) {
    got <- h_call(h_regular_path, p$start, p$end, site_sets[[name]])
    h_check_values(got, h_expected(g, p$start, p$end, site_sets[[name]]), name)
  }
  # NA probes are refused unless NAOK is given.
  expect_error(h_call(h_regular_path, NA_integer_, 1L, naok = FALSE), "NA")
  # A count of 0 or less writes nothing.
  out <- do.call(.C, modifyList(h_args(h_regular_path, 1:3, 1:3, "A|AGCTT"),
                                list(probe_count = -1L)))
  expect_identical(out$gc_probe, rep(-7, 3))
  expect_identical(out$fragment_length, rep(-7L, 3))
  h_expect_regular_call("odd patterns")
})

test_that("measure_probes() reports bad files by name and survives them", {
  skip_if_not(exists("measure_probes", asNamespace("brantoc")))
  measure_probes <- get("measure_probes", asNamespace("brantoc"))
  header <- charToRaw(">chr1\n")
  good_gz <- h_gzip(c(header, h_lines(h_random_letters(300000))))
  dir <- tempfile("hardening-dir-")
  dir.create(dir)
  errors <- list(
    list(path = file.path(dir, "none.fa"), what = "none.fa"),
    list(path = dir, what = "directory"),
    list(path = h_file(good_gz[seq_len(length(good_gz) %/% 2)], ".fa.gz"), what = "sequence file")
  )
  for (case in errors) {
    err <- tryCatch({ suppressWarnings(measure_probes(case$path, 1)); NULL }, error = identity)
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err), case$what, fixed = TRUE)
    expect_match(conditionMessage(err), basename(case$path), fixed = TRUE)
  }
  values <- list(
    list(bytes = raw(0), sites = character()),
    # Garbage without a second header line ('>' after a newline): a file of
    # one record.
    list(bytes = as.raw(c(0x3e, setdiff(0:255, 0x3e)[sample.int(255L, 2e5, TRUE)])),
         sites = c("A|AGCTT", "T|TAA"))
  )
  for (case in values) {
    path <- h_file(case$bytes)
    res <- suppressWarnings(measure_probes(path, c(1, 50, 2e9), c(10, 20, 2e9), sites = case$sites))
    want <- h_expected(h_letters(case$bytes), c(1, 50, 2e9), c(10, 20, 2e9), case$sites)
    for (name in h_outputs) expect_identical(res[[name]], want[[name]], label = name)
  }
  h_expect_regular_call("measure_probes")
  h_cleanup(dir)
})

# ---- abandoned calls ----------------------------------------------------------------

test_that("calls abandoned at any progress check leave no memory or files behind", {
  skip_if_not(file.exists("/proc/self/status"), "needs Linux /proc")
  # 6 Mb in 60-letter lines, plain and compressed: the walk stops the calls
  # in both file passes and in the measuring passes.
  block <- h_lines(h_random_letters(6e5))
  letters_count <- 10 * 6e5
  plain <- tempfile("hardening-big-", fileext = ".fa")
  writeBin(c(charToRaw(">big\n"), rep(block, 10)), plain)
  gz <- tempfile("hardening-big-", fileext = ".fa.gz")
  con <- gzfile(gz, "wb", compression = 1)
  writeBin(c(charToRaw(">big\n"), rep(block, 10)), con)
  close(con)
  n <- 1e5
  start <- sample.int(letters_count, n, TRUE)
  end <- pmin(start + sample.int(5000L, n, TRUE), letters_count)
  sites <- c("A|AGCTT", "|GATC", "GC|GGCCGC")
  # Without probes a call makes only the file passes: every one of their
  # checks is walked.
  args <- list(plain = h_args(plain, start, end, sites), gz = h_args(gz, start, end, sites),
               plain_files = h_args(plain, integer(), integer(), sites),
               gz_files = h_args(gz, integer(), integer(), sites))
  full <- lapply(args, function(a) do.call(.C, a))
  for (file in names(args)) {
    call <- function() do.call(.C, args[[file]])
    checks <- checks_made(call)
    expect_gte(checks, if (endsWith(file, "_files")) 3 else 25)
    growth <- abandoned_growth(call, walk_points(checks, 40L))
    expect_lt(growth$rss, 3 * 1024, label = paste(file, "memory growth (kB)"))
    expect_identical(growth$fds, 0L, label = paste(file, "descriptors left open"))
    again <- call()
    for (name in h_outputs) {
      expect_identical(again[[name]], full[[file]][[name]], label = paste(file, name))
    }
  }
  for (name in h_outputs) expect_identical(full$gz[[name]], full$plain[[name]], label = name)
  h_expect_regular_call("abandoned calls")
  h_cleanup(plain, gz)
})

test_that("an interrupt in the middle of the routine unwinds it, and the next call is whole", {
  # The interrupt is raised at the middle progress check of the call, so
  # that it always falls inside the routine, whatever the machine's speed.
  block <- h_lines(h_random_letters(6e5))
  plain <- h_file(c(charToRaw(">big\n"), rep(block, 10)))
  start <- seq(1L, 59e5L, by = 100L)
  args <- h_args(plain, start, start + 1000L, c("A|AGCTT", "|GATC"))
  full <- do.call(.C, args)
  call <- function() do.call(.C, args)
  checks <- checks_made(call)
  expect_gte(checks, 2)
  expect_true(abandon_at(ceiling(checks / 2), call))
  expect_identical(do.call(.C, args), full)
  h_expect_regular_call("an interrupt")
  h_cleanup()
})
