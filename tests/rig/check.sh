#!/usr/bin/env bash
# The rig as a new user meets it, after scripts/setup:
#  - scripts/run with a picture named from another folder writes the console tool's mosaic beside
#    the picture under the default name, and says so with the name as the user gave it;
#  - the Windows build finds Google Benchmark's sources under $XDG_CACHE_HOME, where setup puts
#    them (a stand-in source folder is enough: only the configuration is checked);
#  - setup leaves dpkg-source, which apt-get source needs.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/velmira-rig.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # what command...
  local what=$1
  shift
  if "$@"; then echo "rig: ok: $what"; else echo "rig: FAILED: $what"; failures=$((failures + 1)); fi
}

mkdir -p "$work/pics" "$work/here"
convert -size 64x48 gradient:yellow-navy -fill red -draw "circle 32,24 32,10" -type TrueColor \
  BMP3:"$work/pics/cat.bmp"
(cd "$work/here" && "$root/scripts/run" ../pics/cat.bmp) > "$work/run.log" 2>&1
check "scripts/run ../pics/cat.bmp writes ../pics/cat-mosaic.bmp" test -s "$work/pics/cat-mosaic.bmp"
check "scripts/run names the file as the user would" grep -qx '\[run\] wrote ../pics/cat-mosaic.bmp' "$work/run.log"
"$root/build/bench/src/cli/velmira-cli" "$work/pics/cat.bmp" "$work/expected.bmp"
check "the file is the console tool's mosaic" cmp -s "$work/pics/cat-mosaic.bmp" "$work/expected.bmp"
[ -s "$work/pics/cat-mosaic.bmp" ] || sed 's/^/  run: /' "$work/run.log"

mkdir -p "$work/cache/velmira/src/benchmark"
printf 'add_library(benchmark INTERFACE)\nadd_library(benchmark::benchmark ALIAS benchmark)\n' \
  > "$work/cache/velmira/src/benchmark/CMakeLists.txt"
(cd "$root" && XDG_CACHE_HOME="$work/cache" cmake --preset win64 -B "$work/build" > "$work/cmake.log" 2>&1)
check "the Windows build takes the benchmark sources from \$XDG_CACHE_HOME" \
  grep -qx "VELMIRA_BENCHMARK_SOURCE:PATH=$work/cache/velmira/src/benchmark" "$work/build/CMakeCache.txt"
check "... and builds the benchmarks with them" grep -q 'velmira_bench' "$work/build/build.ninja"

check "setup leaves dpkg-source for apt-get source" sh -c "command -v dpkg-source >/dev/null"

[ $failures = 0 ]
