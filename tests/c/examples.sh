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
  # The system's reason, with the status or the error's name.
  [[ $out == *"battery: cannot open $work/no-such-tower: No such file or directory ("* ]] ||
    fail "$* on a port that does not exist printed: $out"
  echo "$* reads the battery through the serial and the USB tower"
}

# check_transfer_examples RCXSIM WORK PYTHON FIRMWARE DOWNLOAD [ENV...]: the
# firmware and program examples (doc/examples/firmware.c, download.c) against
# rcxsim, which must store what the files hold, byte for byte: serial and USB
# at once, under each fault once, and paced at 2400 baud with a 1 KB image
# through each tower kind.
check_transfer_examples() {
  local rcxsim=$1 work=$2 python=$3 firmware=$4 download=$5 out kind faults port k firmware_state
  shift 5
  trap stop_rcxsim EXIT
  mkdir -p "$work/files"
  "$python" "$SOURCE_DIR/tests/c/synthetic_files.py" firmware "$work/files/firm.srec" 2000 "$rcxsim"
  "$python" "$SOURCE_DIR/tests/c/synthetic_files.py" image "$work/files/prog.rcx" 1024
  local runs=(
    "serial|"
    "usb|--usb"
    "serial|--drop 0.1"
    "serial|--corrupt 0.1"
    "serial|--strict-toggle"
    "serial paced|--baud 2400"
    "usb paced|--usb --baud 2400"
  )
  local run
  for run in "${runs[@]}"; do
    kind=${run%%|*}
    faults=${run#*|}
    rm -rf "$work/out" && mkdir -p "$work/out"
    # An RCX without firmware answers only what loads it; the paced runs load a program alone.
    firmware_state=--no-firmware
    [[ $kind == *paced ]] && firmware_state=
    # shellcheck disable=SC2086  # the faults are words
    start_rcxsim "$rcxsim" "$work/sim" --quiet $firmware_state --firmware-out "$work/out/firmware.bin" \
      --program-out "$work/out" --link "$work/tower" $faults
    port=$device
    [[ $kind == usb* ]] && port=usb
    if [[ $kind != *paced ]]; then
      out=$(env RCXUSB="$work/tower" "$@" "$firmware" "$work/files/firm.srec" "$port" 2>&1) ||
        fail "firmware ($kind $faults) failed: $out"
      [[ $out == *"firm.srec: loaded: ROM 3.1, firmware 3.9" ]] || fail "firmware ($kind $faults) printed: $out"
      cmp -s "$work/out/firmware.bin" "$work/files/firm.srec.bin" ||
        fail "firmware ($kind $faults): the RCX does not hold the file's image"
    fi
    out=$(env RCXUSB="$work/tower" "$@" "$download" "$work/files/prog.rcx" 2 "$port" 2>&1) ||
      fail "download ($kind $faults) failed: $out"
    [[ $out == *"prog.rcx: in program 2" ]] || fail "download ($kind $faults) printed: $out"
    for k in task0 sub1 task2; do
      cmp -s "$work/out/program2-$k.bin" "$work/files/prog.rcx.$k.bin" ||
        fail "download ($kind $faults): program 2's ${k/[0-9]/ &} is not the image's"
    done
    stop_rcxsim
  done
  # A file that is not an image says so, and nothing is sent.
  start_rcxsim "$rcxsim" "$work/sim" --quiet
  if out=$("$@" "$download" "$work/files/firm.srec" 1 "$device" 2>&1); then
    fail "download took firmware for an image: $out"
  fi
  [[ $out == "download: $work/files/firm.srec: byte 0: the file does not start with RCXI: it is not an RCX program image" ]] ||
    fail "download of firmware printed: $out"
  stop_rcxsim
  echo "the firmware and download examples load what the files hold, serial and USB, under faults and paced"
}
