#!/usr/bin/env bash
# Installs a built tree into a temporary prefix, as `cmake --install` does for a user, and
# checks what lands there: both programs run from it, their man pages render, the menu entry
# validates and names the installed program and icon, and bash completion is in place.
# Usage: install_check.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" >/dev/null

for file in bin/vork3 bin/vork3-fskgen share/man/man1/vork3.1.gz share/man/man1/vork3-fskgen.1.gz \
  share/applications/vork3.desktop share/icons/hicolor/scalable/apps/vork3.svg \
  share/bash-completion/completions/vork3 share/bash-completion/completions/vork3-fskgen \
  share/doc/vork3/README.md share/doc/vork3/docs/user-guide.md share/doc/vork3/CHANGELOG.md \
  share/doc/vork3/copyright; do
  [ -f "$prefix/$file" ] || fail "$file was not installed"
done

[ "$("$prefix/bin/vork3" --version)" = "vork3 $version" ] || fail "installed vork3 --version"
[ "$("$prefix/bin/vork3-fskgen" --version)" = "vork3-fskgen $version" ] ||
  fail "installed vork3-fskgen --version"
# The installed pair works together: a generated frame decodes to its line.
line=$("$prefix/bin/vork3-fskgen" --bits 01101001110100101101011000111010 |
  "$prefix/bin/vork3" --input -)
[ "$line" = "01101001110100101101011000111010 : 7134-6B" ] || fail "decoding a generated frame: $line"

# Each man page is a page of section 1 that shows the program's options (groff escapes the
# dashes, hence the backslashes removed).
for page in "vork3 --input" "vork3-fskgen --bits"; do
  read -r program option <<<"$page"
  text=$(gzip -dc "$prefix/share/man/man1/$program.1.gz" | sed 's/\\//g')
  grep -q "^\.TH ${program^^} \"1\"" <<<"$text" || fail "$program.1 has no section 1 title"
  grep -q -- "$option" <<<"$text" || fail "$program.1 does not show $option"
  # The exit codes once, in their own section (the help's own paragraph is moved there).
  [ "$(grep -c '^\.SH "EXIT STATUS"' <<<"$text")" = 1 ] || fail "$program.1 has not one EXIT STATUS"
  ! grep -qi '^exit status:' <<<"$text" || fail "$program.1 shows the exit codes twice"
done
# vork3's examples decode recordings itself, without a converter in front, and show a raw pipe,
# network streams, described raw samples and a broker.
page=$(gzip -dc "$prefix/share/man/man1/vork3.1.gz" | sed 's/\\//g')
examples=$(sed -n '/^\.SH EXAMPLES/,/^\.SH/p' <<<"$page")
for example in "vork3 recording.wav" "vork3 monday.flac tuesday.mp3" "--json" "vork3 --listen" "| vork3 -" \
  "--device udp://:" "--device tcp://" "--rate 22050 --format f32le --channels 2" "--mqtt mqtt://" \
  "--demod robust"; do
  grep -qF -- "$example" <<<"$examples" || fail "vork3.1's examples lack '$example'"
done
! grep -q sox <<<"$examples" || fail "vork3.1's examples convert with sox"
# The broker's password is only ever taken from the environment or a file: the page says which
# variable.
environment=$(sed -n '/^\.SH ENVIRONMENT/,/^\.SH/p' <<<"$page")
grep -q '^\.B VORK3_MQTT_PASSWORD' <<<"$environment" || fail "vork3.1 has no ENVIRONMENT entry for VORK3_MQTT_PASSWORD"

desktop=$prefix/share/applications/vork3.desktop
desktop-file-validate "$desktop" || fail "desktop-file-validate rejects vork3.desktop"
grep -qx 'Name=VORK' "$desktop" || fail "the menu entry is not called VORK"
exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
icon_name=$(sed -n 's/^Icon=//p' "$desktop")
[ -x "$prefix/bin/$exec_name" ] || fail "Exec=$exec_name is not an installed program"
[ -f "$prefix/share/icons/hicolor/scalable/apps/$icon_name.svg" ] ||
  fail "Icon=$icon_name is not an installed icon"
echo "install into a prefix: ok"
