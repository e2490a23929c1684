# Speed of degenerate restriction sites on a chromosome-sized genome:
# NspI + StyI (the Affymetrix SNP 6.0 enzymes) and SfiI alone (an 8-cutter
# with five N), beside the three concrete sites of bench/run.R
# (A|AGCTT, G|AATTC, GC|GGCCGC).
#
#   Rscript bench/sites.R [--install] [--lib=DIR] [--reps=2] [--rounds=5] [--portable]
#
# --install   R CMD INSTALL this source tree into bench/work/lib first
# --lib=DIR   measure the brantoc installed in library DIR
# --reps=N    timed calls per process after the first (median; 2)
# --rounds=N  rounds of all configurations, one after the other (5)
# --portable  also time every configuration with BRANTOC_PORTABLE=1
#
# The genome is the 249,000,000-letter FASTA of bench/run.R
# (bench/work/full/genome.fa), generated here the same way when it is
# missing. 150,000 25-letter probes at uniform random positions off its N
# gaps. In each round every configuration runs in a fresh Rscript process
# that calls measure_probes() (or R_WACA, for reference) 1 + N times: the
# first call is shown apart, the median of the others is the round's
# figure. The ratio to the three concrete sites is taken within each round
# (the machine's load changes from minute to minute); its median over the
# rounds is judged. Target: NspI + StyI and SfiI each at most 1.25 x the
# three concrete sites through measure_probes(). The last configuration
# lists NspI's and StyI's expansions: it must give identical numbers.

argv <- commandArgs(trailingOnly = TRUE)

# ---- child: one configuration, timed in its own process ---------------------
if (length(argv) && argv[1] == "--child") {
    lib <- argv[2]
    genome_file <- argv[3]
    probe_file <- argv[4]
    calls <- as.integer(argv[5])
    out_file <- argv[6]
    how <- argv[7]          # "measure_probes" or "R_WACA"
    sites <- argv[-(1:7)]
    if (lib != "-") .libPaths(c(lib, .libPaths()))
    suppressPackageStartupMessages(library(brantoc))
    con <- file(probe_file, "rb")
    start <- readBin(con, integer(), n = 1e7, size = 4L, endian = "little")
    close(con)
    end <- start + 24L
    n <- length(start)
    seconds <- numeric(calls)
    result <- NULL
    for (k in seq_len(calls)) {
        invisible(gc())
        t0 <- proc.time()[["elapsed"]]
        result <- if (how == "R_WACA") {
            .C("R_WACA", genome_file, sites, length(sites), n, start, end,
               gc_150kb = double(n), gc_500kb = double(n), gc_probe = double(n),
               fragment_gc = double(n), fragment_length = integer(n),
               PACKAGE = "brantoc")[c("fragment_length", "fragment_gc")]
        } else {
            measure_probes(genome_file, start, end, sites = sites)[c("fragment_length", "fragment_gc")]
        }
        seconds[k] <- proc.time()[["elapsed"]] - t0
    }
    saveRDS(list(seconds = seconds, result = result,
                 portable = Sys.getenv("BRANTOC_PORTABLE")), out_file)
    quit(save = "no")
}

# ---- parent ------------------------------------------------------------------
options(warn = 1, width = 200)
flag <- function(name) any(argv == paste0("--", name))
option <- function(name, default) {
    hit <- grep(paste0("^--", name, "="), argv, value = TRUE)
    if (length(hit)) sub(paste0("^--", name, "="), "", hit[length(hit)]) else default
}
unknown <- argv[!(argv %in% c("--install", "--portable")) & !grepl("^--(lib|reps|rounds)=", argv)]
if (length(unknown)) {
    message("unknown option(s): ", paste(unknown, collapse = " "))
    message("usage: Rscript bench/sites.R [--install] [--lib=DIR] [--reps=2] [--rounds=5] ",
            "[--portable]")
    quit(status = 2L, save = "no")
}
reps <- as.integer(option("reps", "2"))
rounds <- as.integer(option("rounds", "5"))

file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- normalizePath(dirname(file_arg[1]))
source_dir <- dirname(bench_dir)
work_root <- file.path(bench_dir, "work")
work <- file.path(work_root, "full")
dir.create(work, recursive = TRUE, showWarnings = FALSE)
say <- function(...) {
    cat(..., "\n", sep = "")
    flush.console()
}

lib <- option("lib", "-")
if (flag("install")) {
    lib <- file.path(work_root, "lib")
    dir.create(lib, showWarnings = FALSE)
    say("installing ", source_dir, " into ", lib, " ...")
    log <- file.path(work_root, "install-sites.log")
    st <- system2(file.path(R.home("bin"), "R"),
                  c("CMD", "INSTALL", "--no-test-load", paste0("--library=", shQuote(lib)),
                    shQuote(source_dir)), stdout = log, stderr = log)
    if (st != 0) {
        writeLines(tail(readLines(log), 30))
        quit(status = 1, save = "no")
    }
}
if (lib != "-") lib <- normalizePath(lib, mustWork = TRUE)

# The genome of bench/run.R: same generator, length, seed, gaps and stamp,
# so that either script reuses what the other made.
genome_length <- 249000000L
seed <- 20261220L
gaps <- rbind(c(1, 10000), c(30000001, 50000), c(121000001, 3000000),
              c(180000001, 100000), c(220000001, 20000), c(genome_length - 9999, 10000))
gap_args <- apply(format(gaps, scientific = FALSE, trim = TRUE), 1, paste, collapse = ":")
genome_file <- file.path(work, "genome.fa")
expected_size <- nchar(">chrBench\n") + genome_length + ceiling(genome_length / 50)
generator_src <- file.path(bench_dir, "generate.c")
stamp_text <- paste(c(unname(tools::md5sum(generator_src)), genome_length, seed, gap_args,
                      expected_size), collapse = " ")
