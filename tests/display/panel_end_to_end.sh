#!/usr/bin/env bash
# Starts `qvra` with the title on an X display of its own, asking it to save its match record and
# to delete its saves at the end through the system panels, and answers the panels with keys typed
# into the game window: Enter picks the save, Up and Enter confirm the question. Checks that the
# save was moved aside and the title says so. Skips (77) without Xvfb or xdotool.
set -u
exe=$1 eboot=$2
name="qvra-panel-$$"
saves=$(mktemp -d)
export PS3_SAVEDATA_DIR=$saves
unset PS3_SAVEDATA_DELETE PS3_SYSUI
source "$(dirname "$0")/x_window.sh"
x_title_start "$exe" "$eboot" "$name" "30;delete"
trap 'kill "$xvfb_pid" 2>/dev/null; rm -rf "$out" "$x_display_file" "$saves"' EXIT
# Waits for a line of the output (up to 30 s, or until the program ends).
wait_line() {
    for _ in $(seq 300); do
        grep -qF "$1" "$out" && return 0
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}
# A key held long enough for the panel, which reads the keyboard every 15 ms, then let go.
press() {
    xdotool keydown --window "$window" "$1" 2>/dev/null
    sleep 0.15
    xdotool keyup --window "$window" "$1" 2>/dev/null
    sleep 0.15
}
ok=0
list_open="[sysui] list 'Delete Saved Data': 1 item(s)"
question_open="[sysui] question 'Delete this saved data?'"
if [[ -z $window ]]; then
    echo "the window never showed"
elif wait_line "$list_open"; then
    # A slow build may draw a panel's first picture after the key was let go, missing it: each
    # round answers whichever panel is waiting, until the title says the save is gone.
    for _ in $(seq 40); do
        grep -qF "saves deleted (answer 0)" "$out" && { ok=1; break; }
        kill -0 "$pid" 2>/dev/null || break
        lists=$(grep -cxF "$list_open" "$out") questions=$(grep -cxF "$question_open" "$out")
        if ((lists > questions)); then
            press Return
        else
            press Up
            press Return
        fi
    done
fi
kill "$pid" 2>/dev/null
wait "$pid"
if [[ $ok -ne 1 ]] || ! ls "$saves/.deleted" | grep -q '^NPQZ70412-REC\.'; then
    echo "the panels did not delete the save; output:"
    grep -E 'sysui|Delete2|Lantern' "$out" | tail -n 40
    exit 1
fi
echo "deleted through the panels"
