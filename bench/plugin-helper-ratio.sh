#!/usr/bin/env bash
# The time to open one large picture through the same test plug-in in process and through the
# 64-bit program's helper process, under the same Wine, each the median of RUNS opens after an
# untimed one; prints both and their ratio.
#   32-bit (default): the 32-bit plug-in through the 32-bit helper (the 64-bit program) against in
#                     process (the 32-bit program); needs build/win64 and build/win32.
#   --64:             the 64-bit plug-in through the 64-bit helper against in process, both in one
#                     run of the 64-bit program; needs build/win64.
#
#   bench/plugin-helper-ratio.sh [--64] [WIDTH HEIGHT [RUNS]]     (default 4000 3000 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bits=32
[ "${1:-}" = --64 ] && { bits=64; shift; }
width=${1:-4000} height=${2:-3000} runs=${3:-5}
work=$(mktemp -d /tmp/velmira-helper-ratio.XXXXXX)
trap 'rm -rf "$work"' EXIT
win64=$root/build/win64 win32=$root/build/win32
needed=("$win64/bench/velmira_plugin_open_time.exe" "$win64/tests/plugins/vlm_basic.spi")
[ $bits = 32 ] && needed+=("$win32/bench/velmira_plugin_open_time.exe" "$win64/tests/plugins32/vlm_basic.spi")
for f in "${needed[@]}"; do
  [ -f "$f" ] || { echo "build $f first"; exit 1; }
done
# The test plug-ins' format: "VTP1", width and height (16-bit little-endian), shape 1 (24 bits,
# rows from the top), three zero bytes, then blue, green, red.
le16() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $(($1 >> 8)))"; }
{ printf 'VTP1'; le16 "$width"; le16 "$height"; printf '\x01\x00\x00\x00';
  convert -size "${width}x${height}" plasma: -seed 1 -depth 8 bgr:-; } > "$work/picture.vtp"
winpath() { echo "Z:${1//\//\\}"; }
run() {  # build plug-in [--64]
  "$root/scripts/wine-run" "$1/bench/velmira_plugin_open_time.exe" "$(winpath "$2")" "$(winpath "$work/picture.vtp")" \
    "$runs" "${@:3}" | tr -d '\r'
}
echo "picture: ${width} x ${height}, 24 bits ($(stat -c %s "$work/picture.vtp") bytes), median of $runs opens"
if [ $bits = 64 ]; then
  run "$win64" "$win64/tests/plugins/vlm_basic.spi" --64
  exit 0
fi
inprocess=$(run "$win32" "$win32/tests/plugins/vlm_basic.spi" | sed -n 's/^open //p')
helper=$(run "$win64" "$win64/tests/plugins32/vlm_basic.spi" | sed -n 's/^open //p')
echo "in process (32-bit program): $inprocess s"
echo "through the helper (64-bit program): $helper s"
awk -v h="$helper" -v i="$inprocess" 'BEGIN { printf "helper / in process: %.3f\n", h / i }'
