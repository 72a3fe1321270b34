#!/usr/bin/env bash
# By hand: what publishing costs a recording. Ten minutes of frames (about 6300) decoded to
# /dev/null, and the same with --mqtt to a private broker on 127.0.0.1, which ends only when
# the broker has acknowledged every frame. Prints the best of RUNS for each and their ratio.
#
#   [QOS=0|1|2] bench_mqtt.sh VORK3 FSKGEN [RUNS]
set -euo pipefail

VORK3=$(realpath "$1")
FSKGEN=$(realpath "$2")
RUNS=${3:-5}
WORK=$(mktemp -d /tmp/vork3-mqtt-bench.XXXXXX)
BROKER=""
cleanup() {
  [ -z "$BROKER" ] || { kill -TERM "$BROKER" 2>/dev/null || true; wait "$BROKER" 2>/dev/null || true; }
  rm -rf "$WORK"
}
trap cleanup EXIT

accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port=$((20000 + RANDOM % 40000))
while accepts "$port"; do port=$((20000 + RANDOM % 40000)); done
{
  echo "listener $port 127.0.0.1"
  echo "allow_anonymous true"
  [ "$(id -u)" != 0 ] || echo "user root"
} >"$WORK/mosquitto.conf"
mosquitto -c "$WORK/mosquitto.conf" 2>/dev/null &
BROKER=$!
for _ in $(seq 100); do accepts "$port" && break; sleep 0.1; done

"$FSKGEN" -b 01101001110100101101011000111010 -r 6300 -f wav -o "$WORK/ten.wav"
frames=$("$VORK3" "$WORK/ten.wav" | wc -l)
best() {
  local best=999999 k start end ms
  for k in $(seq "$RUNS"); do
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    ms=$(((end - start) / 1000000))
    [ "$ms" -lt "$best" ] && best=$ms
  done
  echo "$best"
}
alone=$(best "$VORK3" "$WORK/ten.wav")
published=$(best "$VORK3" --mqtt "mqtt://127.0.0.1:$port" --station bench ${QOS:+--mqtt-qos "$QOS"} \
  "$WORK/ten.wav")
echo "$frames frames, 600 s of audio: decoding alone ${alone} ms, with --mqtt (all acknowledged)" \
  "${published} ms: $(awk -v a="$alone" -v p="$published" 'BEGIN { printf "%.2f", p / a }')x" \
  "(best of $RUNS)"
