# Speed and memory benchmark of brantoc's native routine R_WACA.
#
#   Rscript bench/run.R [--quick] [--install] [--lib=DIR] [--reps=5]
#                       [--timeout=600] [--no-biostrings] [--baseline=REV]
#
# --quick          20 Mb genome and 12,000 / 120,000 probes: a smoke run
# --install        R CMD INSTALL this source tree into bench/work/lib first and
#                  measure that build (otherwise the installed brantoc is used)
# --lib=DIR        measure the brantoc installed in library DIR
# --reps=N         measured calls per configuration (median reported; 5)
# --timeout=S      give up on one call after S seconds (600)
# --no-biostrings  skip the Biostrings comparison even when it is installed
# --baseline=REV   also install the package as it was at git revision REV
#                  (bench/work/baseline-REV) and time its plain and gzip calls
#                  beside this build's, in the same run
#
# Everything it makes lives under bench/work/ (gitignored). See
# bench/README.md for what is measured and how to read the table.

file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- normalizePath(dirname(file_arg[1]))
source(file.path(bench_dir, "common.R"))
known <- c("--quick", "--install", "--no-biostrings", "--help")
unknown <- argv[!(argv %in% known) & !grepl("^--(lib|reps|timeout|baseline)=", argv)]
if (length(unknown) || flag("help")) {
    if (length(unknown)) message("unknown option(s): ", paste(unknown, collapse = " "))
    message("usage: Rscript bench/run.R [--quick] [--install] [--lib=DIR] [--reps=3] ",
            "[--timeout=600] [--no-biostrings] [--baseline=REV]")
    quit(status = if (length(unknown)) 2L else 0L, save = "no")
}

quick <- flag("quick")
reps <- as.integer(option("reps", "5"))
baseline_rev <- option("baseline", "")
timeout_s <- as.integer(option("timeout", "600"))
use_biostrings <- !flag("no-biostrings")

tag <- if (quick) "quick" else "full"
work <- file.path(work_root, tag)
dir.create(work, recursive = TRUE, showWarnings = FALSE)
results_file <- file.path(work_root, if (quick) "results-quick.txt" else "results.txt")

now <- function() as.numeric(Sys.time())
median_of <- function(x) if (length(x)) stats::median(x) else NA_real_

# ---------------------------------------------------------------------------
# Sizes and layout

genome_length <- if (quick) 20000000L else 249000000L
seed <- 20261220L
probe_length <- 25L
main_n <- if (quick) 12000L else 150000L
large_n <- if (quick) 120000L else 1500000L
subset_n <- if (quick) 5000L else 10000L
sites <- c("A|AGCTT", "G|AATTC", "GC|GGCCGC")
rare_sites <- "GC|GGCCGC"
genome_bytes <- genome_length + 2  # what R_WACA must hold: length + 2

# N gaps, as (1-based start, length): both ends, a centromere-like block and
# a few smaller gaps.
gaps <- if (quick) {
    rbind(c(1, 10000), c(3000001, 20000), c(9000001, 1000000),
          c(genome_length - 9999, 10000))
} else {
    rbind(c(1, 10000), c(30000001, 50000), c(121000001, 3000000),
          c(180000001, 100000), c(220000001, 20000), c(genome_length - 9999, 10000))
}
storage.mode(gaps) <- "integer"

genome_file <- file.path(work, "genome.fa")
gzip_file <- file.path(work, "genome.fa.gz")
line_width <- 50
header <- ">chrBench\n"
expected_size <- nchar(header) + genome_length + ceiling(genome_length / line_width)

# ---------------------------------------------------------------------------
# Library under test

# Installs the package source in dir into library into (made afresh), with
# its log in log; stops the benchmark when the install fails.
install_into <- function(dir, into, log) {
    unlink(into, recursive = TRUE)
    dir.create(into, showWarnings = FALSE, recursive = TRUE)
    say("installing ", dir, " into ", into, " ...")
    st <- system2(file.path(R.home("bin"), "R"),
                  c("CMD", "INSTALL", "--no-test-load", paste0("--library=", shQuote(into)),
                    shQuote(dir)), stdout = log, stderr = log)
    if (st != 0) {
        say("R CMD INSTALL failed (status ", st, "); last lines of ", log, ":")
        writeLines(tail(readLines(log), 30))
        quit(status = 1, save = "no")
    }
    # configure and the build leave files in the source tree; its cleanup
    # script removes them
    if (file.exists(file.path(dir, "cleanup")))
        system2("sh", c("-c", shQuote(paste("cd", shQuote(dir), "&& sh ./cleanup"))))
}

