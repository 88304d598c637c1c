# shellcheck shell=bash
# Helpers to run molavestra-viza without a display: an Xvfb server, a tray host
# (trayer, XEmbed), the program's test event file, and clicks on the tray icon.
# Sourced by scripts/run-demo.sh and the end-to-end test of the demo application.
#
# The program's test hook (MOLAVESTRA_TEST_EVENTS=<file>) appends lines such as
#   setup-done | page-loaded main <uri> | tray-embedded | download-finished <path> | exit 0
# and, when the file "<file>.dump" appears, "text <window> <visible text>" for every window.

# Processes started here, ended by desktop_stop (only these, by their id).
DESKTOP_PIDS=()

# desktop_start_x <log folder>: starts Xvfb on a free display and exports DISPLAY.
# Waits up to a minute for 127.0.0.1:5051 to stop answering (a server of an earlier run
# going away); fails, naming the server's processes, if it still answers.
desktop_wait_port_free() {
  for _ in $(seq 120); do
    curl -s -o /dev/null -m 1 http://127.0.0.1:5051/ || return 0
    sleep 0.5
  done
  echo "port 5051 is held by another server: $(pgrep -a frankenphp | tr '\n' ' ')" >&2
  return 1
}

desktop_start_x() {
  local logs=$1 fifo display
  fifo=$(mktemp -u "$logs/xvfb-display.XXXXXX")
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$fifo" >"$logs/xvfb.log" 2>&1 &
  DESKTOP_PIDS+=($!)
  if ! read -r -t 20 display <"$fifo"; then
    rm -f "$fifo"
    echo "Xvfb n'a pas demarre (voir $logs/xvfb.log)" >&2
    return 1
  fi
  rm -f "$fifo"
  export DISPLAY=":$display"
  # No session bus: the tray falls back to the XEmbed icon that trayer hosts.
  unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
}

# desktop_start_tray <log folder>: a tray host at the top right of the screen.
desktop_start_tray() {
  local logs=$1
  trayer --edge top --align right --widthtype request --height 32 --SetDockType true \
    --transparent false --tint 0xcccccc >"$logs/trayer.log" 2>&1 &
  DESKTOP_PIDS+=($!)
}

# desktop_stop: ends the processes started by these helpers, last started first.
desktop_stop() {
  local i
  for ((i = ${#DESKTOP_PIDS[@]} - 1; i >= 0; i--)); do
    kill "${DESKTOP_PIDS[i]}" 2>/dev/null || true
    wait "${DESKTOP_PIDS[i]}" 2>/dev/null || true
  done
  DESKTOP_PIDS=()
}

# desktop_wait_event <events file> <extended regex> <seconds>: waits for a matching
# line anywhere in the file; prints it. Fails when the time is up.
desktop_wait_event() {
  desktop_wait_new_event "$1" 0 "$2" "$3"
}

# desktop_wait_new_event <events file> <start line> <regex> <seconds>: as above, but
# only lines after <start line> count (the file keeps earlier pages).
desktop_wait_new_event() {
  local file=$1 from=$2 pattern=$3 seconds=$4 line deadline
  deadline=$((SECONDS + seconds))
  while ((SECONDS < deadline)); do
    if line=$(tail -n "+$((from + 1))" "$file" 2>/dev/null | grep -E -m1 -- "$pattern"); then
      printf '%s\n' "$line"
      return 0
    fi
    sleep 0.2
  done
  echo "attendu en vain ($seconds s) : $pattern" >&2
  return 1
}

desktop_event_count() {
  [[ -f $1 ]] && wc -l <"$1" || echo 0
}

# desktop_page_text <events file> <pid> <window>: asks the program for the visible
# text of its windows and prints the one of <window>. (<pid> is no longer used: the
# request is a file, not a signal.)
desktop_page_text() {
  local file=$1 window=$3 from line
  from=$(desktop_event_count "$file")
  : >"$file.dump"
  line=$(desktop_wait_new_event "$file" "$from" "^text $window " 10) || return 1
  printf '%s\n' "${line#text "$window" }"
}

# desktop_main_window: id of the program's main window (title MolavestraViza).
desktop_main_window() {
  xdotool search --onlyvisible --name '^MolavestraViza$' 2>/dev/null | head -n 1
}

# desktop_focus_main: gives the keyboard focus to the main window (no window manager).
desktop_focus_main() {
  local win
  win=$(desktop_main_window) || return 1
  [[ -n $win ]] || { echo "fenetre principale introuvable" >&2; return 1; }
  xdotool windowfocus --sync "$win" 2>/dev/null || xdotool windowfocus "$win"
}

# desktop_tray_icon_center: "x y" of the centre of the first icon that trayer hosts.
desktop_tray_icon_center() {
  local tray child geometry
  tray=$(xdotool search --onlyvisible --class trayer 2>/dev/null | head -n 1)
  [[ -n $tray ]] || { echo "trayer introuvable" >&2; return 1; }
  # The embedded icon is a child window (the XEmbed socket) of trayer's window tree.
  while read -r child; do
    geometry=$(xwininfo -id "$child" 2>/dev/null) || continue
    local x y w h
    x=$(awk '/Absolute upper-left X/ {print $4}' <<<"$geometry")
    y=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$geometry")
    w=$(awk '/Width:/ {print $2}' <<<"$geometry")
    h=$(awk '/Height:/ {print $2}' <<<"$geometry")
    if ((w >= 8 && w <= 64 && h >= 8 && h <= 64)); then
      echo "$((x + w / 2)) $((y + h / 2))"
      return 0
    fi
  done < <(xwininfo -id "$tray" -tree 2>/dev/null | awk '/^ +0x[0-9a-f]+ / {print $1}')
  echo "icone de la zone de notification introuvable" >&2
  return 1
}

# desktop_tray_menu_last: opens the tray menu (right click) and chooses its last entry.
desktop_tray_menu_last() {
  local pos
  pos=$(desktop_tray_icon_center) || return 1
  # shellcheck disable=SC2086
  xdotool mousemove --sync $pos click 3
  sleep 0.5
  # GTK selects the last entry of a freshly opened menu on Up.
  xdotool key Up
  sleep 0.2
  xdotool key Return
}

# desktop_quit_from_tray <events file>: once the tray icon is embedded, chooses "Quitter"
# (the menu's last entry) and waits for the program's "exit 0"; status 1 when either
# does not come.
desktop_quit_from_tray() {
  desktop_wait_event "$1" '^tray-embedded' 20 >/dev/null || { echo "tray icon not embedded" >&2; return 1; }
  desktop_tray_menu_last
  desktop_wait_event "$1" '^exit 0$' 30 >/dev/null || { echo "the program did not exit with 0" >&2; return 1; }
}

# desktop_kill_servers_of <programdata root>: ends the server processes ("frankenphp")
# whose environment names this data folder, and only those.
desktop_kill_servers_of() {
  local root=$1 pid
  for pid in $(pgrep -x frankenphp 2>/dev/null); do
    if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "MOLAVESTRA_LOG_DIR=$root/logs"; then
      kill -9 "$pid" 2>/dev/null || true
    fi
  done
}
