#!/usr/bin/env bash
# End to end on real components: faults from outside the program.
#
#   e2e_faults.sh VORK3 FSKGEN
#
# - Standard output closed early (| head -n 1): decoding a recording or an endless pipe ends
#   at once, silently, by SIGPIPE (status 141) as a filter does; when the caller ignores
#   SIGPIPE, it says so in one line and exits with code 1. --listen says so in one line and
#   exits with code 1 in both cases, after closing the device.
# - A recording that shrinks while it is read: the lines before the cut, then one error line
#   saying it is cut short and exit code 1, never a crash or a hang, and only lines of the
#   recording.
# - The disk of --waterfall full (a small tmpfs when running as root, always a link to
#   /dev/full): exit code 1, one line naming the cause, no file left behind.
# - The sound server killed and at once restarted while the window and --listen record: --listen
#   reports it and exits with code 1, the window reports it and ends with code 1 on SIGTERM,
#   both within a bounded time; a new run records from the restarted server.
# - The display killed under the window, with a report showing and while recording: exit code 1
#   with the toolkit's sentence, not a crash.
#
# Works as root or not, with no sound card and no display. Every wait is bounded, and every
# process the script starts is ended on every path.
set -euo pipefail

VORK3=$(realpath "$1")
FSKGEN=$(realpath "$2")
source "$(dirname "$0")/session.sh"
# See e2e_window.sh: leaks of the audio libraries cannot be attributed at exit.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}detect_leaks=0"

FRAME=01101001110100101101011000111010
LINE="$FRAME : 7134-6B"
# About 280 s of audio, 3000 lines; and about 4 s with 40 lines.
"$FSKGEN" -b "$FRAME" -r 3000 -f wav -o "$WORK/long.wav"
"$FSKGEN" -b "$FRAME" -r 3000 -f raw -o "$WORK/long.raw"
"$FSKGEN" -b "$FRAME" -r 40 -f wav -o "$WORK/short.wav"
# For the live runs: three frames with long pauses, about 2 s.
"$FSKGEN" -b "$FRAME" -r 3 --gap 400 -f wav -o "$WORK/signal.wav" --lead-silence 2000 \
  --trail-silence 4000

# only_lines FILE: every line of FILE is the frame's line.
only_lines() {
  ! grep -v -x -F "$LINE" "$1" >/dev/null
}

# vork3_lines FILE: how many "vork3: " lines FILE has, notes aside (raw standard input gets
# one saying how it is read).
vork3_lines() {
  without_signs_of_life "$1" | grep -v '^vork3: note: ' | grep -c '^vork3: ' || true
}

# --- standard output closed early -------------------------------------------------------------
# head_one NAME COMMAND...: runs COMMAND | head -n 1, COMMAND's output to NAME.out and NAME.err,
# its status to STATUS; at most 20 s (a hang is status 124 or 137).
head_one() {
  local name=$1
  shift
  STATUS=0
  timeout -k 5 20 "$@" 2>"$WORK/$name.err" | head -n 1 >"$WORK/$name.out" ||
    STATUS=${PIPESTATUS[0]}
  [ "$STATUS" != 124 ] && [ "$STATUS" != 137 ] || fail "$name: vork3 | head -n 1 hung"
  [ "$(cat "$WORK/$name.out")" = "$LINE" ] || fail "$name: head did not get the first line"
}

# An endless pipe as input: the program can only end because its output went away.
endless() {
  while cat "$WORK/long.raw" 2>/dev/null; do :; done
}

# case: disposition of SIGPIPE, input, expected status, expected "vork3: " lines
while read -r disposition input status messages; do
  name="head-$disposition-${input##*/}"
  if [ "$input" = - ]; then
    head_one "$name" env --"$disposition"-signal=PIPE "$VORK3" - < <(endless)
  else
    head_one "$name" env --"$disposition"-signal=PIPE "$VORK3" "$WORK/$input"
  fi
  [ "$STATUS" = "$status" ] || fail "$name: status $STATUS, expected $status"
  [ "$(vork3_lines "$WORK/$name.err")" = "$messages" ] || fail "$name: not $messages messages"
  [ "$messages" = 0 ] || grep -q "Broken pipe" "$WORK/$name.err" || fail "$name: no cause"
