#!/usr/bin/env bash
# Starts `qvra` with the title on the current X display (under the runner given, Wine for the
# Windows build) and reads its window back from the X server with xwd until the title's picture
# shows at its seven reference points (under Wine the sky alone: its compiler refuses the
# translated programs); the title then runs to its end and must exit 0. Skips (77) without a
# display.
set -u
exe=$1 eboot=$2 runner=${3:-}
if [[ -z ${DISPLAY:-} ]] || ! command -v xdotool >/dev/null || ! command -v xwd >/dev/null; then
    echo "no X display, xdotool or xwd: skipped"
    exit 77
fi
source "$(dirname "$0")/x_window.sh"
points=("${scene_points[@]}")
[[ -n $runner ]] && points=("${points[@]/%,??????/,284060}")
name="qvra-colour-$$"
out=$(mktemp) shot=$(mktemp)
trap 'rm -f "$out" "$shot"' EXIT
# shellcheck disable=SC2086
PS3_TITLE=$name PS3_ARGV=frames=400 PS3_NO_DIALOGS=1 timeout 100 $runner "$exe" "$eboot" >"$out" 2>&1 </dev/null &
pid=$!

seen=
for _ in $(seq 160); do
    kill -0 "$pid" 2>/dev/null || break
    window=$(xdotool search --name "^$name" 2>/dev/null | head -n 1)
    # Under Wine the client area is the first child of the frame Wine draws.
    [[ -n $window && -n $runner ]] && window=$(xwininfo -children -id "$window" 2>/dev/null | awk '/^ +0x/ {print $1; exit}')
    if [[ -n $window ]] && xwd_read "$window" "$shot"; then
        seen=$(xwd_check_points "$shot" 1 1 0 0 0 0 "${points[@]}") && break
        seen=${seen:-unreadable}
    fi
    sleep 0.5
done
wait "$pid"
code=$?
if [[ -n $seen || $code -ne 0 ]]; then
    echo "the window: ${seen:-never shown}; exit status $code; output:"
    tail -n 40 "$out"
    exit 1
fi
grep -q '^\[rsx\] backend init OK -- window open' "$out" || { echo "no backend line"; exit 1; }
echo "the window shows the picture at its ${#points[@]} points"
