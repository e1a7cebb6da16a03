#!/usr/bin/env bash
# Runs one Windows test program under Wine. Now and then (about one full test run in thirty) Wine
# ends a program before any of its code runs, silently and with a failing status; a start like
# that, with no output at all, is tried again, at most twice, and said on standard error. So is a
# program that Wine killed (SIGKILL, status 137): on a loaded machine the server kills a process
# that takes longer than it allows to finish exiting, after the program's own work is done. Any
# other program that printed anything keeps its result.
set -uo pipefail

wine=/usr/lib/wine/wine64
[[ -x $wine ]] || wine=$(command -v wine64 || command -v wine)

out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT

for attempt in 1 2 3; do
    # The group's own standard error takes the shell's "Killed" notice, which is not the program's.
    { "$wine" "$@" >"$out" 2>"$err" </dev/null; } 2>/dev/null
    status=$?
    if [[ $status -eq 137 && $attempt -lt 3 ]]; then
        echo "wine-run: $1 was killed by Wine (status 137); starting it again" >&2
        continue
    fi
    if [[ $status -eq 0 || -s $out || -s $err || $attempt -eq 3 ]]; then break; fi
    echo "wine-run: $1 ended with status $status before printing anything; starting it again" >&2
done
cat "$out"
cat "$err" >&2
exit "$status"
