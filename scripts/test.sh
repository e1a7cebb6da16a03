#!/usr/bin/env bash
# Checks the include layers, sets up the machine, builds both targets and runs every test: Linux
# natively (optimised and with AddressSanitizer + UndefinedBehaviorSanitizer; the reservation and
# kernel tests also with ThreadSanitizer, once more repeated and shuffled in one process), Windows
# cross-built and run under Wine; then every fuzz target for a minute.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
echo "== include layers"
bash scripts/check-layers.sh || status=1
bash scripts/setup.sh
jobs=$(nproc)

for preset in linux-release linux-asan windows; do
  echo "== build $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build "build/$preset" -j"$jobs"
done
echo "== build linux-tsan (three test programs)"
cmake --preset linux-tsan >/dev/null
cmake --build --preset linux-tsan -j"$jobs"
echo "== build linux-fuzz (the subsystems and the fuzz targets, clang)"
cmake --preset linux-fuzz >/dev/null
cmake --build build/linux-fuzz -j"$jobs"

# The Linux tests open their windows on a display of their own; the Windows script starts its own.
source scripts/xvfb.sh
display_file=$(mktemp)
xvfb_pid=
trap 'kill "$xvfb_pid" 2>/dev/null; rm -f "$display_file"' EXIT
xvfb_start "$display_file" || echo "test: Xvfb did not start; window tests are skipped" >&2

echo "== test linux-release"
ctest --test-dir build/linux-release -j"$jobs" --output-on-failure --timeout 120 || status=1
echo "== test linux-asan"
ctest --test-dir build/linux-asan -j"$jobs" --output-on-failure --timeout 300 || status=1
echo "== test linux-tsan"
ctest --test-dir build/linux-tsan -j"$jobs" --output-on-failure --timeout 300 \
  -R '^(PpuResv|Coherency|HlePump|PpuThread|Semaphore|Mutex|Cond|RwLock|LwSync|EventQueue|EventFlag|InterruptTag|Time|Timer|Blocking|SpuImages|SpuGroups|SpuEvents|SpuRaw)\.' ||
  status=1
echo "== test linux-tsan, repeated and shuffled in one process"
tsan_repeated() {
  PS3_NO_DIALOGS=1 "build/linux-tsan/tests/$1" "${@:2}" --gtest_repeat=3 --gtest_shuffle --gtest_brief=1 \
    >build/linux-tsan/repeated.log 2>&1 || { tail -n 60 build/linux-tsan/repeated.log; return 1; }
}
tsan_repeated kernel/test_kernel || status=1
tsan_repeated core/test_core '--gtest_filter=PpuResv.*:Coherency.*:HlePump.*' || status=1
tsan_repeated spu/test_spu '--gtest_filter=SpuImages.*:SpuGroups.*:SpuEvents.*:SpuRaw.*' || status=1
echo "== test windows (Wine)"
unset DISPLAY
bash scripts/test-windows.sh || status=1
echo "== fuzz (${FUZZ_SECONDS:-60} s per target)"
bash scripts/fuzz.sh || status=1
exit $status