lib <- option("lib", "-")
if (flag("install")) {
    lib <- file.path(work_root, "lib")
    install_into(source_dir, lib, file.path(work_root, "install.log"))
}
# The package as it was at another revision, for a figure of "before".
baseline_lib <- NULL
if (nzchar(baseline_rev)) {
    rev_name <- gsub("[^A-Za-z0-9._-]", "_", baseline_rev)
    baseline_src <- file.path(work_root, paste0("baseline-", rev_name))
    unlink(baseline_src, recursive = TRUE)
    dir.create(baseline_src, recursive = TRUE)
    st <- system2("sh", c("-c", shQuote(paste("git -C", shQuote(source_dir), "archive",
                                               shQuote(baseline_rev), "| tar -x -C",
                                               shQuote(baseline_src)))))
    if (st != 0) stop("could not export revision ", baseline_rev)
    baseline_lib <- file.path(work_root, paste0("lib-baseline-", rev_name))
    install_into(baseline_src, baseline_lib, file.path(work_root, "install-baseline.log"))
    baseline_lib <- normalizePath(baseline_lib)
}
if (lib != "-") lib <- normalizePath(lib, mustWork = TRUE)
lib_paths <- if (lib == "-") .libPaths() else c(lib, .libPaths())
pkg_dir <- find.package("brantoc", lib.loc = lib_paths, quiet = TRUE)
if (!length(pkg_dir)) {
    say("brantoc is not installed. Run `R CMD INSTALL ", source_dir,
        "` first, or pass --install to build this source tree into bench/work/lib.")
    quit(status = 1, save = "no")
}
pkg_version <- read.dcf(file.path(pkg_dir, "DESCRIPTION"), fields = "Version")[1, 1]
so_file <- file.path(pkg_dir, "libs", paste0("brantoc", .Platform$dynlib.ext))
so_time <- if (file.exists(so_file)) format(file.mtime(so_file), "%Y-%m-%d %H:%M:%S") else "missing"
# The gzip backend the installed library was built with: ISA-L when the
# shared library links libisal (configure found it), zlib otherwise.
gzip_backend_of <- function(so) {
    if (!file.exists(so)) return("unknown (library missing)")
    needed <- tryCatch(suppressWarnings(system2("ldd", shQuote(so), stdout = TRUE, stderr = FALSE)),
                       error = function(e) character(0))
    if (!length(needed)) return("unknown (ldd unavailable)")
    if (any(grepl("libisal", needed))) "ISA-L" else "zlib"
}
gzip_backend <- gzip_backend_of(so_file)
commit <- tryCatch(system2("git", c("-C", shQuote(source_dir), "log", "-1", shQuote("--format=%h %s")),
                           stdout = TRUE, stderr = FALSE)[1], error = function(e) NA)

# ---------------------------------------------------------------------------
# Inputs: genome, gzip copy, probes

generator_src <- file.path(bench_dir, "generate.c")
generator <- file.path(work_root, "generate")
stamp_text <- paste(c(unname(tools::md5sum(generator_src)), genome_length, seed,
                      apply(gaps, 1, paste, collapse = ":"), expected_size), collapse = " ")
stamp_file <- file.path(work, "genome.stamp")
genome_ok <- file.exists(genome_file) && file.exists(stamp_file) &&
    identical(readLines(stamp_file, warn = FALSE), stamp_text) &&
    isTRUE(file.size(genome_file) == expected_size)
if (!genome_ok) {
    if (!file.exists(generator) || file.mtime(generator) < file.mtime(generator_src)) {
        st <- system2("cc", c("-O2", "-o", shQuote(generator), shQuote(generator_src), "-lm"))
        if (st != 0) stop("could not compile ", generator_src)
    }
    say("generating ", fmt_int(genome_length), "-letter FASTA ", genome_file, " ...")
    unlink(c(stamp_file, gzip_file, paste0(gzip_file, ".stamp")))
    tmp <- paste0(genome_file, ".tmp")
    t0 <- now()
    st <- system2(generator, c(shQuote(tmp), genome_length, seed,
                               apply(gaps, 1, paste, collapse = ":")))
    if (st != 0 || !isTRUE(file.size(tmp) == expected_size))
        stop("generation failed (status ", st, ", size ", file.size(tmp), ")")
    file.rename(tmp, genome_file)
    writeLines(stamp_text, stamp_file)
    say(sprintf("  generated in %.1f s", now() - t0))
} else {
    say("reusing ", genome_file, " (stamp matches)")
}
gz_stamp_file <- paste0(gzip_file, ".stamp")
gz_stamp_text <- stamp_text
gz_ok <- file.exists(gzip_file) && file.exists(gz_stamp_file) &&
    identical(readLines(gz_stamp_file, warn = FALSE)[1], gz_stamp_text) &&
    isTRUE(file.size(gzip_file) == as.numeric(readLines(gz_stamp_file, warn = FALSE)[2]))
if (!gz_ok) {
    say("compressing to ", gzip_file, " (gzip -6, once) ...")
    t0 <- now()
    tmp <- paste0(gzip_file, ".tmp")
    st <- system(paste("gzip -c", shQuote(genome_file), ">", shQuote(tmp)))
    if (st != 0) stop("gzip failed")
    file.rename(tmp, gzip_file)
    writeLines(c(gz_stamp_text, format(file.size(gzip_file), scientific = FALSE)), gz_stamp_file)
    say(sprintf("  compressed in %.1f s", now() - t0))
}

