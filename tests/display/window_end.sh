#!/usr/bin/env bash
# Starts `qvra` with the title and its frame log on an X display of its own, then takes its window
# away in the way given and checks that the game ends as when the player closes it: the close
# line, the frame log complete on disk, exit status 0, at once. Skips (77) without Xvfb or xdotool.
#   close      the window manager's close: WM_DELETE_WINDOW sent by the tool given as $4, or under
#              Wine (runner $5) WM_CLOSE posted by that window driver
#   destroy    the window destroyed by another client
#   kill       our connection to the X server ended by it (xkill)
#   server     the X server stopped
set -u
exe=$1 eboot=$2 how=$3 closer=${4:-} runner=${5:-}
# Wine gaps (Wine 8): its X11 driver takes no notice of its X window destroyed by another client
# (the program runs on), and ends the program itself, with status 1, when its X connection is
# lost; neither reaches the program's window procedure.
if [[ -n $runner && $how != close ]]; then
    echo "Wine gap: Wine's X11 driver does not hand '$how' to the program: skipped"
    exit 77
fi
for tool in Xvfb xdotool; do
    command -v $tool >/dev/null || { echo "no $tool: skipped"; exit 77; }
done
source "$(dirname "$0")/../../scripts/xvfb.sh"
source "$(dirname "$0")/x_window.sh"
name="qvra-end-$how-$$"
out=$(mktemp) display_file=$(mktemp) log=$(mktemp -u)
xvfb_pid= pid=
trap 'kill "$pid" "$xvfb_pid" 2>/dev/null; rm -f "$out" "$display_file" "$log.guest.csv"' EXIT
xvfb_start "$display_file" || { echo "Xvfb did not start: skipped"; exit 77; }
# shellcheck disable=SC2086
PS3_TITLE=$name PS3_ARGV=frames=1000000 PS3_NO_DIALOGS=1 PS3_FRAMELOG=$log timeout 60 $runner "$exe" "$eboot" >"$out" 2>&1 &
pid=$!
window=$(x_find_window "$name" "$pid")
[[ -n $window ]] || { echo "the window never showed"; tail -n 40 "$out" | grep -v "^\[evt\]\|^\[WAIT\]"; exit 1; }
# Some frames first, so that the log has lines to lose.
for _ in $(seq 60); do
    [[ $(wc -l <"$log.guest.csv" 2>/dev/null || echo 0) -gt 30 ]] && break
    sleep 0.25
done
start=$(date +%s%N)
case $how in
close)
    if [[ -n $runner ]]; then
        # shellcheck disable=SC2086
        $runner "$closer" "$name" close
    else
        "$closer" "$window"
    fi
    ;;
destroy) xdotool windowclose "$window" ;;
kill) xdotool windowkill "$window" ;;
server) kill "$xvfb_pid" ;;
esac
wait "$pid"
code=$?
pid=
ms=$((($(date +%s%N) - start) / 1000000))
# Windows programs end their lines with CR LF.
sed -i 's/\r$//' "$out"
if [[ $code -ne 0 ]] || ! grep -q '^\[rsx\] the game window was closed: the game ends$' "$out"; then
    echo "$how: exit status $code after $ms ms; output:"
    grep -av '^\[evt\]\|^\[WAIT\]\|^\[LWM' "$out" | tail -n 30
    exit 1
fi
# The log as the process left it: the header, whole lines only, one per flip written.
lines=$(wc -l <"$log.guest.csv")
if [[ $(head -c 9 "$log.guest.csv") != flip_qpc, || $(tail -c 1 "$log.guest.csv" | od -An -c | tr -d ' ') != '\n' ||
    $lines -lt 30 ]]; then
    echo "$how: the frame log was not flushed ($lines lines)"
    exit 1
fi
echo "$how: the game ended in $ms ms, exit status 0, frame log of $lines lines"
