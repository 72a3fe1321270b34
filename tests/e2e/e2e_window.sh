#!/usr/bin/env bash
# End to end on real components: the vork3 window on a virtual X display, capturing from a
# private PulseAudio server into which a generated FSK signal is played.
#
#   e2e_window.sh VORK3 FSKGEN PROBE
#
# PROBE is the window program of the test build that writes its text area to a file at the
# end; the live run uses it, every other run the installed kind of program, VORK3.
# First, with no sound server at all, vork3 reports the failure (on standard error, as the
# message box shows it, with one hint of what to do), and SIGTERM dismisses the box and ends it
# with exit code 1.
# Then, with a null sink whose monitor is the default source, the decoded lines of the
# played signal appear on standard output and in the text area; SIGTERM closes the window
# normally (exit code 0).
# While the signal and then a steady 1500 Hz tone play, a screenshot of the window shows the
# white marker strip with its green marks at 900 and 1500 Hz and a bright waterfall column at
# 1500 Hz. Before any of it, without a display or with one that cannot be reached, vork3 says
# so in one sentence and exits with code 2.
# Last, when the sound server dies while vork3 records, vork3 reports MMSYSERR_NODRIVER and
# SIGTERM ends it with exit code 1.
#
# Works as root or not, with no sound card and no display. Every wait is bounded, and every
# process the script starts is ended on every path.
set -euo pipefail

VORK3=$(realpath "$1")
FSKGEN=$(realpath "$2")
PROBE=$(realpath "$3")  # the same window program, able to write its text area out at the end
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

"$FSKGEN" -b 0 --first-tone upper --lead 1800 --tail 0 --close 0 -f wav -o "$WORK/tone.wav"

# --- no display, and a display that cannot be reached -----------------------------------------
CODE=0
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$VORK3" >"$WORK/nodisplay.out" \
  2>"$WORK/nodisplay.err" || CODE=$?
[ "$CODE" = 2 ] || fail "without a display vork3 exited with $CODE, expected 2"
grep -q "no graphical display" "$WORK/nodisplay.err" || fail "no sentence about the display"
UNUSED=:$((900 + RANDOM % 90))
CODE=0
DISPLAY=$UNUSED "$VORK3" >"$WORK/baddisplay.out" 2>"$WORK/baddisplay.err" || CODE=$?
[ "$CODE" = 2 ] || fail "with display $UNUSED unreachable vork3 exited with $CODE, expected 2"
[ "$(wc -l <"$WORK/baddisplay.err")" = 1 ] || fail "more than one line about the display"
grep -q "cannot be reached" "$WORK/baddisplay.err" || fail "no sentence about the display"
echo "e2e: no display and unreachable display: one sentence, exit code 2"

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
[ "$(grep -c -e "--list-devices" "$WORK/nosound.err")" = 1 ] || fail "not one hint of what to do"
echo "e2e: no sound server: $(head -n 1 "$WORK/nosound.err"), exit code 1"

# --- then: a private sound server -----------------------------------------------------------
# pixel FILE X Y: "R G B" of one pixel of a picture.
pixel() {
  convert "$1" -format "%[fx:int(255*p{$2,$3}.r+0.5)] %[fx:int(255*p{$2,$3}.g+0.5)] %[fx:int(255*p{$2,$3}.b+0.5)]" info:
}