done <<'CASES'
default long.wav 141 0
default - 141 0
ignore long.wav 1 1
ignore - 1 1
CASES
echo "e2e: recording | head -n 1: ends by SIGPIPE (141), or exit code 1 and one line when it is ignored"

# --- a recording that shrinks while it is read ----------------------------------------------
# The output goes into a pipe that nobody reads yet, so the program stops with the file half
# read; the file is cut, and then the pipe is read. Cut into the header, at a sample boundary
# behind the reader, and in the unread part (an odd size, mid-sample).
# read_position PID FILE: how far the process has read FILE.
read_position() {
  local fd
  for fd in /proc/"$1"/fd/*; do
    if [ "$(readlink "$fd")" = "$2" ]; then
      awk '/^pos:/ { print $2 }' "/proc/$1/fdinfo/${fd##*/}"
      return
    fi
  done
  echo 0
}
mkfifo "$WORK/lines.fifo"
for cut in 30 1000000 4000001; do
  cp "$WORK/long.wav" "$WORK/shrinking.wav"
  # Held open here, so that the program's open of the pipe does not wait for a reader.
  exec 3<>"$WORK/lines.fifo"
  "$VORK3" "$WORK/shrinking.wav" >"$WORK/lines.fifo" 2>"$WORK/shrink.err" 3>&- &
  VPID=$!
  PIDS+=("$VPID")
  # The pipe holds about 1500 lines; the program then waits with about half of the file read.
  for _ in $(seq 200); do
    position=$(read_position "$VPID" "$(realpath "$WORK/shrinking.wav")")
    [ "$position" -lt 2500000 ] || break
    sleep 0.1
  done
  [ "$position" -ge 2500000 ] || fail "vork3 read only $position bytes in 20 s"
  kill -0 "$VPID" 2>/dev/null || fail "vork3 ended before its output was read"
  truncate -s "$cut" "$WORK/shrinking.wav"
  timeout 20 cat <"$WORK/lines.fifo" >"$WORK/shrink.out" 3>&- &
  CAT_PID=$!
  exec 3>&-
  wait_exit "$VPID" 20
  wait "$CAT_PID" || fail "the reader of the lines did not end"
  # The header gives the length the file had: ending before it is an error, not success.
  [ "$EXIT_CODE" = 1 ] || fail "cut to $cut bytes: exit code $EXIT_CODE, expected 1"
  [ "$(vork3_lines "$WORK/shrink.err")" = 1 ] || fail "cut to $cut bytes: not one message"
  grep -q "shrinking.wav: it ends at .*: it is cut short" "$WORK/shrink.err" ||
    fail "cut to $cut bytes: the message does not say where it is cut: $(cat "$WORK/shrink.err")"
  only_lines "$WORK/shrink.out" || fail "cut to $cut bytes: lines that are not in the recording"
  [ -s "$WORK/shrink.out" ] || fail "cut to $cut bytes: the lines before the cut are lost"
  echo "e2e: recording cut to $cut bytes while read: exit code $EXIT_CODE," \
    "$(wc -l <"$WORK/shrink.out") of 3000 lines"
done

