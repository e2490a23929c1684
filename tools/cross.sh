#!/usr/bin/env bash
# Builds the native library for the platforms this machine can only emulate
# and runs it there, against the same reference checks as on Linux:
#
#   - Linux x86-64 (native): the check driver (fuzz/sanitize_driver.cpp,
#     without sanitizers; with zlib, and with ISA-L where it is installed)
#     over the bundled genomes (gzip and plain), the reader's table of edge
#     inputs (CR LF lines, a gzip stream holding the byte 0x1A, ...), the
#     edge probes, the .2bit cases (both versions and byte orders, each
#     damaged file, abandoned walks) and the fuzz seed corpus. Every result is hashed into a
#     digest file per kernel set (portable, AVX2).
#   - Windows x86-64: the same sources and driver built with MinGW-w64
#     (x86_64-w64-mingw32-g++-posix, zlib from libz-mingw-w64-dev), run under
#     Wine; the R glue compiled against R's headers, and the package DLL
#     linked with src/brantoc-win.def, exporting R_init_brantoc alone.
#   - Linux aarch64: the same built with g++-aarch64-linux-gnu, run under
#     qemu-user (portable kernels only); the R glue compiled too.
#   - clang (the compiler of macOS): every unit checked with -fsyntax-only
#     for x86-64 and aarch64, warnings failing.
#
# Every digest file must equal the Linux AVX2 one line for line. Installs what
# it needs with apt-get where that exists (a platform whose tools cannot be
# had is reported as skipped). Closes with "cross: N passed, M failed".
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

build=fuzz/build/cross
rm -rf "$build/digests" "$build/tmp" "$build/wineprefix" "$build/arm64-zlib" "$build/debs"
mkdir -p "$build/digests" "$build/tmp" "$build/genomes"
# The Wine prefix (some 700 MB, with a drive that links to /) and the zlib
# fetched for aarch64 (with links that dangle here) live outside the work
# tree, which R CMD build copies whole before it drops what .Rbuildignore
# names, and are removed at the end.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/brantoc-cross.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
passed=0 failed=0
pass() { echo "cross: ok      $1"; passed=$((passed + 1)); }
fail() { echo "cross: FAILED  $1"; failed=$((failed + 1)); }
skip() { echo "cross: skipped $1"; }

apt_ready=""
apt_install() {  # apt_install PACKAGE...: true when they are installed now
  if ! command -v apt-get >/dev/null 2>&1 || [ "$(id -u)" != 0 ]; then return 1; fi
  if [ -z "$apt_ready" ]; then
    apt-get -o DPkg::Lock::Timeout=600 update -qq >/dev/null 2>&1
    apt_ready=1
  fi
  echo "cross: installing $*"
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq "$@" \
    > "$build/apt.log" 2>&1 || { tail -5 "$build/apt.log"; return 1; }
}
have() { command -v "$1" >/dev/null 2>&1 || [ -e "$1" ]; }
need() {  # need FILE-OR-COMMAND PACKAGE: true when present or installed
  have "$1" || { apt_install "$2" && have "$1"; }
}

