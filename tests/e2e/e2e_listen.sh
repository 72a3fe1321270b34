#!/usr/bin/env bash
# End to end on real components: choosing the input and listening without a window, on a
# private PulseAudio server with two sources (the default "e2e_mic" and "e2e_radio").
#
#   e2e_listen.sh VORK3 FSKGEN
#
# --list-devices names both sources and marks the default; an unknown --device is refused with
# exit code 2 and the candidates. --listen, with no display, records from the non-default
# source chosen by a part of its description and prints exactly the lines of the signal played
# into it, also when the process is stopped for 5 s while the signal plays; SIGINT ends it with
# exit code 0. The window records from the source chosen by name and loses nothing while its
# display is stopped for 5 s. A sound server killed under --listen ends it with exit code 1
# within a second.
#
# Works as root or not, with no sound card and no display. Every wait is bounded, and every
# process the script starts is ended on every path.
set -euo pipefail

VORK3=$(realpath "$1")
FSKGEN=$(realpath "$2")
source "$(dirname "$0")/session.sh"
# See e2e_window.sh: leaks of the audio libraries cannot be attributed at exit.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}detect_leaks=0"

# --- a signal of 12 frames over about 9 s, and its lines: long pauses between the frames -----
FRAMES=(01101001110100101101011000111010 11100010110100101101011000111010
  0101110011010110010110100011101011)
BITS=()
for round in 1 2 3 4; do
  for f in "${FRAMES[@]}"; do BITS+=(-b "$f"); done
done
"$FSKGEN" "${BITS[@]}" --gap 400 -f wav -o "$WORK/signal.wav" --lead-silence 2000 --trail-silence 4000
"$FSKGEN" "${BITS[@]}" --gap 400 -f raw -o "$WORK/signal.raw" --lead-silence 2000 --trail-silence 4000
"$VORK3" --input "$WORK/signal.raw" >"$WORK/expected.txt"
[ "$(wc -l <"$WORK/expected.txt")" = 12 ] || fail "the recording itself does not decode to 12 lines"

start_sound_server

# --- listing and choosing -------------------------------------------------------------------
"$VORK3" --list-devices >"$WORK/list.out" 2>"$WORK/list.err" || fail "--list-devices failed"
grep -Eq '^\* +[0-9]+ +e2e_mic ' "$WORK/list.out" || fail "e2e_mic is not listed as the default"
grep -Eq '^  +[0-9]+ +e2e_radio +"Radio Receiver"' "$WORK/list.out" || fail "e2e_radio is not listed"
CODE=0
"$VORK3" --listen --device no-such-input >"$WORK/unknown.out" 2>"$WORK/unknown.err" || CODE=$?
[ "$CODE" = 2 ] || fail "an unknown device gave exit code $CODE, expected 2"
grep -q "e2e_radio" "$WORK/unknown.err" || fail "the candidates are not listed"
CODE=0
"$VORK3" --listen --device "Monitor" >"$WORK/ambiguous.out" 2>"$WORK/ambiguous.err" || CODE=$?
[ "$CODE" = 2 ] || fail "an ambiguous device gave exit code $CODE, expected 2"
echo "e2e: --list-devices names both sources; unknown and ambiguous choices give exit code 2"

# wait_for_source_output SOURCE: until vork3 records from that source.
wait_for_source_output() {
  local index
  index=$(pactl list sources short | awk -v name="$1" '$2 == name { print $1 }')
  wait_until 20 "vork3 to record from $1" sh -c \
    "pactl list source-outputs | awk '/^Source Output/{s=\"\"} /^\tSource: /{s=\$2}
      /application.process.binary = \"vork3\"/{ if (s == \"$index\") found=1 } END { exit !found }'"
}

# --- listening without a display, stopped for 5 s while the signal plays ---------------------------
env -u DISPLAY "$VORK3" --listen --device "radio receiver" >"$WORK/listen.out" 2>"$WORK/listen.err" &
VPID=$!
PIDS+=("$VPID")
wait_for_source_output e2e_radio
timeout 60 paplay --device=e2e_radio_sink "$WORK/signal.wav" &
PLAY_PID=$!
sleep 2
kill -STOP "$VPID"
sleep 5
kill -CONT "$VPID"
wait "$PLAY_PID" || fail "paplay failed"
wait_until 15 "twelve decoded lines" sh -c "[ \$(wc -l <'$WORK/listen.out') -ge 12 ]"
kill -INT "$VPID"
wait_exit "$VPID" 5
[ "$EXIT_CODE" = 0 ] || fail "--listen exited with $EXIT_CODE after SIGINT, expected 0"
diff -u "$WORK/expected.txt" "$WORK/listen.out" >&2 || fail "--listen printed other lines"
[ -z "$(without_signs_of_life "$WORK/listen.err")" ] || fail "--listen wrote to standard error"
echo "e2e: --listen on e2e_radio, stopped for 5 s: exactly the 12 lines, SIGINT gives exit code 0"