# --- the disk of --waterfall full ------------------------------------------------------------
# waterfall_full NAME RECORDING OUT LINES: --waterfall OUT fails with exit code 1 and one line with
# the cause, after printing the recording's LINES lines; nothing is left in OUT's folder or the temporary one.
mkdir "$WORK/tmp"
waterfall_full() {
  local name=$1 recording=$2 out=$3 expected=$4
  CODE=0
  TMPDIR="$WORK/tmp" timeout 20 "$VORK3" "$recording" --waterfall "$out" \
    >"$WORK/$name.out" 2>"$WORK/$name.err" || CODE=$?
  [ "$CODE" = 1 ] || fail "$name: exit code $CODE, expected 1"
  [ "$(vork3_lines "$WORK/$name.err")" = 1 ] || fail "$name: not one message"
  grep -q "No space left on device" "$WORK/$name.err" || fail "$name: the cause is not named"
  [ "$(wc -l <"$WORK/$name.out")" = "$expected" ] || fail "$name: lines are missing"
  [ -z "$(ls -A "$WORK/tmp")" ] || fail "$name: files left in the temporary folder"
}
ln -s /dev/full "$WORK/full.png"
waterfall_full full-device "$WORK/long.wav" "$WORK/full.png" 3000
echo "e2e: --waterfall to /dev/full: exit code 1, $(cat "$WORK/full-device.err")"
# A 64 KiB disk: the rows of the long recording do not fit; those of the short one (43 KB) do,
# and then the picture does not.
mkdir "$WORK/disk"
if [ "$(id -u)" = 0 ] && mount -t tmpfs -o size=64k vork3-e2e "$WORK/disk" 2>/dev/null; then
  for run in "rows long.wav w.png 3000" "picture short.wav w.pgm 40" "picture short.wav w.png 40"; do
    read -r stage recording out lines <<<"$run"
    waterfall_full "disk-$stage-$out" "$WORK/$recording" "$WORK/disk/$out" "$lines"
    [ -z "$(ls -A "$WORK/disk")" ] || { umount "$WORK/disk"; fail "files left on the full disk"; }
  done
  umount "$WORK/disk"
  echo "e2e: --waterfall on a full 64 KiB disk (rows, then picture): exit code 1, nothing left"
else
  echo "e2e: not root or no tmpfs: the full disk is checked with /dev/full only"
fi

start_display
start_sound_server

# --- --listen | head -n 1 -----------------------------------------------------------------------
for disposition in default ignore; do
  name="head-$disposition-listen"
  (head_one "$name" env --"$disposition"-signal=PIPE "$VORK3" --listen &&
    echo "$STATUS" >"$WORK/$name.status") &
  PIDS+=($!)
  wait_for_recording 20
  timeout 30 paplay --device=e2e_sink "$WORK/signal.wav" || fail "paplay failed"
  wait_until 10 "--listen | head -n 1 to end" test -s "$WORK/$name.status"
  [ "$(cat "$WORK/$name.status")" = 1 ] || fail "$name: status $(cat "$WORK/$name.status")"
  [ "$(vork3_lines "$WORK/$name.err")" = 1 ] || fail "$name: not one message"
  grep -q "Broken pipe" "$WORK/$name.err" || fail "$name: no cause"
done
echo "e2e: --listen | head -n 1: $(cat "$WORK/$name.err"), exit code 1"

# --- the sound server killed and restarted while the window and --listen record ----------------
"$VORK3" >"$WORK/window.out" 2>"$WORK/window.err" &
WINDOW_PID=$!
PIDS+=("$WINDOW_PID")
"$VORK3" --listen >"$WORK/listen.out" 2>"$WORK/listen.err" &
LISTEN_PID=$!
PIDS+=("$LISTEN_PID")
# Audio flowing, not only streams opened: a kill before the streams start is another failure.
wait_until 20 "two recording streams" sh -c \
  "[ \$(pactl list source-outputs | grep -c 'application.process.binary = \"vork3\"') = 2 ]"
timeout 30 paplay --device=e2e_sink "$WORK/signal.wav" || fail "paplay failed"
wait_until 15 "a line in the window and from --listen" sh -c \
  "[ -s '$WORK/window.out' ] && [ -s '$WORK/listen.out' ]"
