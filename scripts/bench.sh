#!/usr/bin/env bash
# Builds and runs the benchmarks of the optimised Linux build.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset linux-release >/dev/null
cmake --build build/linux-release --target benchmarks
for b in build/linux-release/bench/bench_*; do
  [ -x "$b" ] && "$b" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"
done
