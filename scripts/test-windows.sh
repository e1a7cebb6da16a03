#!/usr/bin/env bash
# Runs the Windows test suite under Wine. The caller builds build/windows first. Without arguments it
# runs the cases scripts/wine-cases.txt names (QVRA_WINE_ALL=1: every case); arguments go to ctest
# instead and choose among every case (for example -R test_host). QVRA_WINDOWS_BUILD names another
# build folder.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QVRA_WINDOWS_BUILD:-$root/build/windows}

if [[ ! -f $build/CTestTestfile.cmake ]]; then
    echo "test-windows: $build is not a configured build; build the windows preset first" >&2
    exit 2
fi

source "$root/scripts/wine-env.sh"
# The runs' kernel and SPU job logs are not read by any test (see scripts/test.sh).
export PS3_VERBOSE=0

select=()
if (($# == 0)) && [[ -z ${QVRA_WINE_ALL:-} ]]; then
    source "$root/scripts/case-list.sh"
    numbers=$(case_list_numbers "$root/scripts/wine-cases.txt" "$build") || exit 2
    select=(-I "$numbers")
fi

status=0
# One wineserver serves every Windows process: with fifteen programs at once it was busy most of
# the time and paced runs missed their times.
jobs=$(nproc)
((jobs <= 8)) || jobs=8
# A test that fails or times out runs once more (a busy wineserver starves paced runs); those that
# passed only then are named.
ctest --test-dir "$build" -j"$jobs" --output-on-failure --timeout 60 --repeat until-pass:2 "${select[@]}" "$@" |
    tee "$build/ctest.log" || status=$?
bash "$root/scripts/ctest-reruns.sh" "$build/ctest.log"
exit "$status"
