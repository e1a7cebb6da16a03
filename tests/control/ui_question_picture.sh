#!/usr/bin/env bash
# The in-game question as the player sees it: the stand-in under the live-draw renderer, off screen,
# with a ui.json question in place before the start. Late frames are dumped twice, the game's
# picture and the back buffer after the overlay; in the back buffer the panel (0x080a12, alpha
# 0xf8) lies blended over the picture at (260, 300), the accent strip reads ffd648 at (600, 233),
# and outside the panel the picture is untouched. Arguments: qvra, the title, the runner (Wine or
# empty), the folder to work in (emptied first; a failed run's dumps stay there to be looked at).
set -u
exe=$1 eboot=$2 runner=${3:-} dir=$4
rm -rf "$dir"
mkdir -p "$dir/ui" "$dir/dumps"
named() { if [[ -n $runner ]]; then printf 'Z:%s' "${1//\//\\}"; else printf '%s' "$1"; fi; }
printf '%s' '{"v": 1, "rev": 1, "generation": "g1", "session": "s1", "prompt": "p1", "match": "m-1",
 "kind": "rematch", "remaining_ms": 60000, "allowed": ["accept", "decline"], "title": "Rematch?",
 "body": "Once more", "confirm": "Yes", "cancel": "No"}' >"$dir/ui/ui.json"
# One frame in flight: each frame's dumps are copied by the next frame end. Off screen on Linux
# without a display; Wine keeps its own.
settings=(QV_INGAME_REMATCH=1 "QV_UI_DIR=$(named "$dir/ui")" QV_UI_GENERATION=g1 QV_UI_SESSION=s1
    RSX_LIVE_DRAW=1 RSX_OFFSCREEN=1 RSX_TEST_SOFTWARE_FALLBACK=1 RSX_FRAMES_IN_FLIGHT=1 PS3_NO_DIALOGS=1
    "LD_FRAME_DUMP=$(named "$dir/dumps")" LD_FRAME_DUMP_ASYNC=1 LD_FRAME_DUMP_ASYNC_BB=1
    LD_FRAME_DUMP_FROM=180 LD_FRAME_DUMP_EVERY=20 "PS3_ARGV=frames=240;hz=240")
[[ -z $runner ]] && settings+=(DISPLAY= WAYLAND_DISPLAY=)
# shellcheck disable=SC2086
env "${settings[@]}" timeout 100 $runner "$exe" "$eboot" >"$dir/out" 2>&1 </dev/null
code=$?
fail() {
    printf '%s (qvra ended with %s; its output and dumps stay in %s)\n' "$1" "$code" "$dir"
    grep -E '^\[(df|overlay|live-draw|rsx)\]' "$dir/out" | tail -n 20
    exit 1
}
[[ $code -eq 0 ]] || fail "the run failed"
grep -q 'in-game question shown: rematch for match m-1' "$dir/out" || fail "the question was not shown"
bb=$(find "$dir/dumps" -name 'frame_*_bb.ppm' | sort | head -n 1)
[[ -n $bb ]] || fail "no back buffer was dumped"
# The picture dumped in the same frame (the first of each kind; the picture's name counts dumps).
picture=$(find "$dir/dumps" -name 'frame_[0-9][0-9][0-9][0-9][0-9][0-9].ppm' | sort | head -n 1)
[[ -s $picture ]] || fail "no picture was dumped beside $bb"

# Channel values of the pixel at x, y of a binary PPM, in decimal.
pixel() {
    local file=$1 x=$2 y=$3 size header w
    size=$(head -n 2 "$file" | tail -n 1)
    w=${size% *}
    header=$(head -n 3 "$file" | wc -c)
    od -An -tu1 -j $((header + 3 * (y * w + x))) -N3 "$file"
}
within() { # value wanted tolerance
    local d=$(($1 - $2))
    ((d < 0)) && d=$((-d))
    ((d <= $3))
}
check() { # what x y r g b tolerance
    local got r g b
    got=$(pixel "$bb" "$2" "$3")
    read -r r g b <<<"$got"
    if ! { within "$r" "$4" "$7" && within "$g" "$5" "$7" && within "$b" "$6" "$7"; }; then
        fail "$1 at ($2, $3) reads $r $g $b in $bb, wanted $4 $5 $6 (within $7)"
    fi
}
read -r pr pg pb <<<"$(pixel "$picture" 260 300)"
# Straight alpha blending: 0xf8 of the panel over the rest of the picture.
blend() { echo $((($1 * 248 + $2 * 7 + 127) / 255)); }
check "the panel" 260 300 "$(blend 8 "$pr")" "$(blend 10 "$pg")" "$(blend 18 "$pb")" 2
check "the accent strip" 600 233 255 214 72 1
read -r or og ob <<<"$(pixel "$picture" 100 100)"
check "the picture outside the panel" 100 100 "$or" "$og" "$ob" 1
echo "the question's panel and accent are in $bb"
rm -rf "$dir"
