#!/usr/bin/env bash
# Starts `qvra` with the title on the current X display (under the runner given, Wine for the
# Windows build) and reads its window back from the X server with xwd until the title's display
# clear shows; the title then runs to its end and must exit 0. Skips (77) without a display.
set -u
exe=$1 eboot=$2 want=$3 runner=${4:-}
if [[ -z ${DISPLAY:-} ]] || ! command -v xdotool >/dev/null || ! command -v xwd >/dev/null; then
    echo "no X display, xdotool or xwd: skipped"
    exit 77
fi
name="qvra-colour-$$"
out=$(mktemp) shot=$(mktemp)
trap 'rm -f "$out" "$shot"' EXIT
PS3_TITLE=$name PS3_ARGV=frames=400 PS3_NO_DIALOGS=1 timeout 100 $runner "$exe" "$eboot" >"$out" 2>&1 </dev/null &
pid=$!

field() { od -An -tu4 --endian=big -j"$2" -N4 "$1" | tr -d ' '; }
# The window's pixel at (x, y) as RRGGBB, from an XWD image with 24- or 32-bit pixels (Wine's
# windows come packed).
pixel() {
    local f=$1 x=$2 y=$3 header order bpp line colours at
    header=$(field "$f" 0) order=$(field "$f" 28) bpp=$(field "$f" 44) line=$(field "$f" 48) colours=$(field "$f" 76)
    [[ $bpp == 32 || $bpp == 24 ]] || return 1
    at=$((header + colours * 12 + y * line + x * bpp / 8))
    read -r b0 b1 b2 b3 <<<"$(od -An -tx1 -j"$at" -N4 "$f")"
    if [[ $order == 0 ]]; then
        echo "$b2$b1$b0"
    elif [[ $bpp == 32 ]]; then
        echo "$b1$b2$b3"
    else
        echo "$b0$b1$b2"
    fi
}

seen=
for _ in $(seq 160); do
    kill -0 "$pid" 2>/dev/null || break
    window=$(xdotool search --name "^$name" 2>/dev/null | head -n 1)
    # Other programs' windows on the same display may lie over this one, and an X server without a
    # compositor gives their pixels for the covered part: raise it before each read.
    [[ -n $window ]] && xdotool windowraise "$window" 2>/dev/null
    if [[ -n $window ]] && xwd -silent -id "$window" >"$shot" 2>/dev/null && [[ -s $shot ]]; then
        seen=$(pixel "$shot" 100 100)
        [[ $seen == "$want" ]] && break
    fi
    sleep 0.5
done
wait "$pid"
code=$?
if [[ $seen != "$want" || $code -ne 0 ]]; then
    echo "the window showed '${seen:-nothing}', not $want; exit status $code; output:"
    tail -n 40 "$out"
    exit 1
fi
grep -q '^\[rsx\] backend init OK -- window open' "$out" || { echo "no backend line"; exit 1; }
echo "window shows $want"
