#!/usr/bin/env bash
# Plays the Windows build of the game under wine, in a tmux pane on a socket
# of its own, and checks what a player would see:
#   - the title screen shows, and a key starts play;
#   - frames overwrite each other in place: the pane's history stays empty;
#   - the status line under the frame reads "Speed: 3x.xxxxxx km/h Score: 0 ";
#   - a figure that never jumps hits a pole, and the game-over screen shows
#     the same final score and speed on every platform;
#   - a key starts the next run; the cursor is hidden while playing;
#   - Ctrl-C ends the program and gives the cursor back;
#   - with no console to read keys from, the program ends with status 0.
# Every wait polls the screen until a deadline. Nothing here depends on how
# fast wine runs: the first start of wine on a fresh prefix takes a while.
#
# Usage: smoke_test.sh path/to/polejump.exe work-directory
# The wine prefix is kept in the work directory, unless WINEPREFIX is set.
set -euo pipefail

exe=$(realpath "$1")
work=$(realpath "$2")
mkdir -p "$work"
export WINEPREFIX=${WINEPREFIX:-$work/wineprefix}
export WINEDEBUG=-all
wine=$(command -v wine)

socket=$work/tmux-smoke.sock
session=smoke
exit_file=$work/smoke-exit-status
rm -f "$exit_file"

fail() {
  printf 'FAIL: %s\n--- screen ---\n' "$*" >&2
  tmux -S "$socket" capture-pane -p -t "$session" >&2 2>/dev/null || true
  exit 1
}

cleanup() {
  tmux -S "$socket" kill-server 2>/dev/null || true
  # Only the wine server of this prefix, which the test uses alone.
  wineserver -k 2>/dev/null || true
  rm -f "$socket"
}
trap cleanup EXIT

screen() { tmux -S "$socket" capture-pane -p -t "$session"; }
pane() { tmux -S "$socket" display-message -p -t "$session" "$1"; }

# wait_for SECONDS DESCRIPTION COMMAND...: runs COMMAND until it succeeds.
wait_for() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < deadline)) || fail "no $what within $seconds s"
    sleep 0.02
  done
}

shows() { screen | grep -qE -- "$1"; }
hides() { ! screen | grep -qE -- "$1"; }

# The status line ends with a space, which on screen is an empty cell.
status_pattern='^Speed: 3[01]\.[0-9]{6} km/h Score: 0 *$'
ground='^#{60}$'

# The frame is 20 lines, the ground the last of them, with the figure in
# columns 1 to 5; the status line is the 21st line. Line numbers here count
# from 1.
frame_in_place() {
  local text
  text=$(screen)
  [[ $(sed -n 20p <<<"$text") =~ ^#{60}$ ]] &&
    sed -n 1,19p <<<"$text" | grep -qE '^ .{0,4}@' &&
    sed -n 21p <<<"$text" | grep -qE "$status_pattern" &&
    [[ $(grep -cE "$ground" <<<"$text") == 1 ]]
}

status_line() { screen | sed -n 21p; }

tmux -S "$socket" -f /dev/null new-session -d -s "$session" -x 80 -y 25 \
  "\"$wine\" \"$exe\"; echo \$? > \"$exit_file\"; sleep 600"
tmux -S "$socket" set-option -t "$session" history-limit 1000 >/dev/null

echo "title screen (the first start of wine may take a while)"
wait_for 120 "title screen" shows '^Press any key to start\.$'
[[ $(pane '#{history_size}') == 0 ]] || fail "the title screen scrolled"

echo "a key starts play"
tmux -S "$socket" send-keys -t "$session" x
wait_for 30 "frame with the status line below it" frame_in_place
hides 'Press any key' || fail "the title is still shown during play"
[[ $(pane '#{cursor_flag}') == 0 ]] || fail "the cursor is shown during play"
first_status=$(status_line)
echo "  first status line seen: '$first_status'"

echo "frames overwrite each other in place"
changed() { frame_in_place && [[ $(status_line) != "$first_status" ]]; }
wait_for 30 "second frame" changed
[[ $(pane '#{history_size}') == 0 ]] || fail "frames scroll instead of overwriting"

echo "a figure that never jumps hits a pole"
wait_for 60 "game-over screen" shows '^You are dead\.$'
wait_for 10 "final score and speed" shows '^Press any key to try again\.$'
shows '^Final score: 0$' || fail "final score is not 0"
# The poles come from the game's own random sequence, the same everywhere,
# so a run without a jump always ends at this speed.
shows '^Final speed: 31\.749973 km/h$' || fail "final speed differs from every other platform"
hides "$ground" || fail "the frame is still shown under the game-over screen"
[[ $(pane '#{history_size}') == 0 ]] || fail "the game-over screen scrolled"

echo "a key starts the next run"
# The game-over screen drops the keys of its first half second: press now
# and then until the next run starts.
last_press=0
press_until_play() {
  frame_in_place && return 0
  local now=${EPOCHREALTIME/./}
  if ((now - last_press >= 300000)); then
    tmux -S "$socket" send-keys -t "$session" y
    last_press=$now
  fi
  return 1
}
wait_for 30 "frame of the next run" press_until_play
hides 'You are dead' || fail "the game-over screen is still shown"
[[ $(pane '#{history_size}') == 0 ]] || fail "the next run scrolled"

echo "Ctrl-C ends the program and shows the cursor again"
tmux -S "$socket" send-keys -t "$session" C-c
wait_for 30 "end of the program" test -s "$exit_file"
[[ $(pane '#{cursor_flag}') == 1 ]] || fail "the cursor is still hidden after the end"

echo "with no keyboard to read, the title shows and the program ends with 0"
# Outside a terminal wine gives the program no console: its input has ended.
status=0
timeout 60 "$wine" "$exe" </dev/null >"$work/smoke-no-console.out" 2>&1 || status=$?
((status != 124)) || fail "still running 60 s after its input ended"
((status == 0)) || fail "exit status $status after its input ended"
grep -q '^Press any key to start\.' "$work/smoke-no-console.out" ||
  fail "no title screen written without a console"

echo "PASS"