stamp_file <- file.path(work, "genome.stamp")
if (!(file.exists(genome_file) && file.exists(stamp_file) &&
      identical(readLines(stamp_file, warn = FALSE), stamp_text) &&
      isTRUE(file.size(genome_file) == expected_size))) {
    generator <- file.path(work_root, "generate")
    if (system2("cc", c("-O2", "-o", shQuote(generator), shQuote(generator_src), "-lm")) != 0)
        stop("could not compile ", generator_src)
    say("generating ", genome_file, " ...")
    unlink(stamp_file)
    tmp <- paste0(genome_file, ".tmp")
    if (system2(generator, c(shQuote(tmp), genome_length, seed, gap_args)) != 0 ||
        !isTRUE(file.size(tmp) == expected_size)) stop("generation failed")
    file.rename(tmp, genome_file)
    writeLines(stamp_text, stamp_file)
}

# 150,000 probes off the gaps, sorted.
set.seed(seed + 14L, kind = "Mersenne-Twister", sample.kind = "Rejection")
start <- sort(sample.int(genome_length - 24L, 170000L))
off_gap <- rep(TRUE, length(start))
for (g in seq_len(nrow(gaps))) {
    off_gap <- off_gap & (start + 24L < gaps[g, 1] | start >= gaps[g, 1] + gaps[g, 2])
}
start <- start[off_gap][seq_len(150000L)]
probe_file <- file.path(work, "probes-sites.bin")
con <- file(probe_file, "wb")
writeBin(start, con, size = 4L, endian = "little")
close(con)

configurations <- list(
    list(label = "3 sites, R_WACA", how = "R_WACA",
         sites = c("A|AGCTT", "G|AATTC", "GC|GGCCGC")),
    list(label = "3 sites", how = "measure_probes",
         sites = c("A|AGCTT", "G|AATTC", "GC|GGCCGC")),
    list(label = "NspI + StyI", how = "measure_probes", sites = c("NspI", "StyI")),
    list(label = "SfiI", how = "measure_probes", sites = "SfiI"),
    list(label = "NspI + StyI, 8 expansions", how = "measure_probes",
         sites = c("ACATG|C", "ACATG|T", "GCATG|C", "GCATG|T",
                   "C|CAAGG", "C|CATGG", "C|CTAGG", "C|CTTGG"))
)

rscript <- file.path(R.home("bin"), "Rscript")
script <- file.path(bench_dir, "sites.R")
run <- function(conf, portable) {
    out <- tempfile("sites-", tmpdir = work, fileext = ".rds")
    on.exit(unlink(out))
    env <- if (portable) "BRANTOC_PORTABLE=1" else "BRANTOC_PORTABLE=0"
    st <- system2(rscript, c(shQuote(script), "--child", shQuote(lib), shQuote(genome_file),
                             shQuote(probe_file), reps + 1L, shQuote(out), conf$how,
                             shQuote(conf$sites)), env = env)
    if (st != 0 || !file.exists(out)) stop("configuration '", conf$label, "' failed")
    readRDS(out)
}

say("brantoc degenerate-site benchmark: ", format(genome_length, big.mark = ","),
    " letters, ", length(start), " probes, ", rounds, " rounds")
say("load average at start: ", paste(readLines("/proc/loadavg"), collapse = ""))
levels <- c(FALSE, if (flag("portable")) TRUE)
rows <- list()
for (portable in levels) {
    kernels <- if (portable) "portable" else "default"
    # Round by round, every configuration in turn, so that the machine's
    # load falls on all of them alike; within a round each configuration is
    # compared with the three concrete sites of that round.
    seconds <- matrix(NA_real_, rounds, length(configurations))
    first <- matrix(NA_real_, rounds, length(configurations))
    results <- vector("list", length(configurations))
    for (r in seq_len(rounds)) {
        for (k in seq_along(configurations)) {
            got <- run(configurations[[k]], portable)
            first[r, k] <- got$seconds[1]
            seconds[r, k] <- stats::median(got$seconds[-1])
            if (r == 1L) results[[k]] <- got$result
        }
        cat(sprintf("  %s round %d: %s\n", kernels, r,
                    paste(sprintf("%.3f", seconds[r, ]), collapse = " ")))
    }
    if (!identical(results[[3]], results[[5]])) {
        say("MISMATCH: NspI + StyI differ from their expansions")
    }
    for (k in seq_along(configurations)) {
        ratio <- seconds[, k] / seconds[, 2]
        rows[[length(rows) + 1L]] <- data.frame(
            kernels = kernels, configuration = configurations[[k]]$label,
            first = round(stats::median(first[, k]), 3),
            median = round(stats::median(seconds[, k]), 3),
            min = round(min(seconds[, k]), 3), max = round(max(seconds[, k]), 3),
            x_3_sites = round(stats::median(ratio), 2),
            x_min = round(min(ratio), 2), x_max = round(max(ratio), 2),
            stringsAsFactors = FALSE)
        if (k %in% 3:4) {
            say(sprintf("  %-8s %-12s %.2f x the 3-site time (rounds %.2f-%.2f): %s", kernels,
                        configurations[[k]]$label, stats::median(ratio), min(ratio), max(ratio),
                        if (stats::median(ratio) <= 1.25) "PASS" else "FAIL"))
        }
    }
}
table <- do.call(rbind, rows)
print(table, row.names = FALSE)
writeLines(utils::capture.output(print(table, row.names = FALSE)),
           file.path(work_root, "results-sites.txt"))
