#!/usr/bin/env bash
# Installs what vork3 needs (Debian 12), builds it and starts it.
# Arguments are passed to the program: `bash scripts/run.sh recording.wav`.
# Standard output carries only the program's output, so that it can be piped or redirected;
# this script's messages and the build's go to standard error.
set -euo pipefail
VORK3_ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$VORK3_ROOT/scripts/common.sh"

exec 3>&1 1>&2
install_packages "${VORK3_RUN_PACKAGES[@]}"
configure_and_build build -DCMAKE_BUILD_TYPE=Release -DVORK3_TESTS=OFF
say "Starting build/app/vork3 $*"
exec "$VORK3_ROOT/build/app/vork3" "$@" 1>&3 3>&-
