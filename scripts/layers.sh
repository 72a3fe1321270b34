#!/usr/bin/env bash
# Checks every #include of every C++ source (*.cpp, *.h) against the layers of ARCHITECTURE.md
# and fails, naming file:line and the rule it breaks, on any include a folder may not make.
# scripts/test.sh runs it beside the format check.
#
#   bash scripts/layers.sh [ROOT]      ROOT: the tree to check (default: this repository)
#
# Exits 1 when an include breaks the layers (or a file sits in a folder without a row), and 2
# when the tables themselves are wrong (a name that is neither a folder with a row nor a library).
#
# The rules come from two tables of ROOT/ARCHITECTURE.md and from nowhere else:
#  - the folder table (header "| Folder | ... | May include |"): one row per folder. Its
#    "May include" cell is a comma-separated list of backticked folders (`decoder/`), library
#    names from the library table, "every folder above" (the folders of all earlier rows) and
#    "the standard library" (always allowed); remarks in parentheses are ignored.
#  - the library table (header "| Library | Headers | Tests |"): which angle-bracket headers
#    (backticked shell patterns, `pulse/*`) belong to which third-party library, and "yes" in
#    the Tests column when any test may use it. Headers no row names count as the system's.
#
# A file belongs to the row of the longest folder that holds it: a subfolder without a row of
# its own (audio/pulse/) is part of its parent's layer; a subfolder with a row (decoder/robust/)
# is a layer of its own, which its parent may only include if its row says so. A folder always
# includes itself. A file in no row's folder, or an include of one, is an error.
#
# Tests and benchmarks (any folder named tests/ or bench/) follow the rules of the folder they
# sit in, and may also include testsupport/, the folder's own subfolders, the helpers of any
# other tests/ or bench/ folder, and the libraries marked for tests. Nothing else may include
# a header of a tests/ or bench/ folder.
#
# Adding or moving a folder: add its row to the folder table in ARCHITECTURE.md (the folder,
# its targets, what it is, what it may include), below the rows of the folders it includes,
# and add it to the rows of the folders that may include it (rows that say "every folder
# above" take it in by themselves); remove the row of a folder that is gone. A subfolder that
# is part of its parent's layer needs no row. The targets of the folder link the targets whose
# headers it includes. A new third-party library: add its row to the library table, then its
# name to the rows of the folders that may use it.
set -euo pipefail
root=$(cd "${1:-$(dirname "$0")/..}" && pwd)
table=ARCHITECTURE.md
cd "$root"
if [ ! -f "$table" ]; then
  echo "layers: no $table in $root" >&2
  exit 2
fi

# The sources: in a git checkout the tracked and new ones, otherwise all outside the builds.
if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$root" ]; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h')
else
  mapfile -t files < <(find . -path './build*' -prune -o -type f \( -name '*.cpp' -o -name '*.h' \) -print |
    sed 's|^\./||' | sort)
fi