# A BGZF copy (what bgzip writes: members of at most 64 KiB of text, then an
# empty end-of-file member), when bgzip is installed (Debian: tabix).
bgzip_file <- file.path(work, "genome.bgzf.gz")
bgzip_tool <- Sys.which("bgzip")
if (nzchar(bgzip_tool)) {
    bgz_stamp_file <- paste0(bgzip_file, ".stamp")
    bgz_ok <- file.exists(bgzip_file) && file.exists(bgz_stamp_file) &&
        identical(readLines(bgz_stamp_file, warn = FALSE)[1], stamp_text) &&
        isTRUE(file.size(bgzip_file) == as.numeric(readLines(bgz_stamp_file, warn = FALSE)[2]))
    if (!bgz_ok) {
        say("compressing to ", bgzip_file, " (bgzip, once) ...")
        t0 <- now()
        tmp <- paste0(bgzip_file, ".tmp")
        st <- system(paste(shQuote(bgzip_tool), "-@ 4 -c", shQuote(genome_file), ">", shQuote(tmp)))
        if (st != 0) stop("bgzip failed")
        file.rename(tmp, bgzip_file)
        writeLines(c(stamp_text, format(file.size(bgzip_file), scientific = FALSE)), bgz_stamp_file)
        say(sprintf("  compressed in %.1f s", now() - t0))
    }
} else {
    bgzip_file <- NULL
}

# Probes: uniform random 25-letter probes off the N gaps, sorted by position.
in_gap <- function(start) {
    hit <- logical(length(start))
    for (g in seq_len(nrow(gaps))) {
        g_from <- gaps[g, 1]
        g_to <- gaps[g, 1] + gaps[g, 2] - 1L
        hit <- hit | (start <= g_to & start + probe_length - 1L >= g_from)
    }
    hit
}
make_probes <- function(n, probe_seed) {
    set.seed(probe_seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
             sample.kind = "Rejection")
    starts <- integer(0)
    while (length(starts) < n) {
        s <- sample.int(genome_length - probe_length + 1L, n - length(starts), replace = TRUE)
        starts <- c(starts, s[!in_gap(s)])
    }
    sort(starts)
}
write_probes <- function(starts, name) {
    path <- file.path(work, name)
    con <- file(path, "wb")
    writeBin(as.integer(starts), con, size = 4L, endian = "little")
    close(con)
    path
}
main_probes <- make_probes(main_n, seed + 1L)
large_probes <- make_probes(large_n, seed + 2L)
set.seed(seed + 3L, kind = "Mersenne-Twister", sample.kind = "Rejection")
subset_index <- sort(sample.int(main_n, subset_n))
main_probe_file <- write_probes(main_probes, "probes-main.bin")
large_probe_file <- write_probes(large_probes, "probes-large.bin")
subset_probe_file <- write_probes(main_probes[subset_index], "probes-subset.bin")

# ---------------------------------------------------------------------------
# Measuring

cat_seconds <- function(command) {
    out <- suppressWarnings(system2("bash", c("-c", shQuote(paste0(
        "TIMEFORMAT=%3R; time ", command))), stdout = TRUE, stderr = TRUE))
    as.numeric(tail(out, 1))
}

child_script <- file.path(bench_dir, "child.R")
rscript <- file.path(R.home("bin"), "Rscript")
child_log <- file.path(work, "child.log")
unlink(child_log)

# One call in a fresh process, under a time limit; its output goes to a log of
# its own, appended to child.log afterwards.
run_child <- function(mode, genome, probe_file, n, site_list, extra_sites = character(0),
                      env = character(0), calls = 1L, child_lib = lib) {
    out <- tempfile("call-", tmpdir = work, fileext = ".rds")
    own_log <- tempfile("call-", tmpdir = work, fileext = ".log")
    on.exit(unlink(c(out, own_log)))
    child_args <- c(mode, child_lib, genome, probe_file, n, calls, out, site_list,
                    if (length(extra_sites)) c("--", extra_sites))
    cmd <- c("--foreground", "--kill-after=10", timeout_s, shQuote(rscript), shQuote(child_script),
             shQuote(child_args))
    st <- system2("timeout", cmd, env = env, stdout = own_log, stderr = own_log)
    cat(sprintf("==== %s %s n=%d sites=%s %s: status %d\n", mode, basename(genome), n,
                paste(site_list, collapse = ","), paste(env, collapse = " "), st),
        file = child_log, append = TRUE)
    if (file.exists(own_log))
        cat(readLines(own_log, warn = FALSE), file = child_log, sep = "\n", append = TRUE)
    if (st != 0 || !file.exists(out))
        return(list(ok = FALSE, timed_out = st %in% c(124L, 137L), status = st))
    r <- readRDS(out)
    r$ok <- TRUE
    r$seconds <- vapply(r$calls, function(k) k$seconds, 0)
    r$added <- vapply(r$calls, function(k) k$hwm_after - k$rss_before, 0)
    r$peak_reset <- all(vapply(r$calls, function(k) isTRUE(k$peak_reset), TRUE))
    r
}

runs <- list()
failed_log_shown <- FALSE

