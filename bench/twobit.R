# .2bit benchmark of brantoc: measure_genome() on the whole-genome benchmark
# genome of bench/genome.R as a .2bit file, sequentially and at cores = 4,
# against the same genome as plain FASTA, in the same run.
#
#   Rscript bench/twobit.R [--quick] [--install] [--lib=DIR] [--reps=4]
#
# --quick     the genome of bench/genome.R --quick
# --install   R CMD INSTALL this source tree into bench/work/lib first
# --lib=DIR   measure the brantoc installed in library DIR
# --reps=N    fresh R processes per configuration (4)
#
# The genome (bench/work/genome-full/genome.fa, written by bench/genome.R,
# which is run first when it is missing) is converted once by bench/to2bit.c
# into genome.2bit and genome-n.fa: the same records with every ambiguity
# code other than N made N, since .2bit holds only A, C, G, T and N; lower
# case becomes mask blocks. The probes and sites are those of bench/genome.R
# (1,000,000 probes, HindIII, EcoRI, NotI).
#
# Each configuration runs in fresh R processes (bench/genome.R --child) that
# call measure_genome() three times; the figure is the median of the later
# calls. The configurations take turns, process by process, so that the
# machine's load falls on all of them alike.

file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- normalizePath(dirname(file_arg[1]))
source(file.path(bench_dir, "common.R"))

quick <- flag("quick")
reps <- as.integer(option("reps", "4"))
work <- file.path(work_root, if (quick) "genome-quick" else "genome-full")
rscript <- file.path(R.home("bin"), "Rscript")
genome_script <- file.path(bench_dir, "genome.R")
lib <- option("lib", "-")
if (flag("install")) lib <- install_tree(file.path(work_root, "lib"))
if (lib != "-") lib <- normalizePath(lib, mustWork = TRUE)

plain <- file.path(work, "genome.fa")
probe_file <- file.path(work, "probes.rds")
if (!file.exists(plain) || !file.exists(probe_file)) {
    say("generating the genome with bench/genome.R ...")
    st <- system2(rscript, c(shQuote(genome_script), if (quick) "--quick", "--reps=1",
                             if (lib != "-") paste0("--lib=", shQuote(lib))))
    if (st != 0 || !file.exists(plain)) stop("bench/genome.R failed")
}

# The converter, and the .2bit file and its FASTA twin, made once per
# genome and converter.
converter <- file.path(work_root, "to2bit")
source_c <- file.path(bench_dir, "to2bit.c")
if (!file.exists(converter) || file.mtime(converter) < file.mtime(source_c)) {
    if (system2("cc", c("-O2", "-o", shQuote(converter), shQuote(source_c))) != 0)
        stop("could not compile bench/to2bit.c")
}
twobit <- file.path(work, "genome.2bit")
fasta_n <- file.path(work, "genome-n.fa")
stamp <- file.path(work, "twobit.stamp")
stamp_text <- paste(unname(tools::md5sum(source_c)), file.size(plain),
                    format(file.mtime(plain), "%s"))
if (!file.exists(stamp) || !identical(readLines(stamp, warn = FALSE), stamp_text) ||
    !all(file.exists(c(twobit, fasta_n)))) {
    say("converting ", plain, " to .2bit ...")
    t <- system.time(st <- system2(converter, shQuote(c(plain, twobit, fasta_n))))
    if (st != 0) stop("to2bit failed")
    writeLines(stamp_text, stamp)
    say(sprintf("  done in %.0f s", t[["elapsed"]]))
}

bash_seconds <- function(command) {
    out <- suppressWarnings(system2("bash", c("-c", shQuote(paste0(
        "TIMEFORMAT=%3R; time ", command))), stdout = TRUE, stderr = TRUE))
    as.numeric(utils::tail(out, 1))
}

probes <- readRDS(probe_file)
say("brantoc .2bit benchmark, ", format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"))
say(sprintf("  genome: %s; as .2bit %s bytes, as FASTA (ambiguity codes made N) %s bytes",
            plain, format(file.size(twobit), big.mark = ","),
            format(file.size(fasta_n), big.mark = ",")))
say(sprintf("  %s probes, sites %s; %d fresh processes per configuration, taking turns",
            format(nrow(probes), big.mark = ","), paste(attr(probes, "sites"), collapse = " "),
            reps))
cat_s <- replicate(3, bash_seconds(sprintf("cat %s > /dev/null", shQuote(fasta_n))))
cat_tb <- replicate(3, bash_seconds(sprintf("cat %s > /dev/null", shQuote(twobit))))
say("  cat genome-n.fa > /dev/null: ", fmt(stats::median(cat_s)), " s; cat genome.2bit: ",
    fmt(stats::median(cat_tb)), " s")

configs <- list(
    "FASTA, sequential" = list(genome = fasta_n, cores = 1L),
    ".2bit, sequential" = list(genome = twobit, cores = 1L),
    ".2bit, cores = 4" = list(genome = twobit, cores = 4L))
runs <- lapply(configs, function(cfg) list())
measures <- list()
for (k in seq_len(reps)) {
    for (name in names(configs)) {
        r <- child(configs[[name]]$genome, configs[[name]]$cores, save = k == 1L)
        if (k == 1L) measures[[name]] <- r$measures
        runs[[name]][[k]] <- r
    }
}
later <- lapply(runs, function(calls) {
    unlist(lapply(calls, function(r) vapply(r$calls[-1], function(x) x$seconds, 0)))
})
first <- lapply(runs, function(calls) vapply(calls, function(r) r$calls[[1]]$seconds, 0))
added <- lapply(runs, function(calls) {
    max(unlist(lapply(calls, function(r) vapply(r$calls, function(x) x$added, 0))))
})
lines <- c("", sprintf("%-20s %-24s %-24s %9s", "configuration", "later calls s (range)",
                       "first call s (range)", "added MB"))
span <- function(x) sprintf("%s (%s-%s)", fmt(stats::median(x)), fmt(min(x)), fmt(max(x)))
for (name in names(configs)) {
    lines <- c(lines, sprintf("%-20s %-24s %-24s %9s", name, span(later[[name]]),
                              span(first[[name]]), fmt(added[[name]] / 2^20, 0)))
}
m <- vapply(later, stats::median, 0)
same <- vapply(names(configs)[-1], function(name) identical(measures[[name]], measures[[1]]),
               logical(1))
lines <- c(lines, "",
           sprintf("identical to the FASTA run: %s",
                   paste(sprintf("%s %s", names(same), ifelse(same, "yes", "NO")), collapse = "; ")),
           sprintf("targets: .2bit sequential <= FASTA sequential: %s (%sx); cores = 4 <= 0.6x sequential: %s (%sx)",
                   if (m[[2]] <= m[[1]]) "met" else "MISSED", fmt(m[[2]] / m[[1]], 2),
                   if (m[[3]] <= 0.6 * m[[2]]) "met" else "MISSED", fmt(m[[3]] / m[[2]], 2)))
for (line in lines) say(line)
writeLines(lines, file.path(work_root, if (quick) "results-twobit-quick.txt" else "results-twobit.txt"))
