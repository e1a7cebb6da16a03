#!/usr/bin/env bash
# pad_probe as a player's setup feeds it: a scripted pad file, a keys file or a report-file pad,
# changed while it runs. Usage: pad_probe.sh <probe> <script|keys|hid> [emulator]
set -euo pipefail
probe=$1 mode=$2 emulator=${3:-}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
out=$dir/out.txt
export PS3_CONTROLS=$dir/none.ini PAD_TAP_PERIOD_US=1000
unset PS3_PAD_FILE PS3_PAD_FILE2 PS3_KEYS_FAKE PS3_PAD_HID_FAKE PAD_NO_KEYBOARD
# A DualSense USB report (64 bytes): sticks centred, hat centred, first button byte 0xHH.
usb_report() { printf '01808080807f0000%s%s\n' "$1" "$(printf '0%.0s' $(seq 1 110))"; }
case $mode in
script)
  export PS3_PAD_FILE=$dir/pad.txt
  echo "CROSS LX=0" >"$PS3_PAD_FILE"
  first='pad_probe: port 1 connected 1 buttons 0x4000 taps 0x0000 L=\(0,128\) R=\(128,128\) l2 0 r2 0'
  change() { echo "R2" >"$PS3_PAD_FILE"; }
  second='pad_probe: port 1 connected 1 buttons 0x0200 taps 0x0000 L=\(128,128\) R=\(128,128\) l2 255 r2 0|pad_probe: port 1 connected 1 buttons 0x0200 taps 0x0000 L=\(128,128\) R=\(128,128\) l2 0 r2 255'
  ;;
keys)
  export PS3_KEYS_FAKE=$dir/keys.txt PS3_PAD_FILE=$dir/none.txt PS3_PAD_DEVICES=0
  echo "Z LEFT" >"$PS3_KEYS_FAKE"
  first='pad_probe: port 1 connected 1 buttons 0x4080 taps 0x0000 L=\(0,128\) R=\(128,128\) l2 0 r2 0'
  change() { echo "X" >"$PS3_KEYS_FAKE"; }
  second='pad_probe: port 1 connected 1 buttons 0x2000 taps 0x0000 L=\(128,128\) R=\(128,128\) l2 0 r2 0'
  ;;
hid)
  export PS3_PAD_HID_FAKE=dualsense,usb,$dir/reports.txt PAD_NO_KEYBOARD=1
  usb_report 28 >"$dir/reports.txt"
  first='pad_probe: port 1 connected 1 buttons 0x4000 taps 0x0000 L=\(128,128\) R=\(128,128\) l2 0 r2 0'
  change() { usb_report 08 >>"$dir/reports.txt"; }
  second='pad_probe: port 1 connected 1 buttons 0x0000 taps 0x0000 L=\(128,128\) R=\(128,128\) l2 0 r2 0'
  ;;
*) echo "unknown mode $mode" >&2; exit 2 ;;
esac
# shellcheck disable=SC2086
$emulator "$probe" 30 "$dir/stop" >"$out" 2>&1 &
pid=$!
for _ in $(seq 1500); do
  tr -d '\r' <"$out" | grep -Eq "^($first)$" && break
  sleep 0.01
done
change
# The second record must come after the first one.
after_first() { tr -d '\r' <"$out" | sed -En "/^($first)\$/,\$p" | tail -n +2 | grep -Eq "^($second)\$"; }
for _ in $(seq 1500); do
  after_first && break
  sleep 0.01
done
touch "$dir/stop"
wait "$pid" 2>/dev/null || true
text=$(tr -d '\r' <"$out")
ok=1
grep -Eq "^($first)$" <<<"$text" || { echo "missing: $first"; ok=0; }
after_first || { echo "missing after the first: $second"; ok=0; }
case $mode in
script) grep -q '^\[pad\] port 1: scripted from ' <<<"$text" || { echo "no scripted line"; ok=0; } ;;
keys) grep -q '^\[pad\] keyboard: the keys held are read from .*(PS3_KEYS_FAKE), with or without the focus$' <<<"$text" ||
  { echo "no keys line"; ok=0; } ;;
hid) grep -q "^\[pad\] port 1 (player 1): HID 'Fake DualSense' 054C:0CE6 (DualSense, USB), layout ps$" <<<"$text" ||
  { echo "no port line"; ok=0; } ;;
esac
((ok)) || { echo "--- output"; echo "$text"; exit 1; }
echo "$text" | head -40
