# Sourced by the window tests and scripts/test.
#   start_xvfb SCREEN    starts a virtual display on a free number (Xvfb picks it, no guess that
#                        may be taken), exports DISPLAY and sets xvfb to its process id
#   use_display SCREEN   the display given when it answers, else start_xvfb
#   wait_window NAME SECONDS   waits for a visible top-level window whose name matches; prints its id
#   winpath PATH         a Linux path as the Windows program sees it through Wine's Z: drive
xvfb=""
start_xvfb() {
  local number_file n
  number_file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 "$1" -nolisten tcp 3>"$number_file" >/dev/null 2>&1 &
  xvfb=$!
  for _ in $(seq 100); do [ -s "$number_file" ] && break; sleep 0.1; done
  n=$(tr -dc 0-9 < "$number_file")
  rm -f "$number_file"
  [ -n "$n" ] || return 1
  export DISPLAY=":$n"
  for _ in $(seq 50); do xdotool getmouselocation >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
use_display() {
  if [ -n "${DISPLAY:-}" ] && xdotool getmouselocation >/dev/null 2>&1; then return 0; fi
  start_xvfb "$1"
}

wait_window() {  # name seconds
  local deadline=$((SECONDS + $2)) id
  while [ $SECONDS -lt $deadline ]; do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | tail -n 1)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.2
  done
  return 1
}
winpath() { echo "Z:${1//\//\\}"; }
