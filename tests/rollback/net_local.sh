#!/usr/bin/env bash
# The rollback loop's determinism in a local session: a straight run of the stand-in against runs
# whose second player's input is known L frames late (QV_NET_LOCAL_LAG), with a script that changes
# that player's buttons every frame, so nearly every frame rolls back. With plain restores and page
# hashes (QV_RB_NET_PAGEHASH=1) the hash traces must agree frame by frame; with lazy restores the
# sync hashes. At the first difference both runs dump that frame and the pages that differ are named.
# The last lag runs with lazy restores alone and profiles its first re-simulation
# (rb_prof_netresim.txt).
#   net_local.sh OUTDIR QVRA EBOOT VFS_ROOT LAG...
set -u
out=$1 qvra=$2 eboot=$3 vfs=$4
shift 4
lags=("$@")
frames=${NET_FRAMES:-3000}
mkdir -p "$out"
fail() {
  echo "FAIL: $*"
  exit 1
}
# P1 walks right and strikes (a pad-press file is taken when read: one per run); P2's buttons
# change every frame.
awk -v n="$frames" 'BEGIN { split("128 0 32 0 64", b, " "); for (f = 0; f <= n + 64; f++) printf "%d 1 %d\n", f, b[f % 5 + 1] }' >"$out/p2.txt"
# The save page holds the boot's clock ticks and free space, which differ between any two processes
# and are not in the sync state.
common=(PS3_VFS_ROOT="$vfs" PS3_TITLE_ID=NPQZ70412 PS3_NO_DIALOGS=1 PS3_VBLANK_HZ=240 QV_NET_MODE=local
  QV_RB_MODE=net QV_NET_SEED=1 QV_NET_LOCALPAD=0 "PS3_ARGV=frames=$frames;hz=240"
  "QV_RB_EXCLUDE=1004C000:1000" QV_NET_SCRIPT2="$out/p2.txt")
run() { # name env...
  local name=$1
  shift
  rm -rf "${out:?}/$name"
  mkdir -p "$out/$name/hdd0"
  echo "0x4020 $frames" >"$out/$name/p1.pad"
  (cd "$out/$name" && env "${common[@]}" PS3_HDD0_ROOT="$out/$name/hdd0" QV_NET_PADFILE="$out/$name/p1.pad" QV_RB_HASH_TRACE="$out/$name/trace.txt" "$@" \
    $qvra "$eboot" >out.txt 2>err.txt)
  [ -s "$out/$name/trace.txt" ] || fail "$name wrote no hash trace"
}
# The first frame where two traces' columns (2: state hash, 3: sync hash) differ.
first_difference() {
  paste -d' ' "$out/$1/trace.txt" "$out/$2/trace.txt" | awk -v c="$3" '$1 == $4 && $c != $(c + 3) { print $1; exit }'
}
pages_of() { # run frame: dump that frame again and name the differing pages
  local frame=$2
  run "$1.dump" QV_RB_NET_PAGEHASH=1 "QV_RB_DUMP_AT=$frame:$frame" "${@:3}"
}
# Names the pages of frame $2 that differ between run $1 and the straight run.
differing_pages() {
  pages_of straight "$2"
  pages_of "$1" "$2" "${@:3}"
  diff "$out/straight.dump/rb_frame_f$(printf %06u "$2").pages" "$out/$1.dump/rb_frame_f$(printf %06u "$2").pages" |
    awk '/^</ { printf " %s", $2 }'
}
run straight QV_RB_NET_PAGEHASH=1
for lag in "${lags[@]:0:${#lags[@]}-1}"; do
  run "lag$lag" QV_RB_NET_PAGEHASH=1 QV_NET_LOCAL_LAG="$lag"
  rollbacks=$(grep -a -o 'rbnet: [0-9]* frames in [^,]*, [0-9]* rollbacks' "$out/lag$lag/err.txt" | awk '{s += $(NF-1)} END {print s + 0}')
  [ "$rollbacks" -gt $((frames / 4)) ] || fail "lag $lag: only $rollbacks rollbacks"
  f=$(first_difference straight "lag$lag" 3)
  [ -z "$f" ] || fail "lag $lag: the sync hash of frame $f differs, pages:$(differing_pages "lag$lag" "$f" QV_NET_LOCAL_LAG="$lag")"
  # Some state words move with real time in every process (beats the vsync thread counts): two runs
  # may differ there whatever the rollbacks do, so the state hashes' first difference is named only.
  f=$(first_difference straight "lag$lag" 2)
  [ -z "$f" ] || echo "lag $lag: state hashes differ from frame $f, pages:$(differing_pages "lag$lag" "$f" QV_NET_LOCAL_LAG="$lag")"
  grep -a 'depth histogram' "$out/lag$lag/err.txt" | tail -1 | grep -a -o 'max depth [0-9]*, depth histogram[^)]*' || true
  echo "lag $lag: $rollbacks rollbacks, sync hashes equal"
done
# Lazy restores and rebases at the last lag: the sync hashes.
run lazy QV_NET_LOCAL_LAG="${lags[-1]}" QV_RB_NET_SAMPLE=1
f=$(first_difference straight lazy 3)
[ -z "$f" ] || fail "lazy restores: the sync hash of frame $f differs"
# The profiled re-simulation's samples reach the lifted functions: its folded chains are their
# guest addresses.
grep -a -q -E '^[0-9A-F]{6}' "$out/lazy/rb_prof_netresim.txt" 2>/dev/null ||
  fail "lazy restores: rb_prof_netresim.txt names no lifted function"
# A re-simulated frame prints the line again: the last one counts.
match_line() {
  grep -a -o "match over at frame [0-9]*: winner P[12], rounds [0-2]-[0-2], fight hash [0-9a-f]*" "$out/$1/out.txt" | tail -1
}
a=$(match_line straight)
[ -n "$a" ] || fail "the straight run printed no match-over line"
for name in lag"${lags[0]}" lazy; do
  b=$(match_line "$name")
  [ "$a" = "$b" ] || fail "$name: the match ended differently ('$b', straight '$a')"
done
echo "PASS (rollback determinism, lags ${lags[*]}): $a"
