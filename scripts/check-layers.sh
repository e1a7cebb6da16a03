#!/usr/bin/env bash
# Checks the project's include structure as a reader sees it:
#  - layers: the kernel (src/kernel/) builds on the core (src/core/), the core on the host seam
#    (host/); a file never includes a file of a layer above its own, and host/ includes host/ only.
#    The program, the stand-in title, tests, benchmarks and fuzz targets sit above all three.
#  - no include cycle among the project's files.
# Prints each offending include (file: line) and exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

# The layer of a path: 0 host, 1 core, 2 kernel, 9 the programs and checks above them; the
# subsystems (libs/, spu/, rsx/, display/, ...) are not ranked here.
rank() {
  case $1 in
  host/*) echo 0 ;;
  src/core/*) echo 1 ;;
  src/kernel/*) echo 2 ;;
  src/app/* | title/* | tests/* | bench/* | fuzz/*) echo 9 ;;
  *) echo - ;;
  esac
}

edges=$(mktemp)
trap 'rm -f "$edges" "$edges".*' EXIT
status=0
# Every quoted include of a project file: "file line target".
git ls-files --cached --others --exclude-standard -- '*.h' '*.cpp' '*.c' '*.inc' |
  xargs grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' |
  sed -E 's/^([^:]+):([0-9]+):[^"]*"([^"]+)".*/\1 \2 \3/' >"$edges.all"
while read -r file line target; do
  [ -f "$target" ] || continue # relative includes of a folder's own helpers, system headers
  from=$(rank "$file") to=$(rank "$target")
  if [ "$from" = 0 ] && [ "$to" != 0 ]; then
    echo "$file:$line: the host seam includes $target" >&2
    status=1
  elif [ "$from" != - ] && [ "$to" != - ] && [ "$to" -gt "$from" ]; then
    echo "$file:$line: includes $target, a layer above its own" >&2
    status=1
  fi
  echo "$file $target" >>"$edges"
done <"$edges.all"

if ! tsort "$edges" >/dev/null 2>"$edges.loop"; then
  echo "include cycle:" >&2
  grep -v 'input contains a loop' "$edges.loop" | sed 's/^tsort: /  /' >&2
  status=1
fi
[ $status = 0 ] && echo "layers: $(wc -l <"$edges") includes checked, none upward, no cycle"
exit $status
