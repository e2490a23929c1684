#!/usr/bin/env bash
# The whole test suite, from a fresh clone:
#   1. installs what the suite needs and the machine lacks (R packages from the
#      configured CRAN mirror, compilers from the distribution),
#   2. installs the package into a private library and runs the testthat suite,
#   3. builds the tarball and runs R CMD check --as-cran --no-manual on it,
#      offline (no WARNING or ERROR, and no NOTE but the offline ones),
#   4. runs the native code under AddressSanitizer and UndefinedBehaviorSanitizer,
#   5. runs fixture calls of the installed package under valgrind's memcheck,
#   6. runs each fuzz target briefly,
#   7. builds the native code for Windows and Linux aarch64 and runs it under
#      Wine and qemu-user, with results identical to the Linux run
#      (tools/cross.sh), and checks every unit with clang.
# Prints "tests: N passed, N failed" and exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== dependencies"
# ISA-L lets the package read gzip files through its inflate (configure finds
# it); the tests then run both gzip backends. Installed where apt-get exists
# and it is missing; elsewhere the package is built with zlib alone.
if ! [ -e /usr/include/isa-l/igzip_lib.h ] && command -v apt-get >/dev/null 2>&1 \
   && [ "$(id -u)" = 0 ]; then
  echo "installing libisal-dev"
  apt_isal() {
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y libisal-dev \
      > "$work/apt.log" 2>&1
  }
  if ! apt_isal && ! { apt-get -o DPkg::Lock::Timeout=600 update > /dev/null 2>&1 && apt_isal; }; then
    tail -n 3 "$work/apt.log"
    echo "could not install libisal-dev; going on with zlib alone"
  fi
fi
# R CMD check --as-cran reads configure and cleanup with checkbashisms
# (Debian: devscripts) and warns when it is missing.
if ! command -v checkbashisms >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1 \
   && [ "$(id -u)" = 0 ]; then
  echo "installing devscripts (checkbashisms)"
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends \
    devscripts > "$work/apt-devscripts.log" 2>&1 || { tail -n 3 "$work/apt-devscripts.log"; echo "could not install devscripts"; }
fi
Rscript -e 'need <- c("testthat", "withr", "knitr", "markdown"); miss <- need[!vapply(need, requireNamespace, logical(1), quietly = TRUE)]; if (length(miss)) install.packages(miss)'
# GenomicRanges (suggested) from the distribution where it can be had, so that
# the GRanges tests run; they are skipped where it cannot.
if ! Rscript -e 'quit(status = !requireNamespace("GenomicRanges", quietly = TRUE))' 2>/dev/null; then
  if command -v apt-get > /dev/null && [ "$(id -u)" = 0 ]; then
    apt-get -o DPkg::Lock::Timeout=600 install -y r-bioc-genomicranges > "$work/apt.log" 2>&1 ||
      echo "r-bioc-genomicranges could not be installed: the GRanges tests are skipped"
  else
    echo "GenomicRanges is not installed: the GRanges tests are skipped"
  fi
fi
# BSgenome and rtracklayer (suggested; rtracklayer for the tests alone, which
# write .2bit files with it and build BSgenome objects over them) from the
# distribution where they can be had; their tests are skipped where not.
for pkg in BSgenome:r-bioc-bsgenome rtracklayer:r-bioc-rtracklayer; do
  if ! Rscript -e "quit(status = !requireNamespace('${pkg%%:*}', quietly = TRUE))" 2>/dev/null; then
    if command -v apt-get > /dev/null && [ "$(id -u)" = 0 ]; then
      DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y "${pkg#*:}" \
        > "$work/apt.log" 2>&1 ||
        echo "${pkg#*:} could not be installed: the tests that need ${pkg%%:*} are skipped"
    else
      echo "${pkg%%:*} is not installed: the tests that need it are skipped"
    fi
  fi
done
# cli (suggested) draws the progress bar of measure_genome() on many records.
if ! Rscript -e 'quit(status = !requireNamespace("cli", quietly = TRUE))' 2>/dev/null; then
  if command -v apt-get > /dev/null && [ "$(id -u)" = 0 ]; then
    apt-get -o DPkg::Lock::Timeout=600 install -y r-cran-cli > "$work/apt-cli.log" 2>&1 ||
      echo "r-cran-cli could not be installed: the progress bar is replaced by lines"
  else
    echo "cli is not installed: the progress bar is replaced by lines"
  fi
