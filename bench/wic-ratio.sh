#!/bin/sh
# The time to open a 12-megapixel JPEG through the bundled import filter under wine64, in process
# (read, decode, write a bitmap file; and the whole open through TSPIBitmap), against ImageMagick
# natively on the same file: `convert photo.jpg out.bmp` and its decode alone
# (`convert photo.jpg null:`), as ratios from one run. Needs the win64 build with its benchmarks.
#   bench/wic-ratio.sh [BUILD]        (default build/win64)
set -eu
cd "$(dirname "$0")/.."
build=${1:-build/win64}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
convert -seed 1 -size 4000x3000 plasma: -quality 90 "$work/photo.jpg"
now() { date +%s.%N; }

start=$(now)
convert "$work/photo.jpg" "$work/convert.bmp"
convert_s=$(echo "$(now) - $start" | bc)
# ImageMagick's decode alone: read, then throw away.
start=$(now)
convert "$work/photo.jpg" null:
decode_only_s=$(echo "$(now) - $start" | bc)

out=$(scripts/wine-run "$build/bench/velmira_wic_time.exe" "$(ls "$build"/src/app/SusiePlugin/vlmwic.sp[ih] | head -n 1)" \
  "Z:$work/photo.jpg" "Z:$work/wic.bmp" | tr -d "\r")
read_s=$(echo "$out" | awk '/^read/ {print $2}')
decode_s=$(echo "$out" | awk '/^decode/ {print $2}')
write_s=$(echo "$out" | awk '/^write/ {print $2}')
spibitmap_s=$(echo "$out" | awk '/^spibitmap/ {print $2}')
total_s=$(echo "$read_s + $decode_s + $write_s" | bc)
# Both read the file with libjpeg: their pixels agree within a little rounding.
differing=$(compare -metric AE -fuzz 2% "$work/convert.bmp" "$work/wic.bmp" null: 2>&1 || true)

printf 'convert photo.jpg out.bmp (native):   %.3f s\n' "$convert_s"
printf 'convert photo.jpg null: (native):     %.3f s\n' "$decode_only_s"
printf 'plug-in under wine64: read %.3f s, decode %.3f s, write %.3f s, all %.3f s\n' \
  "$read_s" "$decode_s" "$write_s" "$total_s"
printf 'TSPIBitmap::LoadFromFile under wine64: %.3f s\n' "$spibitmap_s"
printf 'ratio TSPIBitmap / convert: %.2f\nratio TSPIBitmap / convert null: %.2f\n' \
  "$(echo "$spibitmap_s / $convert_s" | bc -l)" "$(echo "$spibitmap_s / $decode_only_s" | bc -l)"
printf 'ratio decode / convert: %.2f\nratio all / convert:    %.2f\nratio decode / convert null: %.2f\n' \
  "$(echo "$decode_s / $convert_s" | bc -l)" "$(echo "$total_s / $convert_s" | bc -l)" \
  "$(echo "$decode_s / $decode_only_s" | bc -l)"
printf 'pixels differing by more than 2%%: %s of 12000000\n' "$differing"