# --- the log options while listening: capture times, the filter, the summary, the picture -----
BEFORE=$(date -u +%Y-%m-%dT%H:%M:%S.000Z)
env -u DISPLAY "$VORK3" --listen --device e2e_radio --timestamps --min-quality 0.7 --summary \
  --waterfall "$WORK/heard.png" >"$WORK/stamped.out" 2>"$WORK/stamped.err" &
VPID=$!
PIDS+=("$VPID")
wait_for_source_output e2e_radio
timeout 60 paplay --device=e2e_radio_sink "$WORK/signal.wav" || fail "paplay failed"
wait_until 15 "twelve dated lines" sh -c "[ \$(wc -l <'$WORK/stamped.out') -ge 12 ]"
AFTER=$(date -u +%Y-%m-%dT%H:%M:%S.999Z)
kill -INT "$VPID"
wait_exit "$VPID" 5
[ "$EXIT_CODE" = 0 ] || fail "--listen with log options exited with $EXIT_CODE after SIGINT"
cut -d' ' -f2- "$WORK/stamped.out" | diff -u "$WORK/expected.txt" - >&2 ||
  fail "--timestamps --min-quality 0.7 changed the lines"
PREVIOUS=$BEFORE
while read -r TIME _; do
  [[ "$TIME" =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z$ ]] ||
    fail "not a UTC time with milliseconds: $TIME"
  [[ ! "$TIME" < "$PREVIOUS" && ! "$TIME" > "$AFTER" ]] ||
    fail "$TIME is not between $PREVIOUS and $AFTER"
  PREVIOUS=$TIME
done <"$WORK/stamped.out"
grep -Eqx 'vork3: [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} of audio decoded, 12 frames printed, 0 filtered out, 0 samples lost, median level -?[0-9.]+ dBFS, SNR -?[0-9.]+ dB, offset [-+][0-9.]+ Hz' \
  "$WORK/stamped.err" || fail "no summary line: $(cat "$WORK/stamped.err")"
[ "$(head -c 4 "$WORK/heard.png" | tail -c 3)" = PNG ] || fail "no waterfall picture after SIGINT"
echo "e2e: --listen --timestamps: 12 lines dated $BEFORE..$AFTER, the summary, a picture on SIGINT"

# --- the window on the chosen source, its display stopped for 5 s ------------------------------
start_display
"$VORK3" --device e2e_radio >"$WORK/window.out" 2>"$WORK/window.err" &
VPID=$!
PIDS+=("$VPID")
wait_for_source_output e2e_radio
timeout 60 paplay --device=e2e_radio_sink "$WORK/signal.wav" &
PLAY_PID=$!
sleep 2
kill -STOP "$XVFB_PID"
sleep 5
kill -CONT "$XVFB_PID"
wait "$PLAY_PID" || fail "paplay failed"
wait_until 15 "twelve decoded lines" sh -c "[ \$(wc -l <'$WORK/window.out') -ge 12 ]"
kill -TERM "$VPID"
wait_exit "$VPID" 15
[ "$EXIT_CODE" = 0 ] || fail "the window exited with $EXIT_CODE after SIGTERM, expected 0"
diff -u "$WORK/expected.txt" "$WORK/window.out" >&2 || fail "the window printed other lines"
! grep -q -e "lost" -e "Error" "$WORK/window.err" || fail "the window reported a loss or an error"
echo "e2e: the window on e2e_radio, display stopped for 5 s: exactly the 12 lines"

# --- the sound server dies under --listen ------------------------------------------------------
"$VORK3" --listen >"$WORK/died.out" 2>"$WORK/died.err" &
VPID=$!
PIDS+=("$VPID")
wait_for_source_output e2e_mic
killed_at=$(date +%s.%N)
kill -KILL "$SERVER_PID"
# It ends within a second on a quiet machine; the bound leaves room for a loaded one and for
# the sanitizer builds, and still tells an ending from a hang.
wait_exit "$VPID" 3
took=$(awk -v a="$killed_at" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
[ "$EXIT_CODE" = 1 ] || fail "after losing the server --listen exited with $EXIT_CODE, expected 1"
[ "$(without_signs_of_life "$WORK/died.err" | grep -c '^vork3: ')" = 1 ] || fail "not exactly one vork3: line"
echo "e2e: lost sound server under --listen: $(cat "$WORK/died.err"), exit code 1 after ${took}s"
echo "e2e: PASSED"
