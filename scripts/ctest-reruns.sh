#!/usr/bin/env bash
# Names each test of a ctest log (run with --repeat until-pass:2) that failed or timed out and then
# passed on its second run: one line each, so a case that depends on the machine's load is seen even
# when the run passes. Usage: ctest-reruns.sh LOG
set -euo pipefail
awk '
  /Test +#[0-9]+: / {
    name = $0
    sub(/.*Test +#[0-9]+: /, "", name)
    sub(/ \.*(\*\*\*| +Passed).*$/, "", name)
    if ($0 ~ /\*\*\*/) failed[name] = $0
    else if ($0 ~ / Passed / && (name in failed)) {
      printf "rerun: %s failed once (%s), passed on its second run\n", name, substr(failed[name], index(failed[name], "***") + 3)
      delete failed[name]
    }
  }' "$1"
