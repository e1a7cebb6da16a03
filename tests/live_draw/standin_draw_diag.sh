#!/usr/bin/env bash
# The stand-in's draws through the live-draw renderer's diagnostics, off screen and small: the draw
# CSV (its header, rows of drawn draws), every translated text dumped and forced green, a hitch line
# per build; an empty CSV name says nothing; a texture offset the scene samples gives the rows of
# exactly the next frame and its first draw's picture, while skipping an offset no texture uses
# leaves that frame's draws as they were; the first drawn pipeline traced three times, and the
# effect draws counted into the latency log frame by frame. Arguments: qvra, the title.
set -u
exe=$1 eboot=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
header='draw,frame,outcome,surf,prim,verts,source_verts,decoded_hash,pso_key,regs_hash,vp_hash,const_hash,blend,dtest,dwrite,dfunc,cull,cullface,frontface,cmask,vpx,vpy,vpw,vph,sclx,scly,sclz,trnx,trny,trnz,clipw,cliph,zeta_off,zeta_pitch,zeta_loc,seen_vtex,seen_vtxfmt,seen_freqdiv,attr0_hash,attr1_hash,attr2_hash,attr3_hash,attr4_hash,attr5_hash,attr6_hash,attr7_hash,attr8_hash,attr9_hash,attr10_hash,attr11_hash,attr12_hash,attr13_hash,attr14_hash,attr15_hash,active_attr_mask,used_attr_mask,tex'
common=(PS3_NO_DIALOGS=1 RSX_LIVE_DRAW=1 RSX_OFFSCREEN=1 RSX_W=320 RSX_H=180 RSX_TEST_SOFTWARE_FALLBACK=1
    RSX_NO_SHADER_DISK_CACHE=1 DISPLAY= WAYLAND_DISPLAY= PS3_ARGV=frames=12)
fail() {
    echo "$1"
    [[ -n ${2:-} ]] && tail -n 20 "$2"
    exit 1
}
run() { # run <output> <variables...>
    local out=$1
    shift
    (cd "$dir" && env "${common[@]}" "$@" timeout 100 "$exe" "$eboot" >"$out" 2>&1 </dev/null) ||
        fail "the run with $* failed" "$out"
}

run "$dir/a.out" RSX_DRAW_CSV="$dir/a.csv" LD_HLSL_DUMP="$dir/hlsl" LD_FORCE_GREEN=1 RSX_HITCH_LOG=1
grep -qF "[live-diff] RSX_DRAW_CSV armed: $dir/a.csv" "$dir/a.out" || fail "no armed line" "$dir/a.out"
[[ $(head -n 1 "$dir/a.csv") == "$header" ]] || fail "the header: $(head -n 1 "$dir/a.csv")"
executed=$(grep -c '^[0-9]*,[0-9]*,execute,' "$dir/a.csv")
((executed > 0)) || fail "no drawn draw has a row" "$dir/a.csv"
texts=$(ls "$dir"/hlsl/hlsl_*.ps.txt 2>/dev/null | wc -l)
((texts > 0)) || fail "no text was dumped"
for t in "$dir"/hlsl/hlsl_*.ps.txt; do
    grep -q 'return float4(0,1,0,1);' "$t" && ! grep -q 'discard;' "$t" || fail "not forced green: $t" "$t"
done
[[ $(ls "$dir"/hlsl/hlsl_*.vs.txt | wc -l) -eq $texts ]] || fail "a vertex text is missing"
grep -qE '^\[hitch\] pso frame=[0-9]+ key=[0-9a-f]{16} decompile=[0-9.]+ build=[0-9.]+ create=[0-9.]+ lib=[0-9]+ ms$' \
    "$dir/a.out" || fail "no hitch line" "$dir/a.out"
echo "CSV: $executed drawn rows; $texts texts forced green"

run "$dir/empty.out" RSX_DRAW_CSV=
! grep -q 'live-diff' "$dir/empty.out" || fail "an empty CSV name spoke" "$dir/empty.out"

# The first sampled texture offset and the first frame whose draws sample it.
read -r offset first < <(awk -F, 'NR > 1 && $3 == "execute" {
    n = split($NF, items, " ")
    for (i = 1; i <= n; i++) if (split(items[i], f, ":") >= 5 && f[1] ~ /^[0-9]+$/) { print f[3], $2; exit }
}' "$dir/a.csv")
[[ -n ${offset:-} ]] || fail "the scene samples no texture" "$dir/a.csv"
want=$((first + 1))
# The first drawn draw's fingerprint, for the pipeline trace of the same run.
key=$(awk -F, 'NR > 1 && $3 == "execute" { print $9; exit }' "$dir/a.csv")
run "$dir/b.out" RSX_DRAW_CSV="$dir/b.csv" LD_DRAW_DUMP_TEX="$offset" LD_DRAW_DUMP="$dir/draws" LD_SKIP_SAMPLING=DEAD0000 \
    LD_TRACE_PSO="$key" RSX_FX_COUNT=1 PS3_LATENCY_LOG="$dir/latency.log"
traced=$(grep -c '^\[pso-trace\] inline stride=' "$dir/b.out")
((traced == 3)) || fail "pipeline $key traced $traced times, not 3" "$dir/b.out"
grep -qE '^\[pso-trace\] fp [01]:0x[0-9A-F]+:( [0-9A-F]{2})+$' "$dir/b.out" || fail "no program bytes traced" "$dir/b.out"
[[ $(grep -c '^\[pso-vdef\] ' "$dir/b.out") -eq 48 ]] || fail "not 16 attribute defaults a trace" "$dir/b.out"
grep -qxF '[live-draw] effect draws per flip in the latency log (RSX_FX_COUNT): on' "$dir/b.out" ||
    fail "no effect-count line" "$dir/b.out"
counted=$(grep -cE '^H [0-9]+ [0-9]+ [0-9]+ [0-9]+$' "$dir/latency.log")
((counted >= 10)) || fail "$counted frames' effect counts in the latency log" "$dir/latency.log"
frames=$(awk -F, 'NR > 1 { print $2 }' "$dir/b.csv" | sort -u | tr '\n' ' ')
[[ $frames == "$want " ]] || fail "rows of frames '$frames', not of frame $want only (offset $offset)" "$dir/b.csv"
rows_a=$(awk -F, -v f="$want" 'NR > 1 && $2 == f { print $3, $5, $6 }' "$dir/a.csv")
rows_b=$(awk -F, -v f="$want" 'NR > 1 && $2 == f { print $3, $5, $6 }' "$dir/b.csv")
[[ -n $rows_b && $rows_a == "$rows_b" ]] || fail "frame $want's draws differ with an unused offset skipped"
ls "$dir"/draws/draw_f$(printf %06u "$want")_i0000_*.ppm >/dev/null 2>&1 || fail "no picture of the frame's first draw"
echo "texture 0x$offset: frame $want's $(wc -l <<<"$rows_b") rows and its first draw's picture"
