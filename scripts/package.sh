#!/usr/bin/env bash
# Installs what packaging needs (Debian 12), builds vork3 and makes its Debian package,
# build-package/vork3_VERSION_ARCH.deb; install it with `sudo apt-get install ./build-package/vork3_*.deb`.
set -euo pipefail
VORK3_ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$VORK3_ROOT/scripts/common.sh"

install_packages "${VORK3_RUN_PACKAGES[@]}" "${VORK3_PACKAGE_PACKAGES[@]}"
configure_and_build build-package -DCMAKE_BUILD_TYPE=Release -DVORK3_TESTS=OFF
say "Making the Debian package"
(cd "$VORK3_ROOT/build-package" && cpack -G DEB)
say "Made $(ls "$VORK3_ROOT"/build-package/vork3_*.deb)"
