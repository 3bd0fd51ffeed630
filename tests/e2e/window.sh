# Sourced by the window tests, after display.sh: the window's commands done as a user does them,
# with the mouse on its buttons and the keyboard in its dialogs. The caller sets work (the folder
# the pictures and saved files are in) and artefacts (where screenshots go), and defines
# fail MESSAGE.
#   start_window EXE LOG [SECONDS [ARGS...]]   starts the program under Wine with the arguments
#                             given; sets app (its process) and main (its window's id)
#   press KEYS...             the keys pressed with the window active
#   menu_item DOWNS           SaveFile's menu opened and the item DOWNS steps down chosen
#   save_as NAME FILE WHAT    types NAME into the Save As dialog and waits for FILE
#   close_window              Alt+F4; fails unless the program then ends with exit code 0
#   count_windows NAME        the visible top-level windows whose name matches
#   click WINDOW X Y          a left click at X, Y in the window
#   open_file PATH WHAT [KEYS...]   OpenFile, then PATH typed into the open dialog after the keys
#   make_and_save NAME WHAT   Make, then SaveFile > BitmapFile into $work/NAME.bmp

# Buttons: 90 × 24 pixels side by side, 2 pixels below the top of the client area.
open_x=45 save_x=135 make_x=225 button_y=14

count_windows() { xdotool search --onlyvisible --name "$1" 2>/dev/null | wc -l; }
click() {  # window x y (in the window)
  xdotool mousemove --window "$1" "$2" "$3" click 1
}

start_window() {  # exe log [seconds to wait for the window, 60 unless given] [arguments...]
  local exe=$1 log=$2 seconds=${3:-60}
  shift 2; [ $# -gt 0 ] && shift
  "$(dirname "${BASH_SOURCE[0]}")/../../scripts/wine-run" "$exe" "$@" > "$log" 2>&1 &
  app=$!
  main=$(wait_window '^velmira$' "$seconds") || fail "the window did not appear"
  sleep 1
}
press() {  # keys...
  xdotool windowactivate --sync "$main" 2>/dev/null || xdotool windowfocus "$main"
  xdotool key "$@"
}
# SaveFile's menu: BitmapFile, two empty items, PNGFile, JPEGFile, Copy, Screen, A4 print,
# A3 poster, Custom…, Fit to window (the separators are skipped by the arrow keys).
menu_item() {  # steps down
  click "$main" $save_x $button_y
  sleep 1
  local keys=()
  for _ in $(seq "$1"); do keys+=(Down); done
  xdotool key "${keys[@]}" Return
  sleep 1
}
# Types a name into a save dialog's "File name" field, over whatever it offers: a click in the
# field (where the system's dialog has it, at its first size), then its text selected.
type_save_name() {  # dialog window, name
  xdotool windowfocus --sync "$1" 2>/dev/null || true
  xdotool mousemove --window "$1" 321 281 click 1
  sleep 0.5
  xdotool key End shift+Home
  xdotool type --delay 20 "$2"
}
# Answers the system's question over a dialog titled title (the newest window of that title) with key.
answer_question() {  # title key
  local question
  question=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | tail -n 1)
  [ -n "$question" ] && xdotool windowfocus --sync "$question" 2>/dev/null
  sleep 0.3
  xdotool key "$2"
}
save_as() {  # name typed, file expected, what
  dialog=$(wait_window '^Save As$' 30) || fail "no Save As dialog for $3"
  sleep 1
  type_save_name "$dialog" "$(winpath "$1")"
  xdotool key Return
  for _ in $(seq 100); do [ -f "$2" ] && break; sleep 0.2; done
  [ -f "$2" ] || fail "no file was saved for $3"
  sleep 1
}
close_window() {
  xdotool windowactivate --sync "$main" 2>/dev/null || xdotool windowfocus "$main"
  xdotool key --window "$main" alt+F4
  for _ in $(seq 100); do kill -0 $app 2>/dev/null || break; sleep 0.2; done
  kill -0 $app 2>/dev/null && fail "the program did not end after closing its window"
  local code=0
  wait $app || code=$?
  app=""
  [ $code = 0 ] || fail "exit code $code"
}

# Make, then SaveFile > BitmapFile into $work/NAME.bmp through the save dialog.
make_and_save() {  # name what
  click "$main" $make_x $button_y
  sleep 2
  click "$main" $save_x $button_y
  sleep 1
  xdotool key Down Return
  dialog=$(wait_window '^SaveBitmap$' 30) || fail "no save dialog after $2"
  sleep 1
  type_save_name "$dialog" "$(winpath "$work/$1")"
  xdotool key Return
  for _ in $(seq 100); do [ -f "$work/$1.bmp" ] && break; sleep 0.2; done
  [ -f "$work/$1.bmp" ] || fail "no file was saved after $2"
  sleep 1
}
# Types a name into the open dialog, after the keys given, and waits for the dialog to go.
open_file() {  # path what [keys before the name ...]
  local path=$1 what=$2
  shift 2
  click "$main" $open_x $button_y
  dialog=$(wait_window '^Open$' 30) || fail "no open dialog for $what"
  sleep 1
  [ $# -gt 0 ] && { xdotool key "$@"; sleep 1; }
  import -window root "$artefacts/open-$(basename "$path").png"
  xdotool type --delay 20 "$(winpath "$path")"
  xdotool key Return
  for _ in $(seq 50); do [ "$(count_windows '^Open$')" -eq 0 ] && break; sleep 0.2; done
  sleep 1
}
