#!/usr/bin/env bash
# Two qvra processes play the stand-in's match through the lossy relay: a host on 127.0.0.1 with an
# ephemeral port, the relay in front of it, and a joiner that calls the relay. Each player's
# presses come from a pad-press file the script writes once the lockstep has begun.
#   two_process.sh CASE OUTDIR QVRA_HOST QVRA_JOIN RELAY EBOOT VFS_ROOT [relay options...]
# QVRA_HOST and QVRA_JOIN may carry an emulator in front ("wine /path/qvra.exe"). CASE selects
# what is checked:
#   clean     both print the same match-over line, "-- in sync" every 600 frames, no DESYNC
#   nondet    the joiner runs the title's nondet option: the host logs "DESYNC at frame"
#   killed    the joiner is killed mid-match: the host reports peer_timeout and ends
#   quit      the joiner's game ends early: its goodbye makes the host report peer_quit
#   load      the joiner's loading outlasts its QV_NET_LOAD_TIMEOUT: the host reports peer_load_timeout
#   restart   the joiner is killed and started again: the host refuses the new one (peer_restarted)
#             and the new joiner, refused before any input, reports rejected
#   frozen    the joiner's main thread stops at a frame and never returns: the host's loss of it ends
#             the joiner's session from its network thread (the failure callback)
#   bind      a host whose port is taken fails with bind_failed
#   nopeer    a joiner without QV_NET_PEER turns netplay off
#   build     host and joiner of different builds: build_mismatch
#   version   the relay hands the joiner the host's hellos of another protocol version: the joiner
#             reports build_mismatch naming both versions
#   stall     the relay keeps handing the host the joiner's last inputs message from a chosen
#             time on: the host hears it but it does not advance, and reports peer_stalled
#   noanswer  a joiner whose host never answers: no_peer
# Extra environment for both sides: NET_ENV (space-separated NAME=VALUE words); for the joiner
# alone: JOIN_ENV.
set -u
case_name=$1 out=$2 qvra_host=$3 qvra_join=$4 relay=$5 eboot=$6 vfs=$7
shift 7
relay_args=("$@")
frames=${NET_FRAMES:-6000}
limit_s=${NET_LIMIT_S:-200}
mkdir -p "$out"
rm -f "$out"/*.err "$out"/*.out "$out"/*.pad "$out"/relay.*
pids=()
cleanup() {
  # Only children not reaped yet: a reaped one's number may already be another test's process.
  local p
  for p in $(jobs -p); do kill "$p" 2>/dev/null; done
  exec 7>&- 2>/dev/null
  wait 2>/dev/null
}
trap cleanup EXIT

fail() {
  echo "FAIL ($case_name): $*"
  for f in "$out"/host.err "$out"/join.err "$out"/relay.out "$out"/relay.err; do
    [ -f "$f" ] && { echo "--- $f (netplay, relay and match lines)"; grep -a -E "netplay|relay|Lantern" "$f" | tail -40; }
  done
  for f in "$out"/host.out "$out"/join.out; do
    [ -f "$f" ] && { echo "--- $f"; grep -a "Lantern" "$f" | tail -8; }
  done
  exit 1
}

# Waits (bounded) until the file holds a line matching the pattern; prints the match.
wait_for() {
  local file=$1 pattern=$2 seconds=$3 i
  for ((i = 0; i < seconds * 20; i++)); do
    if [ -f "$file" ] && grep -a -m1 -o -E "$pattern" "$file"; then return 0; fi
    sleep 0.05
  done
  return 1
}

common_env=(PS3_VFS_ROOT="$vfs" PS3_TITLE_ID=NPQZ70412 PS3_NO_DIALOGS=1 PS3_VBLANK_HZ=240
  QV_NET_LOCALPAD=0 QV_NET_BIND=127.0.0.1 QV_NET_TIMEOUT="${NET_TIMEOUT:-10}" ${NET_ENV:-})
start() { # name qvra guest-argv env...
  local name=$1 exe=$2 argv=$3
  shift 3
  mkdir -p "$out/$name.hdd0"
  env "${common_env[@]}" PS3_HDD0_ROOT="$out/$name.hdd0" "PS3_ARGV=$argv" QV_NET_PADFILE="$out/$name.pad" "$@" \
    $exe "$eboot" >"$out/$name.out" 2>"$out/$name.err" &
  pids+=($!)
}

host_port() {
  wait_for "$out/host.err" "hosting on UDP 127\.0\.0\.1:[0-9]+" 60 | sed 's/.*://'
}

# Starts the relay in front of the host's port (its input stays open on fd 7 until stop_relay);
# sets rp to the relay's port.
start_relay() {
  exec 7> >(exec $relay --to "127.0.0.1:$1" "${relay_args[@]}" >"$out/relay.out" 2>"$out/relay.err")
  local line
  line=$(wait_for "$out/relay.out" "relay: 127\.0\.0\.1:[0-9]+ -> 127\.0\.0\.1:[0-9]+" 30) || fail "the relay did not start"
  rp=$(echo "$line" | sed -E 's/relay: 127\.0\.0\.1:([0-9]+) .*/\1/')
}

