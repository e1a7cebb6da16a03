# Sourced by the local-session scripts: the shared settings of a run, a run, and the first frame
# where two hash traces differ. Expects out, qvra, eboot, vfs and frames.
mkdir -p "$out"
fail() {
  echo "FAIL: $*"
  exit 1
}
# P1 walks right and strikes (a pad-press file is taken when read: one per run); P2's buttons
# change every frame.
awk -v n="$frames" 'BEGIN { split("128 0 32 0 64", b, " "); for (f = 0; f <= n + 64; f++) printf "%d 1 %d\n", f, b[f % 5 + 1] }' >"$out/p2.txt"
# The save page holds the boot's clock ticks and free space, which differ between any two processes
# and are not in the sync state. The shared heap's page gets a block each frame from cellSheap, whose
# tables are the library's own, outside the state: a re-simulated frame's block is a new one. The
# fight takes the asynchronous reader's tokens ("reader").
common=(PS3_VFS_ROOT="$vfs" PS3_TITLE_ID=NPQZ70412 PS3_NO_DIALOGS=1 PS3_VBLANK_HZ=240 QV_NET_MODE=local
  QV_RB_MODE=net QV_NET_SEED=1 QV_NET_LOCALPAD=0 "PS3_ARGV=frames=$frames;hz=240;reader"
  "QV_RB_EXCLUDE=1004C000:1000,104A2000:1000" QV_NET_SCRIPT2="$out/p2.txt")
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
