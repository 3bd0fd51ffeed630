#!/usr/bin/env bash
# Ctrl+C during a run of many pictures: the tool, sent SIGINT once its first picture is done,
# stops starting pictures, abandons the ones it is making (no temporary or partial file is left),
# says how many it made and ends with 130. Every output left is whole: the one-picture command's.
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
exit $((failures > 0))
