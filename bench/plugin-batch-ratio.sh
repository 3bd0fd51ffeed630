#!/usr/bin/env bash
# A folder of 16 pictures of 2400 x 1800 that only a test plug-in reads, made by the 64-bit console
# tool with -j 1 and with -j 2: the median wall time of each over RUNS runs after an untimed one, and
# their ratio. --32 places the 32-bit build of the plug-in (run in velmira-spi32.exe, under this
# machine's emulated 32-bit Wine), --64 the 64-bit one (run in velmira-spi64.exe). Needs build/win64.
#
#   bench/plugin-batch-ratio.sh --32|--64 [RUNS]     (default 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
case "${1:-}" in
  --32) plugin=$root/build/win64/tests/plugins32/vlm_basic.spi; name=vlm_bench32.spi ;;
  --64) plugin=$root/build/win64/tests/plugins/vlm_basic.spi; name=vlm_bench64.sph ;;
  *) echo "usage: $0 --32|--64 [RUNS]"; exit 2 ;;
esac
runs=${2:-3}
cli=$root/build/win64/src/cli/velmira-cli.exe
[ -f "$cli" ] && [ -f "$plugin" ] || { echo "build $cli and the test plug-ins first"; exit 1; }
work=$(mktemp -d /tmp/velmira-plugin-batch.XXXXXX)
placed=$root/build/win64/src/cli/SusiePlugin/$name
trap 'rm -rf "$work" "$placed"' EXIT
cp "$plugin" "$placed"
# The test plug-ins' format: "VTP1", width and height (16-bit little-endian), shape 1 (24 bits, rows
# from the top), three zero bytes, then blue, green, red.
le16() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $(($1 >> 8)))"; }
mkdir -p "$work/in"
for i in $(seq 0 15); do
  { printf 'VTP1'; le16 2400; le16 1800; printf '\x01\x00\x00\x00'
    convert -size 2400x1800 "gradient:rgb($((i * 16)),40,90)-rgb(250,$((255 - i * 12)),30)" -depth 8 bgr:-; } \
    > "$work/in/p$(printf %02d "$i").vtp"
done
winpath() { echo "Z:${1//\//\\}"; }
seconds() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null; t1=$(date +%s.%N); echo "$t1 - $t0" | bc -l; }
median() { sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
run() { rm -rf "$work/out"; "$root/scripts/wine-run" "$cli" -q -j "$1" --out-dir "$(winpath "$work/out")" "$(winpath "$work/in")"; }
run 1 >/dev/null
one=() two=()
for _ in $(seq "$runs"); do
  one+=("$(seconds run 1)")
  two+=("$(seconds run 2)")
done
t1=$(printf '%s\n' "${one[@]}" | median)
t2=$(printf '%s\n' "${two[@]}" | median)
echo "-j 1: ${one[*]} s (median $t1)"
echo "-j 2: ${two[*]} s (median $t2)"
awk -v a="$t1" -v b="$t2" 'BEGIN { printf "-j 2 against -j 1: %.2fx\n", a / b }'
