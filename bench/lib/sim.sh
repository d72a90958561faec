# Sourced by the tool rows' scripts: a work directory, with an empty directory
# for the tool to run in, removed on exit along with any rcxsim still running;
# and rcxsim started and stopped as a process of its own. The script sets
# rcxsim, the simulator's path, before it calls start_sim.

work=$(mktemp -d)
sim_pid=
cleanup() {
  [[ -z $sim_pid ]] || kill "$sim_pid" 2>/dev/null || true
  rm -rf -- "$work"
}
trap cleanup EXIT
mkdir "$work/empty"

# start_sim OPTION...: starts rcxsim with the options; sets device and sim_pid.
start_sim() {
  "$rcxsim" "$@" >"$work/sim.out" 2>/dev/null &
  sim_pid=$!
  local i
  for ((i = 0; i < 100; i++)); do
    device=$(head -n 1 "$work/sim.out" 2>/dev/null || true)
    [[ -n $device ]] && return
    sleep 0.05
  done
  echo "$(basename -- "$0" .sh): rcxsim printed no device" >&2
  exit 1
}

stop_sim() {
  kill "$sim_pid"
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=
}
