#!/usr/bin/env bash
# Checks the project's include structure as a reader sees it:
#  - ranks: every folder has a rank (below), and a file never includes a file of a higher rank;
#    host/ includes host/ only.
#  - <windows.h> only in the Windows seams: host/win32/, gpu/d3d12/ and a front end's win32/
#    folder (and the tests that mirror them).
#  - no include cycle among the project's files.
# Prints each offending include (file:line) and exits 1 when there is one.
#   check-layers.sh [ROOT]     checks the tree at ROOT (default: this repository)
#   check-layers.sh --self-test  shows on scratch trees that each rule fails where it should
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# The rank of a path, lowest first. The programs, build tools and checks (src/app/, src/gen/,
# title/, tests/, bench/, fuzz/) sit above every subsystem; launch/ is a program of its own above
# them all, and nothing of the runtime includes it: only its own tests and fuzz target do.
rank() {
  case $1 in
  launch/* | tests/launch/* | fuzz/fuzz_launcher*) echo 21 ;;
  host/*) echo 0 ;;
  src/core/*) echo 1 ;;
  src/kernel/*) echo 2 ;;
  spu/*) echo 3 ;;
  rsx/* | gpu/*) echo 4 ;;
  display/*) echo 5 ;;
  input/*) echo 6 ;;
  media/*) echo 7 ;;
  libs/* | np/*) echo 8 ;;
  src/platform/*) echo 9 ;;
  rollback/*) echo 10 ;;
  netplay/*) echo 11 ;;
  replay/*) echo 12 ;;
  control/*) echo 13 ;;
  live_draw/*) echo 14 ;;
  src/app/* | src/gen/* | title/* | tests/* | bench/* | fuzz/*) echo 20 ;;
  *) echo - ;;
  esac
}

# Where <windows.h> may be named: the host's and the GPU's Windows seams, a front end's win32/.
windows_seam() {
  [[ $1 =~ ^(tests/)?(host|display|input|media|launch)/win32/ || $1 =~ ^(tests/)?gpu/d3d12/ ]]
}

check() {
  cd "$1"
  local edges status=0
  edges=$(mktemp)
  trap 'rm -f "$edges" "$edges".*' RETURN
  git ls-files --cached --others --exclude-standard -- '*.h' '*.cpp' '*.c' '*.inc' >"$edges.files"
  # A source folder outside the ranks would pass unchecked: every one must be named above.
  while read -r file; do
    case $file in */*) ;; *) continue ;; esac
    if [ "$(rank "$file")" = - ]; then
      echo "$file: in a folder that has no rank" >&2
      status=1
    fi
  done <"$edges.files"
  # Every quoted include of a project file: "file line target".
  xargs -r grep -H -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' <"$edges.files" |
    sed -E 's/^([^:]+):([0-9]+):[^"]*"([^"]+)".*/\1 \2 \3/' >"$edges.all" || true
  while read -r file line target; do
    [ -f "$target" ] || continue # relative includes of a folder's own helpers, system headers
    from=$(rank "$file") to=$(rank "$target")
    if [ "$from" = 0 ] && [ "$to" != 0 ]; then
      echo "$file:$line: the host seam includes $target" >&2
      status=1
    elif [ "$from" != - ] && [ "$to" != - ] && [ "$to" -gt "$from" ]; then
      echo "$file:$line: includes $target, of rank $to above its own $from" >&2
      status=1
    fi
    echo "$file $target" >>"$edges"
  done <"$edges.all"
  touch "$edges"

  xargs -r grep -H -n -i -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*<windows\.h>' <"$edges.files" |
    while IFS=: read -r file line _; do
      windows_seam "$file" || echo "$file:$line: includes <windows.h> outside a Windows seam"
    done >"$edges.win" || true
  if [ -s "$edges.win" ]; then
    cat "$edges.win" >&2
    status=1
  fi

  if ! tsort "$edges" >/dev/null 2>"$edges.loop"; then
    echo "include cycle:" >&2
    grep -v 'input contains a loop' "$edges.loop" | sed 's/^tsort: /  /' >&2
    status=1
  fi
  [ $status = 0 ] && echo "layers: $(wc -l <"$edges") includes checked, none upward, no cycle"
  return $status
}

# Scratch trees, each with one fault the check must name by file and line, and one clean tree.
self_test() {
  local tmp fails=0
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' RETURN
  scratch() { # name, then "path|content" pairs
    local dir=$tmp/$1
    shift
    mkdir -p "$dir"
    git -C "$dir" init -q
    for pair in "$@"; do
      mkdir -p "$dir/$(dirname "${pair%%|*}")"
      printf '%b\n' "${pair#*|}" >"$dir/${pair%%|*}"
    done
  }
  expect() { # name, expected status, expected text on stderr
    local out rc=0
    out=$("$here/check-layers.sh" "$tmp/$1" 2>&1 >/dev/null) || rc=$?
    if [ "$rc" != "$2" ] || ! grep -qF -- "$3" <<<"$out"; then
      echo "self-test $1: status $rc, wanted $2 and '$3'; got: $out" >&2
      fails=1
    fi
  }
  scratch clean 'spu/a.h|#pragma once' 'rsx/b.cpp|#include "spu/a.h"' \
    'display/win32/w.cpp|#include <windows.h>' 'tests/t.cpp|#include "rsx/b.cpp"'
  expect clean 0 ''
  scratch upward 'src/core/a.cpp|int a;\n#include "rsx/b.h"' 'rsx/b.h|#pragma once'
  expect upward 1 'src/core/a.cpp:2: includes rsx/b.h, of rank 4 above its own 1'
  scratch sideways 'rsx/a.h|#pragma once' 'gpu/b.cpp|#include "rsx/a.h"' 'netplay/c.cpp|#include "live_draw/d.h"' \
    'live_draw/d.h|#pragma once'
  expect sideways 1 'netplay/c.cpp:1: includes live_draw/d.h, of rank 14 above its own 11'
  scratch windows 'rsx/a.cpp|#include <cstdint>\n#include <Windows.h>'
  expect windows 1 'rsx/a.cpp:2: includes <windows.h> outside a Windows seam'
  scratch unranked 'newroom/a.cpp|int a;'
  expect unranked 1 'newroom/a.cpp: in a folder that has no rank'
  scratch launcher 'launch/l.h|#pragma once' 'tests/launch/t.cpp|#include "launch/l.h"' \
    'src/app/main.cpp|#include "launch/l.h"'
  expect launcher 1 'src/app/main.cpp:1: includes launch/l.h, of rank 21 above its own 20'
  scratch cycle 'spu/a.h|#include "spu/b.h"' 'spu/b.h|#include "spu/a.h"'
  expect cycle 1 'include cycle:'
  [ $fails = 0 ] && echo "check-layers self-test: every rule fails where it should"
  return $fails
}

case ${1:-} in
--self-test) self_test ;;
"") check "$here/.." ;;
*) check "$1" ;;
esac
