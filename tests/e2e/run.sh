#!/usr/bin/env bash
# End-to-end: the real program under Wine on a virtual display, driven with the mouse and the
# keyboard as a user would. Make before Open shows the division error and the program goes on;
# Open (through the real dialog), Make, SaveFile > BitmapFile (through the real save dialog);
# the saved file must equal what the console tool makes of the same picture; the same picture as
# a PNG, opened through the bundled import filter, and in the test plug-ins' format, opened
# through that plug-in's own entry of the dialog's filter (in a 64-bit build the plug-in is a
# 32-bit one, run by the helper process), give the same mosaic; closing the window ends the
# program with exit code 0 and leaves no helper process. A 64-bit build then meets a 64-bit
# plug-in that crashes its helper, and opens the next picture; beside a good plug-in, the crashing
# one fails only its own try and is set aside after three pictures. Leaves screenshots in the artefact
# folder.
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

for tool in Xvfb xdotool import convert compare identify xclip; do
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
# The mosaic size an earlier run remembered is forgotten: this run starts from the default.
prefix=${VELMIRA_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/velmira/wine}
WINEPREFIX=$prefix /usr/lib/wine/wine64 reg delete 'HKCU\Software\velmira' /f >/dev/null 2>&1
# A 32-bit plug-in starts the helper during the program's search, under the emulated 32-bit Wine
# here.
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
# Its letters are drawn (not boxes) when the dialog fonts fall back to the installed IPA Gothic,
# which scripts/wine-run sets up in the prefix; the screenshot above shows them.
system_link=$("$root/scripts/wine-run" /usr/lib/x86_64-linux-gnu/wine/x86_64-windows/reg.exe query \
  'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' 2>/dev/null | tr -d '\r')
for font in Tahoma "MS Shell Dlg" "MS Shell Dlg 2"; do
  grep -q "^ *$font *REG_MULTI_SZ *ipag.ttf,IPAGothic" <<< "$system_link" \
    || fail "the prefix does not link $font to IPA Gothic: $system_link"
done
fc-list | grep -q '/ipag.ttf: IPAGothic' || fail "IPA Gothic (ipag.ttf) is not installed"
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
type_save_name "$dialog" "$(winpath "$work/saved")"  # no extension: the dialog adds .bmp
xdotool key Return
for _ in $(seq 100); do [ -f "$work/saved.bmp" ] && break; sleep 0.2; done
[ -f "$work/saved.bmp" ] || fail "no file was saved"
sleep 1

step "the saved mosaic equals the console tool's"
"$root/scripts/wine-run" "$cli" "$(winpath "$work/picture.bmp")" "$(winpath "$work/expected.bmp")" \
  || fail "the console tool failed"
cmp "$work/saved.bmp" "$work/expected.bmp" || fail "the saved file differs from the console tool's mosaic"
cp "$work/saved.bmp" "$artefacts/saved.bmp"

step "BitmapFile over a file that exists asks first: No keeps the file, Yes replaces it"
printf 'old' > "$work/existing.bmp"
for answer in n y; do
  click "$main" $save_x $button_y
  sleep 1
  xdotool key Down Return
  dialog=$(wait_window '^SaveBitmap$' 30) || fail "no save dialog"
  sleep 1
  type_save_name "$dialog" "$(winpath "$work/existing.bmp")"
  xdotool key Return
  # The system's question comes over the dialog, under the dialog's title.
  for _ in $(seq 50); do [ "$(count_windows '^SaveBitmap$')" -ge 2 ] && break; sleep 0.2; done
  [ "$(count_windows '^SaveBitmap$')" -ge 2 ] || fail "no question before replacing existing.bmp"
  import -window root "$artefacts/replace-question.png"
  answer_question '^SaveBitmap$' "$answer"
  sleep 1
  if [ $answer = n ]; then
    [ "$(cat "$work/existing.bmp")" = old ] || fail "existing.bmp changed after No"
    xdotool key Escape  # the dialog stays open for another name
    for _ in $(seq 50); do [ "$(count_windows '^SaveBitmap$')" -eq 0 ] && break; sleep 0.2; done
    [ "$(count_windows '^SaveBitmap$')" -eq 0 ] || fail "the save dialog did not close"
    sleep 1
  else
    for _ in $(seq 50); do cmp -s "$work/existing.bmp" "$work/expected.bmp" && break; sleep 0.2; done
    cmp "$work/existing.bmp" "$work/expected.bmp" || fail "existing.bmp was not replaced after Yes"
  fi
