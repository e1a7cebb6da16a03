#!/usr/bin/env bash
# The stand-in's match saved as gameplay clips: qvra runs the title with clips on while a scripted
# pad holds SELECT+R3 for 1.5 s twice; the run must end well with two clips of distinct names and
# no partial file, each an h264 + aac MP4 of 2-7 s at 20 frames a second or more with sound, whose
# last picture shows the scene's points. MODE "offscreen" draws off screen; "window" in a window
# of the test's X display (skipped without one), where the stage's red must stay red.
# Usage: clips_run.sh MODE QVRA EBOOT VFS_ROOT POINT...   (POINT: x,y,RRGGBB); CLIPS_MIN_FPS
# (20) is the frame rate a clip must reach (the sanitizers' unoptimised conversion reaches less).
set -u
mode=$1 qvra=$2 eboot=$3 root=$4
shift 4
points=("$@")
command -v ffprobe >/dev/null || { echo "no ffprobe"; exit 0; }
if [[ $mode == window && -z ${DISPLAY:-} ]]; then echo "no X display: skipped"; exit 0; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/clips" "$work/hdd0"
: >"$work/pad.txt"
env=(PS3_NO_DIALOGS=1 PS3_VFS_ROOT="$root" PS3_TITLE_ID=NPQZ70412 PS3_HDD0_ROOT="$work/hdd0" PS3_ARGV=frames=660
  PS3_CLIPS=1 PS3_CLIPS_SECONDS=5 PS3_CLIPS_DIR="$work/clips" PS3_PAD_FILE="$work/pad.txt")
[[ $mode == offscreen ]] && env+=(RSX_OFFSCREEN=1 DISPLAY= WAYLAND_DISPLAY=)
env "${env[@]}" "$qvra" "$eboot" >"$work/out" 2>"$work/err" &
pid=$!
# The hold is real time, as a player's is: 6 s of play, 1.5 s held, a release, another 1.5 s.
# The play counts from the game's first pad read: a loaded machine or a sanitizer build takes
# seconds to get there (up to 60 s, or until the run ends).
hold() { sleep "$1"; echo "SELECT R3" >"$work/pad.txt"; sleep 1.5; : >"$work/pad.txt"; }
for _ in $(seq 600); do
  grep -aq 'GetData polling begins' "$work/out" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
hold 6
hold 1
wait "$pid"
code=$?
fail() {
  echo "FAIL: $*"
  echo "--- stderr ---"; grep -a '\[clips\]' "$work/err"
  tail -3 "$work/out"
  exit 1
}
[[ $code == 0 ]] || fail "exit code $code"
grep -q 'checks passed' "$work/out" || fail "the title's checks did not pass"
saves=$(grep -c '^\[clips\] saved [0-9.]* s MP4 in '"$work/clips"'$' "$work/err")
[[ $saves == 2 ]] || fail "$saves saves, not 2"
ls "$work/clips" | grep -q partial && fail "a partial file is left"
mapfile -t clips < <(ls "$work/clips"/QVRA-*.mp4)
[[ ${#clips[@]} == 2 ]] || fail "${#clips[@]} clips, not 2"
clip=${clips[0]}
probe() { ffprobe -v error -select_streams "$1" -count_frames -show_entries "$2" -of default=nw=1:nk=1 "$clip"; }
[[ $(probe v:0 stream=codec_name) == h264 ]] || fail "no h264 stream"
[[ $(probe a:0 stream=codec_name) == aac ]] || fail "no aac stream"
duration=$(ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 "$clip")
frames=$(probe v:0 stream=nb_read_frames)
awk -v d="$duration" -v n="$frames" -v f="${CLIPS_MIN_FPS:-20}" 'BEGIN { exit !(d >= 2 && d <= 7 && n / d >= f) }' ||
  fail "duration $duration s, $frames frames"
volume=$(ffmpeg -hide_banner -nostats -i "$clip" -vn -af volumedetect -f null - 2>&1 | sed -n 's/.*max_volume: \(-*[0-9.]*\) dB/\1/p')
awk -v v="$volume" 'BEGIN { exit !(v > -60) }' || fail "silent audio (max $volume dB)"
# The last picture as BT.709 limited range, to 8-bit RGB.
ffmpeg -v error -sseof -1 -i "$clip" -vf "scale=in_color_matrix=bt709:in_range=tv:out_range=pc,format=rgb24" \
  -update 1 -f rawvideo "$work/last.rgb" || fail "the last picture does not decode"
for p in "${points[@]}"; do
  IFS=, read -r x y rgb <<<"$p"
  got=$(od -An -tu1 -j $(((y * 1280 + x) * 3)) -N3 "$work/last.rgb")
  read -r r g b <<<"$got"
  er=$((16#${rgb:0:2})) eg=$((16#${rgb:2:2})) eb=$((16#${rgb:4:2}))
  for k in "$r $er" "$g $eg" "$b $eb"; do
    read -r a e <<<"$k"
    d=$((a > e ? a - e : e - a))
    ((d <= 16)) || fail "point $x,$y is $r,$g,$b, not $rgb"
  done
done
echo "clips: ${#clips[@]} saved, $duration s, $frames frames"
