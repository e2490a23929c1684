# The user-facing layer: measure_probes(), measure_genome() and plot().

lambda_gz <- test_path("fixtures", "lambda-phage.fa.gz")
measure_cols <- c("gc_probe", "gc_150kb", "gc_500kb",
                  "fragment_length", "fragment_gc")
enzymes <- c("A|AGCTT", "G|AATTC")  # HindIII, EcoRI

lambda_letters <- function() {
  con <- gzfile(lambda_gz, "rt")
  on.exit(close(con))
  paste(readLines(con)[-1L], collapse = "")
}

# Writes one FASTA record, 60 letters a line; gzip-compressed when `path`
# ends in ".gz".
write_fasta <- function(letters, path = tempfile(fileext = ".fa"),
                        header = ">test") {
  starts <- seq(1L, max(1L, nchar(letters)), by = 60L)
  con <- if (grepl("\\.gz$", path)) gzfile(path, "wt") else file(path, "wt")
  on.exit(close(con))
  writeLines(c(header, substring(letters, starts, starts + 59L)), con)
  path
}

write_text <- function(lines, path = tempfile(fileext = ".fa")) {
  writeLines(lines, path)
  path
}

columns <- function(df, cols = measure_cols) {
  as.list(as.data.frame(df)[cols])
}

test_that("measure_probes returns exactly what the routine computes", {
  start <- c(40000L, 1L, 20000L, 48490L, 60000L)  # the last is off the sequence
  end <- start + c(24L, 99L, 0L, 12L, 24L)
  n <- length(start)
  raw <- .C("R_WACA", lambda_gz, enzymes, 2L, n, start, end,
            double(n), double(n), double(n), double(n), integer(n),
            PACKAGE = "brantoc")

  got <- measure_probes(lambda_gz, start, end, sites = enzymes)
  expect_identical(class(got), c("brantoc_measures", "data.frame"))
  expect_identical(names(got), c("start", "end", measure_cols))
  expect_identical(got$start, start)
  expect_identical(got$end, end)
  expect_identical(got$gc_150kb, raw[[7]])
  expect_identical(got$gc_500kb, raw[[8]])
  expect_identical(got$gc_probe, raw[[9]])
  expect_identical(got$fragment_gc, raw[[10]])
  expect_identical(got$fragment_length, raw[[11]])
  expect_true(is.na(got$fragment_length[5]))
  expect_true(is.nan(got$fragment_gc[5]))

  # Whole numbers stored as doubles are the same positions.
  expect_identical(measure_probes(lambda_gz, as.numeric(start),
                                  as.numeric(end), enzymes), got)
  # `end` defaults to `start`: one-letter probes.
  expect_identical(measure_probes(lambda_gz, start, sites = enzymes),
                   measure_probes(lambda_gz, start, start, enzymes))
})

test_that("zero probes give a zero-row result with every column", {
  got <- measure_probes(lambda_gz, integer())
  expect_s3_class(got, "brantoc_measures")
  expect_identical(nrow(got), 0L)
  expect_identical(names(got), c("start", "end", measure_cols))
  expect_type(got$fragment_length, "integer")
  expect_type(got$gc_probe, "double")
})

test_that("plain and gzip-compressed files give identical results", {
  letters <- lambda_letters()
  plain <- write_fasta(letters, tempfile(fileext = ".fa"))
  gz <- write_fasta(letters, tempfile(fileext = ".fa.gz"))
  start <- seq(1L, 48000L, by = 4000L)
  from_plain <- measure_probes(plain, start, start + 499L, enzymes)
  expect_identical(measure_probes(gz, start, start + 499L, enzymes),
                   from_plain)
  expect_identical(measure_probes(lambda_gz, start, start + 499L, enzymes),
                   from_plain)
})

