#!/usr/bin/env bash
# Starts `qvra` with the title on an X display of its own, resizes its window with xdotool and
# reads it back at each size: the picture scaled with its aspect kept, black bands beside it.
# Skips (77) without Xvfb, xdotool or xwd.
set -u
exe=$1 eboot=$2
for tool in Xvfb xdotool xwd; do
    command -v $tool >/dev/null || { echo "no $tool: skipped"; exit 77; }
done
here=$(dirname "$0")
source "$here/../../scripts/xvfb.sh"
source "$here/xwd_pixels.sh"
name="qvra-resize-$$"
out=$(mktemp) shot=$(mktemp) display_file=$(mktemp)
xvfb_pid= pid=
trap 'kill "$pid" "$xvfb_pid" 2>/dev/null; rm -f "$out" "$shot" "$display_file"' EXIT
# Room for a window wider than the picture: a window past the screen's edge cannot be read back.
xvfb_start "$display_file" 2048x1536x24 || { echo "Xvfb did not start"; exit 1; }
PS3_TITLE=$name PS3_ARGV=frames=1000000 PS3_NO_DIALOGS=1 timeout 120 "$exe" "$eboot" >"$out" 2>&1 &
pid=$!
window=
for _ in $(seq 60); do
    window=$(xdotool search --name "^$name" 2>/dev/null | head -n 1)
    [[ -n $window ]] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.5
done
[[ -n $window ]] || { echo "the window never showed"; tail -n 40 "$out"; exit 1; }

# Until the window is W x H and shows every point (mapped by the rest of the arguments).
shows() {
    local size=$1 why=
    shift
    for _ in $(seq 60); do
        kill -0 "$pid" 2>/dev/null || { echo "qvra ended"; return 1; }
        if xwd_read "$window" "$shot" && [[ $(xwd_size "$shot") == "$size" ]]; then
            why=$(xwd_check_points "$shot" "$@") && return 0
        fi
        sleep 0.5
    done
    echo "at $size: ${why:-the window was never $size}"
    return 1
}

# size, the picture's scale (num den) and offset, then the band points it must leave black.
cases=("1280 720 1 1 0 0" "640 360 1 2 0 0" "1600 720 1 1 160 0 -160,360,000000 1340,360,000000"
    "960 720 3 4 0 90 640,-100,000000 640,800,000000" "1280 720 1 1 0 0")
for c in "${cases[@]}"; do
    read -r w h num den ox oy bands <<<"$c"
    xdotool windowsize "$window" "$w" "$h" 2>/dev/null
    # Band points are given in picture coordinates beyond its edges.
    # shellcheck disable=SC2086
    if ! shows "${w}x${h}" "$num" "$den" "$ox" "$oy" 0 0 "${scene_points[@]}" $bands; then
        tail -n 40 "$out"
        exit 1
    fi
    echo "${w}x${h}: picture scaled by $num/$den at $ox,$oy"
done
grep -q '^\[D3D12\] window 960x720: picture 960x540 at 0,90$' "$out" || { echo "no fit line"; tail -n 20 "$out"; exit 1; }
echo "the picture follows the window"