done

step "a PNG opens through the open dialog with the bundled import filter"
open_file "$work/picture.png" "the PNG"
make_and_save saved-png "opening the PNG"
cmp "$work/saved-png.bmp" "$work/expected.bmp" || fail "the PNG's mosaic differs from the bitmap's"

step "a PNG on the clipboard, as a browser puts one there, pasted with Ctrl+V"
# Another picture shown first, so that only the paste can give the PNG's mosaic.
convert -size 40x30 gradient:white-black -type TrueColor BMP3:"$work/other.bmp" || fail "cannot make other.bmp"
open_file "$work/other.bmp" "another picture, before the paste"
xclip -selection clipboard -t image/png -i "$work/picture.png" &
clip=$!
sleep 3  # until Wine has seen the new owner of the clipboard
click "$main" 100 100
press ctrl+v
sleep 2
import -window root "$artefacts/after-paste.png"
make_and_save saved-pasted "pasting the PNG"
cmp "$work/saved-pasted.bmp" "$work/expected.bmp" || fail "the pasted PNG's mosaic differs from the bitmap's"
kill $clip 2>/dev/null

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
# The helpers of this build only (of one architecture when given, 32 or 64): other builds' tests
# may run theirs meanwhile.
helpers() {  # [bits]
  local pid
  for pid in $(pgrep -f "velmira-spi${1:-(32|64)}\.exe.*--pipe"); do
    tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | grep -qF "$(winpath "$build")\\" && echo "$pid"
  done
}
for _ in $(seq 20); do [ -z "$(helpers)" ] && break; sleep 0.5; done
[ -n "$(helpers)" ] && fail "a plug-in helper process outlived the window"
# The saved formats, the mosaic sizes, the command line and the clipboard.
step "started with a picture's name, the picture opens"
start_window "$exe" "$artefacts/velmira-formats.log" 400 "$(winpath "$work/picture.bmp")"
sleep 2
import -window root "$artefacts/started-with-picture.png"
click "$main" $make_x $button_y
sleep 2

step "Save As PNG and JPEG through Ctrl+Shift+S"
press ctrl+shift+s
save_as "$work/keys.png" "$work/keys.png" "Ctrl+Shift+S, PNG"
press ctrl+shift+s
save_as "$work/keys.jpg" "$work/keys.jpg" "Ctrl+Shift+S, JPEG"
step "PNGFile and JPEGFile through the menu, the name typed without its extension"
menu_item 4
save_as "$work/menu-png" "$work/menu-png.png" "PNGFile"
menu_item 5
save_as "$work/menu-jpg" "$work/menu-jpg.jpg" "JPEGFile"
import -window root "$artefacts/after-save-as.png"

step "the PNG files equal the bitmap pixel for pixel, the JPEG files come close to it (PSNR)"
for png in keys.png menu-png.png; do
  # The header's bit depth and colour type: 8 and 2 (RGB).
  [ "$(od -An -tu1 -j24 -N2 "$work/$png" | xargs)" = "8 2" ] || fail "$png is not 8-bit RGB"
  differ=$(compare -metric AE "$work/$png" "$work/expected.bmp" null: 2>&1)
  [ "$differ" = 0 ] || fail "$png differs from the mosaic in $differ pixels"
