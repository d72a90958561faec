# shellcheck shell=bash
# Runs the C interface's examples (doc/examples) against rcxsim, as a user
# would: sourced by the install and ARM checks, which define fail().

# start_rcxsim RCXSIM OUT ARGS...: rcxsim in the background; its first line of
# output, the device, goes to OUT. Sets sim_pid and device.
start_rcxsim() {
  local rcxsim=$1 out=$2 i
  shift 2
  # The file exists before rcxsim starts, so the first look finds it empty
  # rather than missing.
  : >"$out"
  "$rcxsim" "$@" >"$out" 2>/dev/null &
  sim_pid=$!
  for ((i = 0; i < 100; i++)); do
    device=$(head -n 1 "$out")
    [[ -n $device ]] && return 0
    sleep 0.1
  done
  fail "rcxsim $* printed no device"
}

stop_rcxsim() {
  [[ -n ${sim_pid:-} ]] || return 0
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=
}

# check_example RCXSIM WORK COMMAND...: the example (COMMAND with the port
# added) against rcxsim, serial and USB, and with a port that does not exist,
# checking what it prints.
check_example() {
  local rcxsim=$1 work=$2 out version
  shift 2
  version=${VERSION:?}
  local expected="rcxcomm $version"$'\n'"battery: 8123 mV"
  trap stop_rcxsim EXIT

  start_rcxsim "$rcxsim" "$work/sim-serial" --battery 8123
  out=$("$@" "$device" 2>&1) || fail "$* $device failed: $out"
  [[ $out == "$expected" ]] || fail "$* $device printed: $out"
  stop_rcxsim

  start_rcxsim "$rcxsim" "$work/sim-usb" --usb --link "$work/usb-tower" --battery 8123
  out=$(RCXUSB=$work/usb-tower "$@" usb 2>&1) || fail "$* usb failed: $out"
  [[ $out == "$expected" ]] || fail "$* usb printed: $out"
  stop_rcxsim

  # Its messages alone: a C program's standard output reaches a pipe later.
  if out=$("$@" "$work/no-such-tower" 2>&1 >/dev/null); then
    fail "$* succeeded on a port that does not exist: $out"
  fi
  # The system's reason with the status, as rcx gives them.
  [[ $out == *"battery: cannot open $work/no-such-tower: No such file or directory (open failure)" ]] ||
    fail "$* on a port that does not exist printed: $out"
  echo "$* reads the battery through the serial and the USB tower"
}
