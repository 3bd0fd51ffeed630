#!/usr/bin/env bash
# End-to-end: the real program under Wine on a virtual display, driven with the mouse and the
# keyboard as a user would. Make before Open shows the division error and the program goes on;
# Open (through the real dialog), Make, SaveFile > BitmapFile (through the real save dialog);
# the saved file must equal what the console tool makes of the same picture; the same picture as
# a PNG, opened through the bundled import filter, and in the test plug-ins' format, opened
# through that plug-in's own entry of the dialog's filter (in a 64-bit build the plug-in is a
# 32-bit one, run by the helper process), give the same mosaic; closing the window ends the
# program with exit code 0 and leaves no helper process. Leaves screenshots in the artefact folder.
#
#   tests/e2e/run.sh BUILD_DIR ARTEFACT_DIR
set -uo pipefail
build=$(realpath "$1")
artefacts=$(realpath -m "$2")
root=$(cd "$(dirname "$0")/../.." && pwd)
exe=$build/src/app/velmira.exe
cli=$build/src/cli/velmira-cli.exe
mkdir -p "$artefacts"
work=$(mktemp -d /tmp/velmira-e2e.XXXXXX)
log=$artefacts/velmira.log

fail() { echo "e2e: FAILED: $*"; import -window root "$artefacts/failure.png" 2>/dev/null; exit 1; }
step() { echo "e2e: $*"; }

for tool in Xvfb xdotool import convert; do
  command -v $tool >/dev/null || fail "$tool is not installed"
done
[ -f "$exe" ] && [ -f "$cli" ] || fail "build $exe and $cli first"