done
for jpg in keys.jpg menu-jpg.jpg; do
  [ "$(identify -format %m "$work/$jpg")" = JPEG ] || fail "$jpg is not a JPEG file"
  psnr=$(compare -metric PSNR "$work/$jpg" "$work/expected.bmp" null: 2>&1 | cut -d' ' -f1)
  written=$(identify -format '%Q %[jpeg:sampling-factor]' "$work/$jpg")
  echo "e2e: $jpg: quality and sampling written $written, PSNR $psnr dB against the mosaic (at least 35)"
  [ "$written" = "92 1x1,1x1,1x1" ] || fail "$jpg: written as $written, not quality 92 at 4:4:4"
  awk -v p="$psnr" 'BEGIN { exit !(p == "inf" || p + 0 >= 35) }' || fail "$jpg: PSNR $psnr dB, less than 35"
done
# The window's writers are the Linux tool's: the same mosaic gives the same bytes.
native=$root/build/native/src/cli/velmira-cli
if [ -x "$native" ]; then
  "$native" --convert "$work/expected.bmp" "$work/linux.jpg" && "$native" --convert "$work/expected.bmp" "$work/linux.png" \
    || fail "the Linux tool could not write the mosaic"
  cmp -s "$work/keys.jpg" "$work/linux.jpg" || fail "the window's JPEG differs from the Linux tool's of the same mosaic"
  cmp -s "$work/keys.png" "$work/linux.png" || fail "the window's PNG differs from the Linux tool's of the same mosaic"
else
  echo "e2e: no native build: the window's files not compared with the Linux tool's"
fi

step "Copy puts the mosaic on the clipboard"
if command -v xclip >/dev/null; then
  press ctrl+c
  sleep 1
  xclip -selection clipboard -t image/bmp -o > "$work/clipboard.bmp" 2>/dev/null || fail "nothing on the clipboard as image/bmp"
  differ=$(compare -metric AE "$work/clipboard.bmp" "$work/expected.bmp" null: 2>&1)
  [ "$differ" = 0 ] || fail "the clipboard's picture differs from the mosaic ($differ)"
else
  fail "xclip is not installed"
fi

step "A3 poster: the mosaic equals the console tool's --tile-width 72 --tiles-per-row 48"
menu_item 10
import -window root "$artefacts/a3-chosen.png"
make_and_save a3 "making the A3 poster"
"$root/scripts/wine-run" "$cli" --tile-width 72 --tiles-per-row 48 "$(winpath "$work/picture.bmp")" \
  "$(winpath "$work/expected-a3.bmp")" || fail "the console tool failed on the A3 poster"
cmp "$work/a3.bmp" "$work/expected-a3.bmp" || fail "the window's A3 poster differs from the console tool's"
close_window

step "after a restart the size is still A3 poster; a save that fails keeps the old file"
# Files past 4 MiB cannot be written by this run: the A3 bitmap (20 MB) fails, its PNG does not.
cp "$work/a3.bmp" "$work/a3-before.bmp"
(trap '' XFSZ; ulimit -f 4096; WINEDEBUG=-all,err+all,trace+msgbox \
  exec "$root/scripts/wine-run" "$exe" "$(winpath "$work/picture.bmp")") > "$artefacts/velmira-limited.log" 2>&1 &
