#!/usr/bin/env bash
# Many pictures at once: 16 JPEG photos of 4000 x 3000 (copies of four distinct ones) made with
# -j 1 and -j 2, and by two independent one-worker processes side by side on eight each (the
# ceiling of this machine for two workers). Prints the speed-ups, the -j 2 speed-up as a share of
# the ceiling, and the peak memory of -j 2 against twice one picture's peak.
#
#   bench/batch-ratio.sh [RUNS]     (default 3 runs; the median of each is taken)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
cmake --preset bench >/dev/null
cmake --build --preset bench --target velmira-cli >/dev/null
cli=$PWD/build/bench/src/cli/velmira-cli
work=$(mktemp -d /tmp/velmira-batch.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/all" "$work/half1" "$work/half2"
for i in 0 1 2 3; do
  /usr/bin/convert -size 4000x3000 -seed $((i + 1)) plasma:fractal -quality 90 "$work/p$i.jpg"
done
for n in $(seq -w 0 15); do
  cp "$work/p$((10#$n % 4)).jpg" "$work/all/p$n.jpg"
  if [ $((10#$n % 2)) = 0 ]; then cp "$work/all/p$n.jpg" "$work/half1/"; else cp "$work/all/p$n.jpg" "$work/half2/"; fi
done

# The wall time of a command, its own output dropped.
seconds() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null; t1=$(date +%s.%N); echo "$t1 - $t0" | bc -l; }
median() { sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
one=() two=() pair=()
for _ in $(seq "$runs"); do
  rm -rf "$work"/out*
  one+=("$(seconds "$cli" -q -j 1 --out-dir "$work/out1" "$work/all")")
  two+=("$(seconds "$cli" -q -j 2 --out-dir "$work/out2" "$work/all")")
  pair+=("$(seconds sh -c "'$cli' -q -j 1 --out-dir '$work/outa' '$work/half1' & '$cli' -q -j 1 --out-dir '$work/outb' '$work/half2' & wait")")
done
t1=$(printf '%s\n' "${one[@]}" | median)
t2=$(printf '%s\n' "${two[@]}" | median)
tp=$(printf '%s\n' "${pair[@]}" | median)
rm -rf "$work"/out*
peak2=$(/usr/bin/time -f %M "$cli" -q -j 2 --out-dir "$work/outm" "$work/all" 2>&1 >/dev/null | tail -n 1)
peak1=$(/usr/bin/time -f %M "$cli" "$work/all/p00.jpg" "$work/single.bmp" 2>&1 >/dev/null | tail -n 1)
printf 'times (median of %s): -j 1 %.2f s, -j 2 %.2f s, two processes %.2f s\n' "$runs" "$t1" "$t2" "$tp"
printf 'speed-up: -j 2 %.2f, two processes %.2f; -j 2 as a share of two processes: %.2f (aim: at least 0.9)\n' \
  "$(echo "$t1 / $t2" | bc -l)" "$(echo "$t1 / $tp" | bc -l)" "$(echo "($t1 / $t2) / ($t1 / $tp)" | bc -l)"
printf 'peak memory: -j 2 %.1f MiB, one picture %.1f MiB; -j 2 - 2 x one = %.1f MiB (aim: at most 16)\n' \
  "$(echo "$peak2 / 1024" | bc -l)" "$(echo "$peak1 / 1024" | bc -l)" "$(echo "($peak2 - 2 * $peak1) / 1024" | bc -l)"