# "ours": one process makes 1 + repeats calls one after the other. The first
# is reported apart as the first call of a fresh R session; the median of the
# others is the figure the targets are judged on, the steady state of a
# session that measures one chromosome after another. "biostrings": one call
# per process, repeats processes.
measure <- function(key, label, mode, genome, probe_file, n, site_list, env = character(0),
                    repeats = reps, extra_sites = character(0), child_lib = lib) {
    cat(sprintf("  %-36s", label))
    status <- "ok"
    first <- NULL
    fresh <- NA_real_
    calls <- list()
    repeat_identical <- TRUE
    if (mode == "ours") {
        res <- run_child(mode, genome, probe_file, n, site_list, extra_sites, env,
                         calls = repeats + 1L, child_lib = child_lib)
        if (isTRUE(res$ok)) {
            first <- res
            fresh <- res$seconds[1]
            calls <- res$calls[-1]
            repeat_identical <- isTRUE(res$repeat_identical)
            cat(sprintf(" first %.3f, then", fresh))
        }
    } else {
        for (r in seq_len(repeats)) {
            # the cross-check patterns are measured once, after the first timed call
            res <- run_child(mode, genome, probe_file, n, site_list,
                             if (r == 1L) extra_sites else character(0), env)
            if (!isTRUE(res$ok)) break
            if (is.null(first)) first <- res
            calls <- c(calls, res$calls)
        }
    }
    if (!isTRUE(res$ok)) {
        status <- if (isTRUE(res$timed_out)) sprintf("timed out (> %d s)", timeout_s)
                  else sprintf("failed (status %s)", res$status)
    }
    seconds <- vapply(calls, function(k) k$seconds, 0)
    user <- vapply(calls, function(k) k$cpu[["user"]], 0)
    system_s <- vapply(calls, function(k) k$cpu[["system"]], 0)
    added <- if (is.null(first)) numeric(0) else first$added
    cat(sprintf(" %.3f", seconds))
    cat(if (status == "ok") " s\n" else paste0(" ", status, "\n"))
    if (status != "ok" && !failed_log_shown && file.exists(child_log)) {
        failed_log_shown <<- TRUE
        say("    last lines of ", child_log, ":")
        writeLines(paste0("    | ", tail(readLines(child_log, warn = FALSE), 15)))
    }
    runs[[key]] <<- list(label = label, n = n, site_count = length(site_list), status = status,
                         seconds = seconds, median = median_of(seconds), fresh = fresh,
                         user = median_of(user), system = median_of(system_s),
                         copy = if (is.null(first$copy_seconds)) NA_real_ else first$copy_seconds,
                         added = if (length(added)) max(added) else NA_real_,
                         peak_reset = if (is.null(first)) NA else first$peak_reset,
                         repeat_identical = repeat_identical, first = first)
    invisible(runs[[key]])
}

say("")
say("brantoc R_WACA benchmark", if (quick) " (quick)" else "")
say("  genome ", genome_file, ": ", fmt_int(genome_length), " letters, ",
    fmt_int(file.size(genome_file)), " bytes; gzip copy ", fmt_int(file.size(gzip_file)), " bytes")
say("  brantoc ", pkg_version, " from ", pkg_dir, " (library built ", so_time, ")")
say("  source tree ", source_dir, " at ", commit)

load_average <- function() tryCatch(paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3],
                                             collapse = " "), error = function(e) "unknown")
load_start <- load_average()
say("page cache warm-up and reference times ...")
invisible(cat_seconds(paste("cat", shQuote(genome_file), "> /dev/null")))
invisible(cat_seconds(paste("cat", shQuote(gzip_file), "> /dev/null")))
cat_times <- vapply(seq_len(max(reps, 3L)), function(i)
    cat_seconds(paste("cat", shQuote(genome_file), "> /dev/null")), 0)
cat_med <- median_of(cat_times)
say(sprintf("  cat FILE > /dev/null        %s s (median of %s)", fmt(cat_med),
            paste(fmt(cat_times), collapse = " ")))
zcat_times <- vapply(seq_len(max(reps, 3L)), function(i)
    cat_seconds(paste("gzip -dc", shQuote(gzip_file), "> /dev/null")), 0)
zcat_med <- median_of(zcat_times)
say(sprintf("  gzip -dc FILE.gz > /dev/null %s s (median of %s)", fmt(zcat_med),
            paste(fmt(zcat_times), collapse = " ")))
# ISA-L's own command-line tool (Debian: isal), timed the same way.
igzip_times <- numeric(0)
if (nzchar(Sys.which("igzip"))) {
    invisible(cat_seconds(paste("igzip -dc", shQuote(gzip_file), "> /dev/null")))
    igzip_times <- vapply(seq_len(max(reps, 3L)), function(i)
        cat_seconds(paste("igzip -dc", shQuote(gzip_file), "> /dev/null")), 0)
    say(sprintf("  igzip -dc FILE.gz > /dev/null %s s (median of %s)", fmt(median_of(igzip_times)),
                paste(fmt(igzip_times), collapse = " ")))
}
igzip_med <- median_of(igzip_times)
say("  gzip backend of the library under test: ", gzip_backend)

warm <- run_child("ours", genome_file, main_probe_file, main_n, sites)
if (!isTRUE(warm$ok)) {
    say("the warm-up call of R_WACA failed (status ", warm$status, "); last lines of ", child_log, ":")
    writeLines(paste0("  | ", tail(readLines(child_log, warn = FALSE), 20)))
    quit(status = 1, save = "no")
}
say(sprintf("  warm-up call of R_WACA (not counted) %s s", fmt(warm$seconds)))
# What taking and touching a fresh genome-sized buffer costs on this machine,
# with 4 KiB pages and with transparent huge pages: a floor for any routine
# that holds the whole sequence, and a source of noise in the figures.
toucher <- file.path(work_root, "touch")
toucher_src <- file.path(bench_dir, "touch.c")
touch_times <- list(small = numeric(0), huge = numeric(0))
if (!file.exists(toucher) || file.mtime(toucher) < file.mtime(toucher_src))
    system2("cc", c("-O2", "-o", shQuote(toucher), shQuote(toucher_src)))
