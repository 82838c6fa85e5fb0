# Sourced by the scripts that start a private X session (run.sh, screenshots.sh): each program they
# start goes in pids, and everything is stopped, newest first, and $work removed on the way out;
# start_xvfb starts the private X server itself.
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

# start_xvfb WIDTHxHEIGHT: a private Xvfb on the first free display (Xvfb picks it and says which
# through -displayfd), its log in $work/xvfb.log; exports DISPLAY once the server is up.
start_xvfb() {
  Xvfb -displayfd 3 -screen 0 "$1x24" -nolisten tcp 3> "$work/display" 2> "$work/xvfb.log" &
  pids+=($!)
  wait_for '[ -s "$work/display" ]' 100
  export DISPLAY=":$(head -n 1 "$work/display")"
}
