#!/usr/bin/env bash
# The player's double-click, whole: the launcher in a game folder whose python\pythonw.exe plays
# the launcher script, starting qvra.exe on the stand-in with a control folder, and sending "quit"
# once the game is idle. The launcher must have ended with 0 before the game has; the game must end
# with 0 and leave "quit" as its last state.
#   double_click.sh RUNNER LAUNCHER GAME_STUB QVRA TITLE
set -u
runner=$1 launcher=$2 stub=$3 qvra=$4 title=$5
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/game/launcher" "$dir/game/python"
cp "$launcher" "$dir/game/QVRA Online.exe"
: >"$dir/game/launcher/qvra_launcher.pyw"
cp "$stub" "$dir/game/python/pythonw.exe"
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
ctl=$dir/ctl
result=$ctl/result.txt

fail() {
    echo "$1"
    for f in "$result" "$ctl/state.json" "$ctl/qvra.log"; do
        [[ -s $f ]] && { echo "--- ${f##*/} ---"; tail -n 30 "$f"; }
    done
    exit 1
}

"$runner" "$dir/game/QVRA Online.exe" "$(windows_path "$qvra")" "$(windows_path "$title")" "$(windows_path "$ctl")"
code=$?
[[ $code -eq 0 ]] || fail "the launcher ended with $code"
[[ -e $result ]] && fail "the launcher waited for the game"
for _ in $(seq 1200); do
    [[ -s $result ]] && break
    sleep 0.1
done
[[ -s $result ]] || fail "the interpreter stub never reported"
outcome=$(tr -d '\r' <"$result")
[[ $outcome == "exit 0" ]] || fail "the game: $outcome"
state=$(tr -d '\r' <"$ctl/state.json")
[[ $state =~ ^\{\"ctl\":\ 1,\ \"seq\":\ 1,\ \"state\":\ \"quit\",.*\"error\":\ null\}$ ]] ||
    fail "the last state is not quit: $state"
echo "the launcher ended at once; the game went idle, took the quit and ended with 0"