# The display given (scripts/test shares one with Wine's desktop process), else one of our own.
. "$root/tests/e2e/display.sh"
. "$root/tests/e2e/window.sh"
app=""
# A test plug-in beside the window and beside the console tool, for the span of the run.
test_plugin=vlm_e2e_$$.spi
placed=("$build/src/app/$test_plugin" "$build/src/cli/$test_plugin")
# A 64-bit build gets the 32-bit build of the plug-in, which runs in the helper process.
test_plugin_source=$build/tests/plugins/vlm_basic.spi
[ -d "$build/tests/plugins32" ] && test_plugin_source=$build/tests/plugins32/vlm_basic.spi
for place in "${placed[@]}"; do cp "$test_plugin_source" "$place" || fail "cannot place the test plug-in"; done
cleanup() {
  rm -f "${placed[@]}"
  [ -n "$app" ] && kill "$app" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
use_display 1280x1024x24 || fail "no display: Xvfb did not start"

# The picture: a gradient with a disc, as a 24-bit bitmap file.
convert -size 320x240 gradient:yellow-navy -fill red -draw "circle 160,120 160,60" \
  -type TrueColor BMP3:"$work/picture.bmp" || fail "cannot make the picture"
# The same pixels as a PNG, which only the bundled import filter reads.
convert "$work/picture.bmp" "$work/picture.png" || fail "cannot make the PNG"
ls "$build"/src/app/SusiePlugin/vlmwic.sp[ih] >/dev/null 2>&1 || fail "the bundled import filter is not beside the program"
# The same pixels in the test plug-ins' format: "VTP1", width and height as 16-bit little-endian
# numbers, shape 1 (24 bits, rows from the top), three zero bytes, then blue, green, red.
{ printf 'VTP1\x40\x01\xf0\x00\x01\x00\x00\x00'; convert "$work/picture.bmp" -depth 8 bgr:-; } > "$work/picture.vtp"

step "starting the program"
# A 32-bit plug-in starts the helper during the program's search, which takes minutes under the
# emulated 32-bit Wine here.
WINEDEBUG=-all,err+all,trace+msgbox start_window "$exe" "$log" 400
import -window root "$artefacts/start.png"

step "Make before Open shows the division error"
click "$main" $make_x $button_y
for _ in $(seq 50); do [ "$(count_windows '^velmira$')" -ge 2 ] && break; sleep 0.2; done
[ "$(count_windows '^velmira$')" -ge 2 ] || fail "no message box after Make"
import -window root "$artefacts/make-before-open.png"
# The message box's text, as Wine traces it: "0 による浮動小数点数除算." in UTF-16 escapes.
grep -q '0 \\306b\\3088\\308b\\6d6e\\52d5\\5c0f\\6570\\70b9\\6570\\9664\\7b97\.' "$log" \
  || fail "the message box does not say '0 による浮動小数点数除算.' (see $log)"
xdotool key Return
for _ in $(seq 50); do [ "$(count_windows '^velmira$')" -eq 1 ] && break; sleep 0.2; done
kill -0 $app 2>/dev/null || fail "the program ended after the message"

step "Open through the open dialog"
click "$main" $open_x $button_y
dialog=$(wait_window '^Open$' 30) || fail "no open dialog"
sleep 1
xdotool type --delay 20 "$(winpath "$work/picture.bmp")"
xdotool key Return
for _ in $(seq 50); do [ "$(count_windows '^Open$')" -eq 0 ] && break; sleep 0.2; done
sleep 1
import -window root "$artefacts/after-open.png"

step "Make"
click "$main" $make_x $button_y
sleep 2
import -window root "$artefacts/after-make.png"

step "SaveFile > BitmapFile through the save dialog"
click "$main" $save_x $button_y
sleep 1
import -window root "$artefacts/menu.png"
xdotool key Down Return
dialog=$(wait_window '^SaveBitmap$' 30) || fail "no save dialog"
sleep 1
xdotool type --delay 20 "$(winpath "$work/saved")"  # no extension: the dialog adds .bmp
xdotool key Return
for _ in $(seq 100); do [ -f "$work/saved.bmp" ] && break; sleep 0.2; done
[ -f "$work/saved.bmp" ] || fail "no file was saved"
sleep 1

step "the saved mosaic equals the console tool's"
"$root/scripts/wine-run" "$cli" "$(winpath "$work/picture.bmp")" "$(winpath "$work/expected.bmp")" \
  || fail "the console tool failed"
cmp "$work/saved.bmp" "$work/expected.bmp" || fail "the saved file differs from the console tool's mosaic"
cp "$work/saved.bmp" "$artefacts/saved.bmp"

step "a PNG opens through the open dialog with the bundled import filter"
open_file "$work/picture.png" "the PNG"
make_and_save saved-png "opening the PNG"
cmp "$work/saved-png.bmp" "$work/expected.bmp" || fail "the PNG's mosaic differs from the bitmap's"

step "the test picture opens through its plug-in's own entry of the open dialog's filter"
# The filter: All, the bundled filter (from "SusiePlugin"), the test plug-in (beside the
# program), Windows bitmap. The type box is reached by its mnemonic, two steps down from All;
# the screenshot open-picture.vtp.png shows the entry chosen.
open_file "$work/picture.vtp" "the test picture" alt+t Down Down alt+n
make_and_save saved-vtp "opening the test picture"
"$root/scripts/wine-run" "$cli" "$(winpath "$work/picture.vtp")" "$(winpath "$work/expected-vtp.bmp")" \
  || fail "the console tool failed on the test picture"
cmp "$work/saved-vtp.bmp" "$work/expected-vtp.bmp" || fail "the test picture's mosaic differs from the console tool's"
cmp "$work/saved-vtp.bmp" "$work/expected.bmp" || fail "the test picture's mosaic differs from the bitmap's"

step "closing the window ends the program with exit code 0"
close_window
for _ in $(seq 20); do pgrep -f 'velmira-spi32.exe --pipe' >/dev/null || break; sleep 0.5; done
pgrep -f 'velmira-spi32.exe --pipe' >/dev/null && fail "a plug-in helper process outlived the window"
echo "e2e: passed (screenshots in $artefacts)"
