#!/usr/bin/env bash
# Builds the native library's readers (FASTA, .2bit) and measures with AddressSanitizer and
# UndefinedBehaviorSanitizer into a stand-alone driver (fuzz/sanitize_driver.cpp,
# with a stand-in host progress check) and runs it over the bundled genomes,
# the fuzz seed corpus and a table of edge inputs. Every result is compared
# with reference code; any mismatch or sanitizer report fails the run.
# Closes with "sanitize: N passed, M failed".
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

need_pkg() {  # install a Debian package only when its tool is missing
  if ! command -v "$1" >/dev/null 2>&1 && ! [ -e "$1" ]; then
    echo "sanitize: installing $2"
    if [ "$(id -u)" = 0 ]; then
      (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$2") >/dev/null 2>&1 \
        || { echo "sanitize: could not install $2"; }
    fi
  fi
}

if command -v clang++ >/dev/null 2>&1; then
  cxx=clang++
else
  need_pkg g++ g++
  cxx=g++
fi
need_pkg /usr/include/zlib.h zlib1g-dev

build=fuzz/build
mkdir -p "$build"
driver="$build/sanitize_driver"
# Every native unit but the R glue (init, waca, host*), which needs R.
sources=()
for unit in src/*.cpp; do
  case $unit in src/init.cpp | src/waca.cpp | src/host*.cpp) ;; *) sources+=("$unit") ;; esac
done
sources+=(fuzz/checks.cpp fuzz/fuzz_reader.cpp fuzz/fuzz_fragments.cpp fuzz/fuzz_twobit.cpp fuzz/sanitize_driver.cpp)
flags=(-std=c++17 -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined
       -fno-sanitize-recover=all -DBRANTOC_NO_FUZZ_MAIN -Isrc)
# gzip input goes through ISA-L where it is installed, as in the package
# (fuzz/run.sh builds the zlib form).
libs=(-lz)
if [ -e /usr/include/isa-l/igzip_lib.h ]; then
  flags+=(-DBRANTOC_HAVE_ISAL)
  libs=(-lisal -lz)
fi
echo "sanitize: building with $cxx (${libs[*]})"
if ! "$cxx" "${flags[@]}" "${sources[@]}" -o "$driver" "${libs[@]}"; then
  echo "sanitize: 0 passed, 1 failed"
  exit 1
fi

# The bundled genomes, each distinct content once.
genomes=()
while IFS= read -r f; do genomes+=(--genome "$f"); done < <(bash tools/bundled-genomes.sh)

log="$build/sanitize.log"
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1:allocator_may_return_null=1:max_allocation_size_mb=1024"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
"$driver" "${genomes[@]}" --corpus-reader fuzz/corpus/reader --corpus-fragments fuzz/corpus/fragments \
  --corpus-twobit fuzz/corpus/twobit \
  > "$log" 2>&1
rc=$?
grep -E "^(FAIL|case failed|vector levels)" "$log" | head -60
if grep -qE "ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:" "$log"; then
  grep -E -A30 "ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:" "$log" | head -80
  rc=1
fi
summary=$(grep -E "^sanitize: [0-9]+ passed, [0-9]+ failed$" "$log" | tail -1)
if [ -n "$summary" ] && [ $rc -eq 0 ]; then
  echo "$summary"
  exit 0
fi
tail -5 "$log"
if [ -n "$summary" ]; then
  echo "$summary" | sed -E 's/ 0 failed$/ 1 failed/'
else
  echo "sanitize: 0 passed, 1 failed"
fi
exit 1
