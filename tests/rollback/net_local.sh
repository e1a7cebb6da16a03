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
. "$(dirname "$0")/net_local_runs.sh"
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
# Every token the fight took in the straight run it takes again after rollbacks: the restores give
# back the tokens taken in the frames they undo.
reader_line() {
  grep -a -o "Lantern Clash: reader: [0-9]* reads, [0-9]* tokens taken by the fight, [0-9]* missing" "$out/$1/out.txt" | tail -1
}
r=$(reader_line straight)
case "$r" in *" 0 missing") ;; *) fail "the straight run's reader: '$r'" ;; esac
for name in lag"${lags[0]}" lazy; do
  b=$(match_line "$name")
  [ "$a" = "$b" ] || fail "$name: the match ended differently ('$b', straight '$a')"
done
for name in "lag${lags[0]}" lazy; do
  t=$(reader_line "$name")
  [ "${t#*reads, }" = "${r#*reads, }" ] || fail "$name: the reader's tokens differ ('$t', straight '$r')"
done
echo "PASS (rollback determinism, lags ${lags[*]}): $a"
