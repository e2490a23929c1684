#!/usr/bin/env bash
# Runs fixture calls of the package under valgrind (memcheck, full leak
# check): plain, gzip and .2bit sequences with sites, a missing file, a
# truncated gzip file, a cut .2bit file and calls abandoned at progress
# checks (on one thread, and on four), once with the AVX2 kernels
# and the package's gzip backend (ISA-L where it was built with it), and
# once with the portable kernels and zlib forced. Fails on any memcheck error and on any
# definitely or indirectly lost block allocated from brantoc's code.
# Closes with "valgrind: N passed, M failed".
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if ! command -v valgrind >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "valgrind: installing valgrind"
    (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq valgrind) >/dev/null 2>&1
  fi
fi
if ! command -v valgrind >/dev/null 2>&1; then
  echo "valgrind: not available; 0 passed, 1 failed"
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lib"
# Built from a copy: objects left in the tree would be taken by a later
# build even where a header they depend on has changed.
mkdir -p "$work/pkg" && cp -R configure cleanup src DESCRIPTION NAMESPACE R inst man "$work/pkg/"
rm -f "$work/pkg/src/"*.o "$work/pkg/src/"*.so "$work/pkg/src/Makevars"
if ! R CMD INSTALL --no-test-load --library="$work/lib" "$work/pkg" > "$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "valgrind: 0 passed, 1 failed"
  exit 1
fi

cat > "$work/fixture.R" <<'RSCRIPT'
library(brantoc, lib.loc = Sys.getenv("BRANTOC_LIB"))
set.seed(3)
waca <- function(path, start, end = start, sites = character(), n = length(start)) {
  .C("R_WACA", genome_file = path, sites = sites, site_count = length(sites),
     probe_count = as.integer(n), probe_start = as.integer(start), probe_end = as.integer(end),
     gc_150kb = double(n), gc_500kb = double(n), gc_probe = double(n),
     fragment_gc = double(n), fragment_length = integer(n), PACKAGE = "brantoc")
}
letters <- as.raw(c(65, 67, 71, 84, 78))[sample.int(5, 3e5, TRUE)]
lines <- function(x, width = 60L) {
  out <- rep(as.raw(10L), length(x) + ceiling(length(x) / width))
  i <- seq_along(x)
  out[i + (i - 1L) %/% width] <- x
  out
}
plain <- tempfile(fileext = ".fa")
writeBin(c(charToRaw(">fixture\n"), lines(letters)), plain)
gz <- tempfile(fileext = ".fa.gz")
con <- gzfile(gz, "wb"); writeBin(c(charToRaw(">fixture\n"), lines(letters)), con); close(con)
bytes <- readBin(gz, "raw", file.size(gz))
truncated <- tempfile(fileext = ".fa.gz")
writeBin(bytes[seq_len(length(bytes) %/% 2)], truncated)
sites <- c("A|AGCTT", "|GATC", "", "|", "\u00e9")
start <- c(sample.int(3e5, 500, TRUE), 0L, 1L, 3e5L, 3e5L + 1L, .Machine$integer.max, -5L)
end <- as.integer(pmin(as.double(start) + 200, .Machine$integer.max))
a <- waca(plain, start, end, sites)
b <- waca(gz, start, end, sites)
stopifnot(identical(a[7:11], b[7:11]))
waca(plain, integer(), integer(), sites)
for (path in c(file.path(tempdir(), "missing.fa"), tempdir(), truncated)) {
  msg <- tryCatch({ waca(path, 1L); "no error" }, error = conditionMessage)
  cat("expected error:", msg, "\n")
  stopifnot(grepl(path, msg, fixed = TRUE))
}
if (exists("measure_probes", asNamespace("brantoc"))) {
  r <- brantoc::measure_probes(gz, start[1:50], end[1:50], sites = sites[1:2])
  stopifnot(nrow(r) == 50)
  # Enzyme names and ambiguity codes: the IUPAC parse of the records routine.
  r <- brantoc::measure_probes(gz, start[1:50], end[1:50], sites = c("NspI", "SfiI", "G^ANTC"))
  stopifnot(nrow(r) == 50)
}
if (exists("twobit_records", asNamespace("brantoc"))) {
  # The same letters as a .2bit file (N runs as N blocks), and the file cut short.
  w <- function(x) writeBin(as.integer(x), raw(), size = 4L, endian = "little")
  codes <- match(strsplit(rawToChar(letters), "")[[1]], c("T", "C", "A", "G"), nomatch = 1L) - 1L
  q <- matrix(c(codes, integer((4L - length(codes) %% 4L) %% 4L)), nrow = 4L)
  runs <- rle(letters == as.raw(78L))
  ends <- cumsum(runs$lengths)
  twobit <- tempfile(fileext = ".2bit")
  writeBin(c(w(c(0x1A412743, 0, 1, 0)), as.raw(7L), charToRaw("fixture"), w(28),
             w(c(length(letters), sum(runs$values), (ends - runs$lengths)[runs$values],
                 runs$lengths[runs$values], 0, 0)),
             as.raw(q[1L, ] * 64L + q[2L, ] * 16L + q[3L, ] * 4L + q[4L, ])), twobit)
  r <- brantoc::measure_probes(twobit, start[1:50], end[1:50], sites = sites[1:2])
  stopifnot(identical(r, brantoc::measure_probes(plain, start[1:50], end[1:50], sites = sites[1:2])))
  cut <- tempfile(fileext = ".2bit")
  writeBin(readBin(twobit, "raw", file.size(twobit) - 10L), cut)
  msg <- tryCatch({ brantoc::measure_probes(cut, 1, 2); "no error" }, error = conditionMessage)
  cat("expected error:", msg, "\n")
  stopifnot(grepl(cut, msg, fixed = TRUE))
}
# Abandoned calls: at six progress checks spread over the file passes and
# the measuring passes of each file, through the progress check's test hook
# (the k-th check raises what an interrupt landing there raises).
hook <- function(at) .Call("R_progress_hook", at, PACKAGE = "brantoc")
many <- sample.int(3e5, 2e4, TRUE)
abandoned <- 0
tried <- 12
for (path in c(plain, gz)) {
  hook(0)
  waca(path, many, many + 1000L, sites[1:2])
  checks <- hook(NULL)
  for (k in unique(round(seq(1, checks, length.out = 6)))) {
    hook(k)
    hit <- tryCatch({
      waca(path, many, many + 1000L, sites[1:2])
      FALSE
    }, interrupt = function(e) TRUE, finally = hook(NULL))
    abandoned <- abandoned + hit
  }
}
# The same on threads: a file of records with an index walked in runs, and
# a gzip file decoded beside the walk, with cores = 4.
if (exists("measure_genome", asNamespace("brantoc"))) {
  records <- tempfile(fileext = ".fa")
  text <- lines(letters[1:1e5])
  heads <- sprintf(">r%d\n", 1:3)
  writeBin(unlist(lapply(heads, function(h) c(charToRaw(h), text))), records)
  offsets <- (seq_along(heads) - 1) * (nchar(heads[1]) + length(text)) + nchar(heads[1])
  writeLines(sprintf("r%d\t%d\t%.0f\t60\t61", 1:3, 1e5, offsets), paste0(records, ".fai"))
  records_gz <- tempfile(fileext = ".fa.gz")
  con <- gzfile(records_gz, "wb"); writeBin(readBin(records, "raw", 1e7), con); close(con)
  probes <- data.frame(chrom = sprintf("r%d", sample.int(3, 3000, TRUE)),
                       start = sample.int(9e4, 3000, TRUE))
  probes$end <- probes$start + 500L
  want <- brantoc::measure_genome(records, probes, sites[1:2])
  for (path in c(records, records_gz)) {
    call <- function() brantoc::measure_genome(path, probes, sites[1:2], cores = 4)
    stopifnot(identical(suppressMessages(call()), want))
    hook(0)
    suppressMessages(call())
    checks <- hook(NULL)
    for (k in unique(round(seq(1, checks, length.out = 6)))) {
      hook(k)
      hit <- tryCatch({
        suppressMessages(call())
        FALSE
      }, interrupt = function(e) TRUE, finally = hook(NULL))
      abandoned <- abandoned + hit
      tried <- tried + 1
    }
  }
}
cat("abandoned calls:", abandoned, "of", tried, "\n")
stopifnot(abandoned == tried)
stopifnot(identical(waca(plain, start, end, sites)[7:11], a[7:11]))
cat("fixture done\n")
RSCRIPT

