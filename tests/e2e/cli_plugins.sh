#!/usr/bin/env bash
# The real console tool with test plug-ins in the folder "SusiePlugin" beside it: a picture in
# the test plug-ins' format reads as its bitmap file does; with --full also what --plugins lists
# for a good, a refused and a faulting plug-in, the mosaic of the plug-in's picture equal to
# that of the bitmap file and the mosaic of a JPEG; without it the picture written as PNG. Both
# ways a JPEG is read through the bundled import filter. With --full, a 64-bit build also reads the
# picture through a 32-bit plug-in in the helper process, and a tool killed while its plug-in works
# in the helper leaves no helper behind, and a folder of pictures of all three roads is made at once;
# folders of 16 pictures that only a plug-in reads, 32-bit and 64-bit, each run in its helpers,
# give the same files with -j 1 and -j 2. Without --full it runs two processes.
#
#   tests/e2e/cli_plugins.sh BUILD_DIR [--full]
set -uo pipefail
build=$(realpath "$1")
full=${2:-}
root=$(cd "$(dirname "$0")/../.." && pwd)
cli=$build/src/cli/velmira-cli.exe
plugins=$build/tests/plugins
folder=$build/src/cli/SusiePlugin
work=$(mktemp -d /tmp/velmira-cli-plugins.XXXXXX)
tag=vlm_e2e_$$
placed=()
winpath() { echo "Z:${1//\//\\}"; }
# A helper left behind by a failed check would disturb the stages after this one.
# The helpers of this build only: other builds' tests may run theirs meanwhile.
helpers() {
  local pid
  for pid in $(pgrep -f 'velmira-spi(32|64)\.exe.*--pipe'); do
    tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | grep -qF "$(winpath "$build")\\" && echo "$pid"
  done
}
cleanup() { rm -f "${placed[@]}"; rm -rf "$work"; for pid in $(helpers); do kill "$pid" 2>/dev/null; done; }
trap cleanup EXIT
fail() { echo "cli-plugins: FAILED: $*"; exit 1; }
step() { echo "cli-plugins: $*"; }
place() {  # plug-in, name in the folder
  cp "$plugins/$1.spi" "$folder/$2" || fail "cannot place $1"
  placed+=("$folder/$2")
}
[ -f "$cli" ] && [ -f "$plugins/vlm_basic.spi" ] || fail "build $cli and the test plug-ins first"
mkdir -p "$folder"

ls "$folder"/vlmwic.sp[ih] >/dev/null 2>&1 || fail "the bundled import filter is not beside the console tool"
# The picture as a bitmap file, as a JPEG and in the test format: "VTP1", width and height as 16-bit
# little-endian numbers, shape 1 (24 bits, rows from the top), three zero bytes, then blue,
# green, red from the top row down.
width=97 height=61
convert -size ${width}x${height} gradient:orange-teal -fill purple -draw "rectangle 10,10 40,30" \
  -type TrueColor BMP3:"$work/picture.bmp" || fail "cannot make the picture"
le16() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $(($1 >> 8)))"; }
{ printf 'VTP1'; le16 $width; le16 $height; printf '\x01\x00\x00\x00'; convert "$work/picture.bmp" -depth 8 bgr:-; } \
  > "$work/picture.vtp"
convert "$work/picture.bmp" -quality 95 "$work/photo.jpg" || fail "cannot make the JPEG"

place vlm_basic "${tag}_good.spi"
if [ "$full" = --full ]; then
  place vlm_notlib "${tag}_notlib.spi"
  place vlm_faultinfo "${tag}_fault.spi"
  step "--plugins lists the good plug-in and the two refused files"
  "$root/scripts/wine-run" "$cli" --plugins > "$work/list.txt" 2>&1 || fail "--plugins failed: $(cat "$work/list.txt")"
  cat "$work/list.txt"
  grep -q "${tag}_good.spi: 00IN: \*.vtp (Velmira test picture)" "$work/list.txt" || fail "the good plug-in is not listed"
  grep -q "${tag}_notlib.spi: refused: " "$work/list.txt" || fail "the file that is no library is not listed as refused"
  grep -q "${tag}_fault.spi: refused: .*GetPluginInfo failed inside the Susie plug-in" "$work/list.txt" \
    || fail "the faulting plug-in is not listed as refused"
  step "the mosaic of the plug-in's picture equals that of the bitmap file"
  "$root/scripts/wine-run" "$cli" "$(winpath "$work/picture.vtp")" "$(winpath "$work/from-plugin.bmp")" \
    || fail "the mosaic of the plug-in's picture failed"
  "$root/scripts/wine-run" "$cli" "$(winpath "$work/picture.bmp")" "$(winpath "$work/from-bitmap.bmp")" \
    || fail "the mosaic of the bitmap file failed"
  cmp "$work/from-plugin.bmp" "$work/from-bitmap.bmp" || fail "the two mosaics differ"
  step "the mosaic of a JPEG, through the bundled import filter"
  "$root/scripts/wine-run" "$cli" "$(winpath "$work/photo.jpg")" "$(winpath "$work/photo-mosaic.bmp")" \
    || fail "the mosaic of the JPEG failed"
  [ "$(identify -format %w "$work/photo-mosaic.bmp")" = 1152 ] || fail "the JPEG's mosaic is not 1152 pixels wide"
