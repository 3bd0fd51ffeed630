#!/usr/bin/env bash
# Many pictures at once, many small ones: a folder of 1,000 and one of 4,000 tiny bitmap files
# (copies of one 16 x 12 picture, each its own file) made into mosaics of 4 x 2 tiles of 2 pixels
# with one worker, so that the time is the run's own work per file, not the mosaics'. Prints both
# times and the ratio 4000 / 1000, which grows with the count as the work per file does (4 when
# it does not grow at all).
#
#   bench/batch-count-ratio.sh [RUNS] [CLI]   (default 3 runs, the median taken; CLI: the tool to
#                                             time, by default the bench preset's, built first)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
cli=${2:-}
if [ -z "$cli" ]; then
  cmake --preset bench >/dev/null
  cmake --build --preset bench --target velmira-cli >/dev/null
  cli=$PWD/build/bench/src/cli/velmira-cli
fi
work=$(mktemp -d /tmp/velmira-batch-count.XXXXXX)
trap 'rm -rf "$work"' EXIT
/usr/bin/convert -size 16x12 -seed 7 plasma:fractal -type TrueColor "BMP3:$work/p.bmp"
for n in 1000 4000; do
  mkdir "$work/in$n"
  for i in $(seq -w 1 "$n"); do cp "$work/p.bmp" "$work/in$n/p$i.bmp"; done
done

# The wall time of a command, its own output dropped.
seconds() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null; t1=$(date +%s.%N); echo "$t1 - $t0" | bc -l; }
median() { sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
declare -A times
for n in 1000 4000; do
  all=()
  for _ in $(seq "$runs"); do
    rm -rf "$work/out"
    all+=("$(seconds "$cli" -q -j 1 --tile-width 2 --tiles-per-row 4 --out-dir "$work/out" "$work/in$n")")
  done
  times[$n]=$(printf '%s\n' "${all[@]}" | median)
done
printf 'times (median of %s, -j 1): 1000 pictures %.2f s, 4000 pictures %.2f s\n' "$runs" "${times[1000]}" "${times[4000]}"
printf 'ratio 4000 / 1000: %.2f (4 when the work per picture does not grow with their number; aim: at most 5)\n' \
  "$(echo "${times[4000]} / ${times[1000]}" | bc -l)"
