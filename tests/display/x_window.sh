# Sourced by the window tests: finding a program's window and reading it back from the X server.
# The title's picture at 1280x720: the sky, both fighters and the stage's texture quadrants, as
# "x,y,RRGGBB" (Wine's build shows the sky alone: its compiler refuses the translated programs).
scene_points=(640,100,284060 384,440,E03020 896,440,20A0E0 320,600,FF0000 960,600,00FF00 320,680,0000FF
    960,680,FFFFFF)

xwd_field() { od -An -tu4 --endian=big -j"$2" -N4 "$1" | tr -d ' '; }
# The pixel at (x, y) of an XWD image as RRGGBB, from 24- or 32-bit pixels (Wine's windows come
# packed).
xwd_pixel() {
    local f=$1 x=$2 y=$3 header order bpp line colours at b0 b1 b2 b3
    header=$(xwd_field "$f" 0) order=$(xwd_field "$f" 28) bpp=$(xwd_field "$f" 44) line=$(xwd_field "$f" 48)
    colours=$(xwd_field "$f" 76)
    [[ $bpp == 32 || $bpp == 24 ]] || return 1
    at=$((header + colours * 12 + y * line + x * bpp / 8))
    read -r b0 b1 b2 b3 <<<"$(od -An -tx1 -j"$at" -N4 "$f")"
    if [[ $order == 0 ]]; then
        echo "$b2$b1$b0" | tr a-f A-F
    elif [[ $bpp == 32 ]]; then
        echo "$b1$b2$b3" | tr a-f A-F
    else
        echo "$b0$b1$b2" | tr a-f A-F
    fi
}
xwd_size() { echo "$(xwd_field "$1" 16)x$(xwd_field "$1" 20)"; }

# Reads window $1 into file $2; raised first (without a compositor a covering window's pixels
# would be read for the covered part).
xwd_read() {
    xdotool windowraise "$1" 2>/dev/null
    xwd -silent -id "$1" >"$2" 2>/dev/null && [[ -s $2 ]]
}

# Checks "x,y,RRGGBB" points of image $1, each mapped by the picture's place: scale $2/$3 (a
# fraction num/den) and offset ($4, $5), client origin ($6, $7) in the image. Prints the first
# mismatch and returns 1.
xwd_check_points() {
    local f=$1 num=$2 den=$3 ox=$4 oy=$5 cx=$6 cy=$7 p x y want seen
    shift 7
    for p in "$@"; do
        IFS=, read -r x y want <<<"$p"
        x=$((cx + ox + x * num / den)) y=$((cy + oy + y * num / den))
        seen=$(xwd_pixel "$f" "$x" "$y") || return 1
        if [[ $seen != "$want" ]]; then
            echo "($x, $y) shows $seen, not $want"
            return 1
        fi
    done
}

# The first window whose title starts with $1, searched again until it shows (or process $2
# ends); empty when it never does.
x_find_window() {
    local found=
    for _ in $(seq 60); do
        found=$(xdotool search --name "^$1" 2>/dev/null | head -n 1)
        [[ -n $found ]] && break
        kill -0 "$2" 2>/dev/null || break
        sleep 0.5
    done
    echo "$found"
}

# For the scripts that type into the title's window: exits 77 without Xvfb or xdotool; else starts
# an X display of its own (removed on exit) and `qvra` $1 with the title $2 on it, named $3, for $4
# frames. Leaves its output file in `out`, its process in `pid` and its window in `window`, which
# stays empty when it never showed. Its own display, because xdotool types through the keyboard's
# focus when the window has it, and on a shared display the focus may pass to another program's
# window between the check and the key.
x_title_start() {
    if ! command -v Xvfb >/dev/null || ! command -v xdotool >/dev/null; then
        echo "no Xvfb or no xdotool: skipped"
        exit 77
    fi
    source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/xvfb.sh"
    out=$(mktemp) x_display_file=$(mktemp)
    xvfb_pid=
    trap 'kill "$xvfb_pid" 2>/dev/null; rm -f "$out" "$x_display_file"' EXIT
    xvfb_start "$x_display_file" || { echo "Xvfb did not start: skipped"; exit 77; }
    PS3_TITLE=$3 PS3_ARGV=frames=$4 PS3_NO_DIALOGS=1 timeout 60 "$1" "$2" >"$out" 2>&1 &
    pid=$!
    window=$(x_find_window "$3" "$pid")
}
