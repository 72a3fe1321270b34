#!/usr/bin/env bash
# Formats every tracked C++ source (*.cpp, *.h) in place with the repository's .clang-format.
# With --check it changes nothing and fails, naming the files, when any is off the format;
# scripts/test.sh runs that first.
set -euo pipefail
VORK3_ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$VORK3_ROOT/scripts/common.sh"

check=false
case ${1-} in
  --check) check=true ;;
  "") ;;
  *)
    echo "usage: bash scripts/format.sh [--check]" >&2
    exit 2
    ;;
esac

install_packages clang-format
cd "$VORK3_ROOT"
# The tracked sources; outside a git checkout, every source outside the build folders.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.h')
else
  mapfile -d '' files < <(find . -path './build*' -prune -o -type f \( -name '*.cpp' -o -name '*.h' \) -print0)
fi

if ! $check; then
  say "Formatting ${#files[@]} files with $(clang-format --version)"
  clang-format -i -- "${files[@]}"
  exit 0
fi

say "Checking the format of ${#files[@]} files with $(clang-format --version)"
if ! report=$(clang-format --dry-run --Werror -- "${files[@]}" 2>&1); then
  say "These files are off .clang-format (bash scripts/format.sh formats them):"
  grep -oE '^[^ :]+\.(cpp|h):[0-9]+:[0-9]+: (error|warning)' <<<"$report" | cut -d: -f1 | sort -u |
    sed 's/^/    /'
  printf '%s\n' "$report" | head -n 40
  exit 1
fi
