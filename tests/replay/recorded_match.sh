#!/usr/bin/env bash
# A match driven by the fight line, played by two qvra processes on 127.0.0.1, recorded by both; the
# host also streams it live. What each case checks:
#   record    host and joiner stay in sync (no DESYNC); both replay files play back in a third
#             process: it exits 0, prints the recorded winner and rounds, both files make the same
#             fight (its hash), and the result holds the match played and says "identical": true with
#             hashes compared and none different; the host's file cut or bit-flipped is refused
#             (exit 8, the error result)
#   record_lossy  the same, the joiner calling the host through the lossy relay, which also keeps the
#             host's first acknowledgements of the match rules from the joiner
#   record_rollback  the same, both sides playing in rollback mode
#   spectate  a spectator started after the host's frame 1,200 plays behind it, its status file's
#             "received" grows, and it ends with the stream: its result says "identical": true and
#             "live": true
#   killed    host and joiner are killed mid-session: the spectator ends after its
#             QV_REPLAY_LIVE_TIMEOUT with "the live data stopped coming"
#   recorded_match.sh CASE OUTDIR QVRA EBOOT VFS_ROOT [RELAY relay options...]
# QVRA and RELAY may carry an emulator in front ("wine /path/qvra.exe").
set -u
case_name=$1 out=$2 qvra=$3 eboot=$4 vfs=$5
relay=${6:-}
shift $(($# < 6 ? $# : 6))
relay_args=("$@")
# The recording cases end past the writes that follow the match's end (the last 420 frames after it,
# near frame 660); the killed case is killed after frame 1,200.
frames=${RM_FRAMES:-1000}
[ "$case_name" != killed ] || frames=${RM_FRAMES:-1600}
# The spectator joins after frame 1,200 and must find the match still going, also when its own start
# is slow (a sanitizer build on a busy machine).
[ "$case_name" != spectate ] || frames=${RM_FRAMES:-2400}
rm -rf "$out"
mkdir -p "$out/rec"
pids=()
cleanup() {
  # Only children not reaped yet: a reaped one's number may already be another test's process.
  local p
  for p in $(jobs -p); do kill -9 "$p" 2>/dev/null; done
  exec 7>&- 2>/dev/null
  wait 2>/dev/null
}
trap cleanup EXIT

fail() {
  echo "FAIL ($case_name): $*"
  for f in "$out"/*.err; do
    [ -f "$f" ] && { echo "--- $f"; grep -a -E "netplay|df\]" "$f" | tail -25; }
  done
  for f in "$out"/*.json; do [ -f "$f" ] && { echo "--- $f"; cat "$f"; echo; }; done
  exit 1
}

wait_for() { # file pattern seconds: prints the first match
  local i
  for ((i = 0; i < $3 * 20; i++)); do
    if [ -f "$1" ] && grep -a -m1 -o -E "$2" "$1"; then return 0; fi
    sleep 0.05
  done
  return 1
}
wait_exit() { # pid seconds: sets rc
  local i
  for ((i = 0; i < $2 * 20; i++)); do
    if ! kill -0 "$1" 2>/dev/null; then
      wait "$1" 2>/dev/null
      rc=$?
      return 0
    fi
    sleep 0.05
  done
  return 1
}

guest_argv() { echo "PS3_ARGV=frames=$1;hz=240;menus;demo;autosave=100"; }
common_env=(PS3_VFS_ROOT="$vfs" PS3_TITLE_ID=NPQZ70412 PS3_NO_DIALOGS=1 PS3_VBLANK_HZ=240 QV_NET_LOCALPAD=0
  QV_NET_BIND=127.0.0.1 QV_NET_TIMEOUT=10 "$(guest_argv "$frames")")
fight="QV_FIGHT=3,17,20,1,life=10|10"
# Both sides' mode: lockstep, or rollback for its own case.
side_env=()
[ "$case_name" != record_rollback ] || side_env=(QV_RB_MODE=net QV_RB_DCUT=none)
start() { # name env...
  local name=$1
  shift
  mkdir -p "$out/$name.hdd0"
  env "${common_env[@]}" PS3_HDD0_ROOT="$out/$name.hdd0" "$@" $qvra "$eboot" >"$out/$name.out" 2>"$out/$name.err" &
  pids+=($!)
}
# The file a side records to (the folder is joined with the host's separator).
replay_file_of() { # side
  grep -a -o "recording this session to [^ ]*\.qvreplay" "$out/$1.err" | sed 's/.* to //; s|\\|/|g'
}
match_line() { # file
  grep -a -o "match over at frame [0-9]*: winner P[12], rounds [0-9]-[0-9], fight hash [0-9a-f]*" "$1" |
    head -1 | sed 's/at frame [0-9]*: //'
}

live="$out/live.qvlive"
start host "$fight" "${side_env[@]}" QV_NET_MODE=host QV_NET_PORT=0 QV_REPLAY_DIR="$out/rec" QV_REPLAY_LIVE="$live"
host_pid=${pids[0]}
port=$(wait_for "$out/host.err" "hosting on UDP 127\.0\.0\.1:[0-9]+" 60 | sed 's/.*://') || fail "the host did not bind"
# The lossy case's relay stands in front of the host (its input stays open on fd 7 until the end).
if [ "$case_name" = record_lossy ]; then
  [ -n "$relay" ] || fail "no relay given"
  exec 7> >(exec $relay --to "127.0.0.1:$port" "${relay_args[@]}" >"$out/relay.out" 2>"$out/relay.err")
  port=$(wait_for "$out/relay.out" "relay: 127\.0\.0\.1:[0-9]+ -> " 30 | sed -E 's/relay: 127\.0\.0\.1:([0-9]+) .*/\1/') ||
    fail "the relay did not start"
fi
start join "$fight" "${side_env[@]}" QV_NET_MODE=join QV_NET_PEER="127.0.0.1:$port" QV_REPLAY_DIR="$out/rec"
join_pid=${pids[1]}

spectate() { # timeout
  wait_for "$out/host.err" "sync check through frame 1199" 120 >/dev/null || fail "the host did not reach frame 1,200"
  # The spectator's game runs longer than the host's: it plays behind the host and ends with the stream.
  start watcher "$(guest_argv $((frames + 1000)))" QV_NET_MODE=replay \
    QV_REPLAY_FILE="$live" QV_REPLAY_RESULT="$out/watcher.json" QV_REPLAY_STATUS="$out/status.json" \
    QV_REPLAY_LIVE_TIMEOUT="$1"
  watcher_pid=${pids[-1]}
  wait_for "$out/watcher.err" "watching the live stream [^\n]*" 60 >/dev/null || fail "the spectator did not open the stream"
}

case $case_name in
record | record_lossy | record_rollback)
  wait_exit "$host_pid" 200 || fail "the host did not end"
  wait_exit "$join_pid" 60 || fail "the joiner did not end"
  if [ "$case_name" = record_lossy ]; then
    exec 7>&-
    wait_for "$out/relay.out" "relay: [0-9]+ forwarded, [1-9][0-9]* dropped" 10 >/dev/null ||
      fail "the relay dropped nothing"
    grep -a -q -E "[1-9][0-9]* rules acks hidden" "$out/relay.out" || fail "the relay hid no rules acknowledgement"
  fi
  for side in host join; do
    ! grep -a -q "DESYNC" "$out/$side.err" || fail "$side logged a DESYNC"
  done
  n=0
  for side in host join; do
    file=$(replay_file_of "$side")
    [ -f "$file" ] || fail "$side wrote no replay file"
    recorded=$(match_line "$out/$side.out")
    [ -n "$recorded" ] || fail "$side printed no match-over line"
    start "play_$side" QV_NET_MODE=replay QV_REPLAY_FILE="$file" QV_REPLAY_RESULT="$out/play_$side.json"
    wait_exit "${pids[-1]}" 120 || fail "the playback of $side's file did not end"
    [ "$rc" = 0 ] || fail "the playback of $side's file ended with $rc"
    played=$(match_line "$out/play_$side.out")
    [ "${played%%, fight hash*}" = "${recorded%%, fight hash*}" ] || fail "$side's file played '$played', recorded '$recorded'"
    # Both files hold one match: played back, they make the same fight.
    [ -z "${first_played:-}" ] || [ "$played" = "$first_played" ] || fail "the two files played '$first_played' and '$played'"
    first_played=$played
    grep -a -q '"matches_total": 1, .*"matches": \[{"n": 1, "played": true, "winner": 0, "score": \[1, 0\]' \
      "$out/play_$side.json" || fail "$side's playback result holds no played match"
    compared=$(grep -a -o '"hashes_compared": [0-9]*' "$out/play_$side.json" | sed 's/.* //')
    [ "${compared:-0}" -gt 0 ] || fail "$side's playback compared no hash"
    grep -a -q '"hash_mismatches": 0, ' "$out/play_$side.json" || fail "$side's playback found hashes different"
    grep -a -q '"identical": true, ' "$out/play_$side.json" || fail "$side's playback is not identical"
    n=$((n + 1))
  done
  # The host's file damaged two ways: its payload cut, one payload byte flipped.
  file=$(replay_file_of host)
  size=$(stat -c %s "$file")
  head -c $((size - 40)) "$file" >"$out/cut.qvreplay"
  cp "$file" "$out/flipped.qvreplay"
  printf '\xff' | dd of="$out/flipped.qvreplay" bs=1 seek=$((size - 30)) conv=notrunc status=none
  for damaged in cut flipped; do
    start "refuse_$damaged" QV_NET_MODE=replay QV_REPLAY_FILE="$out/$damaged.qvreplay" \
      QV_REPLAY_RESULT="$out/refuse_$damaged.json"
    wait_exit "${pids[-1]}" 60 || fail "the $damaged file's playback did not end"
    [ "$rc" = 8 ] || fail "the $damaged file's playback ended with $rc, not 8"
    grep -a -q "replay: cannot play [^ ]*$damaged.qvreplay: the data is damaged -- the game closes" \
      "$out/refuse_$damaged.err" || fail "no closing line for the $damaged file"
    grep -a -q '"error": "the data is damaged", "identical": false}' "$out/refuse_$damaged.json" ||
      fail "no error result for the $damaged file"
  done
  echo "PASS ($case_name): $n files played back identical ($first_played); cut and flipped refused"
  ;;
spectate)
  spectate 30
  first=$(wait_for "$out/status.json" '"received": [0-9]+' 60 | sed 's/.* //') || fail "no status file"
  wait_exit "$host_pid" 200 || fail "the host did not end"
  wait_exit "$watcher_pid" 200 || fail "the spectator did not end"
  [ "$rc" = 0 ] || fail "the spectator ended with $rc"
  last=$(grep -a -o -E '"received": [0-9]+' "$out/status.json" | sed 's/.* //')
  [ "$last" -gt "$first" ] || fail "received stayed at $first"
  grep -a -q '"matches": \[{"n": 1, "played": true, ' "$out/watcher.json" || fail "the spectator played no match"
  grep -a -q '"live": true, "stream_end": ' "$out/watcher.json" || fail "the spectator's result is not a live one"
  grep -a -q '"identical": true, ' "$out/watcher.json" || fail "the spectator's playback is not identical"
  echo "PASS ($case_name): received $first -> $last; $(grep -a -o '"stream_end": "[^"]*"' "$out/watcher.json")"
  ;;
killed)
  spectate 5
  kill -9 "$host_pid" "$join_pid"
  wait_exit "$watcher_pid" 120 || fail "the spectator did not end after the writer was killed"
  grep -a -q "replay: live stream: nothing new for 5 s -- the end" "$out/watcher.err" || fail "no time-out line"
  grep -a -q '"stream_end": "the live data stopped coming"' "$out/watcher.json" || fail "the result names another end"
  echo "PASS (killed): the live data stopped coming"
  ;;
*) fail "unknown case" ;;
esac