if (file.exists(toucher)) {
    for (i in seq_len(max(reps, 3L))) for (mode in c("small", "huge")) {
        out <- suppressWarnings(system2(toucher, c(format(genome_bytes, scientific = FALSE),
                                                   if (mode == "huge") 1 else 0),
                                        stdout = TRUE, stderr = FALSE))
        touch_times[[mode]] <- c(touch_times[[mode]], as.numeric(out[1]))
    }
    say(sprintf("  touch a fresh %s-byte buffer, 4 KiB pages: %s s median (%s)",
                fmt_int(genome_bytes), fmt(median_of(touch_times$small)),
                paste(fmt(touch_times$small), collapse = " ")))
    say(sprintf("  the same with MADV_HUGEPAGE:              %s s median (%s)",
                fmt(median_of(touch_times$huge)), paste(fmt(touch_times$huge), collapse = " ")))
}
# What one host progress check costs here (the routine runs one per probe in
# each of its four measuring passes): R_ProcessEvents and
# R_CheckUserInterrupt, called from a small library built with R CMD SHLIB.
check_ns <- NA_real_
checks_src <- file.path(bench_dir, "checks.c")
checks_dir <- file.path(work_root, "checks")
dir.create(checks_dir, showWarnings = FALSE)
checks_so <- file.path(checks_dir, paste0("checks", .Platform$dynlib.ext))
if (!file.exists(checks_so) || file.mtime(checks_so) < file.mtime(checks_src)) {
    file.copy(checks_src, file.path(checks_dir, "checks.c"), overwrite = TRUE)
    system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", shQuote(checks_so),
                                             shQuote(file.path(checks_dir, "checks.c"))),
            stdout = FALSE, stderr = FALSE)
}
if (file.exists(checks_so)) {
    dll <- dyn.load(checks_so)
    n_checks <- 10000000L
    check_ns <- median_of(vapply(1:3, function(i)
        system.time(.C(dll$progress_checks, n_checks))[["elapsed"]], 0)) / n_checks * 1e9
    dyn.unload(checks_so)
    say(sprintf("  one host progress check (R_ProcessEvents + R_CheckUserInterrupt): %.1f ns",
                check_ns))
}
say(sprintf("R_WACA, %d + %d calls in one fresh Rscript process per configuration (seconds per call):",
            1L, reps))
n_label <- function(n) if (n >= 1e6) paste0(n / 1e6, "M") else paste0(n / 1e3, "k")
measure("load", "no probes (n = 0), loading only", "ours", genome_file, main_probe_file, 0L,
        sites)
measure("main", sprintf("%s probes, 3 sites", n_label(main_n)), "ours", genome_file,
        main_probe_file, main_n, sites)
measure("large", sprintf("%s probes, 3 sites", n_label(large_n)), "ours", genome_file,
        large_probe_file, large_n, sites)
measure("rare", sprintf("%s probes, %s alone", n_label(main_n), rare_sites), "ours",
        genome_file, main_probe_file, main_n, rare_sites)
measure("gzip", sprintf("%s probes, 3 sites, gzip (%s)", n_label(main_n), gzip_backend), "ours",
        gzip_file, main_probe_file, main_n, sites)
if (gzip_backend == "ISA-L")
    measure("gzip_zlib", sprintf("%s probes, 3 sites, gzip (zlib forced)", n_label(main_n)), "ours",
            gzip_file, main_probe_file, main_n, sites, env = "BRANTOC_ZLIB=1")
if (!is.null(bgzip_file))
    measure("bgzip", sprintf("%s probes, 3 sites, bgzip file", n_label(main_n)), "ours", bgzip_file,
            main_probe_file, main_n, sites)
if (!is.null(baseline_lib)) {
    measure("main_base", sprintf("%s probes, 3 sites, %s", n_label(main_n), baseline_rev), "ours",
            genome_file, main_probe_file, main_n, sites, child_lib = baseline_lib)
    measure("gzip_base", sprintf("%s probes, gzip, %s", n_label(main_n), baseline_rev), "ours",
            gzip_file, main_probe_file, main_n, sites, child_lib = baseline_lib)
}
measure("portable", sprintf("%s probes, 3 sites, portable", n_label(main_n)), "ours",
        genome_file, main_probe_file, main_n, sites, env = "BRANTOC_PORTABLE=1")

# ---------------------------------------------------------------------------
# Biostrings comparison on a subset

