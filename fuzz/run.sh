#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz_reader, fuzz_fragments, fuzz_twobit,
# fuzz_signal) with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# each for a bounded time over a copy of the seed corpus in fuzz/corpus/ (new
# inputs stay in fuzz/build/, crashes go to fuzz/artifacts/).
#   fuzz/run.sh [seconds per target, default 60]
# Prints the executions of each target and closes with "fuzz: N passed, M failed".
set -uo pipefail
seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

fuzzer_runtime() {
  local dir
  dir=$(clang++ -print-resource-dir 2>/dev/null) || return 1
  ls "$dir"/lib/linux/libclang_rt.fuzzer-*.a >/dev/null 2>&1 || ls "$dir"/lib/*/libclang_rt.fuzzer.a >/dev/null 2>&1
}

apt_install() {
  [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1 || return 1
  apt-get update -qq >/dev/null 2>&1
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null 2>&1
}
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: installing clang"
  apt_install clang zlib1g-dev
fi
if command -v clang++ >/dev/null 2>&1 && ! fuzzer_runtime; then
  major=$(clang++ -dumpversion | cut -d. -f1)
  echo "fuzz: installing libclang-rt-$major-dev (libFuzzer)"
  apt_install "libclang-rt-$major-dev"
fi
if ! command -v clang++ >/dev/null 2>&1 || ! fuzzer_runtime; then
  echo "fuzz: libFuzzer is not available here; skipped"
  exit 0
fi

build=fuzz/build
mkdir -p "$build" fuzz/artifacts
flags=(-std=c++17 -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=all -Isrc)
# Every native unit but the R glue (init, waca, host*), which needs R.
library=()
for unit in src/*.cpp; do
  case $unit in src/init.cpp | src/waca.cpp | src/host*.cpp) ;; *) library+=("$unit") ;; esac
done
library+=(fuzz/checks.cpp)
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

passed=0 failed=0
for target in reader fragments twobit signal; do
  binary="$build/fuzz_$target"
  if ! clang++ "${flags[@]}" "${library[@]}" "fuzz/fuzz_$target.cpp" -o "$binary" -lz; then
    echo "fuzz_$target: build failed"
    failed=$((failed + 1))
    continue
  fi
  corpus="$build/corpus-$target"
  mkdir -p "$corpus"
  cp -n fuzz/corpus/"$target"/* "$corpus"/ 2>/dev/null || true
  case $target in
    reader) max_len=65536 ;;
    *) max_len=8192 ;;
  esac
  log="$build/fuzz_$target.log"
  # An input may take half a minute here: a long sequence with ambiguous
  # sites, checked against the reference code at every vector level under
  # both sanitizers and coverage. Two minutes still catches a hang.
  "$binary" "$corpus" -max_total_time="$seconds" -max_len="$max_len" -timeout=120 \
    -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix=fuzz/artifacts/"$target"- > "$log" 2>&1
  rc=$?
  execs=$(grep -E "^stat::number_of_executed_units:" "$log" | awk '{print $2}')
  units=$(ls "$corpus" | wc -l)
  cov=$(grep -E "^#[0-9]+.*(DONE|pulse|NEW|REDUCE)" "$log" | tail -1 | grep -oE "cov: [0-9]+" || true)
  if [ $rc -eq 0 ]; then
    echo "fuzz_$target: ${execs:-?} executions in ${seconds} s, $units corpus units, ${cov:-cov: ?}, no findings"
    passed=$((passed + 1))
  else
    echo "fuzz_$target: FINDING after ${execs:-?} executions (exit $rc); log $log, inputs in fuzz/artifacts/"
    grep -E -m5 "^FAIL|ERROR: |runtime error|SUMMARY" "$log"
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ $failed -eq 0 ]