passed=0 failed=0
for level in avx2 portable; do
  log="$work/valgrind-$level.log"
  if [ "$level" = portable ]; then
    export BRANTOC_PORTABLE=1 BRANTOC_ZLIB=1
  else
    unset BRANTOC_PORTABLE BRANTOC_ZLIB
  fi
  BRANTOC_LIB="$work/lib" R -d "valgrind --leak-check=full --show-leak-kinds=definite,indirect --errors-for-leak-kinds=none --error-exitcode=1 --num-callers=30 --log-file=$log" \
    --vanilla --slave -f "$work/fixture.R" > "$work/out-$level.txt" 2>&1
  rc=$?
  errors=$(grep -E "ERROR SUMMARY:" "$log" | tail -1 | sed -E 's/.*ERROR SUMMARY: ([0-9]+) errors.*/\1/')
  definite=$(grep -E "definitely lost:" "$log" | tail -1 | sed -E 's/.*definitely lost: //')
  # Loss records whose allocation stack passes through brantoc's code.
  ours=$(awk '/(definitely|indirectly) lost in loss record/{rec=1; buf=""} rec{buf=buf"\n"$0} rec && /^==[0-9]+== $/{if (buf ~ /brantoc|R_WACA|load_sequence|count_sequence|gc_index|fragment_|parse_site|alphabet_|reader_|gzip_|twobit_|records_|inflate_pipe|workers_|runs_begin|run_task/) n++; rec=0} END{print n+0}' "$log")
  abandoned=$(grep -oE "abandoned calls: [0-9]+ of [0-9]+" "$work/out-$level.txt")
  echo "valgrind ($level): exit $rc, ${errors:-?} errors, definitely lost: ${definite:-0 bytes}, brantoc loss records: $ours, ${abandoned:-no abandoned-call line}"
  if [ $rc -eq 0 ] && [ "${errors:-1}" = 0 ] && [ "$ours" = 0 ] && grep -q "fixture done" "$work/out-$level.txt"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    tail -20 "$work/out-$level.txt"
    grep -E -B2 -A25 "Invalid|uninitialised|lost in loss record" "$log" | head -120
  fi
done
echo "valgrind: $passed passed, $failed failed"
[ $failed -eq 0 ]