includes=$(mktemp)
trap 'rm -f "$includes"' EXIT
if [ ${#files[@]} -gt 0 ]; then
  grep -Hn -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' -- "${files[@]}" >"$includes" ||
    [ $? -eq 1 ]
fi

printf '%s\n' "${files[@]}" | awk -v table="$table" -v includes="$includes" '
function trim(s) {
  sub(/^[ \t]+/, "", s)
  sub(/[ \t]+$/, "", s)
  return s
}
function table_error(line, msg) {
  printf "%s:%d: %s\n", table, line, msg > "/dev/stderr"
  table_errors++
}
function glob_to_regex(g,   r, i, ch) {
  r = "^"
  for (i = 1; i <= length(g); i++) {
    ch = substr(g, i, 1)
    if (ch == "*") r = r ".*"
    else if (ch == "?") r = r "."
    else if (index(".[]()+^$|\\{}", ch)) r = r "\\" ch
    else r = r ch
  }
  return r "$"
}
# The row folder of the longest prefix of path, or "".
function layer_of(path,   i, best) {
  best = ""
  for (i = 1; i <= nrows; i++)
    if (substr(path, 1, length(row[i])) == row[i] && length(row[i]) > length(best)) best = row[i]
  return best
}
function dir_of(path) {
  if (path !~ /\//) return ""
  sub(/\/[^\/]*$/, "/", path)
  return path
}
# Folds "." and "dir/.." away, as the compiler does when it finds a header beside its file.
function normalize(path,   n, part, out, i, k, s) {
  n = split(path, part, "/")
  k = 0
  for (i = 1; i <= n; i++) {
    if (part[i] == "." || part[i] == "") continue
    if (part[i] == ".." && k > 0 && out[k] != "..") { k--; continue }
    out[++k] = part[i]
  }
  s = ""
  for (i = 1; i <= k; i++) s = s (i > 1 ? "/" : "") out[i]
  return s
}
function top_folder(path) {
  if (path !~ /\//) return "(the root)"
  sub(/\/.*$/, "/", path)
  return path
}
function is_test(path) {
  return path ~ /(^|\/)(tests|bench)\//
}
# The folder whose tests a test file is: the part before its first tests/ or bench/.
function test_owner(path) {
  match(path, /(^|\/)(tests|bench)\//)
  return RSTART == 1 ? "" : substr(path, 1, RSTART)
}
function allowed_folders(l,   i, s) {
  s = ""
  for (i = 1; i <= nrows; i++)
    if ((l, row[i]) in allow) s = s (s == "" ? "" : ", ") row[i]
  return s == "" ? "nothing but itself" : s
}
function allowed_libraries(l,   i, s) {
  s = "the standard library"
  for (i = 1; i <= nlibs; i++)
    if ((l, lib[i]) in allowlib) s = s ", " lib[i]
  return s
}
function violation(file, line, inc, msg) {
  printf "%s:%s: %s: %s\n", file, line, inc, msg > "/dev/stderr"
  errors++
}
function unknown_folder(file, line, folder) {
  if (folder in reported) return
  reported[folder] = 1
  printf "%s:%s: folder %s has no row in the folder table of %s: add one (see scripts/layers.sh)\n", \
    file, line, folder, table > "/dev/stderr"
  errors++
}

BEGIN {
  kind = ""
  lineno = 0
  while ((getline text < table) > 0) {
    lineno++
    if (text !~ /^\|/) { kind = ""; continue }
    n = split(text, cell, "|")
    if (kind == "") {
      kind = "other"
      for (i = 2; i < n; i++) {
        name = trim(cell[i])
        col[name] = i
      }
      if (trim(cell[2]) == "Folder" && ("May include" in col)) {
        kind = "folders"; folder_col = 2; may_col = col["May include"]
      } else if (trim(cell[2]) == "Library" && ("Headers" in col) && ("Tests" in col)) {
        kind = "libraries"; headers_col = col["Headers"]; tests_col = col["Tests"]
      }
      for (name in col) delete col[name]
      continue
    }
    if (text ~ /^\|[-| :]*$/) continue
    if (kind == "folders") {
      if (!match(cell[folder_col], /`[^`]*\/`/)) {
        table_error(lineno, "a row of the folder table without a `folder/`")
        continue
      }
      f = substr(cell[folder_col], RSTART + 1, RLENGTH - 2)
      if (f in rowline) { table_error(lineno, "a second row for " f); continue }
      row[++nrows] = f
      rowline[f] = lineno
      items = cell[may_col]
      gsub(/\([^)]*\)/, "", items)
      m = split(items, item, ",")
      for (k = 1; k <= m; k++) {
        it = trim(item[k])
        if (it == "" || it == "the standard library") continue
        if (it == "every folder above") {
          for (j = 1; j < nrows; j++) allow[f, row[j]] = 1
        } else if (it ~ /^`[^`]*\/`$/) {
          g = substr(it, 2, length(it) - 2)
          allow[f, g] = 1
          wanted_folder[++nwanted] = g; wanted_line[nwanted] = lineno
        } else {
          allowlib[f, it] = 1
          wanted_lib[++nwantedlib] = it; wanted_lib_line[nwantedlib] = lineno
        }
      }
    } else if (kind == "libraries") {
      name = trim(cell[2])
      lib[++nlibs] = name
      libline[name] = lineno
      if (trim(cell[tests_col]) == "yes") testlib[name] = 1
      h = cell[headers_col]
      found = 0
      while (match(h, /`[^`]+`/)) {
        pattern[++npatterns] = glob_to_regex(substr(h, RSTART + 1, RLENGTH - 2))
        pattern_lib[npatterns] = name
        h = substr(h, RSTART + RLENGTH)
        found = 1
      }
      if (!found) table_error(lineno, "library " name " names no `header`")
    }
  }
  close(table)
  if (nrows == 0) table_error(lineno, "no folder table (| Folder | ... | May include |)")
  if (nlibs == 0) table_error(lineno, "no library table (| Library | Headers | Tests |)")
  for (k = 1; k <= nwanted; k++)
    if (!(wanted_folder[k] in rowline))
      table_error(wanted_line[k], "may include " wanted_folder[k] ", which has no row")
  for (k = 1; k <= nwantedlib; k++)
    if (!(wanted_lib[k] in libline))
      table_error(wanted_lib_line[k], "\"" wanted_lib[k] "\" is neither a `folder/` nor a library of the library table")
  if (table_errors) exit 2

  # The sources (standard input), so that a quoted include can be found beside its file.
  while ((getline path) > 0) known[path] = 1
  nfiles = 0
  for (path in known) {
    nfiles++
    l = layer_of(is_test(path) ? test_owner(path) : path)
    if (l == "") unknown_folder(path, 1, top_folder(path))
  }

  ninc = 0
  while ((getline text < includes) > 0) {
    ninc++
    file = text; sub(/:.*/, "", file)
    rest = substr(text, length(file) + 2)
    line = rest; sub(/:.*/, "", line)
    rest = substr(rest, length(line) + 2)
    testing = is_test(file)
    owner = testing ? test_owner(file) : file
    l = layer_of(owner)
    if (l == "") continue
    who = testing ? "the tests of " l : l

    header = ""
    if (match(rest, /"[^"]*"/)) {
      inc = substr(rest, RSTART, RLENGTH)
      name = substr(inc, 2, RLENGTH - 2)
      beside = normalize(dir_of(file) name)
      if (beside in known) target = beside
      else if (name in known || name ~ /\//) target = name
      else { target = ""; header = name }
      if (target != "") {
        if (is_test(target)) {
          if (!testing) violation(file, line, inc, l " is not test code, and only tests may include the helpers of tests/ and bench/")
          continue
        }
        t = layer_of(target)
        if (t == "") { unknown_folder(file, line, top_folder(target)); continue }
        if (t == l || ((l, t) in allow)) continue
        if (testing && (t == "testsupport/" || substr(t, 1, length(l)) == l)) continue
        violation(file, line, inc, who " may not include " t " (the row of " l " in " table \
          " allows " allowed_folders(l) ")")
        continue
      }
    } else if (match(rest, /<[^>]*>/)) {
      inc = substr(rest, RSTART, RLENGTH)
      header = substr(inc, 2, RLENGTH - 2)
    } else continue

    for (k = 1; k <= npatterns; k++) {
      if (header !~ pattern[k]) continue
      used = pattern_lib[k]
      if (!((l, used) in allowlib) && !(testing && (used in testlib)))
        violation(file, line, inc, "a header of " used ", which " who " may not use (the row of " l \
          " in " table " allows " allowed_libraries(l) (testing ? ", and the libraries for tests" : "") ")")
      break
    }
  }
  close(includes)

  if (errors) {
    printf "layers: %d include(s) break the layers of %s\n", errors, table > "/dev/stderr"
    exit 1
  }
  printf "==> %d includes of %d files keep to the layers of %s\n", ninc, nfiles, table
}
'
