# Sourced: runs commands in the background, at most a given number at once. `bounded_start LIMIT
# COMMAND...` waits until fewer than LIMIT of the commands it started are running, starts COMMAND
# and appends its process id to bounded_pids; the caller waits for each in turn. Background jobs of
# the caller's own (an X server) do not count against the limit.
bounded_pids=()

bounded_running() {
  local n=0 p
  for p in $(jobs -rp); do
    [[ " ${bounded_pids[*]} " == *" $p "* ]] && n=$((n + 1))
  done
  echo "$n"
}

bounded_start() {
  local limit=$1
  shift
  while (($(bounded_running) >= limit)); do wait -n || true; done
  "$@" &
  bounded_pids+=($!)
}
