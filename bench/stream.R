# measure_probes() on one chromosome-sized record, plain and gzip, against
# reading the file: the figures of the streaming measurer.
#
#   Rscript bench/stream.R [--lib=DIR] [--reps=5] [--baseline-lib=DIR]
#
# --lib=DIR           measure the brantoc installed in library DIR
# --reps=N            measured calls per configuration after a first (5)
# --baseline-lib=DIR  also time the brantoc installed in DIR in the same run
#
# Input (generated once under the gitignored bench/work/stream/): a
# 249,000,000-letter record from bench/generate.c with its N gaps, its gzip
# copy (and a bgzip copy where bgzip is installed), and 150,000 sorted
# 25-letter probes off the gaps; cores = 4 rows decode on native threads
# (a build without measure_probes(cores) runs them on one). Each configuration
# runs in one fresh Rscript process that makes 1 + reps calls; the figure is
# the median of the calls after the first. The added memory is VmHWM after a
# call less VmRSS before it (after gc() and a reset of the peak), the
# largest over the calls. cat, igzip -dc (when installed) and gzip -dc are
# timed by bash's `time` in the same run, after a warm-up read. Timings on a
# shared machine are noisy: read the ranges.

file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- normalizePath(dirname(file_arg[1]))
source(file.path(bench_dir, "common.R"))

# Child: Rscript bench/stream.R --child LIB GENOME PROBES SITES FLANKS CALLS OUT CORES
if (flag("child")) {
    a <- argv[argv != "--child"]
    if (a[1] != "-") .libPaths(c(a[1], .libPaths()))
    suppressPackageStartupMessages(library(brantoc))
    probes <- readRDS(a[3])
    n <- as.integer(a[4])
    if (n < nrow(probes)) probes <- probes[round(seq(1, nrow(probes), length.out = n)), ]
    sites <- if (a[5] == "sites") c("A|AGCTT", "G|AATTC", "GC|GGCCGC") else character()
    flanks <- if (a[6] == "flanks") c(150000, 500000) else numeric()
    cores <- as.integer(a[9])
    # A build whose measure_probes() has no 'cores' measures on one core.
    with_cores <- if ("cores" %in% names(formals(measure_probes))) list(cores = cores)
    calls <- list()
    for (k in seq_len(as.integer(a[7]))) {
        invisible(gc())
        tryCatch(cat("5\n", file = "/proc/self/clear_refs"), error = function(e) NULL,
                 warning = function(w) NULL)
        rss <- status_bytes("VmRSS")
        t0 <- proc.time()
        m <- do.call(measure_probes, c(list(a[2], probes$start, probes$end, sites, flanks = flanks),
                                       with_cores))
        t <- proc.time() - t0
        calls[[k]] <- list(seconds = t[["elapsed"]], added = status_bytes("VmHWM") - rss)
    }
    saveRDS(list(calls = calls, digest = unname(tools::md5sum(local({
        f <- tempfile(); saveRDS(as.list(m), f); f
    })))), a[8])
    quit(save = "no")
}

reps <- as.integer(option("reps", "5"))
work <- file.path(work_root, "stream")
dir.create(work, recursive = TRUE, showWarnings = FALSE)
lib <- option("lib", "-")
if (lib != "-") lib <- normalizePath(lib, mustWork = TRUE)
base_lib <- option("baseline-lib", "")
length_bp <- 249000000
plain <- file.path(work, "chr.fa")
gz <- file.path(work, "chr.fa.gz")
generator <- file.path(work, "generate")
if (!file.exists(generator) &&
    system2("cc", c("-O2", "-o", shQuote(generator),
                    shQuote(file.path(bench_dir, "generate.c")), "-lm")) != 0) {
    stop("could not compile bench/generate.c")
}
gaps <- c("1:10000", "121000000:3000000", sprintf("%d:10000", length_bp - 9999))
if (!file.exists(plain)) {
    say("generating ", plain, " ...")
    if (system2(generator, c(shQuote(plain), sprintf("%.0f", length_bp), "2901", gaps)) != 0)
        stop("generate failed")
}
if (!file.exists(gz)) {
    say("compressing ...")
    system2("bash", c("-c", shQuote(sprintf("gzip -6 -c %s > %s", shQuote(plain), shQuote(gz)))))
}
bgz <- file.path(work, "chr-bgzip.fa.gz")
if (!file.exists(bgz) && nzchar(Sys.which("bgzip"))) {
    system2("bash", c("-c", shQuote(sprintf("bgzip -@ 4 -c %s > %s", shQuote(plain), shQuote(bgz)))))
}
probe_file <- file.path(work, "probes.rds")
if (!file.exists(probe_file)) {
    set.seed(2901)
    start <- sort(sample(c(10001:120999975, 124000001:(length_bp - 10024)), 150000))
    saveRDS(data.frame(start = start, end = start + 24L), probe_file)
}

