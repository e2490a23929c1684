# Whole-genome benchmark of brantoc: measure_genome() on one FASTA file of
# many records, plain, gzip and bgzip, and a plain file with its faidx
# index at cores = 4.
#
#   Rscript bench/genome.R [--quick] [--install] [--lib=DIR] [--reps=3]
#                          [--keep-records]
#
# --quick         six records of 14-25 Mb (a smoke run) instead of 140-250 Mb
# --install       R CMD INSTALL this source tree into bench/work/lib first
# --lib=DIR       measure the brantoc installed in library DIR
# --reps=N        fresh R processes per configuration (median and range; 3)
# --keep-records  keep the one-record files of the identity check
#
# The genome (generated once under the gitignored bench/work/genome-*/):
# six records of 140-250 Mb on 50- and 60-letter lines with soft-masked
# stretches and N gaps (bench/generate.c), and small records that no probe
# touches, before, between and after them; 1,000,000 probes of 25 letters
# spread over the large records in proportion to their length; three sites.
#
# Each configuration runs in fresh R processes that make three calls of
# measure_genome() each: the first call of a session is shown apart, and the
# figure is the median of the later calls (a session measuring genome after
# genome). The memory is a call's peak resident memory (VmHWM after, less
# VmRSS before), the largest over all calls. The reference
# commands are timed with bash's `time` in the shell that runs them. Every
# configuration's numbers are compared with those of the sequential plain
# run, and those with R_WACA on a file holding each record alone.

file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- normalizePath(dirname(file_arg[1]))
source(file.path(bench_dir, "common.R"))

# ---------------------------------------------------------------------------
# Child: measured calls in a fresh process.
#   Rscript bench/genome.R --child LIB GENOME PROBES CORES OUT CALLS [SAVE]

if (flag("child")) {
    a <- argv[argv != "--child"]
    if (a[1] != "-") .libPaths(c(a[1], .libPaths()))
    suppressPackageStartupMessages(library(brantoc))
    probes <- readRDS(a[3])
    sites <- attr(probes, "sites")
    out <- list(calls = list())
    for (k in seq_len(as.integer(a[6]))) {
        m <- NULL
        invisible(gc())
        tryCatch(cat("5\n", file = "/proc/self/clear_refs"), error = function(e) NULL,
                 warning = function(w) NULL)
        rss <- status_bytes("VmRSS")
        t0 <- proc.time()
        m <- suppressMessages(measure_genome(a[2], probes, sites, cores = as.integer(a[4])))
        t <- proc.time() - t0
        hwm <- status_bytes("VmHWM")
        out$calls[[k]] <- list(seconds = t[["elapsed"]], added = hwm - rss)
    }
    if (length(a) >= 7 && a[7] == "save") out$measures <- as.list(m[-(1:3)])
    saveRDS(out, a[5])
    quit(save = "no")
}

# Child: R_WACA on one-record files, compared with a saved result.
#   Rscript bench/genome.R --check LIB PROBES MEASURES OUT RECORD=FILE...
if (flag("check")) {
    a <- argv[argv != "--check"]
    if (a[1] != "-") .libPaths(c(a[1], .libPaths()))
    suppressPackageStartupMessages(library(brantoc))
    probes <- readRDS(a[2])
    sites <- attr(probes, "sites")
    measures <- readRDS(a[3])$measures
    same <- logical(0)
    for (pair in a[-(1:4)]) {
        record <- sub("=.*$", "", pair)
        path <- sub("^[^=]*=", "", pair)
        rows <- which(probes$chrom == record)
        n <- length(rows)
        out <- .C("R_WACA", path, sites, length(sites), n, as.integer(probes$start[rows]),
                  as.integer(probes$end[rows]), gc_150kb = double(n), gc_500kb = double(n),
                  gc_probe = double(n), fragment_gc = double(n), fragment_length = integer(n),
                  PACKAGE = "brantoc")
        same[[record]] <- all(vapply(names(measures), function(col) {
            identical(out[[col]], measures[[col]][rows])
        }, logical(1)))
    }
    saveRDS(same, a[4])
    quit(save = "no")
}

# ---------------------------------------------------------------------------
# The genome

