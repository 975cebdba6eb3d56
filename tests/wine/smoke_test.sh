#!/usr/bin/env bash
# Plays the Windows build of the game under wine, in tmux panes on a socket
# of its own, and checks what a player would see:
#   - the title screen shows, and a key starts play;
#   - the game draws on the alternate screen, and frames overwrite each
#     other in place: the pane's history stays empty;
#   - the status line under the frame reads "Speed: 3x.xxxxxx km/h Score: 0 ";
#   - a figure that never jumps hits a pole, and the game-over screen shows
#     the same final score and speed on every platform;
#   - a key starts the next run; the cursor is hidden while playing;
#   - Ctrl-C on the title, during play and on the game-over screen ends the
#     program with the status of an interrupted Windows program, leaves the
#     alternate screen, and gives back the cursor and the line printed before
#     the game;
#   - a window of 50x15 gets the size notice instead of the frame;
#   - the test entry of the game (tests/wine/screen_choice_game.cpp, the
#     same console), told to draw with console calls in a screen buffer of
#     its own (where escape sequences cannot be used), plays and gives the
#     user's buffer back;
#   - the same, told to send the screen model's escape sequences through a
#     pipe to the terminal (wine's console passes them on without acting on
#     them, so only a terminal behind a pipe shows that path), plays a run to
#     the end and the next, sends the frame's ground once in a run rather
#     than with every frame, shows the size notice in a 50x15 window, and
#     gives the screen back after Ctrl-C;
#   - with no console to read keys from, the program says so on standard
#     error and ends with status 1.
# Every wait polls the screen until a deadline. Nothing here depends on how
# fast wine runs: the first start of wine on a fresh prefix takes a while.
#
# Usage: smoke_test.sh path/to/polejump.exe work-directory
#        [path/to/polejump_screen_choice_game.exe]
# The wine prefix is kept in the work directory, unless WINEPREFIX is set.
set -euo pipefail

exe=$(realpath "$1")
work=$(realpath "$2")
choice_exe=${3:+$(realpath "$3")}
mkdir -p "$work"
export WINEPREFIX=${WINEPREFIX:-$work/wineprefix}
export WINEDEBUG=-all
wine=$(command -v wine)

socket=$work/tmux-smoke.sock
session=smoke
exit_file=$work/smoke-exit-status
rm -f "$exit_file"
# Windows ends a program interrupted by Ctrl-C with 0xC000013A; wine passes
# on its lowest 8 bits as the exit status.
interrupted_status=$((0xC000013A & 0xFF))
before_line='Printed before the game.'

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

# start WIDTH HEIGHT COMMAND: runs COMMAND (shell text) in a fresh pane of
# that size, after a line of the user's; its exit status goes to $exit_file.
start() {
  tmux -S "$socket" kill-session -t "$session" 2>/dev/null || true
  rm -f "$exit_file"
  tmux -S "$socket" -f /dev/null new-session -d -s "$session" -x "$1" -y "$2" \
    "echo '$before_line'; $3; echo \$? > \"$exit_file\"; sleep 600"
  tmux -S "$socket" set-option -t "$session" history-limit 1000 >/dev/null
}

# The user's screen as it was: the alternate screen left, the line printed
# before the game back, the cursor shown.
screen_given_back() {
  [[ $(pane '#{alternate_on}') == 0 && $(pane '#{cursor_flag}') == 1 ]] &&
    shows "^${1:-$before_line}\$"
}

# interrupt [LINE]: Ctrl-C ends the program as it ends any Windows program,
# and the user's screen, with LINE (the line printed before the game), is
# back.
interrupt() {
  tmux -S "$socket" send-keys -t "$session" C-c
  wait_for 30 "end of the program after Ctrl-C" test -s "$exit_file"
  local status
  status=$(<"$exit_file")
  ((status == interrupted_status)) ||
    fail "exit status $status after Ctrl-C, not $interrupted_status (0xC000013A)"
  wait_for 10 "the user's screen given back" screen_given_back "${1:-}"
}

alternate_screen() { [[ $(pane '#{alternate_on}') == 1 ]]; }

start 80 25 "\"$wine\" \"$exe\""

