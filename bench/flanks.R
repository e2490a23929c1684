# Flanks and GC files on the whole-genome benchmark (bench/genome.R's
# genome-full: 1.2 Gb in ten records, 1,000,000 probes):
#
#   Rscript bench/flanks.R [--lib=DIR] [--reps=3]
#
# Each fresh R process (reps of them) makes, in this order:
#   - the first call of a session: the default measure_genome() on the plain
#     file, timed from before library(brantoc) is attached and without it;
#   - three rounds of the default call and of the call with ASCAT's 15
#     flanks, one after the other (the ratio is judged on the medians);
#   - measure_genome() with ASCAT's flanks and min_bases = 20, and
#     write_gc_file(format = "ascat") to a plain and to a .gz file;
#   - measure_genome() with the one flank of 500 kb, and
#     write_gc_file(format = "penncnv") to a plain file, with the per-base
#     window and with penncnv_gc = "gc5base" (PennCNV's own values), three
#     rounds of the three one after the other, each with the peak memory it
#     adds (VmHWM after less VmRSS before, after gc() and a reset of the
#     peak; the largest over the rounds).
# With --only=penncnv a process makes the PennCNV rounds alone.
# The reference `cat FILE > /dev/null` is timed with bash's `time` in the
# shell that runs it, after a warm-up read. Run bench/genome.R first (or
# link its bench/work/genome-full here).

file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- normalizePath(dirname(file_arg[1]))
source(file.path(bench_dir, "common.R"))
work <- file.path(bench_dir, "work", "genome-full")
genome <- file.path(work, "genome.fa")
probes_file <- file.path(work, "probes.rds")

if (any(argv == "--child")) {
    lib <- option("lib", "")
    t0 <- proc.time()[["elapsed"]]
    if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
    suppressPackageStartupMessages(library(brantoc))
    probes <- readRDS(probes_file)
    sites <- attr(probes, "sites")
    # Positions drawn at random repeat now and then; array probes have names.
    probes$name <- sprintf("probe%07d", seq_len(nrow(probes)))
    out <- option("out", "")
    timed <- function(expr) {
        invisible(gc())
        t <- proc.time()
        force(expr)
        (proc.time() - t)[["elapsed"]]
    }
    ascat <- c(12, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000, 25000,
               50000, 100000, 250000, 500000)
    attached <- proc.time()[["elapsed"]]
    res <- list()
    dir <- tempfile("gc-files-")
    dir.create(dir)
    # The peak memory a call adds: VmHWM after it less VmRSS before it
    # (after gc() and a reset of the peak), in res[[paste0(name, "_added")]].
    measured <- function(res, name, k, expr) {
        invisible(gc())
        tryCatch(cat("5\n", file = "/proc/self/clear_refs"), error = function(e) NULL,
                 warning = function(w) NULL)
        rss <- status_bytes("VmRSS")
        res[[name]][k] <- timed(expr)
        res[[paste0(name, "_added")]][k] <- status_bytes("VmHWM") - rss
        res
    }
    penncnv_rounds <- function(res) {
        for (k in 1:3) {
            res <- measured(res, "penncnv_measure", k, suppressMessages(
                measure_genome(genome, probes, flanks = 500000)))
            res <- measured(res, "penncnv_file", k, suppressMessages(
                write_gc_file(genome, probes, file.path(dir, "gc.gcmodel"), "penncnv",
                              overwrite = TRUE)))
            res <- measured(res, "penncnv_gc5base", k, suppressMessages(
                write_gc_file(genome, probes, file.path(dir, "gc5.gcmodel"), "penncnv",
                              penncnv_gc = "gc5base", overwrite = TRUE)))
        }
        res
    }
    if (option("only", "") == "penncnv") {
        res <- penncnv_rounds(res)
        res$sizes <- file.size(file.path(dir, c("gc.gcmodel", "gc5.gcmodel")))
        unlink(dir, recursive = TRUE)
        saveRDS(res, out)
        quit(save = "no")
    }
    res$first <- timed(suppressMessages(measure_genome(genome, probes, sites)))
    res$library_and_probes <- attached - t0
    res$default <- res$ascat15 <- numeric()
    for (k in 1:3) {
        res$default[k] <- timed(suppressMessages(measure_genome(genome, probes, sites)))
        res$ascat15[k] <- timed(suppressMessages(
            measure_genome(genome, probes, sites, flanks = ascat)))
    }
    res$ascat_measure <- timed(suppressMessages(
        measure_genome(genome, probes, flanks = ascat, min_bases = 20)))
    res$ascat_file <- timed(suppressMessages(
        write_gc_file(genome, probes, file.path(dir, "gc.txt"))))
    res$ascat_gz <- timed(suppressMessages(
        write_gc_file(genome, probes, file.path(dir, "gc.txt.gz"))))
    res <- penncnv_rounds(res)
    res$sizes <- file.size(file.path(dir, c("gc.txt", "gc.txt.gz", "gc.gcmodel")))
    unlink(dir, recursive = TRUE)
    saveRDS(res, out)
    quit(save = "no")
}

