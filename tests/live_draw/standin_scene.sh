#!/usr/bin/env bash
# The stand-in's scene through the live-draw renderer against the default renderer's picture of
# the same frame, off screen: the frame dump and the shown surface (a PS3_SHOT_REQ shot of what is
# presented) each at the seven first-picture points (scaled) and, over the whole frame, within 2
# per channel. Arguments: qvra, the title, the comparison program, the scale, then optionally a
# guest option for both runs and the points it adds ("x,y,RRGGBB" or "x,y,RRGGBB,T").
set -u
exe=$1 eboot=$2 compare=$3 scale=${4:-1} option=${5:-}
shift $(($# < 5 ? $# : 5))
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
frames=21
points=(640,100,284060 384,440,E03020 896,440,20A0E0 320,600,FF0000 960,600,00FF00 320,680,0000FF 960,680,FFFFFF "$@")
with=${option:+;$option}
common=(PS3_NO_DIALOGS=1 RSX_OFFSCREEN=1 RSX_TEST_SOFTWARE_FALLBACK=1 DISPLAY= WAYLAND_DISPLAY= "PS3_ARGV=frames=$frames$with")
mkdir -p "$dir/ref" "$dir/live" "$dir/cache"
# Until the game's first flip the renderer shows frames of its own, with no records: dumping only
# frames with records keeps a slow boot from spending the dumps before the game draws.
env "${common[@]}" PS3_INTERNAL_RES=1 PRISMOTE_DUMP=24 PRISMOTE_DUMP_MINDRAWS=1 PRISMOTE_DUMP_DIR="$dir/ref" \
    timeout 100 "$exe" "$eboot" \
    >"$dir/ref.out" 2>&1 </dev/null || { echo "the default renderer's run failed"; tail -n 20 "$dir/ref.out"; exit 1; }
# The shot is asked for once the tenth frame was dumped: the whole scene is up by then.
(
    for _ in $(seq 1000); do
        [[ -e $dir/live/frame_000010.ppm ]] && break
        sleep 0.05
    done
    printf '%s\n' "$dir/shot.ppm" >"$dir/req.tmp" && mv "$dir/req.tmp" "$dir/req.txt"
) &
env "${common[@]}" PS3_INTERNAL_RES="$scale" RSX_LIVE_DRAW=1 LD_FRAME_DUMP="$dir/live" LD_FRAME_DUMP_EVERY=10 \
    RSX_SHADER_CACHE_DIR="$dir/cache" PS3_SHOT_REQ="$dir/req.txt" "PS3_ARGV=frames=60$with" timeout 100 "$exe" "$eboot" \
    >"$dir/live.out" 2>&1 </dev/null || { echo "the live-draw run failed"; tail -n 20 "$dir/live.out"; exit 1; }
wait
ref=$(ls "$dir"/ref/*.bmp | tail -n 1)
dump=$(ls "$dir"/live/*.ppm | tail -n 1)
[[ -n $ref && -n $dump && -s $dir/shot.ppm ]] || { echo "a picture is missing"; ls -R "$dir"; exit 1; }
ok=0
for picture in "$dump" "$dir/shot.ppm"; do
    echo "$(basename "$picture"):"
    "$compare" "$picture" "$ref" "$scale" 2 "${points[@]}" || ok=1
done
[[ $ok -eq 0 ]] && echo "both pictures match the default renderer's"
exit $ok
