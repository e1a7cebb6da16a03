#!/usr/bin/env bash
# Starts `qvra` with the title on the current X display, types Esc into its window with xdotool,
# and checks that the game ends: the close line, exit status 0. Skips (77) without a display.
set -u
exe=$1 eboot=$2
if [[ -z ${DISPLAY:-} ]] || ! command -v xdotool >/dev/null; then
    echo "no X display or no xdotool: skipped"
    exit 77
fi
name="qvra-esc-$$"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
PS3_TITLE=$name PS3_ARGV=frames=1000000 PS3_NO_DIALOGS=1 timeout 60 "$exe" "$eboot" >"$out" 2>&1 &
pid=$!
# Searched again until it shows: other programs' windows may come and go on the same display (a
# search that meets one being destroyed fails). Keys go to the window itself, never through the
# focus, which may lie with another program's window.
window=
for _ in $(seq 60); do
    window=$(xdotool search --name "^$name" 2>/dev/null | head -n 1)
    [[ -n $window ]] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.5
done
if [[ -z $window ]]; then
    echo "the window never showed"
    kill "$pid" 2>/dev/null
else
    # Until the program reads its input it may not take keys yet: type Esc again until it ends.
    # An ended program lingers as a zombie that `kill -0` still finds, and the X server hands its
    # window id to the next program that connects: stop once the window no longer bears our name.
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
