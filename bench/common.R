# Shared by the benchmark scripts: their command-line options, where they
# live, printing, and installing this source tree for them. A script sets
# bench_dir (its own directory) and sources this file.

options(warn = 1)
argv <- commandArgs(trailingOnly = TRUE)
flag <- function(name) any(argv == paste0("--", name))
option <- function(name, default) {
    hit <- grep(paste0("^--", name, "="), argv, value = TRUE)
    if (length(hit)) sub(paste0("^--", name, "="), "", hit[length(hit)]) else default
}
source_dir <- dirname(bench_dir)
work_root <- file.path(bench_dir, "work")

say <- function(...) {
    cat(..., "\n", sep = "")
    flush.console()
}
fmt <- function(x, digits = 3) formatC(x, format = "f", digits = digits)
fmt_int <- function(x) formatC(x, format = "d", big.mark = ",")

# A field of /proc/self/status (VmRSS, VmHWM: a process's resident memory
# and its peak) in bytes.
status_bytes <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line)) * 1024
}

# R CMD INSTALL of this source tree into lib, emptied first; configure and
# the build leave files in the tree, which cleanup removes.
install_tree <- function(lib) {
    unlink(lib, recursive = TRUE)
    dir.create(lib, recursive = TRUE, showWarnings = FALSE)
    st <- system2(file.path(R.home("bin"), "R"),
                  c("CMD", "INSTALL", "--no-test-load", paste0("--library=", shQuote(lib)),
                    shQuote(source_dir)), stdout = FALSE, stderr = FALSE)
    if (file.exists(file.path(source_dir, "cleanup")))
        system2("sh", c("-c", shQuote(paste("cd", shQuote(source_dir), "&& sh ./cleanup"))))
    if (st != 0) stop("R CMD INSTALL failed")
    invisible(lib)
}

# Three calls of measure_genome() on `genome` in a fresh process (genome.R
# --child) with the probes of `probe_file`, the library `lib` and the
# results under `work` (globals of the calling script); its timings, and
# the measures of its first call when `save`.
child <- function(genome, cores, save = FALSE) {
    out <- tempfile("call-", tmpdir = work, fileext = ".rds")
    on.exit(unlink(out))
    st <- system2(file.path(R.home("bin"), "Rscript"),
                  c(shQuote(file.path(bench_dir, "genome.R")), "--child", shQuote(lib),
                    shQuote(genome), shQuote(probe_file), cores, shQuote(out), 3L,
                    if (save) "save"))
    if (st != 0 || !file.exists(out)) stop("measuring ", genome, " failed")
    readRDS(out)
}