bios <- NULL
have_biostrings <- requireNamespace("Biostrings", quietly = TRUE)
if (!use_biostrings) {
    bios_note <- "skipped (--no-biostrings)"
} else if (!have_biostrings) {
    bios_note <- paste("skipped: Biostrings is not installed",
                       "(Debian: apt-get install r-bioc-biostrings)")
} else {
    say(sprintf("Biostrings comparison on %s probes:", fmt_int(subset_n)))
    measure("subset", sprintf("%s probes, brantoc", n_label(subset_n)), "ours", genome_file,
            subset_probe_file, subset_n, sites)
    measure("subset_rare", sprintf("%s probes, brantoc, %s", n_label(subset_n), rare_sites),
            "ours", genome_file, subset_probe_file, subset_n, rare_sites, repeats = 1L)
    measure("bios", sprintf("%s probes, Biostrings", n_label(subset_n)), "biostrings",
            genome_file, subset_probe_file, subset_n, sites, extra_sites = rare_sites)
    bios <- runs[["bios"]]
    bios_note <- NULL
}

# ---------------------------------------------------------------------------
# Cross-checks

output_names <- c("gc_150kb", "gc_500kb", "gc_probe", "fragment_gc", "fragment_length")
compare_outputs <- function(a, b) {
    if (is.null(a) || is.null(b)) return(NA_character_)
    bad <- character(0)
    for (nm in output_names) {
        x <- a[[nm]]
        y <- b[[nm]]
        if (!identical(x, y)) {
            if (length(x) != length(y)) {
                bad <- c(bad, sprintf("%s (lengths %d vs %d)", nm, length(x), length(y)))
            } else {
                differ <- which(!(x == y | (is.nan(x) & is.nan(y))) | xor(is.nan(x), is.nan(y)) |
                                xor(is.na(x), is.na(y)))
                first_i <- if (length(differ)) differ[1] else NA
                bad <- c(bad, sprintf("%s (%d differ; first at %d: %s vs %s)", nm, length(differ),
                                      first_i, format(x[first_i], digits = 17),
                                      format(y[first_i], digits = 17)))
            }
        }
    }
    if (length(bad)) paste("DIFFER:", paste(bad, collapse = "; ")) else "identical"
}
first_outputs <- function(key) runs[[key]]$first$outputs
subset_rows <- function(o, idx) if (is.null(o)) NULL else lapply(o, function(v) v[idx])

checks <- list()
checks[["repeated calls give identical outputs"]] <- {
    ok <- vapply(runs, function(r) isTRUE(r$repeat_identical) || length(r$seconds) < 2, TRUE)
    if (all(ok)) "identical" else paste("DIFFER in:", paste(names(runs)[!ok], collapse = ", "))
}
checks[[sprintf("gzip file (%s) = plain file", gzip_backend)]] <-
    compare_outputs(first_outputs("gzip"), first_outputs("main"))
if (!is.null(runs[["gzip_zlib"]]))
    checks[["gzip file (zlib forced) = plain file"]] <-
        compare_outputs(first_outputs("gzip_zlib"), first_outputs("main"))
if (!is.null(runs[["bgzip"]]))
    checks[["bgzip file = plain file"]] <- compare_outputs(first_outputs("bgzip"), first_outputs("main"))
if (!is.null(runs[["main_base"]])) {
    checks[[sprintf("plain file, %s = this build", baseline_rev)]] <-
        compare_outputs(first_outputs("main_base"), first_outputs("main"))
    checks[[sprintf("gzip file, %s = this build", baseline_rev)]] <-
        compare_outputs(first_outputs("gzip_base"), first_outputs("main"))
}
checks[["portable kernels = default kernels"]] <- compare_outputs(first_outputs("portable"),
                                                                 first_outputs("main"))
if (!is.null(runs[["subset"]]))
    checks[["subset call = the same rows of the full call"]] <-
        compare_outputs(first_outputs("subset"), subset_rows(first_outputs("main"), subset_index))
if (!is.null(bios) && isTRUE(bios$first$ok)) {
    checks[[sprintf("Biostrings = brantoc, 3 sites (%s subset)", n_label(subset_n))]] <-
        compare_outputs(bios$first$outputs, first_outputs("subset"))
    checks[[sprintf("Biostrings = brantoc, %s alone (%s subset)", rare_sites,
                   n_label(subset_n))]] <-
        compare_outputs(bios$first$extra_outputs, first_outputs("subset_rare"))
}

# Shape of the data, so the figures can be judged against real arrays.
shape <- NULL
main_out <- first_outputs("main")
if (!is.null(main_out)) {
    fl <- main_out$fragment_length
    rare_fl <- first_outputs("rare")$fragment_length
    shape <- c(
        sprintf("fragment length, 3 sites: median %s, mean %s, max %s",
                fmt_int(as.integer(stats::median(fl))), fmt_int(as.integer(mean(fl))),
                fmt_int(max(fl))),
        if (!is.null(rare_fl))
            sprintf("fragment length, %s alone: median %s, mean %s, max %s", rare_sites,
                    fmt_int(as.integer(stats::median(rare_fl))), fmt_int(as.integer(mean(rare_fl))),
                    fmt_int(max(rare_fl))),
        sprintf("gc_500kb range %.3f to %.3f; NaN counts: gc_probe %d, fragment_gc %d",
                min(main_out$gc_500kb, na.rm = TRUE), max(main_out$gc_500kb, na.rm = TRUE),
                sum(is.nan(main_out$gc_probe)), sum(is.nan(main_out$fragment_gc))))
}