fi
# The cohort packages (suggested: HDF5 signal, BiocParallel back-ends, fast
# signal-file reading) from the distribution where it can be had, so that the
# cohort tests run; they are skipped where it cannot.
cohort_debs=""
for pair in DelayedArray:r-bioc-delayedarray HDF5Array:r-bioc-hdf5array \
            BiocParallel:r-bioc-biocparallel batchtools:r-cran-batchtools \
            data.table:r-cran-data.table doParallel:r-cran-doparallel; do
  if ! Rscript -e "quit(status = !requireNamespace('${pair%%:*}', quietly = TRUE))" 2>/dev/null; then
    cohort_debs="$cohort_debs ${pair#*:}"
  fi
done
if [ -n "$cohort_debs" ]; then
  if command -v apt-get > /dev/null && [ "$(id -u)" = 0 ]; then
    echo "installing$cohort_debs"
    # shellcheck disable=SC2086
    apt-get -o DPkg::Lock::Timeout=600 install -y $cohort_debs > "$work/apt-cohort.log" 2>&1 ||
      { apt-get -o DPkg::Lock::Timeout=600 update > /dev/null 2>&1 &&
        apt-get -o DPkg::Lock::Timeout=600 install -y $cohort_debs > "$work/apt-cohort.log" 2>&1; } ||
      { tail -n 3 "$work/apt-cohort.log"; echo "could not install$cohort_debs: the cohort tests that need them are skipped"; }
  else
    echo "not installed:$cohort_debs; the cohort tests that need them are skipped"
  fi
fi
# R CMD check --as-cran needs qpdf once the package has a vignette (inst/doc).
if ! command -v qpdf >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq qpdf >/dev/null 2>&1 ||
    { apt-get -o DPkg::Lock::Timeout=600 update -qq >/dev/null 2>&1 &&
      apt-get -o DPkg::Lock::Timeout=600 install -y -qq qpdf >/dev/null 2>&1; } || true
fi

echo "== install (compiled with -Wall -Wextra; any warning fails)"
mkdir -p "$work/lib"
printf 'CXX17FLAGS = -g -O2 -Wall -Wextra -pedantic\n' > "$work/Makevars"
# Build from a copy so that no object files are left in the working tree.
mkdir -p "$work/pkg" && cp -R configure cleanup src DESCRIPTION NAMESPACE R inst man "$work/pkg/"
rm -f "$work/pkg/src/"*.o "$work/pkg/src/"*.so "$work/pkg/src/Makevars"
R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --no-multiarch --library="$work/lib" "$work/pkg" > "$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
if grep -iE "warning:" "$work/install.log"; then echo "compiler warnings"; exit 1; fi
grep "^configure: gzip files are read with" "$work/install.log" || true
# Where ISA-L is installed the package must have taken it, or the tests that
# compare the two gzip backends would compare zlib with itself.
if [ -e /usr/include/isa-l/igzip_lib.h ] && ! grep -q "^configure: gzip files are read with ISA-L" "$work/install.log"; then
  echo "ISA-L is installed, but configure did not build the package with it:"
  cat "$work/pkg/config.log" 2>/dev/null | tail -n 20
  exit 1
fi
exports=$(nm -D --defined-only "$work/lib/brantoc/libs/brantoc.so" | awk '{print $3}')
[ "$exports" = "R_init_brantoc" ] || { echo "unexpected exported symbols: $exports"; exit 1; }

echo "== testthat"
BRANTOC_TEST_WORK="$work" NOT_CRAN=true R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" Rscript -e '
  library(testthat)
  out <- test_dir("tests/testthat", package = "brantoc",
                  load_package = "installed", stop_on_failure = FALSE,
                  reporter = ProgressReporter$new(show_praise = FALSE))
  res <- as.data.frame(out)
  # The failures once more at the end, where a log cut to its tail keeps them.
  for (t in out) for (r in t$results) {
    if (inherits(r, c("expectation_failure", "expectation_error"))) {
      cat(sprintf("FAILED %s: %s\n  %s\n", t$file, t$test,
                  gsub("\n", "\n  ", conditionMessage(r), fixed = TRUE)))
    }
  }
  failed <- sum(res$failed) + sum(res$error)
  passed <- sum(res$nb) - sum(res$failed) - sum(res$skipped)
  cat(sprintf("testthat: %d passed, %d failed, %d skipped\n", passed, failed, sum(res$skipped)))
  writeLines(as.character(passed), file.path(Sys.getenv("BRANTOC_TEST_WORK"), "testthat.count"))
  if (failed > 0) quit(status = 1)
'

