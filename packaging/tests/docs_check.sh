#!/usr/bin/env bash
# Installs a built tree into a temporary prefix and checks that its documentation keeps up with
# the program: every long option of `vork3 --help` is in the man page and in the option tables
# of the user's guide and the README (and those tables name no option the program lacks), every
# document that --help or the man page names is installed at the path they give, and every
# relative link between the installed documents leads to an installed file.
# Usage: docs_check.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

cmake --install "$build" --prefix "$prefix" >/dev/null
docdir=$prefix/share/doc/vork3
help=$("$prefix/bin/vork3" --help)
# Without groff's font changes and the backslashes that escape its dashes, the page reads as
# the help does.
man=$(gzip -dc "$prefix/share/man/man1/vork3.1.gz" | sed 's/\\f[BIRP]//g; s/\\//g')

# The long options, one a line, as --help lists them ("  -i, --input PATH", "      --json");
# the descriptions' lines start further in.
options=$(sed -nE 's/^  (-[A-Za-z], |    )(--[a-z0-9-]+).*/\2/p' <<<"$help")
[ "$(wc -l <<<"$options")" -gt 10 ] || fail "read too few options from --help: $options"

# The rows of the Markdown table whose header is "| Option | Meaning |".
option_table() {
  awk '/^\| Option \| Meaning \|/ { inside = 1; next } inside && !/^\|/ { exit } inside' "$1"
}
# Whether TEXT names OPTION as a whole word (--mqtt is not --mqtt-ca).
names() { grep -qE -- "(^|[^a-z0-9-])$2([^a-z0-9-]|$)" <<<"$1"; }

guide_table=$(option_table "$docdir/docs/user-guide.md")
readme_table=$(option_table "$docdir/README.md")
for option in $options; do
  names "$man" "$option" || fail "the man page lacks $option"
  names "$guide_table" "$option" || fail "the user's guide's option table lacks $option"
  names "$readme_table" "$option" || fail "the README's option table lacks $option"
done
for table in guide_table readme_table; do
  [ -n "${!table}" ] || fail "found no option table for $table"
  for option in $(grep -oE -- '--[a-z0-9][a-z0-9-]*' <<<"${!table}" | sort -u); do
    grep -qxF -- "$option" <<<"$options" || fail "$table names $option, which --help does not"
  done
done

# Every document the help and the man page name, by the path the package installs it at.
for source in help man; do
  for doc in $(grep -oE '[A-Za-z0-9_./-]+\.md' <<<"${!source}" | sort -u); do
    case $doc in
      /usr/share/doc/vork3/*) [ -f "$docdir/${doc#/usr/share/doc/vork3/}" ] ||
        fail "$source names $doc, which is not installed" ;;
      *) fail "$source names $doc, not where it is installed (/usr/share/doc/vork3/...)" ;;
    esac
  done
done

# Relative links between the installed documents (web links and anchors within a page aside).
while IFS= read -r -d '' page; do
  for target in $(grep -oE '\]\([^)]+\)' "$page" | sed -E 's/^\]\(//; s/\)$//; s/#.*//'); do
    case $target in
      '' | http://* | https://* | mailto:*) continue ;;
    esac
    [ -e "$(dirname "$page")/$target" ] || fail "${page#"$docdir"/} links $target, which is not installed"
  done
done < <(find "$docdir" -name '*.md' -print0)

[ "$failures" = 0 ] || exit 1
echo "installed docs: ok ($(wc -l <<<"$options") options)"