# ---------------------------------------------------------------------------
# Summary

cpu <- tryCatch({
    m <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
    paste0(sub("^model name\\s*:\\s*", "", m[1]), ", ", length(m), " logical CPUs")
}, error = function(e) "unknown CPU")
mem_mb <- function(bytes) fmt(bytes / 2^20, 1)

row <- function(key) {
    r <- runs[[key]]
    if (is.null(r)) return(NULL)
    if (r$status != "ok" && !length(r$seconds))
        return(sprintf("%-36s %10s  %s", r$label, fmt_int(r$n), r$status))
    sprintf("%-36s %10s %9s %8s %8s %7s %7s %12s %9s   %s", r$label, fmt_int(r$n), fmt(r$median),
            fmt(r$median / cat_med, 2), fmt(r$fresh), fmt(r$user), fmt(r$system),
            mem_mb(r$added), fmt(r$added / genome_bytes, 3),
            paste(fmt(r$seconds, 3), collapse = " "))
}

verdict <- function(ok) if (is.na(ok)) "n/a" else if (ok) "PASS" else "FAIL"
main_ratio <- runs$main$median / cat_med
# The largest peak any run of 150k probes added: plain and each kind of gzip.
peak_keys <- intersect(c("main", "gzip", "gzip_zlib", "bgzip"), names(runs))
main_added_ratio <- max(vapply(runs[peak_keys], function(r) r$added, 0), na.rm = TRUE) / genome_bytes
isal_ratio <- if (gzip_backend == "ISA-L") runs$gzip$median / igzip_med else NA_real_
zlib_run <- if (!is.null(runs[["gzip_zlib"]])) runs$gzip_zlib else if (gzip_backend == "zlib") runs$gzip
zlib_vs_base <- if (!is.null(zlib_run) && !is.null(runs[["gzip_base"]]))
    zlib_run$median / runs$gzip_base$median else NA_real_
extra_cats <- (runs$large$median - runs$main$median) / cat_med
# The same with .C's copies of the argument vectors taken out: the routine's
# own cost. (R copies every vector .C passes, in and out.)
extra_cats_own <- ((runs$large$median - runs$large$copy) - (runs$main$median - runs$main$copy)) /
    cat_med

