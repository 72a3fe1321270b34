#!/usr/bin/env bash
# Installs what the tests need (Debian 12), checks that every C++ source is formatted and keeps
# to the layers of ARCHITECTURE.md, then builds and runs every test twice: an optimised build
# and an AddressSanitizer + UndefinedBehaviorSanitizer build.
set -euo pipefail
VORK3_ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$VORK3_ROOT/scripts/common.sh"

install_packages "${VORK3_RUN_PACKAGES[@]}" "${VORK3_TEST_PACKAGES[@]}"

# Every C++ source on .clang-format first: it takes seconds, the builds take minutes.
bash "$VORK3_ROOT/scripts/format.sh" --check
# Every #include against the layers of ARCHITECTURE.md: as fast, and as cheap to fix early.
bash "$VORK3_ROOT/scripts/layers.sh"

run_tests() {
  local dir=$1
  say "Running the tests of $dir"
  ctest --test-dir "$VORK3_ROOT/$dir" --output-on-failure --parallel "$(nproc)"
}

configure_and_build build-test -DCMAKE_BUILD_TYPE=Release -DVORK3_BENCHMARKS=ON
run_tests build-test

configure_and_build build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORK3_SANITIZE=ON
run_tests build-asan

# ThreadSanitizer over the tests that run threads: the capture thread, the window and listening.
say "Configuring build-tsan"
cmake -S "$VORK3_ROOT" -B "$VORK3_ROOT/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORK3_TSAN=ON >/dev/null
say "Building the threaded tests of build-tsan"
cmake --build "$VORK3_ROOT/build-tsan" --parallel "$(nproc)" \
  --target audio_tests platform_tests run_tests window_tests app_network_tests \
  mqtt_publisher_tests vork3 vork3-fskgen vork3-window-probe
TSAN_OPTIONS="suppressions=$VORK3_ROOT/tests/tsan/suppressions.txt halt_on_error=1 exitcode=66" \
  ctest --test-dir "$VORK3_ROOT/build-tsan" --output-on-failure --parallel "$(nproc)" -L threads

# Each fuzz target for a minute from its seed corpus; scripts/fuzz.sh runs them longer.
bash "$VORK3_ROOT/scripts/fuzz.sh" 60

say "All tests passed."
