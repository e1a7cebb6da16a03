#!/usr/bin/env bash
# Checks the include layers, sets up the machine, builds both targets and runs every test: Linux
# natively (optimised and with AddressSanitizer + UndefinedBehaviorSanitizer; the reservation and
# kernel tests also with ThreadSanitizer, once more repeated and shuffled in one process), Windows
# cross-built and run under Wine; then every fuzz target briefly (20 s of the machine's cores). Ends with a table of each
# stage's wall and CPU time, and when anything failed, one line per failed test, program or target.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stage_times.sh
source scripts/bounded_jobs.sh
# A run whose standard error is not a terminal logs every kernel wait and SPU job unless told not to:
# some hundred thousand lines a match, which the tests never read and whose writing and capture cost
# more than many runs themselves.
export PS3_VERBOSE=0
status=0
stage "include layers" bash scripts/check-layers.sh || status=1
stage "include layers self-test" bash scripts/check-layers.sh --self-test || status=1
stage "switches listed" bash scripts/check-switches.sh || status=1
stage "switches listed self-test" bash scripts/check-switches.sh --self-test || status=1
stage "set-up" bash scripts/setup.sh
jobs=$(nproc)

build() { # build PRESET [cmake --build arguments]
  cmake --preset "$1" >/dev/null && cmake --build "${@:2}" -j"$jobs"
}
stage "build linux-release" build linux-release build/linux-release
stage "build linux-asan" build linux-asan build/linux-asan
stage "build windows" build windows build/windows
stage "build linux-tsan (ten test programs)" build linux-tsan --preset linux-tsan
stage "build linux-fuzz (subsystems, fuzz targets)" build linux-fuzz build/linux-fuzz

# The Linux tests open their windows on a display of their own; the Windows script starts its own.
source scripts/xvfb.sh
display_file=$(mktemp)
xvfb_pid=
trap 'kill "$xvfb_pid" 2>/dev/null; rm -f "$display_file" "$stage_times_file"' EXIT
xvfb_start "$display_file" || echo "test: Xvfb did not start; window tests are skipped" >&2

source scripts/case-list.sh
# ctest_preset PRESET TIMEOUT [SKIPS]: every test of a Linux build but those the list SKIPS names,
# then its GoogleTest cases counted. Many cases run the stand-in in real time, and a busy machine
# can starve one: a failed test runs once more, and the tests that passed only then are named.
ctest_preset() {
  local s=0 select=()
  if [[ -n ${3:-} ]]; then
    select=(-I "$(case_list_numbers "$3" "build/$1" except)") || return 1
  fi
  rm -rf "build/$1/test-results"
  ctest --test-dir "build/$1" -j"$jobs" --output-on-failure --timeout "$2" --repeat until-pass:2 "${select[@]}" |
    tee "build/$1/ctest.log" || s=1
  bash scripts/ctest-reruns.sh "build/$1/ctest.log"
  bash scripts/test-counts.sh "build/$1" "$1 cases" || s=1
  return $s
}
stage "test linux-release" ctest_preset linux-release 120 || status=1
stage "test linux-asan" ctest_preset linux-asan 300 scripts/sanitizer-skips.txt || status=1
# The reservation, kernel, lv2 SPU, reply stream, pad back end, media, netplay, rollback, control and
# live-draw ring cases under ThreadSanitizer (the preset builds only those), three times shuffled in
# one process each; as many programs at once as the machine has cores, each with a log of its own.
# ThreadSanitizer's fixed shadow layout does not fit every address a kernel with high-entropy address
# randomisation may pick (the program then dies at its start); where the machine allows it, the
# programs run without that randomisation.
tsan_fixed_layout=()
if setarch "$(uname -m)" -R true 2>/dev/null; then tsan_fixed_layout=(setarch "$(uname -m)" -R); fi
tsan_repeated() { # LOG PROGRAM [ARGUMENTS...]
  PS3_NO_DIALOGS=1 "${tsan_fixed_layout[@]}" "build/linux-tsan/tests/$2" "${@:3}" --gtest_repeat=3 --gtest_shuffle --gtest_brief=1 >"$1" 2>&1
}
tsan_failed=()
tsan_all_repeated() {
  local runs=(
    "kernel/test_kernel"
    "core/test_core"
    "spu/test_spu"
    "input/test_input"
    "media/test_media"
    "libs/test_libs"
    "netplay/test_netplay"
    # The cases that run threads at once (the tracers' with several threads faulting together); the
    # stand-in's long fights would take minutes here.
    "../bin/test_rollback --gtest_filter=*ThreadsAtOnce*:*FaultingAtOnce*"
    "control/test_control"
    "live_draw/test_live_draw --gtest_filter=LdPacketRing.*:Replay.*:LdJobRing.*:LdJobWorkers.*:LdTexPool.*"
  )
  local s=0 i run log args logs=()
  bounded_pids=()
  for run in "${runs[@]}"; do
    log=build/linux-tsan/repeated-${#logs[@]}.log
    read -ra args <<<"$run"
    RSX_TEST_SOFTWARE_FALLBACK=1 bounded_start "$jobs" tsan_repeated "$log" "${args[@]}"
    logs+=("$log")
  done
  for i in "${!runs[@]}"; do
    wait "${bounded_pids[$i]}" && continue
    tail -n 60 "${logs[$i]}"
    echo "tsan: ${runs[$i]%% *} failed"
    tsan_failed+=("${runs[$i]%% *}: $(grep -m1 -E 'WARNING: ThreadSanitizer|\[  FAILED  \]|Failure|SUMMARY' "${logs[$i]}")")
    s=1
  done
  return $s
}
stage "test linux-tsan, repeated and shuffled" tsan_all_repeated || status=1
unset DISPLAY
windows_tests() {
  local s=0
  rm -rf build/windows/test-results
  bash scripts/test-windows.sh || s=1
  bash scripts/test-counts.sh build/windows "windows cases" || s=1
  return $s
}
stage "test windows (Wine)" windows_tests || status=1
stage "fuzz (${FUZZ_SECONDS:-20} s of the cores)" bash scripts/fuzz.sh || status=1
stage_table
# What failed, last, where an excerpt of the output's end shows it.
failure_summary() {
  local log line
  for log in build/linux-release/ctest.log build/linux-asan/ctest.log build/windows/ctest.log; do
    [[ -f $log ]] || continue
    awk -v build="${log%/ctest.log}" '/tests FAILED:/ { on = 1; next }
      on && /^[[:space:]]+[0-9]+ - / { sub(/^[[:space:]]+/, ""); print "failed: " build ": " $0; next }
      { on = 0 }' "$log"
  done
  for line in "${tsan_failed[@]}"; do echo "failed: tsan: $line"; done
  [[ -f build/linux-fuzz/fuzz/failed.txt ]] && sed 's/^/failed: /' build/linux-fuzz/fuzz/failed.txt
  return 0
}
((status == 0)) || failure_summary
exit $status