# stamp_when FILE COMMAND...: in the background, the time (ns) when COMMAND first succeeds
# goes to FILE; polled every 20 ms, for at most 15 s. The restart of the server, which takes
# its own time, is then not counted.
stamp_when() {
  local file=$1
  shift
  (for _ in $(seq 750); do
    if "$@" >/dev/null 2>&1; then
      date +%s%N >"$file"
      break
    fi
    sleep 0.02
  done) &
  PIDS+=($!)
}
stamp_when "$WORK/listen.ended" sh -c "! kill -0 $LISTEN_PID"
stamp_when "$WORK/window.reported" grep -q "Error: MMSYSERR_NODRIVER" "$WORK/window.err"
KILLED=$(date +%s%N)
kill -KILL "$SERVER_PID"
start_sound_server
wait_exit "$LISTEN_PID" 5
[ "$EXIT_CODE" = 1 ] || fail "--listen exited with $EXIT_CODE after the server died, expected 1"
[ "$(vork3_lines "$WORK/listen.err")" = 1 ] || fail "--listen: not exactly one vork3: line"
wait_until 10 "the window's report" grep -q "Error: MMSYSERR_NODRIVER" "$WORK/window.err"
wait_until 2 "the times" test -s "$WORK/listen.ended" -a -s "$WORK/window.reported"
LISTEN_MS=$((($(cat "$WORK/listen.ended") - KILLED) / 1000000))
WINDOW_MS=$((($(cat "$WORK/window.reported") - KILLED) / 1000000))
kill -0 "$WINDOW_PID" 2>/dev/null || fail "the window ended before its report was dismissed"
kill -TERM "$WINDOW_PID"
wait_exit "$WINDOW_PID" 15
[ "$EXIT_CODE" = 1 ] || fail "the window exited with $EXIT_CODE after the server died, expected 1"
only_lines "$WORK/window.out" && only_lines "$WORK/listen.out" || fail "damaged lines"
echo "e2e: server killed and restarted: --listen ended with exit code 1 after ${LISTEN_MS} ms," \
  "the window reported it after ${WINDOW_MS} ms and ended with exit code 1 on SIGTERM"
# The restarted server serves a new run.
"$VORK3" --listen >"$WORK/again.out" 2>"$WORK/again.err" &
VPID=$!
PIDS+=("$VPID")
wait_for_recording 20
timeout 30 paplay --device=e2e_sink "$WORK/signal.wav" || fail "paplay failed"
wait_until 15 "three lines from the restarted server" sh -c "[ \$(wc -l <'$WORK/again.out') -ge 3 ]"
kill -INT "$VPID"
wait_exit "$VPID" 5
[ "$EXIT_CODE" = 0 ] || fail "--listen on the restarted server exited with $EXIT_CODE"
echo "e2e: a new --listen records from the restarted server"

# --- the display killed under the window -------------------------------------------------------
# With a report showing (no sound server), then while recording.
for state in report recording; do
  if [ "$state" = report ]; then
    kill -KILL "$SERVER_PID"
    wait_exit "$SERVER_PID" 5
  else
    start_sound_server
  fi
  "$VORK3" >"$WORK/display-$state.out" 2>"$WORK/display-$state.err" &
  VPID=$!
  PIDS+=("$VPID")
  if [ "$state" = report ]; then
    wait_until 30 "the report" grep -q "Error: " "$WORK/display-$state.err"
  else
    wait_for_recording 20
    timeout 30 paplay --device=e2e_sink "$WORK/signal.wav" || fail "paplay failed"
    wait_until 15 "a line" test -s "$WORK/display-$state.out"
  fi
  kill -KILL "$XVFB_PID"
  wait_exit "$VPID" 10
  [ "$EXIT_CODE" = 1 ] || fail "display lost with a $state: exit code $EXIT_CODE, expected 1"
  grep -q "X11 connection broke" "$WORK/display-$state.err" || fail "display lost: not reported"
  # The new display must not be read from the old one's file.
  rm -f "$WORK/display"
  [ "$state" = recording ] || start_display
done
echo "e2e: display lost with a report showing and while recording: exit code 1, no crash"
echo "e2e: PASSED"