if (!file.exists(genome)) stop("no benchmark genome at ", work, ": run bench/genome.R first")
reps <- as.integer(option("reps", "3"))
lib <- option("lib", "")
only <- option("only", "")
script <- normalizePath(file_arg[1])

bash_time <- function(command, times = 3) {
    out <- system2("bash", c("-c", shQuote(paste0(
        "TIMEFORMAT=%R; ", command, " > /dev/null; for i in $(seq ", times, "); do time ",
        command, " > /dev/null; done"))), stdout = TRUE, stderr = TRUE)
    median(as.numeric(out[grepl("^[0-9.]+$", out)]))
}
cat_s <- bash_time(paste("cat", shQuote(genome)))

runs <- lapply(seq_len(reps), function(r) {
    out <- tempfile(fileext = ".rds")
    status <- system2(file.path(R.home("bin"), "Rscript"),
                      c(shQuote(script), "--child", paste0("--lib=", lib),
                        paste0("--out=", out), paste0("--only=", only)))
    if (status != 0) stop("child process failed")
    readRDS(out)
})
load <- tryCatch(readLines("/proc/loadavg")[1], error = function(e) "?")
pick <- function(name) vapply(runs, function(r) median(r[[name]]), double(1))
med <- function(name) median(pick(name))
cat(sprintf("brantoc flanks and GC files, %s UTC; %d fresh processes; load average %s\n",
            format(Sys.time(), tz = "UTC"), reps, load))
cat(sprintf("genome %s (%s bytes), 1,000,000 probes, three sites\n", genome,
            format(file.size(genome), big.mark = ",")))
cat(sprintf("cat FILE > /dev/null:                     %s s\n", fmt(cat_s)))
added_mb <- function(name) {
    max(unlist(lapply(runs, function(r) r[[paste0(name, "_added")]]))) / 2^20
}
penncnv_lines <- function() {
    cat(sprintf("PennCNV measure (500 kb):                 %s s, %.0f MB added\n",
                fmt(med("penncnv_measure")), added_mb("penncnv_measure")))
    cat(sprintf("write_gc_file penncnv, plain:             %s s = +%.0f%% (target <= 30%%), %.0f MB added\n",
                fmt(med("penncnv_file")), 100 * (med("penncnv_file") / med("penncnv_measure") - 1),
                added_mb("penncnv_file")))
    cat(sprintf("write_gc_file penncnv, gc5base:           %s s = +%.0f%% (target <= 30%%), %.0f MB added\n",
                fmt(med("penncnv_gc5base")),
                100 * (med("penncnv_gc5base") / med("penncnv_measure") - 1),
                added_mb("penncnv_gc5base")))
}
if (only == "penncnv") {
    penncnv_lines()
    cat(sprintf("file sizes: penncnv %s, gc5base %s bytes\n",
                format(runs[[1]]$sizes[1], big.mark = ","),
                format(runs[[1]]$sizes[2], big.mark = ",")))
    quit(save = "no")
}
cat(sprintf("first call of a session (default):        %s s = %.2fx cat (library and probes before it: %s s)\n",
            fmt(med("first")), med("first") / cat_s, fmt(med("library_and_probes"))))
cat(sprintf("later calls, default flanks:              %s s = %.2fx cat\n", fmt(med("default")),
            med("default") / cat_s))
cat(sprintf("later calls, ASCAT's 15 flanks:           %s s = %.2fx the default (target <= 1.5x)\n",
            fmt(med("ascat15")), med("ascat15") / med("default")))
cat(sprintf("ASCAT measure (min_bases = 20):           %s s\n", fmt(med("ascat_measure"))))
cat(sprintf("write_gc_file ascat, plain:               %s s = +%.0f%% (target <= 30%%)\n",
            fmt(med("ascat_file")), 100 * (med("ascat_file") / med("ascat_measure") - 1)))
cat(sprintf("write_gc_file ascat, .gz:                 %s s = +%.0f%%\n",
            fmt(med("ascat_gz")), 100 * (med("ascat_gz") / med("ascat_measure") - 1)))
penncnv_lines()
cat(sprintf("file sizes: ascat %s, ascat .gz %s, penncnv %s bytes\n",
            format(runs[[1]]$sizes[1], big.mark = ","), format(runs[[1]]$sizes[2], big.mark = ","),
            format(runs[[1]]$sizes[3], big.mark = ",")))
