# Sourced by the scripts that start a private X session (run.sh, screenshots.sh): each program they
# start goes in pids, and everything is stopped, newest first, and $work removed on the way out.
pids=()
stop_all() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2> /dev/null || true; done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do wait "${pids[$i]}" 2> /dev/null || true; done
  rm -rf "$work"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# waits up to $2 tenths of a second for the command in $1 to succeed
wait_for() {
  local tries=0
  until eval "$1"; do
    tries=$((tries + 1))
    if [ "$tries" -ge "$2" ]; then echo "$(basename "$0"): timed out waiting for: $1" >&2; return 1; fi
    sleep 0.1
  done
}
