# Measured calls of the brantoc benchmark, in a fresh R process.
#
#   Rscript bench/child.R MODE LIB GENOME PROBES N CALLS OUT SITE...
#
# MODE   "ours" (R_WACA through .C) or "biostrings" (the same measures written
#        with Biostrings, for comparison and cross-checking)
# LIB    library directory to search first for brantoc ("-" for the default)
# GENOME sequence file (plain or gzip FASTA)
# PROBES binary file of probe starts (little-endian int32); every probe is
#        25 letters long, so its end is start + 24
# N      number of probes to read from PROBES
# CALLS  for "ours": calls of R_WACA made one after the other in this process
#        (the first is the first call of a fresh R session, the others are
#        what a session that measures chromosome after chromosome sees);
#        "biostrings" makes one
# OUT    RDS file that receives the timing, memory figures and the outputs
# SITE   restriction-site patterns, e.g. "A|AGCTT"; for "biostrings" a
#        second pattern list may follow a lone "--" (measured after the timed
#        part, for the cross-check only)
#
# Timing covers the call alone (for Biostrings: reading the FASTA plus the
# measures). Memory, for every call: after gc(), the peak resident size is
# reset through /proc/self/clear_refs where the kernel allows it; VmRSS is
# read just before the call and VmHWM just after it; their difference is the
# memory the call added at its peak.

args <- commandArgs(trailingOnly = TRUE)
mode <- args[1]
lib <- args[2]
genome_file <- args[3]
probe_file <- args[4]
n <- as.integer(args[5])
calls <- as.integer(args[6])
out_file <- args[7]
site_args <- args[-(1:7)]
split_at <- match("--", site_args)
if (is.na(split_at)) {
    sites <- site_args
    extra_sites <- character(0)
} else {
    sites <- site_args[seq_len(split_at - 1L)]
    extra_sites <- site_args[-seq_len(split_at)]
}
if (lib != "-") .libPaths(c(lib, .libPaths()))

status_kb <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line)) * 1024
}

reset_peak <- function() {
    ok <- tryCatch({
        cat("5\n", file = "/proc/self/clear_refs")
        TRUE
    }, error = function(e) FALSE, warning = function(w) FALSE)
    ok
}

con <- file(probe_file, "rb")
probe_start <- readBin(con, integer(), n = n, size = 4L, endian = "little")
close(con)
stopifnot(length(probe_start) == n)
probe_end <- probe_start + 24L

now <- function() as.numeric(Sys.time())
cpu <- function() {
    p <- proc.time()
    stat <- strsplit(sub("^.*\\) ", "", readLines("/proc/self/stat")), " ")[[1]]
    c(user = p[["user.self"]], system = p[["sys.self"]],
      minor_faults = as.numeric(stat[8]), major_faults = as.numeric(stat[10]))
}

if (mode == "ours") {
    loaded <- tryCatch({
        suppressPackageStartupMessages(loadNamespace("brantoc"))
        "namespace"
    }, error = function(e) {
        so <- file.path(find.package("brantoc"), "libs",
                        paste0("brantoc", .Platform$dynlib.ext))
        dyn.load(so)
        "dll"
    })
    dll_path <- getLoadedDLLs()[["brantoc"]][["path"]]
    site_count <- length(sites)
    gc_150kb <- double(n)
    gc_500kb <- double(n)
    gc_probe <- double(n)
    fragment_gc <- double(n)
    fragment_length <- integer(n)
    per_call <- vector("list", calls)
    outputs <- NULL
    repeat_identical <- TRUE
    for (k in seq_len(calls)) {
        res <- NULL
        invisible(gc())
        invisible(gc())
        peak_reset <- reset_peak()
        rss_before <- status_kb("VmRSS")
        c0 <- cpu()
        t0 <- now()
        res <- .C("R_WACA", genome_file, sites, site_count, n, probe_start, probe_end,
                  gc_150kb = gc_150kb, gc_500kb = gc_500kb, gc_probe = gc_probe,
                  fragment_gc = fragment_gc, fragment_length = fragment_length,
                  PACKAGE = "brantoc")
        t1 <- now()
        c1 <- cpu()
        hwm_after <- status_kb("VmHWM")
        per_call[[k]] <- list(seconds = t1 - t0, cpu = c1 - c0, rss_before = rss_before,
                              hwm_after = hwm_after, peak_reset = peak_reset)
        got <- res[c("gc_150kb", "gc_500kb", "gc_probe", "fragment_gc", "fragment_length")]
        if (is.null(outputs)) outputs <- got else if (!identical(outputs, got)) repeat_identical <- FALSE
    }
    rm(res, got)
    # What .C's own copies of the seven vectors cost, estimated by forcing R
    # to duplicate the same vectors (fresh memory, as .C takes it).
    invisible(gc())
    d0 <- now()
    copies <- lapply(list(probe_start, probe_end, gc_150kb, gc_500kb, gc_probe, fragment_gc,
                          fragment_length), function(v) {
        v[1L] <- v[1L]
        v
    })
    copy_seconds <- now() - d0
    rm(copies)
    result <- list(
        mode = mode, calls = per_call, copy_seconds = copy_seconds,
        repeat_identical = repeat_identical, loaded = loaded, dll_path = dll_path,
        portable = Sys.getenv("BRANTOC_PORTABLE"), outputs = outputs)
    saveRDS(result, out_file)
    quit(save = "no")
}