quick <- flag("quick")
reps <- as.integer(option("reps", "3"))
scale <- if (quick) 0.1 else 1
work <- file.path(work_root, if (quick) "genome-quick" else "genome-full")
dir.create(work, recursive = TRUE, showWarnings = FALSE)
lib <- option("lib", "-")
if (flag("install")) lib <- install_tree(file.path(work_root, "lib"))
if (lib != "-") lib <- normalizePath(lib, mustWork = TRUE)
so_file <- file.path(find.package("brantoc", lib.loc = c(if (lib != "-") lib, .libPaths())),
                     "libs", paste0("brantoc", .Platform$dynlib.ext))
linked <- tryCatch(suppressWarnings(system2("ldd", shQuote(so_file), stdout = TRUE)),
                   error = function(e) character(0))
gzip_backend <- if (any(grepl("libisal", linked))) "ISA-L" else "zlib"

big <- data.frame(
    name = paste0("chr", 1:6),
    length = round(c(248.9e6, 242.2e6, 198.3e6, 190.2e6, 181.5e6, 145.1e6) * scale),
    width = c(60L, 50L, 60L, 50L, 60L, 50L),
    description = " AC:CM000663.2 gi:568336023 LN:xxx rl:Chromosome M5:xxx AS:GRCh38",
    stringsAsFactors = FALSE)
small <- data.frame(
    name = c("chrUn_KI270302v1", "chrUn_KI270304v1", "chrM", "chrUn_GL000220v1"),
    length = c(2274, 2165, 16569, 161802), width = 60L, description = "",
    stringsAsFactors = FALSE)
# Small records stand before, between and after the large ones.
layout <- rbind(small[1, ], big[1:3, ], small[2:3, ], big[4:6, ], small[4, ])
layout$seed <- 20261221L + seq_len(nrow(layout))

plain <- file.path(work, "genome.fa")
gz <- file.path(work, "genome.fa.gz")
bgz <- file.path(work, "genome-bgzip.fa.gz")
plain_fai <- file.path(work, "genome-indexed.fa")
stamp_text <- paste(c(unname(tools::md5sum(file.path(bench_dir, "generate.c"))),
                      apply(layout, 1, paste, collapse = ":")), collapse = " ")
stamp <- file.path(work, "genome.stamp")

generator <- file.path(work_root, "generate")
if (!file.exists(generator) ||
    file.mtime(generator) < file.mtime(file.path(bench_dir, "generate.c"))) {
    if (system2("cc", c("-O2", "-o", shQuote(generator),
                        shQuote(file.path(bench_dir, "generate.c")), "-lm")) != 0)
        stop("could not compile bench/generate.c")
}
shell <- function(command, pipefail = TRUE) {
    if (system2("bash", c("-c", shQuote(paste(if (pipefail) "set -eo pipefail;", command)))) != 0)
        stop("failed: ", command)
}

# One record as generate.c writes it (its header replaced, its lines
# rewrapped when they are not 50 letters), appended to the genome; returns
# the offset of its sequence lines.
append_record <- function(r, offset) {
    tmp <- file.path(work, "record.tmp")
    gaps <- if (r$length > 1e6) {
        c("1:10000", sprintf("%d:%d", round(r$length * 0.4), round(r$length * 0.015)),
          sprintf("%d:10000", r$length - 9999))
    }
    st <- system2(generator, c(shQuote(tmp), sprintf("%.0f", r$length), r$seed, gaps))
    if (st != 0) stop("generate failed")
    header <- paste0(">", r$name, r$description)
    body <- if (r$width == 50L) {
        sprintf("tail -n +2 %s", shQuote(tmp))
    } else {
        sprintf("tail -n +2 %s | tr -d '\\n' | fold -w %d; echo", shQuote(tmp), r$width)
    }
    shell(sprintf("{ printf '%%s\\n' %s; %s; } >> %s", shQuote(header), body, shQuote(plain)))
    unlink(tmp)
    offset + nchar(header, type = "bytes") + 1
}

genome_ok <- file.exists(stamp) && identical(readLines(stamp, warn = FALSE), stamp_text) &&
    all(file.exists(c(plain, gz, bgz, plain_fai, paste0(plain_fai, ".fai"))))