test_that("bad arguments to measure_probes stop with the argument named", {
  missing_file <- file.path(tempdir(), "no-such-genome.fa")
  cases <- list(
    list(list(genome_file = 1), "'genome_file'"),
    list(list(genome_file = c(lambda_gz, lambda_gz)), "'genome_file'"),
    list(list(genome_file = NA_character_), "'genome_file'"),
    list(list(genome_file = missing_file), missing_file),
    list(list(genome_file = tempdir()), "directory"),
    list(list(start = "1"), "'start'"),
    list(list(start = factor(1)), "'start'"),
    list(list(start = TRUE), "'start'"),
    list(list(start = NA_integer_), "'start'"),
    list(list(start = c(1, NaN)), "'start'"),
    list(list(start = 1.5), "'start'"),
    list(list(start = Inf), "'start'"),
    list(list(start = 2^31), "'start'"),
    list(list(start = -2^31), "'start'"),
    list(list(end = NA_real_), "'end'"),
    list(list(end = 0.5), "'end'"),
    list(list(end = c(10, 20)), "same length"),
    list(list(sites = NA_character_), "'sites'"),
    list(list(sites = 1), "'sites'"),
    list(list(sites = list("G|AATTC")), "'sites'")
  )
  defaults <- list(genome_file = lambda_gz, start = 1, end = 10,
                   sites = character())
  for (case in cases) {
    args <- utils::modifyList(defaults, case[[1]])
    expect_error(do.call(measure_probes, args), case[[2]], fixed = TRUE,
                 info = deparse(case[[1]]))
  }
  # "~" is expanded: the home directory is found, and is no sequence file.
  skip_if_not(dir.exists(path.expand("~")))
  expect_error(measure_probes("~", 1), "directory", fixed = TRUE)
})

test_that("measure_probes refuses sites it cannot use, warns about files", {
  # A site without any base is an error naming it, before any work.
  expect_error(measure_probes(lambda_gz, 1000, 1100, c("G|AATTC", "|")),
               "'sites' element 2, \"|\", holds no base", fixed = TRUE)

  # The first line is always skipped, header or not.
  no_header <- write_text(c("ACGTACGT", "GGCC"))
  expect_warning(got <- measure_probes(no_header, 1, 4),
                 "does not start with '>'")
  expect_identical(got$gc_probe, 1)
  no_header_gz <- tempfile(fileext = ".gz")
  con <- gzfile(no_header_gz, "wt")
  writeLines(c("ACGTACGT", "GGCC"), con)
  close(con)
  expect_warning(measure_probes(no_header_gz, 1, 4),
                 "does not start with '>'")

  long_header <- write_text(c(paste0(">", strrep("x", 1100)), "ACGT"))
  expect_warning(measure_probes(long_header, 1), "longer than 1,022")
  empty <- write_text(character())
  expect_warning(measure_probes(empty, 1), "empty")

  expect_silent(measure_probes(lambda_gz, 1000, 1100, enzymes))
})

# Two chromosomes cut from the lambda sequence, probes interleaved.
two_chromosomes <- function() {
  letters <- lambda_letters()
  list(
    files = c(chrA = write_fasta(substr(letters, 1L, 30000L)),
              chrB = write_fasta(substr(letters, 30001L, nchar(letters)),
                                 tempfile(fileext = ".fa.gz"))),
    probes = data.frame(
      id = sprintf("p%d", 1:7),
      chrom = c("chrB", "chrA", "chrA", "chrB", "chrA", "chrB", "chrB"),
      start = c(100, 5000, 29990, 18000, 1, 9000, 9000),
      end = c(124, 5024, 30000, 18400, 1, 9024, 9010),
      score = c(0.5, 1, 2, 3, 5, 8, 13),
      stringsAsFactors = FALSE)
  )
}

