#!/usr/bin/env bash
# End to end on a private PulseAudio server: the faults of a live input that nobody announces.
#
#   e2e_live_faults.sh VORK3 FSKGEN
#
# 1. --listen stopped (SIGSTOP) long enough for the server's record buffer (made small with
#    --server-buffer) to overflow while a signal plays: the loss is reported on standard error
#    and in the summary, every line printed is a line of the signal, and the --timestamps never
#    go backwards and match the signal's own spacing across the gap. Stopped for less than the
#    buffer holds, it prints every line and reports no loss, even when the server itself
#    stalled for a moment meanwhile.
# 2. The chosen input's module is unloaded under --listen: one line, exit code 1 (the stream is
#    not moved to another input).
# 3. The sound server is stopped: --listen started on it says one line within the time-out and
#    exits 1, as does one that was already listening; SIGTERM ends one at once with exit code
#    0; no waterfall file nor its temporary is left behind.
# 4. The default input is removed under --listen without --device: the server moves the
#    recording to its new default, and --listen says so in one line and goes on.
#
# Every wait is bounded, and every process the script starts is ended on every path.
set -euo pipefail

VORK3=$(realpath "$1")
FSKGEN=$(realpath "$2")
source "$(dirname "$0")/session.sh"
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}detect_leaks=0"

# --- a signal of 24 frames, one every 0.75 s, and its lines with their positions ---------------
BITS=()
for _ in $(seq 12); do
  BITS+=(-b 01101001110100101101011000111010 -b 11100010110100101101011000111010)
done
"$FSKGEN" "${BITS[@]}" --gap 400 -f wav -o "$WORK/signal.wav" --lead-silence 500 --trail-silence 1500
"$FSKGEN" "${BITS[@]}" --gap 400 -f raw -o "$WORK/signal.raw" --lead-silence 500 --trail-silence 1500
"$VORK3" --input "$WORK/signal.raw" --timestamps >"$WORK/expected.txt"
[ "$(wc -l <"$WORK/expected.txt")" = 24 ] || fail "the recording itself does not decode to 24 lines"

start_sound_server

# seconds TIME: a UTC time with milliseconds, or a stream position, as seconds of the day.
seconds_awk='function seconds(t) { sub(/^.*T/, "", t); sub(/Z$/, "", t); split(t, p, ":");
  return p[1] * 3600 + p[2] * 60 + p[3] }'

# wait_for_source_output SOURCE: until vork3 records from that source.
wait_for_source_output() {
  local index
  index=$(pactl list sources short | awk -v name="$1" '$2 == name { print $1 }')
  wait_until 20 "vork3 to record from $1" sh -c \
    "pactl list source-outputs | awk '/^Source Output/{s=\"\"} /^\tSource: /{s=\$2}
      /application.process.binary = \"vork3\"/{ if (s == \"$index\") found=1 } END { exit !found }'"
}

# --- 1. stopped past the server's buffer, and stopped within it -------------------------------
# A server buffer of 1 s (the unix socket holds about as much again): a 6 s stop overflows it.
# Beside it, on the same input, one with a 4 s buffer is stopped for 2.5 s, long enough for it
# to ask the server how far it got: nothing is lost, and nothing may be reported lost.
env -u DISPLAY "$VORK3" --listen --device e2e_radio --server-buffer 1000 \
  --timestamps --summary >"$WORK/stopped.out" 2>"$WORK/stopped.err" &
VPID=$!
PIDS+=("$VPID")
env -u DISPLAY "$VORK3" --listen --device e2e_radio --server-buffer 4000 \
  --summary >"$WORK/within.out" 2>"$WORK/within.err" &
WITHIN_PID=$!
PIDS+=("$WITHIN_PID")
wait_for_source_output e2e_radio
wait_until 20 "two recordings" sh -c \
  "[ \$(pactl list source-outputs | grep -c 'application.process.binary = \"vork3\"') = 2 ]"
