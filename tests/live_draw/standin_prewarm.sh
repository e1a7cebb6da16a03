#!/usr/bin/env bash
# Two runs of the stand-in through the live-draw renderer over one shader cache folder: the first
# compiles its shaders and records its pipelines, the second compiles nothing and makes every one of
# them ahead. Arguments: qvra, the title.
set -u
exe=$1 eboot=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
run() {
    env PS3_NO_DIALOGS=1 RSX_OFFSCREEN=1 RSX_TEST_SOFTWARE_FALLBACK=1 DISPLAY= WAYLAND_DISPLAY= PS3_ARGV=frames=20 \
        RSX_LIVE_DRAW=1 RSX_SHADER_CACHE_DIR="$dir/cache" timeout 100 "$exe" "$eboot" >"$dir/out$1" 2>&1 </dev/null ||
        { echo "run $1 failed"; tail -n 20 "$dir/out$1"; exit 1; }
}
run 1
run 2
first=$(grep -c '^\[shader-disk-cache\] hits{vs=0 ps=0} misses' "$dir/out1")
[[ $first -gt 0 ]] || { echo "the first run compiled nothing"; exit 1; }
grep -q '^\[pso-prewarm\] 0 pipeline(s) created ahead, 0 failed$' "$dir/out1" || { echo "no empty prewarm in run 1"; exit 1; }
line=$(grep '^\[pso-prewarm\] ' "$dir/out2")
[[ $line == "[pso-prewarm] 2 pipeline(s) created ahead, 0 failed" ]] || { echo "run 2: '$line'"; exit 1; }
if grep -q '^\[shader-disk-cache\] hits.* misses{vs=[1-9]\|misses{vs=[0-9]* ps=[1-9]' "$dir/out2"; then
    echo "the second run compiled"
    exit 1
fi
echo "the second run made both pipelines ahead and compiled nothing"
