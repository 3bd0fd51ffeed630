#!/usr/bin/env bash
# The time to open one large picture through the same 64-bit test plug-in, in the 64-bit program's
# own process and through its 64-bit helper process, in one run of one program under Wine: each
# the median of RUNS opens after an untimed one; prints both and their ratio.
#
#   bench/plugin-helper64-ratio.sh [WIDTH HEIGHT [RUNS]]     (default 4000 3000 5)
#
# Needs build/win64 (velmira_plugin_open_time and the test plug-ins).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
width=${1:-4000} height=${2:-3000} runs=${3:-5}
work=$(mktemp -d /tmp/velmira-helper64-ratio.XXXXXX)
trap 'rm -rf "$work"' EXIT
win64=$root/build/win64
for f in "$win64/bench/velmira_plugin_open_time.exe" "$win64/tests/plugins/vlm_basic.spi"; do
  [ -f "$f" ] || { echo "build $f first"; exit 1; }
done
# The test plug-ins' format: "VTP1", width and height (16-bit little-endian), shape 1 (24 bits,
# rows from the top), three zero bytes, then blue, green, red.
le16() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $(($1 >> 8)))"; }
{ printf 'VTP1'; le16 "$width"; le16 "$height"; printf '\x01\x00\x00\x00';
  convert -size "${width}x${height}" plasma: -seed 1 -depth 8 bgr:-; } > "$work/picture.vtp"
winpath() { echo "Z:${1//\//\\}"; }
echo "picture: ${width} x ${height}, 24 bits ($(stat -c %s "$work/picture.vtp") bytes), median of $runs opens"
"$root/scripts/wine-run" "$win64/bench/velmira_plugin_open_time.exe" "$(winpath "$win64/tests/plugins/vlm_basic.spi")" \
  "$(winpath "$work/picture.vtp")" "$runs" --64 | tr -d '\r'