app=$!
main=$(wait_window '^velmira$' 400) || fail "the window did not appear after the restart"
sleep 3
click "$main" $make_x $button_y
sleep 3
press ctrl+shift+s
save_as "$work/a3-again.png" "$work/a3-again.png" "the A3 poster after the restart"
differ=$(compare -metric AE "$work/a3-again.png" "$work/expected-a3.bmp" null: 2>&1)
[ "$differ" = 0 ] || fail "after the restart the mosaic is not the A3 poster ($differ pixels differ)"
click "$main" $save_x $button_y
sleep 1
xdotool key Down Return
dialog=$(wait_window '^SaveBitmap$' 30) || fail "no save dialog for the failing save"
sleep 1
type_save_name "$dialog" "$(winpath "$work/a3.bmp")"
xdotool key Return
# a3.bmp exists: Yes, replace it.
for _ in $(seq 50); do [ "$(count_windows '^SaveBitmap$')" -ge 2 ] && break; sleep 0.2; done
[ "$(count_windows '^SaveBitmap$')" -ge 2 ] || fail "no question before replacing a3.bmp"
answer_question '^SaveBitmap$' y
for _ in $(seq 100); do [ "$(count_windows '^velmira$')" -ge 2 ] && break; sleep 0.2; done
[ "$(count_windows '^velmira$')" -ge 2 ] || fail "no message after the failing save"
import -window root "$artefacts/failed-save.png"
grep -q 'a3.bmp' "$artefacts/velmira-limited.log" || fail "the message does not name the chosen file (see velmira-limited.log)"
xdotool key Return
sleep 1
cmp "$work/a3.bmp" "$work/a3-before.bmp" || fail "the failing save changed the old file"
# The next run makes the default mosaic again.
menu_item 8
close_window
WINEPREFIX=$prefix /usr/lib/wine/wine64 reg delete 'HKCU\Software\velmira' /f >/dev/null 2>&1

if [ -d "$build/tests/plugins32" ]; then
  step "a 64-bit plug-in that crashes ends only its helper: the window goes on and opens the next picture"
  # The test picture's format has this one reader beside the program: a copy of the 64-bit test
  # plug-in that ends its process in GetPicture, as a crash that nothing contains does.
  rm -f "$build/src/app/$test_plugin"
  crasher=$build/src/app/vlm_e2e_crash_$$.sph
  cp "$build/tests/plugins/vlm_killprocess.spi" "$crasher" || fail "cannot place the crashing plug-in"
  placed+=("$crasher")
  start_window "$exe" "$artefacts/velmira-crash.log" 400
  [ -n "$(helpers 64)" ] || fail "the 64-bit plug-in is not loaded in a 64-bit helper"
  open_file "$work/picture.vtp" "the crashing plug-in's picture"
  for _ in $(seq 20); do [ -z "$(helpers 64)" ] && break; sleep 0.5; done
  [ -z "$(helpers 64)" ] || fail "the crashing plug-in's helper is still running: it was not called"
  kill -0 "$app" 2>/dev/null || fail "the program ended with its plug-in's helper"
  import -window root "$artefacts/after-plugin-crash.png"
  open_file "$work/picture.bmp" "a picture after the crash"
  make_and_save after-crash "opening a picture after the crash"
  cmp "$work/after-crash.bmp" "$work/expected.bmp" || fail "the mosaic after the crash differs from the bitmap's"
  close_window

  step "beside a good plug-in, the crashing one fails only its own try, and after three pictures is set aside"
  # Found first, so tried after the crashing one, which is found later and goes to the front.
  good=$build/src/app/vlm_e2e_a_good_$$.sph
  cp "$build/tests/plugins/vlm_basic.spi" "$good" || fail "cannot place the good plug-in"
  placed+=("$good")
  start_window "$exe" "$artefacts/velmira-set-aside.log" 400
  for n in 1 2 3 4; do
    before=$(helpers 64)
    open_file "$work/picture.vtp" "the test picture, time $n"
    rm -f "$work/set-aside-$n.bmp"
    make_and_save "set-aside-$n" "the test picture, time $n"
    cmp "$work/set-aside-$n.bmp" "$work/expected.bmp" || fail "time $n: the good plug-in's mosaic differs from the bitmap's"
    after=$(helpers 64)
    if [ $n -le 3 ]; then
      [ "$before" != "$after" ] || fail "time $n: the crashing plug-in was not tried first"
    else
      [ "$before" = "$after" ] || fail "time $n: the crashing plug-in was tried again after three pictures"
    fi
  done
  close_window
fi
echo "e2e: passed (screenshots in $artefacts)"