stop_relay() {
  exec 7>&-
  wait_for "$out/relay.out" "relay: [0-9]+ forwarded, [0-9]+ dropped, [0-9]+ duplicated, [0-9]+ reordered" 10 >/dev/null ||
    fail "the relay did not report"
}

wait_exit() { # pid seconds
  local i
  for ((i = 0; i < $2 * 20; i++)); do
    kill -0 "$1" 2>/dev/null || { wait "$1" 2>/dev/null; return 0; }
    sleep 0.05
  done
  return 1
}

argv="frames=$frames;hz=240"
case $case_name in
clean | nondet | killed | quit | load | restart | stall | frozen)
  join_argv=$argv
  [ "$case_name" = nondet ] && join_argv="$argv;nondet"
  [ "$case_name" = quit ] && join_argv="frames=900;hz=240"
  [ "$case_name" = frozen ] && join_argv="$argv;freeze=600"
  start host "$qvra_host" "$argv" QV_NET_MODE=host QV_NET_PORT=0
  hp=$(host_port) || fail "the host did not bind"
  start_relay "$hp"
  join_env=(${JOIN_ENV:-})
  # One frame of the joiner's loading waits 4 s, twice its limit.
  [ "$case_name" = load ] && join_env+=(QV_TEST_DRAIN_HOLD=4000:300 QV_NET_LOAD_TIMEOUT=2)
  start join "$qvra_join" "$join_argv" QV_NET_MODE=join QV_NET_PEER="127.0.0.1:$rp" "${join_env[@]}"
  host_pid=${pids[0]} join_pid=${pids[1]}
  wait_for "$out/host.err" "lockstep starts" 60 >/dev/null || fail "the host's lockstep did not start"
  wait_for "$out/join.err" "lockstep starts" 60 >/dev/null || fail "the joiner's lockstep did not start"
  # P1 walks right and strikes until the match is won; P2 steps back once.
  echo "0x4020 3000" >"$out/host.pad"
  echo "0x0080 30" >"$out/join.pad"
  if [ "$case_name" = restart ]; then
    wait_for "$out/host.err" "sync check through frame 599" 120 >/dev/null || fail "no sync line before the restart"
    kill -9 "$join_pid"
    start join2 "$qvra_join" "$join_argv" QV_NET_MODE=join QV_NET_PEER="127.0.0.1:$rp"
    wait_for "$out/host.err" "peer lost \(peer_restarted\)" 60 >/dev/null || fail "the host did not report peer_restarted"
    wait_for "$out/join2.err" "cannot connect \(rejected\)" 60 >/dev/null || fail "the new joiner did not report rejected"
    stop_relay
    echo "PASS (restart): peer_restarted and rejected"
    exit 0
  fi
  if [ "$case_name" = stall ]; then
    line=$(wait_for "$out/host.err" "peer lost \(peer_stalled\)[^\n]*" $((${NET_TIMEOUT:-10} + 30))) ||
      fail "the host did not report peer_stalled"
    grep -a -q "peer lost (peer_timeout)" "$out/host.err" && fail "the host took a talking peer for a silent one"
    wait_exit "$host_pid" 60 || fail "the host did not end after the stall"
    stop_relay
    echo "PASS (stall): $line"
    exit 0
  fi
  if [ "$case_name" = frozen ]; then
    wait_for "$out/host.err" "peer lost \((peer_stalled|peer_timeout)\)" $((${NET_TIMEOUT:-10} + 30)) >/dev/null ||
      fail "the host did not lose the frozen joiner"
    wait_for "$out/join.err" "the main thread did not end the session in time; ending it from the network thread" 60 \
      >/dev/null || fail "the joiner's failure callback did not run"
    wait_exit "$join_pid" 30 || fail "the frozen joiner did not end"
    stop_relay
    echo "PASS (frozen): $(grep -a -m1 -o 'the session cannot go on ([a-z_]*)' "$out/join.err")"
    exit 0
  fi
  if [ "$case_name" = quit ] || [ "$case_name" = load ]; then
    reason=peer_quit
    [ "$case_name" = load ] && reason=peer_load_timeout
    wait_for "$out/host.err" "peer lost \($reason\)" $((limit_s)) >/dev/null || fail "the host did not report $reason"
    stop_relay
    echo "PASS ($case_name): $reason"
    exit 0
  fi
  if [ "$case_name" = killed ]; then
    wait_for "$out/host.err" "sync check through frame 599" 120 >/dev/null || fail "no sync line before the kill"
    kill -9 "$join_pid"
    wait_for "$out/host.err" "peer lost \(peer_timeout\)" $((${NET_TIMEOUT:-10} + 20)) >/dev/null ||
      fail "the host did not report peer_timeout"
    wait_exit "$host_pid" 60 || fail "the host did not end after the loss"
    stop_relay
    echo "PASS ($case_name): $(grep -a -m1 -o 'peer lost (peer_timeout)[^\n]*' "$out/host.err")"
    exit 0
  fi
  wait_exit "$host_pid" "$limit_s" || fail "the host did not finish within ${limit_s} s"
  wait_exit "$join_pid" 60 || fail "the joiner did not finish"
  stop_relay
  if [ "$case_name" = nondet ]; then
    grep -a -q "DESYNC at frame" "$out/host.err" || fail "the host logged no DESYNC"
    echo "PASS (nondet): $(grep -a -m1 -o 'DESYNC at frame [0-9]*' "$out/host.err")"
    exit 0
  fi
  rolled=""
  for side in host join; do
    grep -a -q "DESYNC" "$out/$side.err" && fail "$side logged a DESYNC"
    # In rollback mode both sides agree on it and say how many rollbacks they took.
    if grep -a -q "rbnet: rollback offered" "$out/$side.err"; then
      grep -a -q "rollback agreed" "$out/$side.err" || fail "$side: rollback offered but not agreed"
      grep -a -q "rbnet: rollback loop takes over" "$out/$side.err" || fail "$side: the rollback loop did not start"
      n=$(grep -a -o 'rbnet: [0-9]* frames in [^,]*, [0-9]* rollbacks' "$out/$side.err" | awk '{s += $(NF-1)} END {print s + 0}')
      rolled="$rolled $side $n rollbacks;"
    fi
    n=$(grep -a -c -- "-- in sync" "$out/$side.err")
    [ "$n" -ge $((frames / 600 - 1)) ] || fail "$side: $n in-sync lines for $frames frames"
  done
  a=$(grep -a -o "match over at frame [0-9]*: winner P[12], rounds [0-2]-[0-2], fight hash [0-9a-f]*" "$out/host.out")
  b=$(grep -a -o "match over at frame [0-9]*: winner P[12], rounds [0-2]-[0-2], fight hash [0-9a-f]*" "$out/join.out")
  [ -n "$a" ] || fail "the host printed no match-over line"
  # A match shorter than the injection times would pass without them.
  for ((i = 0; i + 1 < ${#relay_args[@]}; i++)); do
    [ "${relay_args[$i]}" = --inject ] || continue
    wanted=$(echo "${relay_args[$((i + 1))]}" | tr ',' '\n' | wc -l)
    got=$(grep -a -c "relay: injected " "$out/relay.err")
    [ "$got" -eq "$wanted" ] || fail "the relay injected $got of $wanted messages before the match ended"
  done
  [ "$a" = "$b" ] || fail "the match ended differently: host '$a', joiner '$b'"
  echo "PASS ($case_name): $a;$rolled $(tail -1 "$out/relay.out")"
  ;;
bind)
  start host "$qvra_host" "frames=60" QV_NET_MODE=host QV_NET_PORT=0
  hp=$(host_port) || fail "the first host did not bind"
  start host2 "$qvra_host" "frames=60" QV_NET_MODE=host QV_NET_PORT="$hp"
  wait_for "$out/host2.err" "cannot connect \(bind_failed\): UDP 127\.0\.0\.1:$hp is not free" 60 >/dev/null ||
    fail "no bind_failed line"
  echo "PASS (bind)"
  ;;
nopeer)
  start join "$qvra_join" "frames=60" QV_NET_MODE=join
  wait_for "$out/join.err" "join needs QV_NET_PEER=<host ip>:<port> -- netplay off" 60 >/dev/null || fail "no join line"
  echo "PASS (nopeer)"
  ;;
build)
  start host "$qvra_host" "$argv" QV_NET_MODE=host QV_NET_PORT=0 QV_NET_BUILD=one
  hp=$(host_port) || fail "the host did not bind"
  start join "$qvra_join" "$argv" QV_NET_MODE=join QV_NET_PEER="127.0.0.1:$hp" QV_NET_BUILD=two
  wait_for "$out/join.err" "cannot connect \(build_mismatch\)" 60 >/dev/null || fail "the joiner saw no build_mismatch"
  echo "PASS (build)"
  ;;
version)
  start host "$qvra_host" "$argv" QV_NET_MODE=host QV_NET_PORT=0
  hp=$(host_port) || fail "the host did not bind"
  start_relay "$hp"
  start join "$qvra_join" "$argv" QV_NET_MODE=join QV_NET_PEER="127.0.0.1:$rp"
  line=$(wait_for "$out/join.err" "cannot connect \(build_mismatch\): [^ ]+ speaks netplay protocol v[0-9]+, this game v[0-9]+" 60) ||
    fail "the joiner saw no protocol mismatch"
  grep -a -q "lockstep starts" "$out/host.err" && fail "the host started a match with a peer of another version"
  stop_relay
  echo "PASS (version): $line"
  ;;
noanswer)
  start join "$qvra_join" "$argv" QV_NET_MODE=join QV_NET_PEER="127.0.0.1:9" QV_NET_CONNECT_TIMEOUT=2
  wait_for "$out/join.err" "cannot connect \(no_peer\): no answer from the opponent's game within 2 s" 60 >/dev/null ||
    fail "no no_peer line"
  echo "PASS (noanswer)"
  ;;
*) fail "unknown case" ;;
esac
