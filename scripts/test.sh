#!/usr/bin/env bash
# Sets up the machine, builds both targets and runs every test: Linux natively (optimised and
# with AddressSanitizer + UndefinedBehaviorSanitizer), Windows cross-built and run under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

for preset in linux-release linux-asan windows; do
  echo "== build $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build "build/$preset" -j"$jobs"
done

status=0
echo "== test linux-release"
ctest --test-dir build/linux-release -j"$jobs" --output-on-failure --timeout 120 || status=1
echo "== test linux-asan"
ctest --test-dir build/linux-asan -j"$jobs" --output-on-failure --timeout 300 || status=1
echo "== test windows (Wine)"
bash scripts/test-windows.sh || status=1
exit $status
