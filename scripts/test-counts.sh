#!/usr/bin/env bash
# Totals the GoogleTest cases that the test programs' shards of one build ran, from the result
# files they write (build/<preset>/test-results/*.xml): one line "<label>: N passed, N failed,
# N skipped". Exits 1 when a case failed or no result file is there.
set -euo pipefail
dir=$1/test-results
label=${2:-$1}
shopt -s nullglob
files=("$dir"/*.xml)
if ((${#files[@]} == 0)); then
  echo "$label: no test results in $dir" >&2
  exit 1
fi
# A case that ran has status="run"; a skipped one also says result="skipped"; a failed one holds
# one or more <failure> elements.
awk -v label="$label" '
  /<testcase / {
    counted = 0
    if ($0 !~ /status="run"/) { open = 0; next }
    open = 1
    if ($0 ~ /result="skipped"/) { skipped++; open = 0 } else passed++
  }
  /<failure/ && open && !counted { failed++; passed--; counted = 1 }
  END {
    printf "%s: %d passed, %d failed, %d skipped\n", label, passed, failed, skipped
    exit failed > 0
  }' "${files[@]}"
