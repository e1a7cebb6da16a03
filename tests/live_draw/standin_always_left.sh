#!/usr/bin/env bash
# The stand-in's post scene with the picture mirrored for the local player: two qvra processes
# play a casual match on 127.0.0.1, the joiner (the game's second player, QV_SCREEN_SIDE=left)
# through the live-draw renderer off screen. Its frame dump from the fight shows the 3D picture
# mirrored (fighter 1 on the right, the stage's red half on the right); the two HUD panels, one
# strip with pieces on both sides, stay as drawn, each reading left to right. The trace names both
# decisions. Arguments: qvra, the title, its folder, the comparison program.
set -u
exe=$1 eboot=$2 vfs=$3 compare=$4
dir=$(mktemp -d)
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT
frames=160 traced=150
mkdir -p "$dir/host.hdd0" "$dir/join.hdd0" "$dir/dump"
common=(PS3_VFS_ROOT="$vfs" PS3_TITLE_ID=NPQZ70412 PS3_NO_DIALOGS=1 PS3_VBLANK_HZ=240 QV_NET_LOCALPAD=0
    QV_NET_BIND=127.0.0.1 QV_NET_TIMEOUT=10 QV_NET_CASUAL=1 QV_SCREEN_SIDE=left RSX_OFFSCREEN=1 DISPLAY=
    WAYLAND_DISPLAY= "PS3_ARGV=frames=$frames;hz=240;scene=post")
env "${common[@]}" PS3_HDD0_ROOT="$dir/host.hdd0" RSX_W=320 RSX_H=180 LP_NUM_THREADS=0 QV_NET_MODE=host \
    QV_NET_PORT=0 timeout 100 "$exe" "$eboot" >"$dir/host.out" 2>"$dir/host.err" </dev/null &
pids+=($!)
port=
for _ in $(seq 1200); do
    port=$(grep -a -m1 -o -E "hosting on UDP 127\.0\.0\.1:[0-9]+" "$dir/host.err" 2>/dev/null | sed 's/.*://')
    [[ -n $port ]] && break
    sleep 0.05
done
[[ -n $port ]] || { echo "the host did not bind"; tail -n 20 "$dir/host.err"; exit 1; }
env "${common[@]}" PS3_HDD0_ROOT="$dir/join.hdd0" RSX_LIVE_DRAW=1 RSX_TEST_SOFTWARE_FALLBACK=1 \
    LD_FRAME_DUMP="$dir/dump" LD_FRAME_DUMP_EVERY=$traced RSX_ALWAYS_LEFT_TRACE=$traced QV_NET_MODE=join \
    QV_NET_PEER="127.0.0.1:$port" timeout 100 "$exe" "$eboot" >"$dir/join.out" 2>"$dir/join.err" </dev/null ||
    { echo "the joiner's run failed"; tail -n 20 "$dir/join.err"; exit 1; }
wait "${pids[0]}" || { echo "the host's run failed"; tail -n 20 "$dir/host.err"; exit 1; }
pids=()
ok=0
for line in "screen side: the fight is shown mirrored" "\[always-left\] on at frame [0-9]+ " \
    "\[always-left-trace\] frame $traced draw [0-9]+ outcome copy-mirrored " \
    "\[always-left-trace\] frame $traced draw [0-9]+ outcome mixed-side-batch "; do
    grep -a -q -E "$line" "$dir/join.err" || { echo "no line /$line/"; ok=1; }
done
dump=$dir/dump/frame_$(printf %06d $traced).ppm
[[ -s $dump ]] || { echo "no dump of frame $traced"; ls "$dir/dump"; exit 1; }
# Fighter 1 (E03020) and fighter 2 (20A0E0) change places, so do the stage's halves; the plane in
# the middle stays; P1's panel still runs red to yellow on the left, P2's blue to cyan on the right.
"$compare" "$dump" - 1 0 896,440,E03020 384,440,20A0E0 960,600,FF0000 320,600,00FF00 640,440,406080 \
    18,24,FF0A00 77,24,FFF500 1202,24,000AFF 1261,24,00F5FF || ok=1
[[ $ok -eq 0 ]] && echo "the picture is mirrored, the panels read as drawn"
exit $ok
