#!/usr/bin/env bash
# End to end on real components: the vork3 window on a virtual X display, capturing from a
# private PulseAudio server into which a generated FSK signal is played.
#
#   e2e_window.sh VORK3 FSKGEN
#
# Part 1: with no sound server at all, vork3 reports the failure (on standard error, as the
# message box shows it), and SIGTERM dismisses the box and ends it with exit code 1.
# Part 2: with a null sink whose monitor is the default source, the decoded lines of the
# played signal appear on standard output and in the text area; SIGTERM closes the window
# normally (exit code 0).
#
# Works as root or not, with no sound card and no display. Every wait is bounded, and every
# process the script starts is ended on every path.
set -euo pipefail

VORK3=$(realpath "$1")
FSKGEN=$(realpath "$2")

for tool in pulseaudio pactl paplay Xvfb; do
  if ! command -v "$tool" >/dev/null; then
    echo "e2e: $tool is missing (Debian packages: pulseaudio pulseaudio-utils xvfb)" >&2
    exit 1
  fi
done

WORK=$(mktemp -d /tmp/vork3-e2e.XXXXXX)
PIDS=()

cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 20); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "e2e FAILED: $*" >&2
  for f in "$WORK"/*.out "$WORK"/*.err "$WORK"/pulse.log; do
    [ -s "$f" ] && { echo "--- $f" >&2; tail -n 30 "$f" >&2; }
  done
  exit 1
}

# wait_until SECONDS DESCRIPTION COMMAND...: polls every 0.1 s.
wait_until() {
  local seconds=$1 what=$2
  shift 2
  local tries=$((seconds * 10))
  while ! "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || fail "timed out after ${seconds}s waiting for $what"
    sleep 0.1
  done
}

# wait_exit PID SECONDS: waits for the process to end; its exit code goes to EXIT_CODE.
wait_exit() {
  local pid=$1 seconds=$2
  local tries=$((seconds * 10))
  while kill -0 "$pid" 2>/dev/null; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || fail "process $pid did not end within ${seconds}s"
    sleep 0.1
  done
  EXIT_CODE=0
  wait "$pid" || EXIT_CODE=$?
}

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

# --- a private environment: no user's sound server, no autospawned one ----------------------
mkdir -m 700 "$WORK/xdg" "$WORK/state" "$WORK/home"
export HOME="$WORK/home"
export XDG_RUNTIME_DIR="$WORK/xdg"
export PULSE_STATE_PATH="$WORK/state"
export PULSE_COOKIE="$WORK/state/cookie"
export PULSE_SERVER="unix:$WORK/xdg/pulse/native"
printf 'autospawn = no\n' >"$WORK/client.conf"
export PULSE_CLIENTCONFIG="$WORK/client.conf"
unset WAYLAND_DISPLAY QT_QPA_PLATFORM
# In a sanitizer build, memory errors still end the program with a report, but leak checking
# at exit is off here: ALSA unloads its PulseAudio plugin (and libpulse with it) before the
# check, so the caches those keep cannot even be attributed. The window tests check our own
# code for leaks.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}detect_leaks=0"

# --- virtual display ------------------------------------------------------------------------
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp 5>"$WORK/display" >"$WORK/xvfb.err" 2>&1 &
PIDS+=($!)
wait_until 15 "Xvfb to choose a display" test -s "$WORK/display"
export DISPLAY=":$(head -n 1 "$WORK/display")"
echo "e2e: Xvfb on $DISPLAY"

# --- part 1: no sound server ----------------------------------------------------------------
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

# --- part 2: private PulseAudio with a null sink whose monitor is the default source ----------
cat >"$WORK/default.pa" <<'PA'
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=e2e_sink norewinds=1
load-module module-remap-source source_name=e2e_mic master=e2e_sink.monitor
set-default-sink e2e_sink
set-default-source e2e_mic
PA
pulseaudio -n -F "$WORK/default.pa" --daemonize=no --exit-idle-time=-1 --disable-shm=yes \
  --use-pid-file=no --log-target=stderr >"$WORK/pulse.log" 2>&1 &
PIDS+=($!)
wait_until 15 "PulseAudio to answer" pactl info

# The test build writes RichEdit1's lines to this file when it exits.
VORK3_TEST_RICHEDIT_DUMP="$WORK/richedit.txt" "$VORK3" >"$WORK/live.out" 2>"$WORK/live.err" &
VPID=$!
PIDS+=("$VPID")
# Recording has started once the server shows a recording stream of vork3 (the remap source
# has one of its own on the monitor).
wait_until 20 "vork3 to record" sh -c \
  "pactl list source-outputs | grep -q 'application.process.binary = \"vork3\"'"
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
echo "e2e: PASSED"
