#!/usr/bin/env bash
# Starts `qvra` with the title on an X display of its own, resizes its window and reads it back at
# each size: the picture scaled with its aspect kept, black bands beside it. On Linux the SDL
# window is resized with xdotool; under Wine (runner and window driver given) the USER32 window is
# resized by the driver, and the client area is Wine's child X window. Skips (77) without Xvfb,
# xdotool or xwd. A fifth argument "sky" checks the sky alone and the live-draw renderer's swap
# chain made again at each size (a renderer that draws clears only); "live" the whole scene and
# that swap chain.
set -u
exe=$1 eboot=$2 runner=${3:-} driver=${4:-} only=${5:-}
for tool in Xvfb xdotool xwd; do
    command -v $tool >/dev/null || { echo "no $tool: skipped"; exit 77; }
done
here=$(dirname "$0")
source "$here/../../scripts/xvfb.sh"
source "$here/x_window.sh"
name="qvra-resize-$$"
out=$(mktemp) shot=$(mktemp) display_file=$(mktemp)
xvfb_pid= pid=
trap 'kill "$pid" "$xvfb_pid" 2>/dev/null; rm -f "$out" "$shot" "$display_file"' EXIT
# Room to spare: a window reaching past the screen's edge cannot be read back.
xvfb_start "$display_file" 2048x1536x24 || { echo "Xvfb did not start: skipped"; exit 77; }
# shellcheck disable=SC2086
PS3_TITLE=$name PS3_ARGV=frames=1000000 PS3_NO_DIALOGS=1 timeout 120 $runner "$exe" "$eboot" >"$out" 2>&1 &
pid=$!
window=$(x_find_window "$name" "$pid")
[[ -n $window ]] || { echo "the window never showed"; tail -n 40 "$out"; exit 1; }
client=$window
if [[ -n $driver ]]; then
    # Wine draws the frame itself; the client area is the first child.
    for _ in $(seq 20); do
        client=$(xwininfo -children -id "$window" 2>/dev/null | awk '/^ +0x/ {print $1; exit}')
        [[ -n $client ]] && break
        sleep 0.5
    done
    [[ -n $client ]] || { echo "no client window under Wine's frame"; exit 1; }
fi
resize() {
    if [[ -n $driver ]]; then
        # shellcheck disable=SC2086
        $runner "$driver" "$name" size "$1" "$2" >/dev/null 2>&1
    else
        xdotool windowsize "$window" "$1" "$2" 2>/dev/null
    fi
}

# Until the window is W x H and shows every point (mapped by the rest of the arguments).
shows() {
    local size=$1 why=
    shift
    for _ in $(seq 60); do
        kill -0 "$pid" 2>/dev/null || { echo "qvra ended"; return 1; }
        if xwd_read "$client" "$shot" && [[ $(xwd_size "$shot") == "$size" ]]; then
            why=$(xwd_check_points "$shot" "$@") && return 0
        fi
        sleep 0.5
    done
    echo "at $size: ${why:-the window was never $size}"
    return 1
}

# Wine's build shows the sky alone.
points=("${scene_points[@]}")
[[ -n $driver || $only == sky ]] && points=("${points[@]/%,??????/,284060}")
# size, the picture's scale (num den) and offset, then the band points it must leave black.
cases=("1280 720 1 1 0 0" "640 360 1 2 0 0" "1000 360 1 2 180 0 -160,360,000000 1400,360,000000"
    "960 720 3 4 0 90 640,-100,000000 640,800,000000" "1280 720 1 1 0 0")
for c in "${cases[@]}"; do
    read -r w h num den ox oy bands <<<"$c"
    resize "$w" "$h"
    # Band points are given in picture coordinates beyond its edges.
    # shellcheck disable=SC2086
    if ! shows "${w}x${h}" "$num" "$den" "$ox" "$oy" 0 0 "${points[@]}" $bands; then
        tail -n 40 "$out"
        exit 1
    fi
    echo "${w}x${h}: picture scaled by $num/$den at $ox,$oy"
done
# Wine's runner hands the output on only at the end.
if [[ $only == sky || $only == live ]]; then
    grep -q '^\[display\] swap chain 960x720 (hr=0x00000000)$' "$out" || { echo "no swap chain line"; exit 1; }
elif [[ -z $driver ]] && ! grep -q '^\[D3D12\] window 960x720: picture 960x540 at 0,90$' "$out"; then
    echo "no fit line"
    exit 1
fi
echo "the picture follows the window"
