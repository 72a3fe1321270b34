#!/usr/bin/env bash
# Benchmark of --listen (not a test): the CPU it uses while decoding live audio, on a private
# PulseAudio server as in the end-to-end test, without a display.
#
#   bench_listen.sh VORK3 FSKGEN [RUNS]
#
# Each run starts vork3 --listen, plays about 60 s of signal (120 frames with noise) and reads
# the program's CPU time (user and system, all threads) from /proc.
set -euo pipefail

VORK3=$(realpath "$1")
FSKGEN=$(realpath "$2")
RUNS=${3:-3}
source "$(dirname "$0")/session.sh"

BITS=()
for _ in $(seq 120); do BITS+=(-b 01101001110100101101011000111010); done
"$FSKGEN" "${BITS[@]}" -f wav -o "$WORK/signal.wav" -n 500 --gap 240 >/dev/null

start_sound_server
TICKS=$(getconf CLK_TCK)

cpu_ticks() {  # user + system time of a process, in clock ticks
  local fields
  read -r -a fields <"/proc/$1/stat"
  echo $((fields[13] + fields[14]))
}

for run in $(seq "$RUNS"); do
  env -u DISPLAY "$VORK3" --listen >"$WORK/bench.out" 2>"$WORK/bench.err" &
  VPID=$!
  PIDS+=("$VPID")
  wait_for_recording 20
  ticks0=$(cpu_ticks "$VPID")
  wall0=$(date +%s%N)
  timeout 120 paplay --device=e2e_sink "$WORK/signal.wav" || fail "paplay failed"
  ticks1=$(cpu_ticks "$VPID")
  wall1=$(date +%s%N)
  kill -INT "$VPID"
  wait_exit "$VPID" 5
  [ "$EXIT_CODE" = 0 ] || fail "vork3 --listen exited with $EXIT_CODE"
  awk -v run="$run" -v ticks=$((ticks1 - ticks0)) -v hz="$TICKS" -v wall=$((wall1 - wall0)) \
    -v lines="$(wc -l <"$WORK/bench.out")" \
    'BEGIN { printf "run %d: %.2f %% of one core while listening to %.1f s of live audio (%d lines)\n",
             run, 100 * ticks / hz / (wall / 1e9), wall / 1e9, lines }'
done