echo "title screen (the first start of wine may take a while)"
wait_for 120 "title screen" shows '^Press any key to start\.$'
[[ $(pane '#{history_size}') == 0 ]] || fail "the title screen scrolled"
alternate_screen || fail "the title is not on the alternate screen"
hides "^$before_line\$" || fail "the line before the game shows under the title"

echo "a key starts play"
tmux -S "$socket" send-keys -t "$session" x
wait_for 30 "frame with the status line below it" frame_in_place
hides 'Press any key' || fail "the title is still shown during play"
[[ $(pane '#{cursor_flag}') == 0 ]] || fail "the cursor is shown during play"
alternate_screen || fail "play is not on the alternate screen"
first_status=$(status_line)
echo "  first status line seen: '$first_status'"

echo "frames overwrite each other in place"
changed() { frame_in_place && [[ $(status_line) != "$first_status" ]]; }
wait_for 30 "second frame" changed
[[ $(pane '#{history_size}') == 0 ]] || fail "frames scroll instead of overwriting"

game_over() {
  wait_for 60 "game-over screen" shows '^You are dead\.$'
  wait_for 10 "final score and speed" shows '^Press any key to try again\.$'
  shows '^Final score: 0$' || fail "final score is not 0"
  # The poles come from the game's own random sequence, the same everywhere,
  # so a run without a jump always ends at this speed.
  shows '^Final speed: 31\.749973 km/h$' || fail "final speed differs from every other platform"
  hides "$ground" || fail "the frame is still shown under the game-over screen"
  [[ $(pane '#{history_size}') == 0 ]] || fail "the game-over screen scrolled"
}

echo "a figure that never jumps hits a pole"
game_over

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

echo "Ctrl-C on the game-over screen ends the program and gives the screen back"
game_over
interrupt

echo "Ctrl-C on the title"
start 80 25 "\"$wine\" \"$exe\""
wait_for 60 "title screen" shows '^Press any key to start\.$'
interrupt

echo "Ctrl-C during play"
start 80 25 "\"$wine\" \"$exe\""
wait_for 60 "title screen" shows '^Press any key to start\.$'
tmux -S "$socket" send-keys -t "$session" x
wait_for 30 "frame" frame_in_place
interrupt

echo "a 50x15 window gets the size notice instead of the frame"
start 50 15 "\"$wine\" \"$exe\""
notice='^Make the terminal at least 60x21 to play\.$'
title_or_notice() { shows '^Press any key to start\.' || shows "$notice"; }
wait_for 60 "title screen or size notice" title_or_notice
# The title may be shown before the first wait for room, in which case a
# key starts play and the notice comes then.
shows "$notice" || tmux -S "$socket" send-keys -t "$session" x
wait_for 30 "size notice" shows "$notice"
[[ $(screen | sed -n 1p) =~ $notice ]] || fail "the notice is not on the first line"
hides '#{10}' || fail "the frame is shown in a window too small for it"
hides '^Speed: ' || fail "the status line is shown in a window too small for it"
first_screen=$(screen)
# The world stands still: nothing is redrawn while the window stays small.
deadline=$((SECONDS + 2))
while ((SECONDS < deadline)); do
  [[ $(screen) == "$first_screen" ]] || fail "the screen changed while the window was too small"
  sleep 0.1
done
interrupt

