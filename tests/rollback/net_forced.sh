#!/usr/bin/env bash
# Forced test rollbacks (QV_RB_NET_FORCE) in a driven local session of the stand-in: the fight line
# turns the intro rule on and the match driver finds the game's mode manager, so the loop knows the
# frames of a live fight, the only ones it forces rollbacks over. Every forced rollback replays the
# inputs its frames had: with page hashes on, its end frame's pages must come back as they were
# before the restore, and the run's sync hashes must equal a straight run's frame by frame.
#   net_forced.sh OUTDIR QVRA EBOOT VFS_ROOT EVERY:LENGTH
set -u
out=$1 qvra=$2 eboot=$3 vfs=$4 force=$5
frames=${NET_FRAMES:-400}
every=${force%%:*} length=${force#*:}
. "$(dirname "$0")/net_local_runs.sh"
fight="QV_FIGHT=3,17,20,1,life=10|10"
run straight QV_RB_NET_PAGEHASH=1 "$fight"
run forced QV_RB_NET_PAGEHASH=1 "$fight" QV_RB_NET_FORCE="$force"
err="$out/forced/err.txt"
grep -a -q "rbnet: TEST: a $length-frame rollback every $every fight frames (QV_RB_NET_FORCE)" "$err" ||
  fail "no TEST line for $force"
! grep -a "rbnet: forced rollback [0-9]* -> [0-9]*: [0-9]* page(s) differ" "$err" || fail "a forced rollback came back otherwise"
# The game's own checks hold over the re-simulated passes too (they pace and flip nothing).
grep -a -q "checks passed" "$out/forced/out.txt" || fail "the forced run's checks: $(grep -a 'Lantern Clash: check' "$out/forced/out.txt" | head -1)"
# The first statistics window (300 live frames) counts them; the fight is live from its intro's
# end, some 60 frames in.
forced=$(grep -a -o 'forced rollbacks [0-9]*' "$err" | head -1 | awk '{print $3}')
want=$(((300 - 60) / every))
[ "${forced:-0}" -ge "$want" ] || fail "${forced:-0} forced rollbacks in the first window, $want wanted"
# A session without lag mispredicts nothing: every rollback of the window is a forced one.
grep -a -q "max depth $length, depth histogram $length:$forced)" "$err" ||
  fail "the window's depths are not the forced ones: $(grep -a -o 'max depth [0-9]*, depth histogram[^)]*' "$err" | head -1)"
n=$(wc -l <"$out/forced/trace.txt")
[ "$n" -ge $((frames - 10)) ] || fail "the forced run handed over only $n hashes"
f=$(first_difference straight forced 3)
[ -z "$f" ] || fail "the sync hash of frame $f differs from the straight run's"
echo "PASS (forced rollbacks $force): $forced forced rollbacks, $n sync hashes equal"
