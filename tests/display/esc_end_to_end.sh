#!/usr/bin/env bash
# Starts `qvra` with the title on an X display of its own, types Esc into its window with xdotool,
# and checks that the game ends: the close line, exit status 0. Skips (77) without Xvfb or xdotool.
set -u
exe=$1 eboot=$2
name="qvra-esc-$$"
source "$(dirname "$0")/x_window.sh"
x_title_start "$exe" "$eboot" "$name" 1000000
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
