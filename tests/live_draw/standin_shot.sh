#!/usr/bin/env bash
# The stand-in under the live-draw renderer, off screen: a PS3_SHOT_REQ request file written
# before the start is taken by a frame, which writes the shown surface as a PPM to the path the
# file names and deletes the file; the sky reads 284060 at its points (doubled for a scale of 2),
# and the title exits 0. Arguments: qvra, the title, the runner (Wine or empty), the scale.
set -u
exe=$1 eboot=$2 runner=${3:-} scale=${4:-1}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
shot=$dir/shot.ppm req=$dir/req.txt
shot_named=$shot
# Wine's programs take Windows paths: the drive letter Z: maps the host's root.
[[ -n $runner ]] && shot_named="Z:${shot//\//\\}"
printf '%s\r\n' "$shot_named" >"$req"
req_named=$req
[[ -n $runner ]] && req_named="Z:${req//\//\\}"
# shellcheck disable=SC2086
PS3_SHOT_REQ=$req_named RSX_LIVE_DRAW=1 RSX_OFFSCREEN=1 RSX_TEST_SOFTWARE_FALLBACK=1 PS3_NO_DIALOGS=1 \
    PS3_ARGV=frames=30 timeout 100 $runner "$exe" "$eboot" >"$dir/out" 2>&1 </dev/null
code=$?
fail() {
    echo "$1; exit status $code; output:"
    tail -n 30 "$dir/out"
    exit 1
}
[[ $code -eq 0 ]] || fail "the run failed"
[[ -e $req ]] && fail "the request file is still there"
[[ -s $shot ]] || fail "no shot was written"
read -r magic < <(head -c 2 "$shot")
[[ $magic == P6 ]] || fail "the shot is no binary PPM"
size=$(head -n 2 "$shot" | tail -n 1)
want_w=$((1280 * scale)) want_h=$((720 * scale))
[[ $size == "$want_w $want_h" ]] || fail "the shot is $size, not $want_w $want_h"
header=$(head -n 3 "$shot" | wc -c)
for p in 640,100 100,300 640,450; do
    x=$((${p%,*} * scale)) y=$((${p#*,} * scale))
    got=$(od -An -tx1 -j $((header + 3 * (y * want_w + x))) -N3 "$shot" | tr -d ' \n')
    [[ ${got^^} == 284060 ]] || fail "the sky at $x,$y reads $got"
done
grep -q '^\[rsx\] live-draw engine up' "$dir/out" || fail "no live-draw line"
echo "the shot shows the sky at its points"
