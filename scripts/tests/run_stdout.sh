#!/usr/bin/env bash
# scripts/run.sh on a stand-in project whose configure and build talk, and whose "program"
# writes to both streams and fails: standard output must hold the program's line alone,
# everything else must reach standard error, and the program's exit code must come back.
set -euo pipefail
scripts=$(cd "$(dirname "$0")/.." && pwd)
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

mkdir -p "$root/scripts" "$root/stub"
cp "$scripts/run.sh" "$scripts/common.sh" "$root/scripts/"
# Every package counts as installed, so the check never reaches apt-get.
printf '#!/bin/sh\nprintf "install ok installed"\n' >"$root/stub/dpkg-query"
chmod +x "$root/stub/dpkg-query"
cat >"$root/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(standin NONE)
message(STATUS "configure talks")
file(WRITE ${CMAKE_BINARY_DIR}/program
     "#!/bin/sh\necho \"program says $*\"\necho 'program complains' >&2\nexit 3\n")
file(COPY ${CMAKE_BINARY_DIR}/program DESTINATION ${CMAKE_BINARY_DIR}/app
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
file(RENAME ${CMAKE_BINARY_DIR}/app/program ${CMAKE_BINARY_DIR}/app/vork3)
add_custom_target(talk ALL COMMAND ${CMAKE_COMMAND} -E echo "build talks")
CMAKE

status=0
PATH=$root/stub:$PATH bash "$root/scripts/run.sh" --version a >"$root/out" 2>"$root/err" || status=$?

fail() {
  echo "FAIL: $*" >&2
  echo "--- standard output:" >&2
  cat "$root/out" >&2
  echo "--- standard error:" >&2
  cat "$root/err" >&2
  exit 1
}
[ "$(cat "$root/out")" = "program says --version a" ] || fail "standard output holds more than the program's line"
[ "$status" -eq 3 ] || fail "exit code $status, the program's was 3"
for text in "==> Configuring" "build talks" "program complains"; do
  grep -qF "$text" "$root/err" || fail "'$text' did not reach standard error"
done
echo "run.sh output: ok"
