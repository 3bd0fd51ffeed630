#!/usr/bin/env bash
# The time to open one large picture through the same 32-bit test plug-in: through the helper
# process (the 64-bit program) against in process (the 32-bit program), under the same Wine, each
# the median of RUNS opens after an untimed one; prints both and their ratio.
#
#   bench/plugin-helper-ratio.sh [WIDTH HEIGHT [RUNS]]     (default 4000 3000 5)
#
# Needs build/win64 and build/win32 (velmira_plugin_open_time and the test plug-ins).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
width=${1:-4000} height=${2:-3000} runs=${3:-5}
work=$(mktemp -d /tmp/velmira-helper-ratio.XXXXXX)
trap 'rm -rf "$work"' EXIT
win64=$root/build/win64 win32=$root/build/win32
for f in "$win64/bench/velmira_plugin_open_time.exe" "$win32/bench/velmira_plugin_open_time.exe" \
         "$win64/tests/plugins32/vlm_basic.spi" "$win32/tests/plugins/vlm_basic.spi"; do
  [ -f "$f" ] || { echo "build $f first"; exit 1; }
done
# The test plug-ins' format: "VTP1", width and height (16-bit little-endian), shape 1 (24 bits,
# rows from the top), three zero bytes, then blue, green, red.
le16() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $(($1 >> 8)))"; }
{ printf 'VTP1'; le16 "$width"; le16 "$height"; printf '\x01\x00\x00\x00';
  convert -size "${width}x${height}" plasma: -seed 1 -depth 8 bgr:-; } > "$work/picture.vtp"
winpath() { echo "Z:${1//\//\\}"; }
run() {  # build plug-in
  "$root/scripts/wine-run" "$1/bench/velmira_plugin_open_time.exe" "$(winpath "$2")" "$(winpath "$work/picture.vtp")" "$runs" \
    | tr -d '\r' | sed -n 's/^open //p'
}
inprocess=$(run "$win32" "$win32/tests/plugins/vlm_basic.spi")
helper=$(run "$win64" "$win64/tests/plugins32/vlm_basic.spi")
echo "picture: ${width} x ${height}, 24 bits ($(stat -c %s "$work/picture.vtp") bytes), median of $runs opens"
echo "in process (32-bit program): $inprocess s"
echo "through the helper (64-bit program): $helper s"
awk -v h="$helper" -v i="$inprocess" 'BEGIN { printf "helper / in process: %.3f\n", h / i }'