lines <- c(
    sprintf("brantoc R_WACA benchmark%s, %s UTC", if (quick) " (quick)" else "",
            format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC")),
    sprintf("machine: %s; %s; load average %s at the start, %s at the end", cpu,
            R.version.string, load_start, load_average()),
    sprintf("brantoc %s from %s, library built %s; source %s", pkg_version, pkg_dir, so_time,
            commit),
    sprintf("genome: %s letters (%s bytes held as length + 2), FASTA %s bytes, gzip %s bytes",
            fmt_int(genome_length), fmt_int(genome_bytes), fmt_int(file.size(genome_file)),
            fmt_int(file.size(gzip_file))),
    sprintf("probes: %s-letter, uniform off the N gaps, sorted; sites %s", probe_length,
            paste(sites, collapse = " ")),
    sprintf("cat FILE > /dev/null: %s s median (%s); gzip -dc FILE.gz > /dev/null: %s s (%s); igzip -dc FILE.gz > /dev/null: %s",
            fmt(cat_med), paste(fmt(cat_times), collapse = " "), fmt(zcat_med),
            paste(fmt(zcat_times), collapse = " "),
            if (length(igzip_times)) sprintf("%s s (%s)", fmt(igzip_med),
                                            paste(fmt(igzip_times), collapse = " "))
            else "igzip not installed"),
    sprintf("gzip backend of the library under test: %s%s", gzip_backend,
            if (gzip_backend == "ISA-L") " (BRANTOC_ZLIB=1 forces zlib)" else ""),
    if (length(touch_times$small))
        sprintf("fresh %s-byte buffer touched page by page: %s s median with 4 KiB pages (%s), %s s with MADV_HUGEPAGE (%s)",
                fmt_int(genome_bytes), fmt(median_of(touch_times$small)),
                paste(fmt(touch_times$small), collapse = " "), fmt(median_of(touch_times$huge)),
                paste(fmt(touch_times$huge), collapse = " ")),
    "",
    sprintf("%-36s %10s %9s %8s %8s %7s %7s %12s %9s   %s", "run", "probes", "median s", "x cat",
            "first s", "user s", "sys s", "added MB", "x genome", "wall time of each call (s)"),
    row("load"), row("main"), row("large"), row("rare"), row("gzip"), row("gzip_zlib"),
    row("bgzip"), row("portable"), row("main_base"), row("gzip_base"),
    row("subset"), row("subset_rare"),
    if (!is.null(bios)) {
        if (length(bios$seconds))
            sprintf("%-36s %10s %9s %8s %8s %7s %7s %12s %9s   %s (reading the FASTA: %s s)",
                    bios$label, fmt_int(bios$n), fmt(bios$median), fmt(bios$median / cat_med, 2),
                    "", fmt(bios$user), fmt(bios$system), mem_mb(bios$added),
                    fmt(bios$added / genome_bytes, 3),
                    paste(fmt(bios$seconds, 3), collapse = " "), fmt(bios$first$read_seconds))
        else sprintf("%-36s %10s  %s", bios$label, fmt_int(bios$n), bios$status)
    },
    "(median s: median wall time of the .C call over the calls after the first in one R process;",
    " first s: the first call of that fresh process, which also pays for memory the system has",
    " not handed out lately; user s / sys s: median CPU time of the call; added MB: the largest",
    " peak resident memory a call added, VmHWM after minus VmRSS before)",
    "",
    "targets:",
    sprintf("  %-60s %8s   %s", sprintf("R_WACA <= 4x cat, %s probes, 3 sites, plain file", n_label(main_n)),
            paste0(fmt(main_ratio, 2), "x"), verdict(main_ratio <= 4)),
    sprintf("  %-60s %8s   %s", "gzip file with ISA-L: R_WACA <= 3x igzip -dc",
            if (is.na(isal_ratio)) "" else paste0(fmt(isal_ratio, 2), "x"),
            if (gzip_backend != "ISA-L") "n/a (library built with zlib)"
            else if (is.na(igzip_med)) "n/a (igzip not installed)" else verdict(isal_ratio <= 3)),
    sprintf("  %-60s %8s   %s", sprintf("gzip file with zlib: no slower than %s",
                                        if (nzchar(baseline_rev)) baseline_rev else "the baseline"),
            if (is.na(zlib_vs_base)) "" else paste0(fmt(zlib_vs_base, 2), "x"),
            if (is.na(zlib_vs_base)) "n/a (run with --baseline=REV)" else verdict(zlib_vs_base <= 1)),
    sprintf("  %-60s %8s   %s", sprintf("added peak memory <= 1.1x genome bytes (%s)",
                                        paste(peak_keys, collapse = ", ")),
            paste0(fmt(main_added_ratio, 3), "x"), verdict(main_added_ratio <= 1.1)),
    "  the same outputs from every file and kernel set: see checks below",
    "",
    sprintf("  %s probes cost %s cat more than %s (a figure; %s without .C's copies of the vectors)",
            n_label(large_n), sprintf("%+.2f", extra_cats), n_label(main_n),
            sprintf("%+.2f", extra_cats_own)),
    if (!is.na(check_ns))
        sprintf("    of which the four progress checks per probe: %+.2f cat (%.1f ns each)",
                4 * (large_n - main_n) * check_ns * 1e-9 / cat_med, check_ns),
    "",
    "other figures:",
    sprintf("  gzip file (%s): %s x the plain-file time (gzip -dc alone: %s x cat%s)", gzip_backend,
            fmt(runs$gzip$median / runs$main$median, 2), fmt(zcat_med / cat_med, 2),
            if (length(igzip_times)) sprintf(", igzip -dc alone: %s x cat", fmt(igzip_med / cat_med, 2))
            else ""),
    if (!is.null(runs[["gzip_zlib"]]))
        sprintf("  gzip file, zlib forced: %s x the ISA-L time, %s x gzip -dc",
                fmt(runs$gzip_zlib$median / runs$gzip$median, 2),
                fmt(runs$gzip_zlib$median / zcat_med, 2)),
    if (!is.null(runs[["bgzip"]]))
        sprintf("  bgzip file: %s x the gzip file's time", fmt(runs$bgzip$median / runs$gzip$median, 2)),
    sprintf("  %s alone: %s x the time with 3 sites", rare_sites,
            fmt(runs$rare$median / runs$main$median, 2)),
    sprintf("  portable kernels (BRANTOC_PORTABLE=1): %s x the default time",
            fmt(runs$portable$median / runs$main$median, 2)),
    sprintf("  with no probes the call takes %s s (%s x cat): loading the genome alone",
            fmt(runs$load$median), fmt(runs$load$median / cat_med, 2)),
    sprintf("  .C's own copies of the seven argument vectors (estimated by duplicating them in R): %s s for %s probes, %s s for %s",
            fmt(runs$main$copy, 4), n_label(main_n), fmt(runs$large$copy, 4), n_label(large_n)),
    sprintf("  added peak, %s probes: %s MB = %sx genome (the .C copies of the probe and output vectors alone are %s MB)",
            n_label(large_n), mem_mb(runs$large$added), fmt(runs$large$added / genome_bytes, 3),
            mem_mb(44 * large_n)),
    if (!is.null(bios) && length(bios$seconds) && length(runs$subset$seconds))
        sprintf("  Biostrings %s on %s probes: %s s against brantoc's %s s (%s x)",
                bios$first$biostrings, fmt_int(subset_n), fmt(bios$median),
                fmt(runs$subset$median), fmt(bios$median / runs$subset$median, 1)),
    if (!is.null(bios_note)) paste("  Biostrings comparison", bios_note),
    if (any(!vapply(runs, function(r) isTRUE(r$peak_reset) || is.na(r$peak_reset), TRUE)))
        "  note: /proc/self/clear_refs was refused, so peaks may include memory from before the call",
    "",
    "checks:",
    sprintf("  %-52s %s", names(checks), vapply(checks, function(x) if (is.na(x)) "n/a" else x, "")),
    if (length(shape)) c("", "data:", paste0("  ", shape))
)
say("")
writeLines(lines)
writeLines(lines, results_file)
say("")
say("summary written to ", results_file)
