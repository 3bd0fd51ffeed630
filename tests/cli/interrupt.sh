#!/usr/bin/env bash
# Ctrl+C during a run of many pictures: the tool, sent SIGINT once its first picture is done and
# again and again while it stops, as an impatient user presses it, stops starting pictures,
# abandons the ones it is making (no temporary or partial file is left), says how many it made and
# ends with 130: no press ends it before that. Every output left is whole: the one-picture
# command's.
#   tests/cli/interrupt.sh CLI
set -uo pipefail
cli=$1
work=$(mktemp -d /tmp/velmira-interrupt.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in"
convert -size 3000x2000 -seed 3 plasma:fractal -quality 90 "$work/in/p00.jpg" || exit 1
for i in $(seq -w 1 15); do cp "$work/in/p00.jpg" "$work/in/p$i.jpg"; done
"$cli" "$work/in/p00.jpg" "$work/reference.bmp" || exit 1

"$cli" -j 2 --out-dir "$work/out" "$work/in" > "$work/log" 2>&1 &
pid=$!
for _ in $(seq 1 600); do
  grep -q '^1/16 ' "$work/log" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.2
done
kill -INT "$pid"
# Presses a few milliseconds apart until it has ended (its zombie takes them too, so a bound).
for _ in $(seq 1 200); do
  sleep 0.005
  kill -INT "$pid" 2>/dev/null || break
done
wait "$pid"
rc=$?
failures=0
fail() { echo "interrupt: FAILED: $*"; failures=$((failures + 1)); }
[ "$rc" = 130 ] || fail "exit code $rc, not 130"
grep -q '^Stopped: [0-9]* of 16 mosaics made' "$work/log" || fail "no line saying how many were made"
made=0
for f in "$work/out"/*; do
  [ -e "$f" ] || continue
  case $f in
    *-mosaic.bmp) cmp -s "$f" "$work/reference.bmp" || fail "$(basename "$f") is not whole"; made=$((made + 1)) ;;
    *) fail "left behind: $(basename "$f")" ;;
  esac
done
[ "$made" -lt 16 ] || fail "all 16 were made: the stop came too late to show anything"
grep -q "^Stopped: $made of 16" "$work/log" || fail "the count said is not the $made files made"
[ $failures = 0 ] || sed 's/^/  log: /' "$work/log"
echo "interrupt: $made of 16 made before the stop"

# Two presses while the tool cannot stop at once: its one worker waits to open a picture that is a
# FIFO nobody writes to. After the second press it still ends as after one, once a writer comes
# and goes: that picture failed (nothing came through), the other was never begun.
mkfifo "$work/fifo"
"$cli" -j 1 --out-dir "$work/out2" "$work/fifo" "$work/in/p00.jpg" > "$work/log2" 2>&1 &
pid=$!
# Whether the tool has its own handler for SIGINT (signal 2: the mask's second bit), as it has once
# it listens for Ctrl+C.
catches() { local mask; mask=$(awk '/^SigCgt:/ {print $2}' "/proc/$pid/status" 2>/dev/null); [ -n "$mask" ] && (( 0x$mask & 2 )); }
for _ in $(seq 1 200); do catches && break; sleep 0.05; done
catches || fail "the tool never came to listen for Ctrl+C"
sleep 0.5
kill -INT "$pid"
sleep 0.3
kill -INT "$pid" 2>/dev/null
sleep 0.3
# The writer: the FIFO opened and closed again until the tool has ended.
( while [ ! -e "$work/ended" ]; do exec 3<>"$work/fifo"; exec 3>&-; sleep 0.05; done ) &
feeder=$!
wait "$pid"
rc=$?
touch "$work/ended"
wait "$feeder"
[ "$rc" = 130 ] || fail "two presses: exit code $rc, not 130"
grep -q '^Stopped: 0 of 2 mosaics made, 1 failed, 0 skipped$' "$work/log2" || {
  fail "two presses: the tool did not end as after one"
  sed 's/^/  log: /' "$work/log2"
}
[ -z "$(ls -A "$work/out2")" ] || fail "two presses: left behind: $(ls -A "$work/out2")"
exit $((failures > 0))
