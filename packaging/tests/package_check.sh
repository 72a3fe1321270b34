#!/usr/bin/env bash
# Makes the Debian package of a built tree with cpack and checks its control fields and files:
# dependencies come from the linked libraries, plus the display plugins Qt loads at run time.
# Usage: package_check.sh BUILD_DIR
set -euo pipefail
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >/dev/null
debs=("$out"/vork3_*.deb)
[ -f "${debs[0]}" ] || fail "cpack made no vork3_*.deb"
deb=${debs[0]}

depends=$(dpkg-deb --field "$deb" Depends)
# The package names alone, one a line, without their versions.
names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//')
for needed in libc6 libstdc++6 libqt6widgets6 libportaudio2 qt6-qpa-plugins; do
  grep -qxF "$needed" <<<"$names" || fail "Depends lacks $needed: $depends"
done

contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
for file in ./usr/bin/vork3 ./usr/bin/vork3-fskgen ./usr/share/man/man1/vork3.1.gz \
  ./usr/share/applications/vork3.desktop ./usr/share/icons/hicolor/scalable/apps/vork3.svg \
  ./usr/share/bash-completion/completions/vork3 ./usr/share/doc/vork3/copyright \
  ./usr/share/doc/vork3/README.md ./usr/share/doc/vork3/docs/user-guide.md \
  ./usr/share/doc/vork3/CHANGELOG.md; do
  grep -qx -- "$file" <<<"$contents" || fail "the package lacks $file"
done
# The documents --help and the man page send readers to, where they say they are.
for doc in user-guide sdr mqtt demodulators tuning reliability performance; do
  grep -qx -- "./usr/share/doc/vork3/docs/$doc.md" <<<"$contents" || fail "the package lacks docs/$doc.md"
done
maintainer=$(dpkg-deb --field "$deb" Maintainer)
[[ $maintainer =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer is not a name and an address: $maintainer"

# The copyright file is in the machine-readable format and names the licences of vork3 and of
# the libraries the program links.
copyright=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/vork3/copyright)
grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' <<<"$copyright" ||
  fail "the copyright file has no Format line"
for library in libqt6widgets6 libportaudio2 libasound2 libpulse0 libsndfile1 libsoxr0 libpng16-16; do
  ! grep -qF "$library" <<<"$depends" || grep -qF "$library" <<<"$copyright" ||
    fail "the copyright file does not name $library, which the package depends on"
done
echo "debian package: ok ($(basename "$deb"))"
