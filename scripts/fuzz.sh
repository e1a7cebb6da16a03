#!/usr/bin/env bash
# Runs every libFuzzer target of the linux-fuzz build for a bounded time, starting from its seed
# corpus in fuzz/corpus/<target>/ when there is one. The targets share FUZZ_SECONDS (20 by default)
# of the machine's cores: as many run at once as there are cores, each for its share of that time
# (at least 1 s), so that no target waits on another for a core and an input's time is its own.
# New inputs go to the build folder, never into the seeds. A crash, a leak or an input that runs
# longer than 10 s fails the run; the input is kept under build/linux-fuzz/fuzz/artifacts/ and
# becomes a unit-test case.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/bounded_jobs.sh
seconds=${FUZZ_SECONDS:-20}
bin=build/linux-fuzz/fuzz/bin
out=build/linux-fuzz/fuzz

targets=("$bin"/*)
if [[ ! -x ${targets[0]} ]]; then
  echo "fuzz: no targets in $bin; build the linux-fuzz preset first" >&2
  exit 2
fi

cores=$(nproc)
each=$((seconds * cores / ${#targets[@]}))
((each >= 1)) || each=1
# The names of the targets that failed, for the test command's summary.
failed_list=$out/failed.txt
mkdir -p "$out"
: >"$failed_list"
for target in "${targets[@]}"; do
  name=$(basename "$target")
  mkdir -p "$out/work/$name" "$out/artifacts"
  seeds=()
  [[ -d fuzz/corpus/$name ]] && seeds=("fuzz/corpus/$name")
  # libFuzzer ends itself after max_total_time; the outer limit is for a target that hangs before it starts.
  bounded_start "$cores" timeout --signal=KILL $((each + 300)) "$target" -max_total_time="$each" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/$name-" "$out/work/$name" "${seeds[@]}" >"$out/$name.log" 2>&1
done

status=0
for i in "${!targets[@]}"; do
  name=$(basename "${targets[$i]}")
  if wait "${bounded_pids[$i]}"; then
    echo "fuzz: $name: $(grep -m1 -o 'Done [0-9]* runs in [0-9]* second(s)' "$out/$name.log")"
  else
    status=1
    echo "fuzz: $name FAILED; its input is under $out/artifacts/"
    echo "fuzz: $name: $(grep -m1 -E '^==[0-9]+==|^SUMMARY|ALARM|timeout' "$out/$name.log")" >>"$failed_list"
    tail -n 40 "$out/$name.log"
  fi
done
exit $status
