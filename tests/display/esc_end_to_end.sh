#!/usr/bin/env bash
# Starts `qvra` with the title on an X display of its own, types Esc into its window with xdotool,
# and checks that the game ends: the close line, exit status 0. Skips (77) without Xvfb or xdotool.
# Its own display, because xdotool types through the keyboard's focus when the window has it, and
# on a shared display the focus may pass to another program's window between the check and the key.
set -u
exe=$1 eboot=$2
if ! command -v Xvfb >/dev/null || ! command -v xdotool >/dev/null; then
    echo "no Xvfb or no xdotool: skipped"
    exit 77
fi
name="qvra-esc-$$"
source "$(dirname "$0")/../../scripts/xvfb.sh"
source "$(dirname "$0")/x_window.sh"
out=$(mktemp) display_file=$(mktemp)
xvfb_pid=
trap 'kill "$xvfb_pid" 2>/dev/null; rm -f "$out" "$display_file"' EXIT
xvfb_start "$display_file" || { echo "Xvfb did not start"; exit 1; }
PS3_TITLE=$name PS3_ARGV=frames=1000000 PS3_NO_DIALOGS=1 timeout 60 "$exe" "$eboot" >"$out" 2>&1 &
pid=$!
window=$(x_find_window "$name" "$pid")
if [[ -z $window ]]; then
    echo "the window never showed"
    kill "$pid" 2>/dev/null
else
    # Until the program reads its input it may not take keys yet: type Esc again until it ends
    # (or its window is gone: an ended program lingers as a zombie that `kill -0` still finds).
    for _ in $(seq 60); do
        grep -q '^\[rsx\] the game window was closed' "$out" && break
        [[ $(xdotool getwindowname "$window" 2>/dev/null) == "$name"* ]] || break
        xdotool key --window "$window" Escape 2>/dev/null
        sleep 0.5
    done
fi
wait "$pid"
code=$?
if [[ $code -ne 0 ]] || ! grep -q '^\[rsx\] the game window was closed: the game ends$' "$out"; then
    echo "exit status $code; output:"
    tail -n 40 "$out"
    exit 1
fi
echo "closed by Esc, exit status 0"