if [[ $choice_exe ]]; then
  echo "console calls in a buffer of the game's own: play, and Ctrl-C"
  start 80 25 "\"$wine\" \"$choice_exe\" console-calls"
  wait_for 60 "title screen" shows '^Press any key to start\.$'
  tmux -S "$socket" send-keys -t "$session" x
  wait_for 30 "frame with the status line below it" frame_in_place
  hides "^$before_line\$" || fail "the frame is not in a buffer of its own"
  ! alternate_screen || fail "escape sequences used where the console calls were forced"
  [[ $(pane '#{cursor_flag}') == 0 ]] || fail "the cursor is shown during play"
  wait_for 30 "a later frame" changed
  # Wine's console shows only what was written through it: the line before
  # the game comes back only if it was.
  tmux -S "$socket" send-keys -t "$session" C-c
  wait_for 30 "end of the program after Ctrl-C" test -s "$exit_file"
  status=$(<"$exit_file")
  ((status == interrupted_status)) ||
    fail "exit status $status after Ctrl-C, not $interrupted_status (0xC000013A)"
  wait_for 10 "the cursor shown again" test "$(pane '#{cursor_flag}')" == 1
  hides "$ground" || fail "the game's buffer is still shown after the end"

  echo "console calls in a buffer of the game's own: the user's buffer comes back"
  # cmd writes the line through wine's console, into the user's buffer. The
  # exit status is cmd's here; the game's was checked above.
  choice_name=$(basename "$choice_exe")
  start 80 25 "cd \"$(dirname "$choice_exe")\" && \"$wine\" cmd /c 'echo In the console before the game.&& $choice_name console-calls'"
  wait_for 60 "title screen" shows '^Press any key to start\.$'
  hides '^In the console before the game\.$' || fail "the user's buffer shows under the title"
  tmux -S "$socket" send-keys -t "$session" C-c
  wait_for 30 "end of the program after Ctrl-C" test -s "$exit_file"
  wait_for 10 "the user's buffer given back" screen_given_back 'In the console before the game\.'

  # The game's keys still come from wine's console; its output goes through
  # the pipe, whose reader ignores Ctrl-C so that it passes on what the game
  # writes on its way out. The script ends with the game's exit status.
  stream=$work/smoke-escapes-pipe.out
  pipe_script=$work/smoke-escapes-pipe.sh
  printf '%q %q escapes-through-pipe | (trap "" INT; exec tee %q)\nexit ${PIPESTATUS[0]}\n' \
    "$wine" "$choice_exe" "$stream" >"$pipe_script"

  echo "escape sequences through a pipe (the screen model): title, two runs, Ctrl-C"
  start 80 25 "bash \"$pipe_script\""
  wait_for 60 "title screen" shows '^Press any key to start\.$'
  alternate_screen || fail "the title is not on the alternate screen"
  tmux -S "$socket" send-keys -t "$session" x
  wait_for 30 "frame with the status line below it" frame_in_place
  [[ $(pane '#{cursor_flag}') == 0 ]] || fail "the cursor is shown during play"
  first_status=$(status_line)
  wait_for 30 "a later frame" changed
  [[ $(pane '#{history_size}') == 0 ]] || fail "frames scroll instead of overwriting"
  game_over
  # Only changed cells are sent: the ground, the same in every frame, went
  # out once in the whole run, and the cursor was addressed to the changes.
  grounds=$(grep -o '#\{60\}' "$stream" | wc -l)
  ((grounds == 1)) || fail "the ground was sent $grounds times in one run, not once"
  grep -q $'\e\\[[0-9]*;[0-9]*H' "$stream" || fail "no cursor address in the output"
  # Past the game-over screen's half-second hold, as above.
  last_press=0
  wait_for 30 "frame of the next run" press_until_play
  hides 'You are dead' || fail "the game-over screen is still shown"
  interrupt

  echo "escape sequences through a pipe (the screen model): the size notice"
  start 50 15 "bash \"$pipe_script\""
  wait_for 60 "title screen or size notice" title_or_notice
  shows "$notice" || tmux -S "$socket" send-keys -t "$session" x
  wait_for 30 "size notice" shows "$notice"
  [[ $(screen | sed -n 1p) =~ $notice ]] || fail "the notice is not on the first line"
  hides '#{10}' || fail "the frame is shown in a window too small for it"
  interrupt
fi

echo "with no keyboard to read, the title shows and the program says so, with status 1"
# Outside a terminal wine gives the program no console: it has no keyboard.
status=0
timeout 60 "$wine" "$exe" </dev/null >"$work/smoke-no-console.out" 2>"$work/smoke-no-console.err" ||
  status=$?
((status != 124)) || fail "still running 60 s after its input ended"
((status == 1)) || fail "exit status $status without a keyboard"
grep -q '^Press any key to start\.' "$work/smoke-no-console.out" ||
  fail "no title screen written without a console"
# Output that is not a console gets the game's text alone: its clears and
# cursor homes are console calls, which a file cannot take.
! grep -q $'\e' "$work/smoke-no-console.out" || fail "escape sequences written to a file"
grep -q '^polejump: no keyboard: ' "$work/smoke-no-console.err" ||
  fail "no word of the missing keyboard on standard error"

echo "PASS"
