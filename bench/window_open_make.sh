#!/usr/bin/env bash
# The window's Open and Make on one picture, as a user does them (the real program under Wine,
# the open dialog, the Make button), with the time each takes until the program is idle again and
# the peak memory of its process after each. Needs a display (DISPLAY) and xdotool.
#
#   bench/window_open_make.sh BUILD_DIR PICTURE.bmp
#
# Idle: the process's CPU time has not grown for a second; the time printed runs to the last
# moment it grew (Wine's own housekeeping may add a tick after the work is done), so on a busy
# machine the CPU seconds printed beside it say more. Memory: the process's resident set (VmRSS,
# VmHWM), Wine's own included; "started" is before the open dialog loads its libraries, and is the
# rest against which Open's peak is measured: "peak above rest" is given in MiB and as a multiple
# of the picture in memory (24 bits a pixel, rows padded to four bytes).
set -uo pipefail
build=$(realpath "$1")
picture=$(realpath "$2")
root=$(cd "$(dirname "$0")/.." && pwd)
exe=$build/src/app/velmira.exe
[ -f "$exe" ] || { echo "build $exe first"; exit 1; }
. "$root/tests/e2e/display.sh"  # wait_window, winpath
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
field() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }  # kB
now() { date +%s.%N; }
# Waits until pid has used no CPU for a second, after having used some (or 10 s of none); prints
# the seconds from start to its last use.
wait_idle() {  # pid start
  local last busy=$2 same=0 worked=0 c
  last=$(cpu "$1")
  while [ $same -lt 10 ] || { [ $worked = 0 ] && [ $same -lt 100 ]; }; do
    sleep 0.1
    c=$(cpu "$1")
    [ -n "${TRACE:-}" ] && echo "  $(echo "$(now) - $2" | bc) s: $c ticks" >&2
    if [ "$c" != "$last" ]; then last=$c; busy=$(now); same=0; worked=1; else same=$((same + 1)); fi
  done
  echo "$busy - $2" | bc
}

size=$(identify -ping -format '%w %h' "$picture[0]" 2>/dev/null) || { echo "cannot tell the size of $picture"; exit 1; }
picture_kib=$(echo "$size" | awk '{print int(($1 * 3 + 3) / 4) * 4 * $2 / 1024}')

WINEDEBUG=-all "$root/scripts/wine-run" "$exe" > /dev/null 2>&1 &
launcher=$!
main=$(wait_window '^velmira$' 60) || { echo "the window did not appear"; kill $launcher; exit 1; }
pid=""
for _ in $(seq 50); do
  pid=$(pgrep -f "$exe" | while read -r p; do
    [ "$(cat /proc/$p/comm)" = velmira.exe ] && echo $p; done | head -n 1)
  [ -n "$pid" ] && break
  sleep 0.1
done
[ -n "$pid" ] || { echo "no process"; kill $launcher; exit 1; }
wait_idle "$pid" "$(now)" > /dev/null
rest=$(field "$pid" VmRSS)
echo "started: resident $(( rest / 1024 )) MiB"

xdotool mousemove --window "$main" 45 14 click 1
dialog=$(wait_window '^Open$' 30) || { echo "no open dialog"; exit 1; }
sleep 1
# Without a window manager the keys go where the pointer is unless the dialog takes the focus.
xdotool windowfocus "$dialog"
sleep 0.5
xdotool type --delay 10 "$(winpath "$picture")"
ticks=$(cpu "$pid")
start=$(now)
xdotool key Return
for _ in $(seq 100); do xdotool search --onlyvisible --name '^Open$' > /dev/null 2>&1 || break; sleep 0.1; done
seconds=$(wait_idle "$pid" "$start")
[ -n "${SHOTS:-}" ] && import -window root "$SHOTS/after-open.png"
peak=$(field "$pid" VmHWM)
echo "Open: $seconds s to idle, $(echo "scale=2; ($(cpu "$pid") - $ticks) / $(getconf CLK_TCK)" | bc) s of CPU; resident $(( $(field "$pid" VmRSS) / 1024 )) MiB, peak $(( peak / 1024 )) MiB"
echo "picture in memory: ${size% *} x ${size#* }, $(echo "$picture_kib / 1024" | bc) MiB; peak above rest: $(( (peak - rest) / 1024 )) MiB = $(echo "scale=2; ($peak - $rest) / $picture_kib" | bc) x the picture"

ticks=$(cpu "$pid")
start=$(now)
xdotool mousemove --window "$main" 225 14 click 1
seconds=$(wait_idle "$pid" "$start")
[ -n "${SHOTS:-}" ] && import -window root "$SHOTS/after-make.png"
echo "Make: $seconds s to idle, $(echo "scale=2; ($(cpu "$pid") - $ticks) / $(getconf CLK_TCK)" | bc) s of CPU; resident $(( $(field "$pid" VmRSS) / 1024 )) MiB, peak $(( $(field "$pid" VmHWM) / 1024 )) MiB"

xdotool windowfocus "$main"
xdotool key --window "$main" alt+F4
for _ in $(seq 100); do kill -0 $launcher 2>/dev/null || break; sleep 0.2; done
kill -0 $launcher 2>/dev/null && kill $launcher
exit 0