timeout 60 paplay --device=e2e_radio_sink "$WORK/signal.wav" &
PLAY_PID=$!
sleep 3
kill -STOP "$VPID" "$WITHIN_PID"
sleep 2.0
# The server itself stalls for 0.3 s, as on a busy machine, just before the reader goes on: the
# clock then says the server fell behind, but within its room nothing can have been dropped.
kill -STOP "$SERVER_PID"
sleep 0.3
kill -CONT "$SERVER_PID"
sleep 0.2
kill -CONT "$WITHIN_PID"
sleep 3.5
kill -CONT "$VPID"
wait "$PLAY_PID" || fail "paplay failed"
sleep 1
kill -INT "$VPID" "$WITHIN_PID"
wait_exit "$VPID" 5
[ "$EXIT_CODE" = 0 ] || fail "--listen exited with $EXIT_CODE after SIGINT, expected 0"
wait_exit "$WITHIN_PID" 5
[ "$EXIT_CODE" = 0 ] || fail "--listen exited with $EXIT_CODE after SIGINT, expected 0"
cut -d' ' -f2- "$WORK/expected.txt" | diff -u - "$WORK/within.out" >&2 ||
  fail "stopped within the server's buffer, --listen printed other lines"
grep -Eqx 'vork3: .* 24 frames printed, 0 filtered out, 0 samples lost(, .*)?' "$WORK/within.err" &&
  [ "$(without_signs_of_life "$WORK/within.err" | wc -l)" = 1 ] ||
  fail "stopped within the server's buffer, a loss was reported: $(cat "$WORK/within.err")"
PRINTED=$(wc -l <"$WORK/stopped.out")
[ "$PRINTED" -lt 24 ] || fail "no frame is missing: the stop did not overflow the server"
LOST=$(sed -n 's/^vork3: .* \([0-9]*\) samples lost\(, .*\)\{0,1\}$/\1/p' "$WORK/stopped.err")
[ -n "$LOST" ] && [ "$LOST" -gt 0 ] || fail "$((24 - PRINTED)) frames missing, but the summary says: $(cat "$WORK/stopped.err")"
grep -q '^vork3: audio input: lost [0-9]* samples' "$WORK/stopped.err" || fail "no loss line"
# Every line is one of the signal's, and its time, counted from the first line, is a frame's
# position counted from the first frame (within 30 ms): the gap is spanned at its true length
# and nothing goes backwards.
awk "$seconds_awk"'
  NR == FNR { position[NR] = seconds($1); line[NR] = substr($0, index($0, " ") + 1); n = NR; next }
  FNR == 1 { start = seconds($1); from = 0 }
  {
    t = seconds($1) - start; text = substr($0, index($0, " ") + 1); matched = 0
    if (FNR > 1 && t < last) { print "backwards at line " FNR; exit 1 }
    for (i = from + 1; i <= n && !matched; i++) {
      if (FNR == 1) { if (line[i] == text) { first = position[i]; from = i; matched = 1 } }
      else if (line[i] == text && (position[i] - first - t) ^ 2 < 0.03 ^ 2) { from = i; matched = 1 }
    }
    if (!matched) { print "line " FNR " at +" t " s is no frame of the signal: " $0; exit 1 }
    last = t
  }' "$WORK/expected.txt" "$WORK/stopped.out" >"$WORK/times.log" 2>&1 ||
  fail "the timestamps do not match the signal: $(cat "$WORK/times.log")"
echo "e2e: stopped 6 s past a 1 s server buffer: $((24 - PRINTED)) of 24 frames missing," \
  "$LOST samples reported lost, every line and its time true; stopped 2.5 s within a 4 s" \
  "buffer: all 24 lines, nothing reported lost"