# check_waterfall_screenshot FILE: the window (no window manager: client area at 103, 42 on
# the screen) has its paint box in client rows 453..499.
check_waterfall_screenshot() {
  local shot=$1 left=103 box=$((42 + 453)) x y expected got bright=0
  for y in 1 2; do
    for x in 0 100 165 166 167 168 277 278 279 280 633; do
      case $x in 166 | 167 | 278 | 279) expected="0 128 0" ;; *) expected="255 255 255" ;; esac
      got=$(pixel "$shot" $((left + x)) $((box + y)))
      [ "$got" = "$expected" ] || fail "marker strip column $x row $y is $got, expected $expected"
    done
  done
  # Rows 4..44 of the band: count the rows where 1500 Hz (column 279) is bright and 900 Hz
  # (column 167) dark; grey pixels have red = green = blue.
  for y in $(seq 4 44); do
    local high low
    high=$(pixel "$shot" $((left + 279)) $((box + y)) | cut -d' ' -f1)
    low=$(pixel "$shot" $((left + 167)) $((box + y)) | cut -d' ' -f1)
    if [ "$high" -ge 200 ] && [ "$low" -le 120 ]; then bright=$((bright + 1)); fi
  done
  [ "$bright" -ge 5 ] || fail "only $bright waterfall rows show the 1500 Hz tone (expected 5 or more)"
}

start_sound_server
# The probe writes RichEdit1's lines to this file when it exits.
VORK3_TEST_RICHEDIT_DUMP="$WORK/richedit.txt" "$PROBE" >"$WORK/live.out" 2>"$WORK/live.err" &
VPID=$!
PIDS+=("$VPID")
wait_for_recording 20
timeout 30 paplay --device=e2e_sink "$WORK/signal.wav" || fail "paplay failed"
wait_until 15 "three decoded lines" sh -c "[ \$(wc -l <'$WORK/live.out') -ge 3 ]"
# The waterfall while the 1500 Hz tone plays: the newest row is at the top of the band.
timeout 30 paplay --device=e2e_sink "$WORK/tone.wav" &
PLAY_PID=$!
sleep 1.8
import -window root "$WORK/screen.png" || fail "no screenshot"
wait "$PLAY_PID" || fail "paplay of the tone failed"
# To look at it: E2E_SCREENSHOT=/tmp/vork3.png bash tests/e2e/e2e_window.sh ...
[ -z "${E2E_SCREENSHOT:-}" ] || cp "$WORK/screen.png" "$E2E_SCREENSHOT"
check_waterfall_screenshot "$WORK/screen.png"
echo "e2e: the screenshot shows the marker strip and the 1500 Hz tone in the waterfall"
kill -0 "$VPID" 2>/dev/null || fail "vork3 ended while capturing"
kill -TERM "$VPID"
wait_exit "$VPID" 15
[ "$EXIT_CODE" = 0 ] || fail "vork3 exited with $EXIT_CODE after SIGTERM, expected 0"
diff -u "$WORK/expected.txt" "$WORK/live.out" >&2 || fail "standard output differs"
[ -f "$WORK/richedit.txt" ] || fail "no dump of the text area"
diff -u "$WORK/expected.txt" "$WORK/richedit.txt" >&2 || fail "the text area differs"
echo "e2e: standard output and the text area have the expected lines"
! grep -q -e "ALSA lib" -e "Error" "$WORK/live.err" || fail "unexpected messages on standard error"

# --- last: the sound server dies while vork3 records -----------------------------------------
"$VORK3" >"$WORK/died.out" 2>"$WORK/died.err" &
VPID=$!
PIDS+=("$VPID")
wait_for_recording 20
# Decoded audio, not only an open stream: under load a kill could otherwise land between the
# stream's open and its start, which is reported as another failure.
timeout 30 paplay --device=e2e_sink "$WORK/signal.wav" || fail "paplay failed"
wait_until 15 "a decoded line before the server dies" test -s "$WORK/died.out"
kill -KILL "$SERVER_PID"
wait_until 30 "the report of the lost device" grep -q "Error: MMSYSERR_NODRIVER" "$WORK/died.err"
kill -0 "$VPID" 2>/dev/null || fail "vork3 ended before its report was dismissed"
kill -TERM "$VPID"
wait_exit "$VPID" 15
[ "$EXIT_CODE" = 1 ] || fail "after losing the device vork3 exited with $EXIT_CODE, expected 1"
echo "e2e: lost sound server: reported MMSYSERR_NODRIVER, exit code 1"
echo "e2e: PASSED"