else
  # Written as PNG: the test binary leaves the imaging component out on this Wine (see scripts/test).
  step "--convert reads the plug-in's picture and writes it as PNG"
  "$root/scripts/wine-run" "$cli" --convert "$(winpath "$work/picture.vtp")" "$(winpath "$work/converted.png")" \
    || fail "the console tool could not read the plug-in's picture"
  cmp <(convert "$work/converted.png" -depth 8 rgb:-) <(convert "$work/picture.bmp" -depth 8 rgb:-) \
    || fail "the picture read through the plug-in and written as PNG differs from the bitmap file"
fi
if [ "$full" = --full ] && [ -d "$build/tests/plugins32" ]; then
  # The 64-bit tool with a 32-bit plug-in: it runs in the helper process beside the tool.
  [ -f "$build/src/cli/velmira-spi32.exe" ] || fail "the helper velmira-spi32.exe is not beside the console tool"
  rm -f "${placed[@]}"
  placed=()
  cp "$build/tests/plugins32/vlm_basic.spi" "$folder/${tag}_old32.spi" || fail "cannot place the 32-bit plug-in"
  placed+=("$folder/${tag}_old32.spi")
  step "--plugins marks the 32-bit plug-in as run in the helper"
  "$root/scripts/wine-run" "$cli" --plugins > "$work/list32.txt" 2>&1 || fail "--plugins failed: $(cat "$work/list32.txt")"
  grep -q "${tag}_old32.spi: 00IN, 32-bit in helper: \*.vtp (Velmira test picture)" "$work/list32.txt" \
    || fail "the 32-bit plug-in is not listed as run in the helper: $(cat "$work/list32.txt")"
  step "the mosaic of the picture read by the 32-bit plug-in equals that of the bitmap file"
  "$root/scripts/wine-run" "$cli" "$(winpath "$work/picture.vtp")" "$(winpath "$work/from-plugin32.bmp")" \
    || fail "the mosaic of the 32-bit plug-in's picture failed"
  cmp "$work/from-plugin32.bmp" "$work/from-bitmap.bmp" || fail "the mosaic through the helper differs"
  step "a folder at once: the picture of the 32-bit plug-in, a JPEG through the bundled filter, a bitmap file"
  mkdir -p "$work/many"
  cp "$work/picture.vtp" "$work/photo.jpg" "$work/many/"
  cp "$work/picture.bmp" "$work/many/other.bmp"
  echo "not a picture" > "$work/many/notes.txt"
  "$root/scripts/wine-run" "$cli" -j 2 --out-dir "$(winpath "$work/mosaics")" "$(winpath "$work/many")" \
    > "$work/many.txt" 2>&1 || fail "the folder run failed: $(cat "$work/many.txt")"
  cmp "$work/mosaics/picture-mosaic.bmp" "$work/from-bitmap.bmp" || fail "the plug-in's picture's mosaic differs"
  cmp "$work/mosaics/other-mosaic.bmp" "$work/from-bitmap.bmp" || fail "the bitmap file's mosaic differs"
  cmp "$work/mosaics/photo-mosaic.bmp" "$work/photo-mosaic.bmp" || fail "the JPEG's mosaic differs"
  grep -q '^3 pictures: 3 made, 0 failed, 0 skipped; 1 other file passed over' "$work/many.txt" \
    || fail "the summary is not as expected: $(cat "$work/many.txt")"
  for _ in $(seq 20); do [ -n "$(helpers)" ] || break; sleep 0.5; done
  [ -n "$(helpers)" ] && fail "a helper process outlived the console tool"
  # Sixteen pictures of four kinds in the plug-in's format.
  mkdir -p "$work/sixteen"
  for i in $(seq 0 15); do
    convert -size ${width}x${height} "gradient:rgb($((i * 16)),40,90)-rgb(250,$((255 - i * 12)),30)" \
      -type TrueColor BMP3:"$work/kind.bmp" || fail "cannot make picture $i"
    { printf 'VTP1'; le16 $width; le16 $height; printf '\x01\x00\x00\x00'; convert "$work/kind.bmp" -depth 8 bgr:-; } \
      > "$work/sixteen/p$(printf %02d $i).vtp"
  done
  for bits in 32 64; do
    step "16 pictures of a $bits-bit plug-in's format: -j 2 makes the files -j 1 makes"
    if [ $bits = 64 ]; then
      cp "$plugins/vlm_basic.spi" "$folder/${tag}_new64.sph" || fail "cannot place the 64-bit plug-in"
      placed+=("$folder/${tag}_new64.sph")
      rm -f "$folder/${tag}_old32.spi"
    fi
    for j in 1 2; do
      "$root/scripts/wine-run" "$cli" -q -j $j --out-dir "$(winpath "$work/j$j-$bits")" "$(winpath "$work/sixteen")" \
        > "$work/j$j-$bits.txt" 2>&1 || fail "-j $j failed: $(cat "$work/j$j-$bits.txt")"
      grep -q '^16 pictures: 16 made, 0 failed, 0 skipped' "$work/j$j-$bits.txt" \
        || fail "-j $j: $(cat "$work/j$j-$bits.txt")"
    done
    diff -r "$work/j1-$bits" "$work/j2-$bits" || fail "-j 2 made other files than -j 1"
  done
  cp "$build/tests/plugins32/vlm_basic.spi" "$folder/${tag}_old32.spi" || fail "cannot place the 32-bit plug-in"
  rm -f "$folder/${tag}_new64.sph"

  step "a console tool killed while its plug-in works in the helper leaves no helper behind"
  # The plug-in reports progress for a minute; the tool is killed once it has begun. The helper
  # ends when its next progress report finds the pipe to the tool broken. (A helper that is stuck
  # inside a plug-in, or still starting, relies on the job object, which Wine 8 does not end at
  # the death of the job's owner, only when its handle is closed; Windows ends it.)
  cp "$build/tests/plugins32/vlm_slow.spi" "$folder/${tag}_slow32.spi" || fail "cannot place the slow plug-in"
  placed+=("$folder/${tag}_slow32.spi" "$folder/${tag}_slow32.spi.started")
  rm -f "$folder/${tag}_old32.spi" "$folder/${tag}_slow32.spi.started"
  "$root/scripts/wine-run" "$cli" "$(winpath "$work/picture.vtp")" "$(winpath "$work/never.bmp")" > "$work/killed.txt" 2>&1 &
  tool=$!
  for _ in $(seq 600); do [ -f "$folder/${tag}_slow32.spi.started" ] && break; sleep 0.5; done
  [ -f "$folder/${tag}_slow32.spi.started" ] || fail "the slow plug-in was never called: $(cat "$work/killed.txt")"
  [ -n "$(helpers)" ] || fail "the plug-in does not run in a helper"
  kill -KILL $tool; wait $tool 2>/dev/null
  for _ in $(seq 60); do [ -n "$(helpers)" ] || break; sleep 0.5; done
  [ -n "$(helpers)" ] && fail "the helper outlived the killed console tool"
  rm -f "$folder/${tag}_slow32.spi"

  # Ctrl+C in a folder run while a plug-in decodes: one that reports progress hears "stop" at its
  # next report, one that never reports (it hangs) has its helper ended a second later. Either way
  # the run stops at once (a 60-second decode, or a hang, would otherwise hold it), saying so.
  for kind in slow hang; do
    step "Ctrl+C during a folder run stops a plug-in that $([ $kind = slow ] && echo reports progress || echo hangs)"
    cp "$build/tests/plugins32/vlm_$kind.spi" "$folder/${tag}_${kind}stop32.spi" || fail "cannot place vlm_$kind"
    placed+=("$folder/${tag}_${kind}stop32.spi" "$folder/${tag}_${kind}stop32.spi.started")
    rm -rf "$work/stop-in" "$work/stop-out"; mkdir -p "$work/stop-in"
    for i in 1 2 3; do cp "$work/picture.vtp" "$work/stop-in/p$i.vtp"; done
    "$root/scripts/wine-run" "$cli" -j 1 --out-dir "$(winpath "$work/stop-out")" "$(winpath "$work/stop-in")" \
      > "$work/stop.txt" 2>&1 &
    tool=$!
    if [ $kind = slow ]; then
      for _ in $(seq 600); do [ -f "$folder/${tag}_slowstop32.spi.started" ] && break; sleep 0.2; done
      [ -f "$folder/${tag}_slowstop32.spi.started" ] || fail "the slow plug-in was never called: $(cat "$work/stop.txt")"
    else
      for _ in $(seq 600); do [ -n "$(helpers)" ] && break; sleep 0.2; done
      sleep 2  # inside the hanging call by now
    fi
    pressed=$(date +%s%N)
    pkill -INT -f -- "$cli " || fail "no console tool to stop"
    wait $tool
    rc=$?
    took=$((($(date +%s%N) - pressed) / 1000000))
    echo "cli-plugins: ended ${took} ms after Ctrl+C"
    [ $rc = 130 ] || fail "exit code $rc after Ctrl+C, not 130: $(cat "$work/stop.txt")"
    grep -q '^Stopped: 0 of 3 mosaics made, 0 failed' "$work/stop.txt" || fail "not stopped as it should: $(cat "$work/stop.txt")"
    [ $took -lt 10000 ] || fail "the run took ${took} ms to stop"
    rm -f "$folder/${tag}_${kind}stop32.spi"
  done

  step "a plug-in that ends its helper in every picture is set aside; a good one reads the folder"
  # Found last, so tried first of the two that take the format.
  cp "$build/tests/plugins32/vlm_killprocess.spi" "$folder/${tag}_zkill32.spi" || fail "cannot place the crashing plug-in"
  placed+=("$folder/${tag}_zkill32.spi")
  cp "$build/tests/plugins32/vlm_basic.spi" "$folder/${tag}_old32.spi" || fail "cannot place the 32-bit plug-in"
  mkdir -p "$work/eight"
  for i in $(seq 1 8); do cp "$work/picture.vtp" "$work/eight/p$i.vtp"; done
  echo "not a picture" > "$work/eight/zz-notes.txt"
  "$root/scripts/wine-run" "$cli" -j 1 --out-dir "$(winpath "$work/eight-out")" "$(winpath "$work/eight")" \
    > "$work/eight.txt" 2>&1 || fail "the folder run failed: $(cat "$work/eight.txt")"
  grep -q '^8 pictures: 8 made, 0 failed, 0 skipped; 1 other file passed over' "$work/eight.txt" \
    || fail "the summary is not as expected: $(cat "$work/eight.txt")"
  for i in $(seq 1 8); do
    cmp "$work/eight-out/p$i-mosaic.bmp" "$work/from-bitmap.bmp" || fail "p$i's mosaic differs"
  done
fi
step "a file that neither the tool nor a plug-in reads is named, with what the tool reads"
echo "not a picture" > "$work/notes.txt"
"$root/scripts/wine-run" "$cli" "$(winpath "$work/notes.txt")" "$(winpath "$work/notes.bmp")" > "$work/notes.log" 2>&1 \
  && fail "a text file was made into a mosaic"
grep -q 'notes.txt" is not a picture this build reads: it reads .*JPEG.*; no installed plug-in takes it either' \
  "$work/notes.log" || fail "the message does not name the file and the formats: $(cat "$work/notes.log")"
step "a JPEG opens out of the box through the bundled import filter"
"$root/scripts/wine-run" "$cli" --convert "$(winpath "$work/photo.jpg")" "$(winpath "$work/photo-read.bmp")" \
  || fail "the console tool could not read the JPEG"
# ImageMagick reads it with the same library: at most rounding apart.
differing=$(compare -metric AE -fuzz 2% "$work/photo-read.bmp" "$work/photo.jpg" null: 2>&1)
[ "$differing" = 0 ] || fail "the JPEG read through the import filter differs from ImageMagick's reading ($differing pixels)"
echo "cli-plugins: passed"
