#!/usr/bin/env bash
# Times `vork3 --input` on ten minutes of generated signal, from a file and from a pipe.
# Usage: time_headless.sh VORK3 VORK3_FSKGEN
set -euo pipefail
vork3=$1
fskgen=$2
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT

# Four frames of 32 to 48 symbols, repeated to a little over ten minutes, with some noise.
"$fskgen" --noise 1000 --repeat 1400 -o "$folder/signal.raw" \
  --bits 01101001110100101101011000111010 \
  --bits 1101001010011110000101101011100101010011 \
  --bits 000111010110100101101010111000101111010010110100 \
  --bits 10101010110011001111000011001010
bytes=$(stat -c %s "$folder/signal.raw")
seconds=$(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 2 / 11025 }')
echo "signal: $seconds s of audio"

run() {
  local label=$1
  shift
  local start end
  start=$(date +%s.%N)
  "$@" > "$folder/lines.txt"
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" -v a="$seconds" -v l="$label" -v n="$(wc -l < "$folder/lines.txt")" \
    'BEGIN { printf "%-6s %6.3f s wall, %6.0f x real time, %d lines\n", l, e - s, a / (e - s), n }'
}
run file "$vork3" --input "$folder/signal.raw"
run pipe sh -c 'cat "$1" | "$2" --input -' sh "$folder/signal.raw" "$vork3"