# --- 2. the chosen input is removed ----------------------------------------------------------
env -u DISPLAY "$VORK3" --listen --device e2e_radio >"$WORK/removed.out" 2>"$WORK/removed.err" &
VPID=$!
PIDS+=("$VPID")
wait_for_source_output e2e_radio
MODULE=$(pactl list modules short | awk '/module-remap-source/ && /source_name=e2e_radio/ { print $1 }')
pactl unload-module "$MODULE"
wait_exit "$VPID" 5
[ "$EXIT_CODE" = 1 ] || fail "with its input removed, --listen exited with $EXIT_CODE, expected 1"
[ "$(without_signs_of_life "$WORK/removed.err" | wc -l)" = 1 ] && grep -q '^vork3: .*e2e_radio.*removed' "$WORK/removed.err" ||
  fail "not one line about the removed input: $(cat "$WORK/removed.err")"
echo "e2e: input removed under --listen: $(cat "$WORK/removed.err"), exit code 1"

# --- 3. the sound server stopped ---------------------------------------------------------------
env -u DISPLAY "$VORK3" --listen >"$WORK/silent.out" 2>"$WORK/silent.err" &
SILENT_PID=$!
PIDS+=("$SILENT_PID")
wait_for_source_output e2e_mic
kill -STOP "$SERVER_PID"
stopped_at=$(date +%s.%N)
mkdir "$WORK/pictures"
env -u DISPLAY "$VORK3" --listen --waterfall "$WORK/pictures/a.png" >"$WORK/open.out" 2>"$WORK/open.err" &
OPEN_PID=$!
PIDS+=("$OPEN_PID")
env -u DISPLAY "$VORK3" --listen --device e2e_mic --waterfall "$WORK/pictures/b.png" \
  >"$WORK/term.out" 2>"$WORK/term.err" &
TERM_PID=$!
PIDS+=("$TERM_PID")
sleep 1
kill -TERM "$TERM_PID"
wait_exit "$TERM_PID" 2
[ "$EXIT_CODE" = 0 ] || fail "SIGTERM on a stopped server gave exit code $EXIT_CODE, expected 0"
[ -z "$(without_signs_of_life "$WORK/term.err")" ] || fail "SIGTERM on a stopped server wrote: $(cat "$WORK/term.err")"
for pid in "$OPEN_PID" "$SILENT_PID"; do
  wait_exit "$pid" 15
  [ "$EXIT_CODE" = 1 ] || fail "on a stopped server --listen exited with $EXIT_CODE, expected 1"
done
took=$(awk -v a="$stopped_at" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
kill -CONT "$SERVER_PID"
for f in open silent; do
  [ "$(without_signs_of_life "$WORK/$f.err")" = "vork3: the sound server did not answer within 10 s" ] ||
    fail "not the one line about the stopped server: $(cat "$WORK/$f.err")"
done
[ -z "$(ls -A "$WORK/pictures")" ] || fail "files left behind: $(ls -A "$WORK/pictures")"
echo "e2e: stopped sound server: one line and exit code 1 from opening and from listening" \
  "(both within ${took}s), SIGTERM ends it at once, nothing left behind"
# --- 4. the default input is removed: the recording follows the server's default, and says so --
env -u DISPLAY "$VORK3" --listen >"$WORK/moved.out" 2>"$WORK/moved.err" &
VPID=$!
PIDS+=("$VPID")
wait_for_source_output e2e_mic
MODULE=$(pactl list modules short | awk '/module-remap-source/ && /source_name=e2e_mic/ { print $1 }')
pactl unload-module "$MODULE"
wait_until 5 "a line about the move" grep -q 'moved the recording' "$WORK/moved.err"
kill -0 "$VPID" 2>/dev/null || fail "--listen on the default input ended when it was removed"
kill -INT "$VPID"
wait_exit "$VPID" 5
[ "$EXIT_CODE" = 0 ] || fail "--listen exited with $EXIT_CODE after SIGINT, expected 0"
[ "$(without_signs_of_life "$WORK/moved.err" | wc -l)" = 1 ] || fail "more than the line about the move: $(cat "$WORK/moved.err")"
echo "e2e: default input removed under --listen: one line, the recording goes on"
echo "e2e: PASSED"
