#!/usr/bin/env bash
# Keeps docs/DIAGNOSTICS.md in step with the environment switches the code reads:
#  - every name the runtime's sources pass as a string to an environment reader (getenv, env_get,
#    net_getenv, hex_env, ... : a call whose name holds "env" as a word part) has an entry, and so
#    has every switch-like name (capitals, digits, underscores) that a file which reads the
#    environment hands to a helper of its own, an object or a table row (get("X"), EnvSwitch g{"X"},
#    {"X", 2}): such files read their switches through those;
#  - every entry ("- `NAME` ...") says something after its name: what it does or what it takes;
#  - every entry names a switch that the sources still spell out.
# Names the host or its libraries own (HOME, DISPLAY, ...) are not switches and are left out.
# Prints each offence and exits 1 when there is one.
#   check-switches.sh [ROOT]       checks the tree at ROOT (default: this repository)
#   check-switches.sh --self-test  shows on scratch trees that each rule fails where it should
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# Variables of the host, its desktop and its pad drivers: read, but not ours to document.
host_names='DBUS_SESSION_BUS_ADDRESS DISPLAY HOME PATH SDL_GAMECONTROLLER_IGNORE_DEVICES
SDL_GAMECONTROLLER_IGNORE_DEVICES_EXCEPT SteamVirtualGamepadInfo USERNAME WAYLAND_DISPLAY
XDG_CONFIG_HOME LC_ALL'
# Names of other kinds that files reading the environment also hand around: PARAM.SFO keys and
# vertex input names.
other_names='APP_VER PS3_SYSTEM_VER QUAD_CELL QUAD_COLOUR QUAD_FONT QUAD_GLYPH QUAD_RECT'
# The shortest text after an entry's name that can say what it does.
min_words=3

# The runtime's sources: programs and libraries, not their tests, benchmarks or fuzz targets.
sources() {
  (cd "$1" && find . -path ./build -prune -o -path ./tests -prune -o -path ./bench -prune \
    -o -path ./fuzz -prune -o -path ./.git -prune -o -type f \( -name '*.cpp' -o -name '*.h' \
    -o -name '*.c' \) -print | sed 's|^\./||' | sort)
}

check() {
  local root=$1 doc=$1/docs/DIAGNOSTICS.md bad=0
  [ -f "$doc" ] || { echo "check-switches: $doc is missing"; return 1; }
  local files
  files=$(sources "$root")
  local reader='\b(\w+_)?(get)?env(_\w+)?\s*\('
  local read listed readers
  readers=$(cd "$root" && echo "$files" | xargs -r grep -lP "$reader" || true)
  read=$(
    cd "$root"
    echo "$files" | xargs -r grep -hoP "$reader"'\s*"\K[A-Za-z_][A-Za-z0-9_]*(?=")' || true
    echo "$readers" | xargs -r grep -hoP '(\b\w+\s*[({]|\{)\s*"\K[A-Z][A-Z0-9]*(_[A-Z0-9]+)+(?=")' || true
  )
  read=$(sort -u <<<"$read")
  # Names an entry line mentions in backquotes, its own first.
  listed=$(grep -P '^- `' "$doc" | grep -oP '`\K[A-Za-z_][A-Za-z0-9_]*(?=`)' | sort -u)
  local skip missing name
  skip=$(printf '%s\n' $host_names $other_names | sort -u)
  missing=$(comm -23 <(echo "$read") <(echo "$listed") | comm -23 - <(echo "$skip"))
  for name in $missing; do
    echo "docs/DIAGNOSTICS.md: no entry for $name (read by $(cd "$root" && echo "$files" |
      xargs -r grep -lF "\"$name\"" | head -1))"
    bad=1
  done
  # Each entry's own name and how many words follow it.
  local entries
  entries=$(grep -P '^- `' "$doc" | awk -F'`' '{ rest = substr($0, length($2) + 5); print $2, split(rest, w, " ") }')
  while read -r name _; do
    echo "docs/DIAGNOSTICS.md: $name says nothing of what it does or takes"
    bad=1
  done < <(awk -v min="$min_words" '$2 < min' <<<"$entries")
  # Every name the sources spell as a string, to find entries nobody reads any more.
  local spelled
  spelled=$(cd "$root" && echo "$files" | xargs -r grep -hoP '"\K[A-Za-z_][A-Za-z0-9_]*(?=")' | sort -u)
  for name in $(awk '{ print $1 }' <<<"$entries" | sort -u | comm -23 - <(echo "$spelled")); do
    echo "docs/DIAGNOSTICS.md: $name is read nowhere in the sources"
    bad=1
  done
  return $bad
}

self_test() {
  local tmp status=0
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' RETURN
  make_tree() {
    rm -rf "$tmp/t" && mkdir -p "$tmp/t/docs" "$tmp/t/src" "$tmp/t/tests"
    printf 'const char* a = env_get("QV_ONE");\nconst char* h = getenv("HOME");\n' >"$tmp/t/src/a.cpp"
    printf 'const char* t = getenv("TEST_ONLY");\n' >"$tmp/t/tests/t.cpp"
    printf '# Switches\n\n- `QV_ONE` (number): what the one switch does\n' >"$tmp/t/docs/DIAGNOSTICS.md"
  }
  expect() { # expect <0|1> <what>
    local got=0
    check "$tmp/t" >"$tmp/out" 2>&1 || got=1
    if [ "$got" != "$1" ]; then
      echo "self-test: $2: expected $1, got $got"
      cat "$tmp/out"
      status=1
    fi
  }
  make_tree
  expect 0 "a listed switch, a host variable and a test's own variable"
  printf 'int n = hex_env ( "QV_TWO");\n' >>"$tmp/t/src/a.cpp"
  expect 1 "a switch read but not listed"
  make_tree
  printf -- '- `QV_ONE`\n' >"$tmp/t/docs/DIAGNOSTICS.md"
  expect 1 "an entry without a description"
  make_tree
  printf -- '- `QV_GONE` (file): a switch nobody reads any more\n' >>"$tmp/t/docs/DIAGNOSTICS.md"
  expect 1 "an entry for a switch the sources no longer name"
  make_tree
  printf 'ppu_fpenv_thread_init("main");\n' >>"$tmp/t/src/a.cpp"
  expect 0 "a call that only looks like a reader"
  make_tree
  printf 'EnvSwitch g_x{"QV_THREE", ENV_SET};\n' >>"$tmp/t/src/a.cpp"
  expect 1 "a switch read through an object of the reading file"
  make_tree
  printf 'const Row kRows[] = {{"QV_FOUR", 2}};\n' >>"$tmp/t/src/a.cpp"
  expect 1 "a switch read through a table of the reading file"
  make_tree
  printf 'const Row kRows[] = {{"QV_FIVE", 2}};\n' >"$tmp/t/src/b.cpp"
  expect 0 "a name in a file that reads no environment"
  [ $status = 0 ] && echo "check-switches self-test: every rule fails where it should"
  return $status
}

if [ "${1:-}" = --self-test ]; then
  self_test
else
  check "${1:-$here/..}"
fi
