#!/usr/bin/env bash
# Starts `qvra` with the title on an X display of its own, holds the right arrow in its window with
# xdotool for a moment and releases it: P1 walks while it is held and stops when it is let go, so it
# ends between its start (320) and the wall P2 makes (672). Skips (77) without Xvfb or xdotool.
set -u
exe=$1 eboot=$2
source "$(dirname "$0")/../display/x_window.sh"
# Long enough for the window to open and the key to be held; the run then ends by itself.
x_title_start "$exe" "$eboot" "qvra-pad-keys-$$" 420
if [[ -z $window ]]; then
    echo "the window never showed"
    kill "$pid" 2>/dev/null
    wait "$pid"
    exit 1
fi
# The game reads pads once its loop runs: wait for its first read, then hold the key.
for _ in $(seq 100); do
    grep -q 'GetData polling begins' "$out" && break
    sleep 0.1
done
xdotool windowfocus --sync "$window" 2>/dev/null
# Held for 0.75 s (45 frames; the wall is 88 away): a loaded machine may pump the window's events
# late, and a press and release taken in one pump never show as held.
xdotool keydown --window "$window" Right
sleep 0.75
xdotool keyup --window "$window" Right
wait "$pid"
code=$?
line=$(grep -a '^Lantern Clash: P1 x=' "$out")
x=$(sed -n 's/^Lantern Clash: P1 x=\([0-9]*\) .*/\1/p' <<<"$line")
if [[ $code -ne 0 || -z $x ]] || ((x <= 320 || x >= 672)); then
    echo "exit status $code, P1 at '${x}'; output:"
    grep -a '^Lantern Clash' "$out"
    tail -n 40 "$out"
    exit 1
fi
echo "P1 walked to $x and stopped"
