#!/usr/bin/env bash
# End to end on real components: the vork3 window on a virtual X display, capturing from a
# private PulseAudio server into which a generated FSK signal is played.
#
#   e2e_window.sh VORK3 FSKGEN
#
# First, with no sound server at all, vork3 reports the failure (on standard error, as the
# message box shows it), and SIGTERM dismisses the box and ends it with exit code 1.
# Then, with a null sink whose monitor is the default source, the decoded lines of the
# played signal appear on standard output and in the text area; SIGTERM closes the window
# normally (exit code 0).
# Last, when the sound server dies while vork3 records, vork3 reports MMSYSERR_NODRIVER and
# SIGTERM ends it with exit code 1.
#
# Works as root or not, with no sound card and no display. Every wait is bounded, and every
# process the script starts is ended on every path.
set -euo pipefail

VORK3=$(realpath "$1")
FSKGEN=$(realpath "$2")
source "$(dirname "$0")/session.sh"

# In a sanitizer build, memory errors still end the program with a report, but leak checking
# at exit is off here: ALSA unloads its PulseAudio plugin (and libpulse with it) before the
# check, so the caches those keep cannot even be attributed. The window tests check our own
# code for leaks.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}detect_leaks=0"

# --- the signal and the lines it must produce -----------------------------------------------
FRAMES=(01101001110100101101011000111010 11100010110100101101011000111010
  0101110011010110010110100011101011)
cat >"$WORK/expected.txt" <<'LINES'
01101001110100101101011000111010 : 7134-6B
11100010110100101101011000111010 : 6434-6B
0101110011010110010110100011101011 : 6356-5A
LINES
BITS=()
for f in "${FRAMES[@]}"; do BITS+=(-b "$f"); done
"$FSKGEN" "${BITS[@]}" -f wav -o "$WORK/signal.wav" --lead-silence 2000 --trail-silence 4000

start_display
echo "e2e: Xvfb on $DISPLAY"

# --- first: no sound server -----------------------------------------------------------------
"$VORK3" >"$WORK/nosound.out" 2>"$WORK/nosound.err" &
VPID=$!
PIDS+=("$VPID")
wait_until 30 "the failure report" grep -q "Error: " "$WORK/nosound.err"
sleep 0.3
kill -0 "$VPID" 2>/dev/null || fail "vork3 ended before its report was dismissed"
kill -TERM "$VPID"
wait_exit "$VPID" 15
[ "$EXIT_CODE" = 1 ] || fail "without a sound server vork3 exited with $EXIT_CODE, expected 1"
[ ! -s "$WORK/nosound.out" ] || fail "without a sound server vork3 printed lines"
! grep -q "ALSA lib" "$WORK/nosound.err" || fail "ALSA messages reached the terminal"
echo "e2e: no sound server: $(head -n 1 "$WORK/nosound.err"), exit code 1"

# --- then: a private sound server -----------------------------------------------------------
start_sound_server
# The test build writes RichEdit1's lines to this file when it exits.
VORK3_TEST_RICHEDIT_DUMP="$WORK/richedit.txt" "$VORK3" >"$WORK/live.out" 2>"$WORK/live.err" &
VPID=$!
PIDS+=("$VPID")
wait_for_recording 20
timeout 30 paplay --device=e2e_sink "$WORK/signal.wav" || fail "paplay failed"
wait_until 15 "three decoded lines" sh -c "[ \$(wc -l <'$WORK/live.out') -ge 3 ]"
kill -0 "$VPID" 2>/dev/null || fail "vork3 ended while capturing"
kill -TERM "$VPID"
wait_exit "$VPID" 15
[ "$EXIT_CODE" = 0 ] || fail "vork3 exited with $EXIT_CODE after SIGTERM, expected 0"
diff -u "$WORK/expected.txt" "$WORK/live.out" >&2 || fail "standard output differs"
[ -f "$WORK/richedit.txt" ] || fail "no dump of the text area (is this a test build?)"
diff -u "$WORK/expected.txt" "$WORK/richedit.txt" >&2 || fail "the text area differs"
echo "e2e: standard output and the text area have the expected lines"
! grep -q -e "ALSA lib" -e "Error" "$WORK/live.err" || fail "unexpected messages on standard error"

# --- last: the sound server dies while vork3 records -----------------------------------------
"$VORK3" >"$WORK/died.out" 2>"$WORK/died.err" &
VPID=$!
PIDS+=("$VPID")
wait_for_recording 20
kill -KILL "$SERVER_PID"
wait_until 30 "the report of the lost device" grep -q "Error: MMSYSERR_NODRIVER" "$WORK/died.err"
kill -0 "$VPID" 2>/dev/null || fail "vork3 ended before its report was dismissed"
kill -TERM "$VPID"
wait_exit "$VPID" 15
[ "$EXIT_CODE" = 1 ] || fail "after losing the device vork3 exited with $EXIT_CODE, expected 1"
echo "e2e: lost sound server: reported MMSYSERR_NODRIVER, exit code 1"
echo "e2e: PASSED"
