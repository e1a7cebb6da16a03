#!/usr/bin/env bash
# What the rollback loop's private random numbers, sound heap and sound handling are for, shown by
# switching each off in a lagged local session of the stand-in:
# - with one shared random generator (QV_TLS_RAND=0) a lagged run departs from its own straight run;
# - with the sound library on the C library heap (QV_RB_SNDHEAP=0) restores roll its voice list back
#   under it and its check fails;
# - with every sound of a re-simulated frame started again (QV_RB_SOUND=raw) more sounds start than
#   by default, whose statistics count the sounds kept from a first run.
#   net_controls.sh OUTDIR QVRA EBOOT VFS_ROOT LAG
set -u
out=$1 qvra=$2 eboot=$3 vfs=$4 lag=$5
frames=${NET_FRAMES:-900}
. "$(dirname "$0")/net_local_runs.sh"
# The stand-in's closing line.
sounds_line() {
  grep -a -o 'Lantern Clash: [0-9]* sounds started, sound library [a-z]*' "$out/$1/out.txt" | tail -1
}
started() { sounds_line "$1" | awk '{print $3}'; }
# The sounds a run's statistics lines count as kept from a first run.
kept() {
  grep -a -o '[0-9]* kept from a first run' "$out/$1/err.txt" | awk '{s += $1} END {print s + 0}'
}
run shared_straight QV_TLS_RAND=0
run shared_lag QV_TLS_RAND=0 QV_NET_LOCAL_LAG="$lag"
f=$(first_difference shared_straight shared_lag 3)
[ -n "$f" ] || fail "QV_TLS_RAND=0: the lagged run kept its straight run's sync hashes"
echo "QV_TLS_RAND=0: the lagged run departs at frame $f"
run lag QV_NET_LOCAL_LAG="$lag"
line=$(sounds_line lag)
case "$line" in *intact) ;; *) fail "default: '$line'" ;; esac
n_kept=$(kept lag)
[ "$n_kept" -gt 0 ] || fail "default: no sound kept from a first run"
run c_heap QV_RB_SNDHEAP=0 QV_NET_LOCAL_LAG="$lag"
line=$(sounds_line c_heap)
case "$line" in *damaged*) ;; *) fail "QV_RB_SNDHEAP=0: '$line'" ;; esac
echo "QV_RB_SNDHEAP=0: $line"
run raw QV_RB_SOUND=raw QV_NET_LOCAL_LAG="$lag"
a=$(started lag) b=$(started raw)
[ -n "$a" ] && [ -n "$b" ] && [ "$b" -gt "$a" ] || fail "QV_RB_SOUND=raw started $b sounds, the default $a"
echo "PASS (rollback controls, lag $lag): raw starts $b sounds, the default $a with $n_kept kept from a first run"
