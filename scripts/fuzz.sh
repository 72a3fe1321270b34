#!/usr/bin/env bash
# Builds the fuzz targets with Clang (libFuzzer + AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs each one for SECONDS seconds (default 60) from its seed corpus in fuzz/corpus/.
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]
# Findings are written to build-fuzz/findings/<target>/; the run fails on the first one.
set -euo pipefail
VORK3_ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$VORK3_ROOT/scripts/common.sh"

seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_fft fuzz_cli fuzz_recording)

install_packages "${VORK3_RUN_PACKAGES[@]}" "${VORK3_FUZZ_PACKAGES[@]}"
say "Configuring build-fuzz"
cmake -S "$VORK3_ROOT" -B "$VORK3_ROOT/build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DVORK3_FUZZ=ON -DVORK3_TESTS=OFF >/dev/null
say "Building ${targets[*]}"
cmake --build "$VORK3_ROOT/build-fuzz" --parallel "$(nproc)" --target "${targets[@]}"

for target in "${targets[@]}"; do
  corpus=$VORK3_ROOT/fuzz/corpus/${target#fuzz_}
  findings=$VORK3_ROOT/build-fuzz/findings/$target
  work=$VORK3_ROOT/build-fuzz/corpus/$target  # grows while fuzzing; the seeds stay as they are
  mkdir -p "$findings" "$work"
  say "Fuzzing $target for ${seconds}s"
  LSAN_OPTIONS="suppressions=$VORK3_ROOT/fuzz/lsan-suppressions.txt" \
    "$VORK3_ROOT/build-fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
      -artifact_prefix="$findings/" -print_final_stats=1 "$work" "$corpus" 2>"$findings/log" ||
    { tail -n 40 "$findings/log" >&2; say "$target found a fault: see $findings"; exit 1; }
  grep -E '^stat::number_of_executed_units|^Done' "$findings/log" || true
done
say "No findings."
