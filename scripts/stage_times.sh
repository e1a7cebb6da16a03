# Sourced: times the stages of a script. `stage NAME COMMAND...` runs the command, keeps its wall
# time and the CPU time of the processes it waited for, and returns the command's status;
# `stage_table` prints every stage and a total line. Processes that outlive their stage (an X
# server, a persistent wineserver) are not counted there; the machine's column counts every
# process on the machine in the stage's time (on a busy machine, other work too).
stage_rows=()
stage_total_wall=0
stage_total_cpu=0
stage_total_machine=0

stage_times_file=$(mktemp)
# Sets stage_cpu_now to the user+sys seconds of this shell's waited-for children so far; `times` runs
# in this shell, as a command substitution's subshell would see no children.
stage_children_cpu() {
  times >"$stage_times_file"
  stage_cpu_now=$(tail -n 1 "$stage_times_file" | awk '{
    s = 0
    for (i = 1; i <= NF; i++) { split($i, p, "m"); sub("s", "", p[2]); s += p[1] * 60 + p[2] }
    printf "%.1f", s }')
}

# Seconds of CPU time the whole machine has spent (user, nice, system, interrupts).
stage_machine_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '/^cpu / { printf "%.1f", ($2 + $3 + $4 + $7 + $8) / hz; exit }' /proc/stat
}

stage() {
  local name=$1 status=0 t0 c0 m0 wall cpu machine
  shift
  echo "== $name"
  t0=$(date +%s.%N)
  stage_children_cpu
  c0=$stage_cpu_now
  m0=$(stage_machine_cpu)
  "$@" || status=$?
  wall=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  machine=$(awk -v a="$m0" -v b="$(stage_machine_cpu)" 'BEGIN { printf "%.1f", b - a }')
  stage_children_cpu
  cpu=$(awk -v a="$c0" -v b="$stage_cpu_now" 'BEGIN { printf "%.1f", b - a }')
  stage_rows+=("$(printf '%-44s %9s %9s %9s %s' "$name" "$wall" "$cpu" "$machine" "$([ $status -eq 0 ] || echo "failed ($status)")")")
  stage_total_wall=$(awk -v a="$stage_total_wall" -v b="$wall" 'BEGIN { printf "%.1f", a + b }')
  stage_total_cpu=$(awk -v a="$stage_total_cpu" -v b="$cpu" 'BEGIN { printf "%.1f", a + b }')
  stage_total_machine=$(awk -v a="$stage_total_machine" -v b="$machine" 'BEGIN { printf "%.1f", a + b }')
  return $status
}

stage_table() {
  echo "== stage times (seconds)"
  printf '%-44s %9s %9s %9s\n' stage wall cpu machine
  printf '%s\n' "${stage_rows[@]}"
  printf '%-44s %9s %9s %9s\n' total "$stage_total_wall" "$stage_total_cpu" "$stage_total_machine"
}
