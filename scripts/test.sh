#!/usr/bin/env bash
# Installs what the tests need (Debian 12), then builds and runs every test twice: an
# optimised build and an AddressSanitizer + UndefinedBehaviorSanitizer build.
set -euo pipefail
VORK3_ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$VORK3_ROOT/scripts/common.sh"

install_packages "${VORK3_RUN_PACKAGES[@]}" "${VORK3_TEST_PACKAGES[@]}"

run_tests() {
  local dir=$1
  say "Running the tests of $dir"
  ctest --test-dir "$VORK3_ROOT/$dir" --output-on-failure --parallel "$(nproc)"
}

configure_and_build build-test -DCMAKE_BUILD_TYPE=Release -DVORK3_BENCHMARKS=ON
run_tests build-test

configure_and_build build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORK3_SANITIZE=ON
run_tests build-asan

say "All tests passed in both builds."