echo "== R CMD check --as-cran"
# Built from a copy of the files git knows (tracked, or new and not ignored):
# R CMD build copies the whole directory before it drops what .Rbuildignore
# names, and a work tree may hold gigabytes of generated benchmark genomes.
stage="$work/tree/brantoc"
mkdir -p "$stage"
if git -C "$root" rev-parse --is-inside-work-tree > /dev/null 2>&1; then
  git -C "$root" ls-files -z --cached --others --exclude-standard \
    | while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done \
    | tar --null -T - -cf - | tar -xf - -C "$stage"
else
  cp -R . "$stage"
fi
(cd "$work" && R CMD build --no-manual "$stage" > build.log 2>&1) || { cat "$work/build.log"; exit 1; }
tarball=$(ls "$work"/brantoc_*.tar.gz)
# Offline-safe: no step may reach for a package repository or a time server.
# The incoming (submission) checks need the repositories and are off; file
# times are checked against this machine's clock instead of a time server
# (--as-cran turns the future-timestamp check on whatever the environment
# says); repos is held to the configured CRAN mirror alone.
printf 'local({ r <- getOption("repos"); options(repos = r["CRAN"]) })\n' > "$work/check.Rprofile"
(cd "$work" && R_PROFILE_USER="$work/check.Rprofile" \
  _R_CHECK_CRAN_INCOMING_=FALSE _R_CHECK_CRAN_INCOMING_REMOTE_=FALSE \
  _R_CHECK_SYSTEM_CLOCK_=FALSE \
  R CMD check --as-cran --no-manual "$tarball" > check.log 2>&1) || true
tail -n 25 "$work/check.log"
status_line=$(grep -E "^Status: " "$work/check.log" | tail -n 1)
# Any WARNING or ERROR fails the stage, and so does any NOTE but those an
# offline machine cannot avoid. With the settings above none is expected;
# these two are let through should a machine still give them:
#   - "checking for future file timestamps ... NOTE / unable to verify
#     current time": the check went to a time server and found none.
#   - "checking CRAN incoming feasibility ... NOTE": the incoming checks
#     ran and could not reach the repositories.
offline_notes='checking (for future file timestamps|CRAN incoming feasibility)'
problems=$(grep -E '^\* checking .* \.\.\. (WARNING|ERROR|NOTE)' "$work/brantoc.Rcheck/00check.log" \
  | grep -vE "$offline_notes" || true)
# A NOTE whose result stands on a line of its own is caught by the count.
notes_listed=$(grep -cE '^\* checking .* \.\.\. NOTE' "$work/brantoc.Rcheck/00check.log" || true)
notes_counted=$(echo "$status_line" | sed -n 's/.* \([0-9][0-9]*\) NOTEs\{0,1\}.*/\1/p')
if [ -z "$status_line" ] || [ -n "$problems" ] || echo "$status_line" | grep -qE "WARNING|ERROR" \
   || [ "${notes_counted:-0}" -gt "$notes_listed" ]; then
  echo "R CMD check --as-cran: ${status_line:-no status line}"
  [ -n "$problems" ] && printf '%s\n' "$problems"
  grep -A20 -E "\.\.\. (WARNING|NOTE|ERROR)" "$work/brantoc.Rcheck/00check.log" | head -80
  exit 1
fi

total=$(cat "$work/testthat.count")
# Each stage below ends with a line "<stage>: N passed, N failed" and exits
# non-zero on any failure.
count_passed() {
  local n
  n=$(sed -n 's/^[a-z_]*: \([0-9][0-9]*\) passed, 0 failed.*/\1/p' "$1" | tail -n 1)
  echo "${n:-0}"
}

if [ -f tools/sanitize.sh ]; then
  echo "== sanitizers"
  bash tools/sanitize.sh 2>&1 | tee "$work/sanitize.log"
  total=$((total + $(count_passed "$work/sanitize.log")))
fi

if [ -f tools/valgrind.sh ]; then
  echo "== valgrind"
  bash tools/valgrind.sh 2>&1 | tee "$work/valgrind.log"
  total=$((total + $(count_passed "$work/valgrind.log")))
fi

if [ -f fuzz/run.sh ]; then
  echo "== fuzzing (brief)"
  bash fuzz/run.sh 10 2>&1 | tee "$work/fuzz.log"
  total=$((total + $(count_passed "$work/fuzz.log")))
fi

if [ -f tools/cross.sh ]; then
  echo "== cross builds (Windows under Wine, aarch64 under qemu-user, clang)"
  bash tools/cross.sh 2>&1 | tee "$work/cross.log"
  total=$((total + $(count_passed "$work/cross.log")))
fi

echo "R CMD check --as-cran: $status_line"
echo "tests: $total passed, 0 failed"
