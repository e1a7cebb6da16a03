#!/usr/bin/env bash
# Builds benchmarks of the Windows build and runs them under Wine (the write watch and the other
# host services as the Windows build has them). Google Benchmark is cross-built once by
# scripts/benchmark-mingw.sh. Arguments: the benchmark targets (default: bench_rollback); options
# for the benchmarks follow "--".
# Wine stands in for Windows here: its figures show the Windows code paths, not a Windows machine's speed.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build/windows-bench
targets=()
while [[ $# -gt 0 && $1 != -- ]]; do targets+=("$1"); shift; done
[[ $# -gt 0 ]] && shift
[[ ${#targets[@]} -gt 0 ]] || targets=(bench_rollback)

prefix=$(bash "$root/scripts/benchmark-mingw.sh" 3 | tail -1)
cmake --preset windows -B "$build" -DQVRA_BENCH=ON -Dbenchmark_DIR="$prefix/lib/cmake/benchmark" >/dev/null
cmake --build "$build" --target "${targets[@]}" | tail -1

source "$root/scripts/wine-env.sh"
for t in "${targets[@]}"; do
    "$wine64" "$build/bench/$t.exe" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@" \
        </dev/null || exit $?
done