if (!genome_ok) {
    say("generating the genome under ", work, " ...")
    unlink(c(stamp, plain, gz, bgz, plain_fai, paste0(plain_fai, ".fai")))
    t0 <- Sys.time()
    layout$offset <- 0
    for (i in seq_len(nrow(layout))) {
        at <- if (file.exists(plain)) file.size(plain) else 0
        layout$offset[i] <- append_record(layout[i, ], at)
    }
    lines <- ceiling(layout$length / layout$width)
    fai <- data.frame(layout$name, sprintf("%.0f", layout$length), sprintf("%.0f", layout$offset),
                      layout$width, layout$width + 1L)
    say("  compressing (gzip -6, bgzip) ...")
    shell(sprintf("gzip -6 -c %s > %s", shQuote(plain), shQuote(gz)))
    if (!nzchar(Sys.which("bgzip")))
        system2("apt-get", c("-o", "DPkg::Lock::Timeout=600", "install", "-y", "tabix"))
    shell(sprintf("bgzip -@ 4 -c %s > %s", shQuote(plain), shQuote(bgz)))
    file.symlink(plain, plain_fai)
    utils::write.table(fai, paste0(plain_fai, ".fai"), sep = "\t", quote = FALSE,
                       row.names = FALSE, col.names = FALSE)
    saveRDS(layout, file.path(work, "layout.rds"))
    writeLines(stamp_text, stamp)
    say(sprintf("  done in %.0f s", as.numeric(Sys.time() - t0, units = "secs")))
}
layout <- readRDS(file.path(work, "layout.rds"))
largest <- max(big$length)

# 1,000,000 probes of 25 letters over the large records, in proportion to
# their length, in a shuffled order.
probe_file <- file.path(work, "probes.rds")
if (!file.exists(probe_file)) {
    set.seed(20261221L)
    n <- 1e6
    counts <- as.vector(table(factor(sample(big$name, n, TRUE, prob = big$length),
                                     levels = big$name)))
    probes <- do.call(rbind, lapply(seq_len(nrow(big)), function(i) {
        start <- sample.int(big$length[i] - 24L, counts[i], TRUE)
        data.frame(chrom = big$name[i], start = start, end = start + 24L,
                   stringsAsFactors = FALSE)
    }))
    probes <- probes[sample.int(nrow(probes)), ]
    rownames(probes) <- NULL
    attr(probes, "sites") <- c("A|AGCTT", "G|AATTC", "GC|GGCCGC")
    saveRDS(probes, probe_file)
}

# ---------------------------------------------------------------------------
# Measuring

bash_seconds <- function(command) {
    out <- suppressWarnings(system2("bash", c("-c", shQuote(paste0(
        "TIMEFORMAT=%3R; time ", command))), stdout = TRUE, stderr = TRUE))
    as.numeric(utils::tail(out, 1))
}
rscript <- file.path(R.home("bin"), "Rscript")
script <- file.path(bench_dir, "genome.R")
summary_of <- function(x) {
    sprintf("%s s (%s-%s)", fmt(stats::median(x)), fmt(min(x)), fmt(max(x)))
}