# Every native unit but the R glue (init, waca, host*), and the check driver
# with its parts; glue lists the units that need R's headers.
units=() glue=()
for unit in src/*.cpp; do
  case $unit in src/init.cpp | src/waca.cpp | src/host*.cpp) glue+=("$unit") ;; *) units+=("$unit") ;; esac
done
driver_sources=("${units[@]}" fuzz/checks.cpp fuzz/fuzz_reader.cpp fuzz/fuzz_fragments.cpp
                fuzz/fuzz_twobit.cpp fuzz/sanitize_driver.cpp)
warn_flags=(-std=c++17 -O2 -Wall -Wextra -pedantic)
driver_flags=("${warn_flags[@]}" -DBRANTOC_NO_FUZZ_MAIN -Isrc)

# compile_glue DIR COMPILER FLAGS...: compiles each unit of the R glue to an
# object in DIR.
compile_glue() {
  local dir=$1 unit
  shift
  for unit in "${glue[@]}"; do
    "$@" -c "$unit" -o "$dir/$(basename "$unit" .cpp).o" || return 1
  done
}

# compile LABEL LOG COMMAND...: runs a build, failing it on any warning.
compile() {
  local label=$1 log=$2
  shift 2
  if "$@" > "$log" 2>&1 && ! grep -q "warning:" "$log"; then
    pass "$label"
    return 0
  fi
  grep -E "error|warning" "$log" | head -20
  fail "$label"
  return 1
}

# The bundled genomes, each distinct content once, as gzip and as plain text,
# under the same relative paths for every run.
genome_args=()
while IFS= read -r f; do
  name=$(basename "$f" .gz)
  cp "$f" "$build/genomes/$name.gz"
  gzip -dc "$f" > "$build/genomes/$name"
  genome_args+=(--genome "$build/genomes/$name.gz" --genome "$build/genomes/$name")
done < <(bash tools/bundled-genomes.sh)
driver_args=(--quick 1 "${genome_args[@]}" --corpus-reader fuzz/corpus/reader
             --corpus-fragments fuzz/corpus/fragments --corpus-twobit fuzz/corpus/twobit)

# run_driver LABEL DIGEST LIMIT COMMAND...: runs the driver with a time
# limit, its digests going to $build/digests/DIGEST.<level>.
run_driver() {
  local label=$1 digest=$2 limit=$3
  shift 3
  local log="$build/$digest.log" began=$SECONDS
  TMPDIR="$root/$build/tmp" timeout "$limit" "$@" "${driver_args[@]}" --digest "$build/digests/$digest" \
    > "$log" 2>&1
  local rc=$? summary
  summary=$(grep -aE "^sanitize: [0-9]+ passed, [0-9]+ failed" "$log" | tail -1 | tr -d '\r')
  if [ $rc -eq 0 ] && [ -n "$summary" ]; then
    pass "$label: ${summary#sanitize: } checks, $((SECONDS - began)) s ($(grep -a '^vector levels' "$log" | tr -d '\r'))"
    return 0
  fi
  grep -aE "^(FAIL|case failed)" "$log" | head -20
  [ $rc -eq 124 ] && echo "cross: $label ran out of its $limit s"
  tail -3 "$log"
  fail "$label (exit $rc${summary:+, $summary})"
  return 1
}

# same_results LABEL DIGEST: every digest file of that run equals the
# reference (Linux x86-64, AVX2 kernels where the CPU has them).
reference=""
same_results() {
  local label=$1 digest=$2 f level
  for f in "$build/digests/$digest".*; do
    [ -f "$f" ] || continue
    level=${f##*.}
    if [ -n "$reference" ] && cmp -s "$f" "$reference"; then
      pass "$label $level results identical to Linux x86-64 $(basename "${reference##*.}") ($(wc -l < "$f") digests)"
    else
      diff "$reference" "$f" | head -10
      fail "$label $level results differ from Linux x86-64"
    fi
  done
}

echo "== cross: Linux x86-64 (reference run)"
if need g++ g++ && need /usr/include/zlib.h zlib1g-dev; then
  if compile "linux x86-64 driver build" "$build/linux.build.log" \
       g++ "${driver_flags[@]}" "${driver_sources[@]}" -o "$build/driver-linux" -lz \
     && run_driver "linux x86-64 run" linux 600 "$build/driver-linux"; then
    reference="$build/digests/linux.avx2"
    [ -f "$reference" ] || reference="$build/digests/linux.portable"
    if [ -f "$build/digests/linux.avx2" ]; then
      if cmp -s "$build/digests/linux.portable" "$build/digests/linux.avx2"; then
        pass "linux x86-64 portable results identical to AVX2 ($(wc -l < "$reference") digests)"
      else
        fail "linux x86-64 portable and AVX2 results differ"
      fi
    fi
  fi
  # The package reads gzip through ISA-L where it is installed; its Linux
  # build must agree with the zlib builds of every platform.
  if [ -n "$reference" ] && [ -e /usr/include/isa-l/igzip_lib.h ]; then
    compile "linux x86-64 driver build with ISA-L" "$build/linux-isal.build.log" \
      g++ "${driver_flags[@]}" -DBRANTOC_HAVE_ISAL "${driver_sources[@]}" -o "$build/driver-linux-isal" \
        -lisal -lz \
      && { run_driver "linux x86-64 run with ISA-L" linux-isal 600 "$build/driver-linux-isal"
           same_results "linux x86-64 ISA-L" linux-isal; }
  fi
else
  skip "Linux x86-64: no g++ or zlib, and apt-get cannot install them"
fi

r_include=""
if command -v Rscript >/dev/null 2>&1; then
  r_include=$(Rscript -e 'cat(R.home("include"))' 2>/dev/null)
fi
[ -f "$r_include/R.h" ] || r_include=""

echo "== cross: Windows x86-64 (MinGW-w64, Wine)"
mingw=x86_64-w64-mingw32-g++-posix
wine=""
for w in wine64 /usr/lib/wine/wine64 /usr/lib/x86_64-linux-gnu/wine/wine64; do
  if have "$w"; then wine=$w; break; fi
done
if need "$mingw" g++-mingw-w64-x86-64-posix \
   && need /usr/x86_64-w64-mingw32/include/zlib.h libz-mingw-w64-dev; then
  # Static, so that the executable needs nothing from a Windows machine but
  # its system DLLs; the C99 printf of MinGW for %zu.
  win_flags=("${driver_flags[@]}" -D__USE_MINGW_ANSI_STDIO=1)
  win_ok=1
  compile "windows driver build" "$build/windows.build.log" \
    "$mingw" "${win_flags[@]}" "${driver_sources[@]}" -o "$build/driver.exe" -static -lz || win_ok=""

  # The package DLL as Rtools links it: every unit (the R glue against
  # R's headers; their Rconfig.h comes from this Linux build of R, which does
  # not matter to a compile), R.dll's symbols from an import library made
  # here, and src/brantoc-win.def naming the one export.
  if [ -n "$r_include" ]; then
    rm -rf "$build/dll" && mkdir -p "$build/dll"
    objects=()
    dll_ok=1
    for unit in src/*.cpp; do
      obj="$build/dll/$(basename "$unit" .cpp).o"
      "$mingw" "${warn_flags[@]}" -I"$r_include" -c "$unit" -o "$obj" >> "$build/dll/compile.log" 2>&1 || dll_ok=""
      objects+=("$obj")
    done
    if [ -n "$dll_ok" ] && ! grep -q "warning:" "$build/dll/compile.log"; then
      pass "windows: every unit, the R glue with R's headers, compiles warning-free"
      # What the objects leave undefined once linked with the C and C++
      # runtimes and zlib is what R.dll gives (variables through __imp_).
      dll_link=("$mingw" -shared -o "$build/dll/brantoc.dll" src/brantoc-win.def "${objects[@]}"
                -static-libgcc -static-libstdc++ /usr/x86_64-w64-mingw32/lib/libz.a)
      "${dll_link[@]}" > "$build/dll/unresolved.log" 2>&1
      { echo "LIBRARY R.dll"; echo "EXPORTS"
        sed -n "s/.*undefined reference to \`\(.*\)'.*/\1/p" "$build/dll/unresolved.log" |
          sed -e 's/^__imp_\(.*\)$/\1 DATA/' | sort -u
      } > "$build/dll/R.def"
      if x86_64-w64-mingw32-dlltool -d "$build/dll/R.def" -l "$build/dll/libR.dll.a" -D R.dll \
         && "${dll_link[@]}" -L"$build/dll" -lR > "$build/dll/link.log" 2>&1; then
        exports=$(x86_64-w64-mingw32-objdump -p "$build/dll/brantoc.dll" |
                  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk 'NR > 1 && NF {print $NF}')
        if [ "$exports" = "R_init_brantoc" ]; then
          pass "windows: brantoc.dll links and exports R_init_brantoc alone"
        else
          fail "windows: brantoc.dll exports: $exports"
        fi
      else
        cat "$build/dll/link.log" | head -20
        fail "windows: brantoc.dll does not link"
      fi
    else
      grep -E "error|warning" "$build/dll/compile.log" | head -20
      fail "windows: units against R's headers"
    fi
  else
    skip "windows DLL and the R glue: R's headers not found"
  fi

  if [ -z "$wine" ]; then need /usr/lib/wine/wine64 wine64 && wine=/usr/lib/wine/wine64; fi
  if [ -n "$win_ok" ] && [ -n "$wine" ]; then
    # A private Wine prefix; Wine's first start in it takes some seconds.
    export WINEPREFIX="$scratch/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    mkdir -p "$WINEPREFIX"
    run_driver "windows run (Wine)" windows 600 "$wine" "$build/driver.exe"
    same_results windows windows
    wineserver=$(dirname "$(readlink -f "$(command -v "$wine" || echo "$wine")")")/wineserver
    [ -x "$wineserver" ] && timeout 60 "$wineserver" -k 2>/dev/null
  elif [ -z "$wine" ]; then
    skip "windows run: no Wine, and apt-get cannot install it"
  fi
