#!/usr/bin/env bash
# Benchmark of --listen on a UDP stream (not a test): the CPU it uses while a sender of our
# own plays 48000 Hz s16le mono in 1024-byte datagrams to 127.0.0.1, paced in real time, as
# gqrx sends its audio.
#
#   bench_udp_listen.sh VORK3 [SECONDS] [RUNS]
set -euo pipefail

VORK3=$(realpath "$1")
SECONDS_PLAYED=${2:-30}
RUNS=${3:-3}
HERE=$(dirname "$(realpath "$0")")
WORK=$(mktemp -d)
VPID=
trap '[ -n "$VPID" ] && kill "$VPID" 2>/dev/null; rm -rf "$WORK"' EXIT
PORT=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 "$HERE/fsk_at_rate.py" 48000 "$SECONDS_PLAYED" "$WORK/signal.raw"
TICKS=$(getconf CLK_TCK)

cpu_ticks() {  # user + system time of a process, in clock ticks
  local fields
  read -r -a fields <"/proc/$1/stat"
  echo $((fields[13] + fields[14]))
}

for run in $(seq "$RUNS"); do
  "$VORK3" --listen --device "udp://:$PORT" >"$WORK/bench.out" 2>"$WORK/bench.err" &
  VPID=$!
  sleep 0.5
  ticks0=$(cpu_ticks "$VPID")
  wall0=$(date +%s%N)
  python3 "$HERE/udp_send.py" "$WORK/signal.raw" "$PORT"
  ticks1=$(cpu_ticks "$VPID")
  wall1=$(date +%s%N)
  kill -INT "$VPID"
  wait "$VPID"
  VPID=
  awk -v run="$run" -v ticks=$((ticks1 - ticks0)) -v hz="$TICKS" -v wall=$((wall1 - wall0)) \
    -v lines="$(wc -l <"$WORK/bench.out")" \
    'BEGIN { printf "run %d: %.2f %% of one core while receiving %.1f s of UDP audio (%d lines)\n",
             run, 100 * ticks / hz / (wall / 1e9), wall / 1e9, lines }'
done