say("brantoc whole-genome benchmark, ", format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"))
say(sprintf("  genome: %s letters in %d records (%d of 140-250 Mb), %s bytes plain",
            fmt_int(sum(layout$length)), nrow(layout), nrow(big), fmt_int(file.size(plain))))
say("  library ", so_file, "; gzip read with ", gzip_backend)
say(sprintf("  %s probes, sites %s; %d fresh processes per configuration",
            fmt_int(nrow(readRDS(probe_file))),
            paste(attr(readRDS(probe_file), "sites"), collapse = " "), reps))

ref <- list(
    cat = replicate(reps, bash_seconds(sprintf("cat %s > /dev/null", shQuote(plain)))),
    igzip = if (nzchar(Sys.which("igzip")))
        replicate(reps, bash_seconds(sprintf("igzip -dc %s > /dev/null", shQuote(gz)))),
    gzip = replicate(reps, bash_seconds(sprintf("gzip -dc %s > /dev/null", shQuote(gz)))))
say("  cat FILE > /dev/null:         ", summary_of(ref$cat))
if (length(ref$igzip)) say("  igzip -dc FILE.gz > /dev/null: ", summary_of(ref$igzip))
say("  gzip -dc FILE.gz > /dev/null:  ", summary_of(ref$gzip))

configs <- list(
    "plain file, sequential" = list(genome = plain, cores = 1L),
    "gzip file" = list(genome = gz, cores = 1L),
    "bgzip file" = list(genome = bgz, cores = 1L),
    "plain file with .fai, cores = 4" = list(genome = plain_fai, cores = 4L),
    "gzip file, cores = 4" = list(genome = gz, cores = 4L),
    "bgzip file, cores = 4" = list(genome = bgz, cores = 4L))
runs <- list()
saved <- list()
for (name in names(configs)) {
    cfg <- configs[[name]]
    calls <- lapply(seq_len(reps), function(k) child(cfg$genome, cfg$cores, save = k == 1L))
    saved[[name]] <- tempfile("measures-", tmpdir = work, fileext = ".rds")
    saveRDS(calls[[1]], saved[[name]])
    runs[[name]] <- calls
}
same_as_plain <- vapply(names(configs), function(name) {
    identical(readRDS(saved[[name]])$measures, readRDS(saved[[1]])$measures)
}, logical(1))

# R_WACA on each large record alone.
record_files <- character(0)
for (i in which(layout$name %in% big$name)) {
    r <- layout[i, ]
    f <- file.path(work, paste0("alone-", r$name, ".fa"))
    bytes <- (r$length %/% r$width) * (r$width + 1) + if (r$length %% r$width) r$length %% r$width + 1 else 0
    shell(sprintf("{ printf '%%s\\n' %s; tail -c +%.0f %s | head -c %.0f; } > %s",
                  shQuote(paste0(">", r$name, r$description)), r$offset + 1, shQuote(plain),
                  bytes, shQuote(f)), pipefail = FALSE)
    record_files[[r$name]] <- f
}
check_out <- tempfile("check-", tmpdir = work, fileext = ".rds")
st <- system2(rscript, c(shQuote(script), "--check", shQuote(lib), shQuote(probe_file),
                         shQuote(saved[[1]]), shQuote(check_out),
                         shQuote(paste0(names(record_files), "=", record_files))))
alone <- if (st == 0) readRDS(check_out) else NA
if (!flag("keep-records")) unlink(record_files)
unlink(c(check_out, unlist(saved)))

say("")
say(sprintf("%-34s %-22s %7s %7s %-22s %9s %8s", "configuration", "later calls s (range)",
            "x cat", "x igzip", "first call s (range)", "added MB", "x record"))
for (name in names(runs)) {
    later <- unlist(lapply(runs[[name]], function(r) {
        vapply(r$calls[-1], function(k) k$seconds, 0)
    }))
    first <- vapply(runs[[name]], function(r) r$calls[[1]]$seconds, 0)
    added <- max(unlist(lapply(runs[[name]], function(r) {
        vapply(r$calls, function(k) k$added, 0)
    })))
    say(sprintf("%-34s %-22s %7s %7s %-22s %9s %8s", name, summary_of(later),
                fmt(stats::median(later) / stats::median(ref$cat), 2),
                if (length(ref$igzip)) fmt(stats::median(later) / stats::median(ref$igzip), 2) else "-",
                summary_of(first), fmt(added / 2^20, 0), fmt(added / largest, 2)))
}
say("")
say("(x record: the largest peak memory a call added, over the largest record's ",
    fmt_int(largest), " letters; R's own probe table and result columns included.",
    " With cores = 4 the figure is the parent process's; each worker holds one record.)")
say("identical to the sequential plain run: ",
    paste(sprintf("%s %s", names(same_as_plain), ifelse(same_as_plain, "yes", "NO")),
          collapse = "; "))
say("identical to R_WACA on each record alone: ",
    if (identical(alone, NA)) "check failed to run" else
        paste(sprintf("%s %s", names(alone), ifelse(alone, "yes", "NO")), collapse = ", "))
later_median <- function(calls) {
    stats::median(unlist(lapply(calls, function(r) vapply(r$calls[-1], function(k) k$seconds, 0))))
}
# Each target: the configuration, its reference and the most it may take of it.
targets <- list(
    list("plain file, sequential", "cat", 5),
    list("gzip file", "igzip", 1.3),
    list("plain file with .fai, cores = 4", "cat", 2.5),
    list("gzip file, cores = 4", "igzip", 1.3),
    list("bgzip file, cores = 4", "igzip", 0.6))
say("targets: ", paste(vapply(targets, function(t) {
    ref_s <- stats::median(ref[[t[[2]]]])
    if (!length(ref_s) || is.na(ref_s)) return(sprintf("%s: no %s", t[[1]], t[[2]]))
    ratio <- later_median(runs[[t[[1]]]]) / ref_s
    sprintf("%s <= %sx %s: %s (%sx)", t[[1]], t[[3]], t[[2]],
            if (ratio <= t[[3]]) "met" else "MISSED", fmt(ratio, 2))
}, ""), collapse = "; "))