test_that("measure_genome matches measure_probes per chromosome, in input order", {
  g <- two_chromosomes()
  msgs <- character()
  got <- withCallingHandlers(
    measure_genome(g$files, g$probes, enzymes, progress = TRUE),
    message = function(m) {
      msgs <<- c(msgs, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  expect_identical(class(got), c("brantoc_measures", "data.frame"))
  expect_identical(names(got), c(names(g$probes), measure_cols))
  expect_identical(as.data.frame(got)[names(g$probes)], g$probes)
  for (chrom in names(g$files)) {
    rows <- g$probes$chrom == chrom
    expected <- measure_probes(g$files[[chrom]], g$probes$start[rows],
                               g$probes$end[rows], enzymes)
    expect_identical(columns(got[rows, ]), columns(expected), info = chrom)
  }
  expect_length(msgs, 2L)
  expect_match(msgs[1], "chrB")
  expect_match(msgs[2], "chrA")

  # Factor chromosomes; a result fed back in has its measures replaced.
  factor_probes <- g$probes
  factor_probes$chrom <- factor(factor_probes$chrom)
  again <- suppressMessages(measure_genome(g$files, got, enzymes))
  expect_identical(again, got)
  expect_identical(
    columns(suppressMessages(measure_genome(g$files, factor_probes, enzymes))),
    columns(got))
})

test_that("measure_genome finds <chrom>.fa[.gz] and .fasta[.gz] in a directory", {
  g <- two_chromosomes()
  by_name <- suppressMessages(measure_genome(g$files, g$probes, enzymes))
  letters <- lambda_letters()
  for (suffixes in list(c(".fasta", ".fa.gz"), c(".fa", ".fasta.gz"))) {
    dir <- tempfile("genome")
    dir.create(dir)
    write_fasta(substr(letters, 1L, 30000L),
                file.path(dir, paste0("chrA", suffixes[1])))
    write_fasta(substr(letters, 30001L, nchar(letters)),
                file.path(dir, paste0("chrB", suffixes[2])))
    expect_identical(suppressMessages(measure_genome(dir, g$probes, enzymes)),
                     by_name, info = paste(suffixes, collapse = " "))
  }
})

test_that("zero probes give the probes back with empty measures", {
  g <- two_chromosomes()
  got <- measure_genome(g$files, g$probes[0, ], enzymes)
  expect_identical(nrow(got), 0L)
  expect_identical(names(got), c(names(g$probes), measure_cols))
})

test_that("cores = 2 gives the result of cores = 1, forked or on a socket cluster", {
  # (Two processes even where this one may run on one CPU.)
  local_package_function("usable_cpus", function() 2L)
  g <- two_chromosomes()
  one <- suppressMessages(measure_genome(g$files, g$probes, enzymes, cores = 1))
  backends <- if (.Platform$OS.type == "windows") "socket" else c("fork", "socket")
  for (backend in backends) {
    withr::local_options(brantoc.parallel = backend)
    use_free_cluster_ports()
    connections <- nrow(showConnections())
    said <- character()
    got <- withCallingHandlers(
      measure_genome(g$files, g$probes, enzymes, cores = 2, progress = TRUE),
      message = function(m) {
        said <<- c(said, conditionMessage(m))
        invokeRestart("muffleMessage")
      })
    expect_identical(got, one, info = backend)
    # The socket cluster is stopped, its connections closed; its workers'
    # chromosomes are reported here (forked ones report from the fork).
    expect_identical(nrow(showConnections()), connections, info = backend)
    if (backend == "socket") {
      expect_identical(said, c("chrB: 4 probes measured\n",
                               "chrA: 3 probes measured\n"))
    }
  }
})

test_that("socket workers load the package from the caller's library paths", {
  # A fresh R that finds the package only through .libPaths() set at run
  # time, not through R_LIBS, which the workers would inherit.
  g <- two_chromosomes()
  args <- tempfile(fileext = ".rds")
  saveRDS(list(lib = dirname(system.file(package = "brantoc")), files = g$files,
               probes = g$probes, sites = enzymes,
               want = suppressMessages(measure_genome(g$files, g$probes, enzymes))),
          args)
  script <- tempfile(fileext = ".R")
  writeLines(c(
    sprintf("a <- readRDS(%s)", deparse(args)),
    ".libPaths(c(a$lib, .libPaths()))",
    "options(brantoc.parallel = 'socket')",
    "got <- suppressMessages(brantoc::measure_genome(a$files, a$probes, a$sites, cores = 2))",
    "cat(identical(got, a$want))"), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                 stdout = TRUE, stderr = TRUE, env = c("R_LIBS=", "R_LIBS_USER=",
                                        paste0("R_PARALLEL_PORT=", free_port())))
  expect_identical(utils::tail(out, 1L), "TRUE")
})

test_that("on a socket cluster a failed chromosome is an error naming it", {
  g <- two_chromosomes()
  gz <- readBin(g$files[["chrB"]], "raw", file.size(g$files[["chrB"]]))
  truncated <- tempfile(fileext = ".fa.gz")
  writeBin(gz[seq_len(length(gz) %/% 2)], truncated)
  withr::local_options(brantoc.parallel = "socket")
  use_free_cluster_ports()
  connections <- nrow(showConnections())
  expect_error(
    suppressMessages(measure_genome(c(chrA = g$files[["chrA"]], chrB = truncated),
                                    g$probes, enzymes, cores = 2)),
    paste0("measuring chromosome 'chrB' failed: error reading sequence file '",
           truncated, "'"), fixed = TRUE)
  expect_identical(nrow(showConnections()), connections)
  withr::local_options(brantoc.parallel = "threads")
  expect_error(measure_genome(g$files, g$probes, enzymes, cores = 2),
               "option 'brantoc.parallel'", fixed = TRUE)
})

test_that("a failed parallel worker is an error naming its chromosome", {
  crashed <- structure("Error : cannot open sequence file 'x.fa'\n",
                       class = "try-error",
                       condition = simpleError("cannot open sequence file 'x.fa'"))
  expect_error(
    brantoc:::check_worker_results(list(list(), crashed, NULL),
                                   c("chr1", "chr2", "chr3")),
    "chromosome 'chr2' failed: cannot open sequence file 'x.fa'", fixed = TRUE)
  expect_error(
    brantoc:::check_worker_results(list(list(), NULL), c("chr1", "chr2")),
    "chromosome 'chr2' failed: its worker process ended", fixed = TRUE)
  expect_silent(brantoc:::check_worker_results(list(list()), "chr1"))
})

test_that("bad arguments to measure_genome stop, before any work, naming them", {
  g <- two_chromosomes()
  only_a <- tempfile("genome")
  dir.create(only_a)
  file.copy(g$files[["chrA"]], file.path(only_a, "chrA.fa"))
  probes_a_first <- g$probes[order(g$probes$chrom), ]
  no_end <- g$probes[c("chrom", "start")]
  na_start <- g$probes
  na_start$start[3] <- NA
  na_chrom <- g$probes
  na_chrom$chrom[2] <- NA
  empty_chrom <- g$probes
  empty_chrom$chrom[4] <- ""
  cases <- list(
    list(list(genome = 1), "'genome'"),
    list(list(genome = unname(g$files)), "'genome'"),
    list(list(genome = c(chrA = g$files[["chrA"]], g$files[["chrB"]])),
         "'genome'"),
    list(list(genome = c(g$files, chrA = g$files[["chrA"]])), "'chrA'"),
    list(list(genome = g$files["chrA"]), "'chrB'"),
    list(list(genome = c(chrA = g$files[["chrA"]], chrB = "/no/such.fa")),
         "/no/such.fa"),
    list(list(genome = "/no/such/dir"), "/no/such/dir"),
    list(list(genome = only_a), "'chrB'"),
    list(list(probes = as.list(g$probes)), "'probes'"),
    list(list(probes = no_end), "end"),
    list(list(probes = na_start), "'probes$start'"),
    list(list(probes = na_chrom), "'probes$chrom'"),
    list(list(probes = empty_chrom), "'probes$chrom'"),
    list(list(sites = NA_character_), "'sites'"),
    list(list(cores = 0), "'cores'"),
    list(list(cores = 1.5), "'cores'"),
    list(list(cores = NA), "'cores'"),
    list(list(cores = c(1, 2)), "'cores'"),
    list(list(progress = NA), "'progress'"),
    list(list(progress = "yes"), "'progress'")
  )
  defaults <- list(genome = g$files, probes = probes_a_first,
                   sites = enzymes, cores = 1L)
  for (case in cases) {
    args <- defaults
    args[names(case[[1]])] <- case[[1]]
    messages <- 0L
    expect_error(
      withCallingHandlers(do.call(measure_genome, args),
                          message = function(m) messages <<- messages + 1L),
      case[[2]], fixed = TRUE, info = deparse(case[[1]]))
    expect_identical(messages, 0L)
  }
})

test_that("plot draws GC along each chromosome", {
  skip_if_not(capabilities("png"))
  g <- two_chromosomes()
  both <- suppressMessages(measure_genome(g$files, g$probes, enzymes))
  single <- measure_probes(lambda_gz, seq(1, 48000, by = 1000), sites = enzymes)
  png_file <- tempfile(fileext = ".png")
  png(png_file)
  device <- dev.cur()
  on.exit(if (device %in% dev.list()) dev.off(device))
  expect_identical(plot(both), both)
  expect_silent(plot(both, chrom = "chrB", main = "chromosome B"))
  expect_silent(plot(single))
  expect_silent(plot(single[0, ]))
  expect_error(plot(both, chrom = "chrZ"), "chrZ")
  expect_error(plot(single, chrom = "chrA"), "chrom")
  expect_error(plot(single[c("start", "end")]), "gc_probe")
  dev.off(device)
  expect_gt(file.size(png_file), 0)
})
