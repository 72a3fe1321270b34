#!/usr/bin/env bash
# Benchmark of the window program (not a test): the time from start to the window being
# shown, and the CPU it uses while decoding live audio, on a private PulseAudio server and a
# virtual X display as in the end-to-end test.
#
#   bench_window.sh VORK3 FSKGEN [RUNS]
#
# Each run starts vork3, polls with xwd (x11-apps) until the window "VORK" exists, measures
# its CPU time from /proc over SILENCE seconds of silence (default 60), then while it decodes
# about 62 s of signal (150 frames with noise).
set -euo pipefail

VORK3=$(realpath "$1")
FSKGEN=$(realpath "$2")
RUNS=${3:-3}
SILENCE=${SILENCE:-60}
source "$(dirname "$0")/session.sh"
command -v xwd >/dev/null || fail "xwd is missing (Debian package x11-apps)"

BITS=()
for _ in $(seq 150); do BITS+=(-b 01101001110100101101011000111010); done
"$FSKGEN" "${BITS[@]}" -f wav -o "$WORK/signal.wav" -n 500 --gap 200 >/dev/null

start_display
start_sound_server
TICKS=$(getconf CLK_TCK)

cpu_ticks() {  # user + system time of a process, in clock ticks
  local fields
  read -r -a fields <"/proc/$1/stat"
  echo $((fields[13] + fields[14]))
}

for run in $(seq "$RUNS"); do
  start=$(date +%s%N)
  "$VORK3" >"$WORK/bench.out" 2>"$WORK/bench.err" &
  VPID=$!
  PIDS+=("$VPID")
  shown=
  for _ in $(seq 2000); do
    if xwd -name VORK -silent >/dev/null 2>&1; then
      shown=$(date +%s%N)
      break
    fi
    kill -0 "$VPID" 2>/dev/null || fail "vork3 ended before its window was shown"
    sleep 0.005
  done
  [ -n "$shown" ] || fail "the window was not shown within 10 s"
  wait_for_recording 20
  quiet0=$(cpu_ticks "$VPID")
  sleep "$SILENCE"
  quiet1=$(cpu_ticks "$VPID")
  ticks0=$(cpu_ticks "$VPID")
  wall0=$(date +%s%N)
  timeout 120 paplay --device=e2e_sink "$WORK/signal.wav" || fail "paplay failed"
  ticks1=$(cpu_ticks "$VPID")
  wall1=$(date +%s%N)
  kill -TERM "$VPID"
  wait_exit "$VPID" 15
  [ "$EXIT_CODE" = 0 ] || fail "vork3 exited with $EXIT_CODE"
  awk -v run="$run" -v ticks=$((quiet1 - quiet0)) -v hz="$TICKS" -v wall="$SILENCE" \
    'BEGIN { printf "run %d: %.2f %% of one core in %d s of silence\n", run, 100 * ticks / hz / wall, wall }'
  awk -v run="$run" -v startup=$(((shown - start) / 1000000)) -v ticks=$((ticks1 - ticks0)) \
    -v hz="$TICKS" -v wall=$((wall1 - wall0)) -v lines="$(wc -l <"$WORK/bench.out")" \
    'BEGIN { printf "run %d: window shown after %d ms; %.2f %% of one core while decoding %.1f s of live audio (%d lines)\n",
             run, startup, 100 * ticks / hz / (wall / 1e9), wall / 1e9, lines }'
done
