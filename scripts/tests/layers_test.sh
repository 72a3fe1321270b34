#!/usr/bin/env bash
# scripts/layers.sh on this tree, which must keep to its layers, and on copies of the tree's
# sources with one change each: a forbidden include must fail with the file, the line and the
# rule; a new subfolder takes its parent's rules; a broken table is an error of its own.
set -euo pipefail
scripts=$(cd "$(dirname "$0")/.." && pwd)
tree=$(dirname "$scripts")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

if ! out=$(bash "$scripts/layers.sh" "$tree" 2>&1); then
  fail "the tree breaks its own layers:"
  printf '%s\n' "$out" >&2
fi

# The sources and the table, without git, once; each case starts from a fresh copy of it.
mkdir "$work/pristine"
(cd "$tree" && find . -path './build*' -prune -o -type f \( -name '*.cpp' -o -name '*.h' \) -print0 |
  xargs -0 cp --parents -t "$work/pristine")
cp "$tree/ARCHITECTURE.md" "$work/pristine/"

# Puts a line first in a file of the copy, so that the error names line 1.
prepend() {
  mkdir -p "$(dirname "$copy/$1")"
  { printf '%s\n' "$2"; cat "$copy/$1" 2>/dev/null || true; } >"$copy/$1.new"
  mv "$copy/$1.new" "$copy/$1"
}

# name | file | line put first | expected exit | expected message (fixed string)
cases=(
  'upward include|decoder/Decoder.cpp|#include "app/CommandLine.h"|1|decoder/Decoder.cpp:1: "app/CommandLine.h": decoder/ may not include app/'
  'a path beside the file is seen through|decoder/Filters.cpp|#include "../app/CommandLine.h"|1|decoder/Filters.cpp:1: "../app/CommandLine.h": decoder/ may not include app/'
  'a subfolder with its own row is not its parent|output/Report.cpp|#include "output/mqtt/MqttConfig.h"|1|output/Report.cpp:1: "output/mqtt/MqttConfig.h": output/ may not include output/mqtt/'
  'a library outside its folder|audio/Capture.cpp|#include <QTimer>|1|audio/Capture.cpp:1: <QTimer>: a header of Qt, which audio/ may not use'
  'the sound server outside audio|recording/SampleSource.cpp|#include <pulse/simple.h>|1|recording/SampleSource.cpp:1: <pulse/simple.h>: a header of libpulse, which recording/ may not use'
  'tests keep their folder'"'"'s libraries|output/tests/FrameLogTest.cpp|#include <QImage>|1|output/tests/FrameLogTest.cpp:1: <QImage>: a header of Qt, which the tests of output/ may not use'
  'tests keep their folder'"'"'s layers|decoder/tests/SlicerTest.cpp|#include "pipeline/BlockLoop.h"|1|the tests of decoder/ may not include pipeline/'
  'only tests include test helpers|output/FrameLog.cpp|#include "app/tests/Process.h"|1|output/FrameLog.cpp:1: "app/tests/Process.h": output/ is not test code'
  'a folder without a row|stations/Station.cpp|#include "common/Constants.h"|1|folder stations/ has no row in the folder table of ARCHITECTURE.md'
  'a subfolder takes its parent'"'"'s rules|audio/pulse/Source.cpp|#include <pulse/simple.h>|0|'
  'a subfolder with its parent'"'"'s includes|audio/pulse/Source.h|#include "recording/StreamConverter.h"|0|'
  'tests use test libraries and testsupport|display/tests/spectrum_tests.cpp|#include "testsupport/FskGenerator.h"|0|'
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name file line want message <<<"$entry"
  copy=$work/$RANDOM$RANDOM
  cp -r "$work/pristine" "$copy"
  prepend "$file" "$line"
  status=0
  out=$(bash "$scripts/layers.sh" "$copy" 2>&1) || status=$?
  if [ "$status" != "$want" ]; then
    fail "$name: exit $status, expected $want:"
    printf '%s\n' "$out" >&2
  elif [ -n "$message" ] && ! grep -qF -- "$message" <<<"$out"; then
    fail "$name: no \"$message\" in:"
    printf '%s\n' "$out" >&2
  elif [ "$want" = 1 ] && [ "$(grep -c ': ' <<<"$out")" -ne 2 ]; then
    # One violation and the count, nothing else: the rest of the copy is still clean.
    fail "$name: more than the one error:"
    printf '%s\n' "$out" >&2
  fi
  rm -rf "$copy"
done

# The table itself: a library no row defines, and a folder no row defines, are errors of the
# table (exit 2) that name its line, before any source is looked at.
table_cases=(
  's/libpng, zlib/libpgn, zlib/@@"libpgn" is neither a `folder/` nor a library'
  's/| `common\/`, `decoder\/`, `display\/`,/| `common\/`, `decoders\/`, `display\/`,/@@may include decoders/, which has no row'
)
for entry in "${table_cases[@]}"; do
  edit=${entry%%@@*}
  message=${entry#*@@}
  copy=$work/table
  cp -r "$work/pristine" "$copy"
  sed -i "$edit" "$copy/ARCHITECTURE.md"
  status=0
  out=$(bash "$scripts/layers.sh" "$copy" 2>&1) || status=$?
  if [ "$status" != 2 ] || ! grep -qE '^ARCHITECTURE\.md:[0-9]+: ' <<<"$out" ||
    ! grep -qF -- "$message" <<<"$out"; then
    fail "table edit $edit: exit $status, expected 2 and \"$message\" at a line of the table:"
    printf '%s\n' "$out" >&2
  fi
  rm -rf "$copy"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed" >&2
  exit 1
fi
echo "layers.sh: all cases pass"
