#!/usr/bin/env bash
# Completes command lines of vork3 and vork3-fskgen with the completion file, as bash does at a
# prompt, and checks the offers against the options the built programs have.
# Usage: completion_check.sh COMPLETION_FILE VORK3 VORK3_FSKGEN
set -euo pipefail
completion=$1
bin=$(mktemp -d)
trap 'rm -rf "$bin"' EXIT
# The completion runs the program by the name typed, so both must be found on PATH. vork3's
# list of inputs is a fixed one, with names that must not be run or offered unquoted.
cat >"$bin/devices" <<'LIST'
* 1  alsa_input.pci-0000_00_1f.3.analog-stereo  "Built-in Audio Analog Stereo"  (sound server)
  2  alsa_input.usb-radio.mono  "USB Audio CODEC Mono"  (sound server)
  3  $(touch${IFS}ran)*  "Odd $(touch${IFS}ran)"  (sound server)
  4  two words  "Spaces"  (sound server)
* 5  hw:CARD=PCH,DEV=0  (ALSA)
(* default input of the sound server and of ALSA)
LIST
cat >"$bin/vork3" <<SCRIPT
#!/bin/sh
[ "\$1" = --list-devices ] && exec cat "$bin/devices"
exec "$2" "\$@"
SCRIPT
chmod +x "$bin/vork3"
ln -s "$3" "$bin/vork3-fskgen"
PATH=$bin:$PATH

source /usr/share/bash-completion/bash_completion
source "$completion"
set +e # the completion functions, like bash's own, are not written for errexit

failures=0
# expect WANT WORD...: completes the last WORD of the command line WORD... and compares the
# sorted offers with WANT.
expect() {
  local want=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  local program=${COMP_WORDS[0]} cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  _vork3 "$program" "$cur" "$prev"
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | xargs)
  if [ "$got" != "$want" ]; then
    echo "FAIL: '$*' offers '$got', expected '$want'" >&2
    failures=$((failures + 1))
  fi
}

# Every long option the help lists, whatever options the program gains.
expect "$(vork3 --help | grep -oE '^ +(-[a-z], +)?--[a-z-]+' | grep -oE -- '--[a-z-]+' | sort | xargs)" vork3 --
expect "--input" vork3 --in
expect "--first-tone --format" vork3-fskgen --f
expect "raw wav" vork3-fskgen --format ""
expect "wav" vork3-fskgen -f w
expect "lower upper" vork3-fskgen --seed 3 --first-tone ""
expect "" vork3-fskgen --bits ""

# File names where a file is expected; only pictures for the waterfall.
cd "$bin"
touch rec.raw picture.png
expect "rec.raw" vork3 --input r
expect "picture.png" vork3 --input rec.raw --waterfall ""
expect "rec.raw" vork3 --json r
expect "rec.raw" vork3 --mqtt mqtts://h --mqtt-ca r
expect "picture.png" vork3 --mqtt mqtt://h --mqtt-password-file p

# Nothing, not file names, after options that take a number, in either spelling.
for option in -j --jobs --min-quality; do
  expect "" vork3 rec.raw "$option" ""
done

# The words of the value lists vork3 --help gives, not what stands for the user's own value.
expect "robust standard" vork3 --demod ""
expect "robust" vork3 rec.raw --demod r
expect "f32le s16be s16le s32le s8 u8" vork3 --format ""
expect "s16be s16le" vork3 --rate 8000 --format s16
expect "0 1 2" vork3 --mqtt mqtt://h --mqtt-qos ""
for option in -c --channel; do
  expect "all" vork3 rec.raw "$option" ""
done
expect "" vork3 rec.raw --channel 2
expect "" vork3-fskgen --repeat ""
expect "" vork3-fskgen --lead-silence ""

# The inputs' numbers and plain names for --device, and the schemes of network streams; a name
# that would need quoting only by its number, and nothing in the list is run.
expect "1 2 3 4 5 alsa_input.pci-0000_00_1f.3.analog-stereo alsa_input.usb-radio.mono hw:CARD=PCH,DEV=0 tcp:// udp://" \
  vork3 --device ""
expect "udp://" vork3 --listen -d u
# What follows the colon, as bash splits words there.
expect "//" vork3 --device tcp:
expect "alsa_input.usb-radio.mono" vork3 --listen -d alsa_input.u
expect "hw:CARD=PCH,DEV=0" vork3 --device h
expect "" vork3 --device none
[ ! -e ran ] || {
  echo "FAIL: completing --device ran a command from the device list" >&2
  failures=$((failures + 1))
}

[ "$failures" -eq 0 ] || exit 1
echo "completion: ok"