bash_seconds <- function(command) {
    out <- suppressWarnings(system2("bash", c("-c", shQuote(paste0(
        "TIMEFORMAT=%3R; time ", command))), stdout = TRUE, stderr = TRUE))
    as.numeric(utils::tail(out, 1))
}
invisible(bash_seconds(sprintf("cat %s > /dev/null", shQuote(plain))))
ref <- list(cat = replicate(5, bash_seconds(sprintf("cat %s > /dev/null", shQuote(plain)))),
            gzip = replicate(3, bash_seconds(sprintf("gzip -dc %s > /dev/null", shQuote(gz)))))
if (nzchar(Sys.which("igzip"))) {
    ref$igzip <- replicate(5, bash_seconds(sprintf("igzip -dc %s > /dev/null", shQuote(gz))))
}
range_of <- function(x) sprintf("%s (%s-%s)", fmt(stats::median(x)), fmt(min(x)), fmt(max(x)))
say("brantoc measure_probes() benchmark, ", format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"))
say("  ", fmt_int(length_bp), " letters; cat ", range_of(ref$cat), " s; gzip -dc ",
    range_of(ref$gzip), " s", if (length(ref$igzip)) paste0("; igzip -dc ", range_of(ref$igzip), " s"))

run_child <- function(l, genome, n, sites, flanks, cores) {
    out <- tempfile("call-", tmpdir = work, fileext = ".rds")
    on.exit(unlink(out))
    st <- system2(file.path(R.home("bin"), "Rscript"),
                  c(shQuote(file.path(bench_dir, "stream.R")), "--child", shQuote(l),
                    shQuote(genome), shQuote(probe_file), n, sites, flanks, reps + 1L,
                    shQuote(out), cores))
    if (st != 0 || !file.exists(out)) stop("measuring ", genome, " failed")
    readRDS(out)
}
configs <- list(
    "150k probes, 3 sites, plain" = list(plain, 150000, "sites", "flanks", 1L),
    "150k probes, 3 sites, gzip" = list(gz, 150000, "sites", "flanks", 1L),
    "the same, gzip, cores = 4" = list(gz, 150000, "sites", "flanks", 4L),
    "10 probes, no sites or flanks, plain" = list(plain, 10, "none", "none", 1L))
if (file.exists(bgz)) {
    configs[["the same, bgzip"]] <- list(bgz, 150000, "sites", "flanks", 1L)
    configs[["the same, bgzip, cores = 4"]] <- list(bgz, 150000, "sites", "flanks", 4L)
}
libs <- c(current = lib, if (nzchar(base_lib)) c(baseline = normalizePath(base_lib)))
say(sprintf("%-38s %-9s %-22s %7s %8s %9s %s", "configuration", "build", "later calls s (range)",
            "x cat", "x igzip", "added MB", "first s"))
digests <- list()
for (name in names(configs)) for (b in names(libs)) {
    cfg <- configs[[name]]
    r <- run_child(libs[[b]], cfg[[1]], cfg[[2]], cfg[[3]], cfg[[4]], cfg[[5]])
    later <- vapply(r$calls[-1], function(k) k$seconds, 0)
    added <- max(vapply(r$calls, function(k) k$added, 0))
    digests[[paste(name, b)]] <- r$digest
    say(sprintf("%-38s %-9s %-22s %7s %8s %9s %s", name, b, range_of(later),
                fmt(stats::median(later) / stats::median(ref$cat), 2),
                if (length(ref$igzip)) fmt(stats::median(later) / stats::median(ref$igzip), 2) else "-",
                fmt(added / 2^20, 0), fmt(r$calls[[1]]$seconds)))
}
if (length(libs) > 1) {
    same <- vapply(names(configs), function(name) {
        identical(digests[[paste(name, "current")]], digests[[paste(name, "baseline")]])
    }, logical(1))
    say("identical measures to the baseline build: ",
        paste(sprintf("%s %s", names(same), ifelse(same, "yes", "NO")), collapse = "; "))
}