else
  skip "Windows: no MinGW-w64 compiler or zlib, and apt-get cannot install them"
fi

echo "== cross: Linux aarch64 (qemu-user)"
arm=aarch64-linux-gnu-g++
if need "$arm" g++-aarch64-linux-gnu && need qemu-aarch64 qemu-user; then
  # zlib for aarch64: the system's multiarch copy, else the Debian packages
  # unpacked in the scratch directory.
  arm_zlib=()
  if [ -f /usr/lib/aarch64-linux-gnu/libz.a ]; then
    arm_zlib=(/usr/lib/aarch64-linux-gnu/libz.a)
  else
    sysroot="$scratch/arm64-zlib"
    if [ ! -f "$sysroot/usr/lib/aarch64-linux-gnu/libz.a" ] && command -v apt-get >/dev/null 2>&1 \
       && [ "$(id -u)" = 0 ]; then
      echo "cross: fetching zlib1g-dev:arm64"
      dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
      apt-get -o DPkg::Lock::Timeout=600 update -qq >/dev/null 2>&1
      mkdir -p "$scratch/debs" "$sysroot"
      (cd "$scratch/debs" && apt-get download -qq zlib1g:arm64 zlib1g-dev:arm64 >/dev/null 2>&1)
      for deb in "$scratch/debs"/*.deb; do [ -f "$deb" ] && dpkg-deb -x "$deb" "$sysroot"; done
    fi
    if [ -f "$sysroot/usr/lib/aarch64-linux-gnu/libz.a" ]; then
      arm_zlib=(-isystem "$sysroot/usr/include" -isystem "$sysroot/usr/include/aarch64-linux-gnu"
                "$sysroot/usr/lib/aarch64-linux-gnu/libz.a")
    fi
  fi
  if [ ${#arm_zlib[@]} -gt 0 ]; then
    # zlib's headers go before the sources, its archive after them.
    zinc=() zlib=()
    for a in "${arm_zlib[@]}"; do case "$a" in *.a) zlib+=("$a") ;; *) zinc+=("$a") ;; esac; done
    compile "aarch64 driver build" "$build/arm.build.log" \
      "$arm" "${driver_flags[@]}" "${zinc[@]}" "${driver_sources[@]}" -o "$build/driver-arm" "${zlib[@]}" \
      && { run_driver "aarch64 run (qemu)" aarch64 900 qemu-aarch64 -L /usr/aarch64-linux-gnu "$build/driver-arm"
           same_results aarch64 aarch64; }
  else
    skip "aarch64 run: no zlib for aarch64"
  fi
  if [ -n "$r_include" ]; then
    mkdir -p "$build/arm-glue"
    compile "aarch64: the R glue compiles with R's headers" "$build/arm.host.log" \
      compile_glue "$build/arm-glue" "$arm" "${warn_flags[@]}" -I"$r_include"
  fi
else
  skip "Linux aarch64: no cross compiler or qemu-user, and apt-get cannot install them"
fi

echo "== cross: clang (macOS compiler), syntax only"
if need clang++ clang; then
  for target in x86_64-linux-gnu aarch64-linux-gnu; do
    extra=()
    [ -n "$r_include" ] && extra=(-I"$r_include")
    list=("${units[@]}")
    [ -n "$r_include" ] && list+=("${glue[@]}")
    compile "clang $target: every unit, warning-free" "$build/clang-$target.log" \
      clang++ --target="$target" -std=c++17 -Wall -Wextra -pedantic -fsyntax-only "${extra[@]}" "${list[@]}"
  done
else
  skip "clang: not installed, and apt-get cannot install it"
fi

echo "cross: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