if (mode != "biostrings") stop("unknown mode ", mode)

suppressPackageStartupMessages(library(Biostrings))

# A site pattern: bases A/C/G/T in either case, upper-cased; the cut stands
# after as many bases as precede the last "|"; every other byte is skipped.
parse_site <- function(x) {
    ch <- strsplit(x, "", useBytes = TRUE)[[1]]
    is_base <- ch %in% c("A", "C", "G", "T", "a", "c", "g", "t")
    bars <- which(ch == "|")
    cut <- if (length(bars)) sum(is_base[seq_len(max(bars))]) else 0L
    list(bases = toupper(paste(ch[is_base], collapse = "")), cut = as.integer(cut))
}

# GC fraction of positions from..to (both included) of s; positions 0 and
# length + 1 are sentinels of neither class, so bounds are clipped to the
# letters; an empty window, or one without C/G/S/A/T/W, gives NaN.
window_gc <- function(s, from, to) {
    len <- length(s)
    from <- pmax(from, 1L)
    to <- pmin(to, len)
    out <- rep(NaN, length(from))
    ok <- from <= to
    if (any(ok)) {
        v <- Views(s, start = from[ok], end = to[ok])
        # one pass, a column per letter (OR = 0 is several times faster than
        # letting letterFrequency OR the letters together)
        f <- letterFrequency(v, c("C", "G", "S", "A", "T", "W"), OR = 0)
        gc <- as.numeric(f[, 1]) + as.numeric(f[, 2]) + as.numeric(f[, 3])
        at <- as.numeric(f[, 4]) + as.numeric(f[, 5]) + as.numeric(f[, 6])
        out[ok] <- gc / (at + gc)
    }
    out
}

fragments <- function(s, centre, site_strings) {
    len <- length(s)
    starts <- integer(0)
    cuts <- integer(0)
    rank <- integer(0)
    for (j in seq_along(site_strings)) {
        p <- parse_site(site_strings[j])
        if (nchar(p$bases) == 0L) next
        m <- start(matchPattern(DNAString(p$bases), s, fixed = TRUE))
        starts <- c(starts, m)
        cuts <- c(cuts, rep(p$cut, length(m)))
        rank <- c(rank, rep(j, length(m)))
    }
    # one occurrence per start: the pattern listed first wins
    o <- order(starts, rank)
    starts <- starts[o]
    cuts <- cuts[o]
    keep <- !duplicated(starts)
    starts <- starts[keep]
    cuts <- cuts[keep]
    k <- findInterval(centre, starts)  # occurrences starting at or before the centre
    m <- length(starts)
    left <- rep(0L, length(centre))
    has_left <- k > 0L
    left[has_left] <- starts[k[has_left]] + cuts[k[has_left]]
    right <- rep(len + 1L, length(centre))
    has_right <- k < m
    right[has_right] <- starts[k[has_right] + 1L] + cuts[k[has_right] + 1L] - 1L
    list(fragment_gc = window_gc(s, left, right),
         fragment_length = as.integer(right - left + 1L))
}

measure <- function(s, site_strings) {
    len <- length(s)
    flank_gc <- function(flank) window_gc(s, probe_start - flank, probe_end + flank)
    centre <- (probe_start + probe_end) %/% 2L
    fr <- fragments(s, centre, site_strings)
    list(gc_150kb = flank_gc(150000L), gc_500kb = flank_gc(500000L), gc_probe = flank_gc(0L),
         fragment_gc = fr$fragment_gc, fragment_length = fr$fragment_length)
}

invisible(gc())
peak_reset <- reset_peak()
rss_before <- status_kb("VmRSS")
c0 <- cpu()
t0 <- now()
s <- readDNAStringSet(genome_file)[[1]]
t_read <- now()
outputs <- measure(s, sites)
t1 <- now()
c1 <- cpu()
hwm_after <- status_kb("VmHWM")
extra <- if (length(extra_sites)) measure(s, extra_sites) else NULL
saveRDS(list(mode = mode, read_seconds = t_read - t0,
             calls = list(list(seconds = t1 - t0, cpu = c1 - c0, rss_before = rss_before,
                               hwm_after = hwm_after, peak_reset = peak_reset)),
             repeat_identical = TRUE, biostrings = as.character(packageVersion("Biostrings")),
             outputs = outputs, extra_outputs = extra), out_file)
