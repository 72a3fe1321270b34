#!/usr/bin/env bash
# Installs what vork3 needs (Debian 12), builds it and starts it.
# Arguments are passed to the program: `bash scripts/run.sh recording.wav`.
set -euo pipefail
VORK3_ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$VORK3_ROOT/scripts/common.sh"

install_packages "${VORK3_RUN_PACKAGES[@]}"
configure_and_build build -DCMAKE_BUILD_TYPE=Release -DVORK3_TESTS=OFF
say "Starting build/app/vork3 $*"
exec "$VORK3_ROOT/build/app/vork3" "$@"
