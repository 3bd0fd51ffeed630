#!/usr/bin/env bash
# Smoke run: the program starts under Wine on a virtual display, shows its window, opens its menu
# (right-click on the toolbar; the screenshot smoke-menu.png shows BitmapFile, the two empty items
# and the entries added below them), and ends with exit code 0 when the window is closed. Used for
# the 32-bit build; nothing here saves or copies, so the imaging component's encoders are not
# started.
#
#   tests/e2e/smoke.sh EXE ARTEFACT_DIR [SECONDS_TO_WAIT]
set -uo pipefail
exe=$(realpath "$1")
artefacts=$(realpath -m "$2")
wait_seconds=${3:-600}
root=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$artefacts"

# The display given (scripts/test shares one with Wine's desktop process), else one of our own.
. "$root/tests/e2e/display.sh"
app=""
trap '[ -n "$app" ] && kill $app 2>/dev/null; [ -n "$xvfb" ] && kill $xvfb 2>/dev/null' EXIT
fail() { echo "smoke: FAILED: $*"; import -window root "$artefacts/smoke-failure.png" 2>/dev/null; exit 1; }
use_display 1024x768x24 || fail "no display: Xvfb did not start"

"$root/scripts/wine-run" "$exe" > "$artefacts/smoke.log" 2>&1 &
app=$!
deadline=$((SECONDS + wait_seconds))
window=""
while [ $SECONDS -lt $deadline ] && [ -z "$window" ]; do
  kill -0 $app 2>/dev/null || fail "the program ended before showing its window"
  window=$(xdotool search --onlyvisible --name '^velmira$' 2>/dev/null | head -n 1)
  sleep 1
done
[ -n "$window" ] || fail "no window after ${wait_seconds}s"
sleep 2
import -window root "$artefacts/smoke.png"
echo "smoke: the window is shown after $((SECONDS))s"
visible() { xdotool search --onlyvisible --name '' 2>/dev/null | wc -l; }
before=$(visible)
xdotool mousemove --window "$window" 400 14 click 3
menu_deadline=$((SECONDS + 120))
while [ $SECONDS -lt $menu_deadline ] && [ "$(visible)" -le "$before" ]; do sleep 1; done
[ "$(visible)" -gt "$before" ] || fail "no menu after a right-click on the toolbar"
sleep 2
import -window root "$artefacts/smoke-menu.png"
xdotool key Escape
sleep 2
xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus "$window"
xdotool key --window "$window" alt+F4
for _ in $(seq 300); do kill -0 $app 2>/dev/null || break; sleep 0.5; done
kill -0 $app 2>/dev/null && fail "the program did not end after closing its window"
wait $app
code=$?
app=""
[ $code = 0 ] || fail "exit code $code"
echo "smoke: passed"
