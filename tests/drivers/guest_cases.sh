#!/usr/bin/env bash
# The cases of one driver, inside its guest, in the host's root (read-only;
# /tmp and /run are the guest's own). Prints "ok NAME" or "not ok NAME: why"
# for each, which run_guest.sh counts, and "unplug ID" when the host is to
# remove a device through QEMU's monitor.
#   guest_cases.sh DRIVER SOURCE_DIR BUILD_DIR WORK_DIR [cases|bench [PACKET_MS]]
# bench prints "bench" lines of timings instead, for bench/RESULTS.md.
# PACKET_MS is the packet time-out legousbtower was loaded with.
set -u
driver=$1 source=$2 build=$3 work=$4 mode=${5:-cases} packet=${6:-}
# What the cases' lines call the driver.
name=$driver${packet:+ (packet_timeout=$packet)}
check=$build/tests/drivers/driver_check
jar=$build/java/rcxcomm.jar
export LC_ALL=C.UTF-8 TMPDIR=/tmp

failures=0
ok() { echo "ok $*"; }
not_ok() {
  echo "not ok $*"
  failures=$((failures + 1))
}

# rcx as users run it, from the host's JVM. The flags only shorten the JVM's
# start under emulation.
rcx() {
  java -XX:-UsePerfData -XX:TieredStopAtLevel=1 -XX:+UseSerialGC -jar "$jar" "$@"
}

# expect NAME STATUS PATTERN COMMAND...: the command exits with STATUS and
# its output matches PATTERN (an extended regular expression).
expect() {
  local name=$1 status=$2 pattern=$3 out rc
  shift 3
  out=$("$@" 2>&1)
  rc=$?
  if [[ $rc == "$status" ]] && grep -qE -- "$pattern" <<<"$out"; then
    ok "$name"
  else
    not_ok "$name: exit $rc, wanted $status and /$pattern/; output: $(tr '\n' '|' <<<"$out" | cut -c1-600)"
  fi
}

# wait_for FILE PATTERN SECONDS [FROM]: until FILE holds a line matching
# PATTERN after its first FROM lines.
wait_for() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    tail -n +$((${4:-0} + 1)) "$1" 2>/dev/null | grep -qE -- "$2" && return 0
    sleep 0.1
  done
  return 1
}

# The link's cases and the C interface's example on PORT.
library_cases() {
  "$check" cases "$1" 2>/tmp/cases.err | sed "s/^\(not \)\{0,1\}ok /&$name: /" >/tmp/cases.out
  cat /tmp/cases.out
  failures=$((failures + $(grep -c '^not ok' /tmp/cases.out)))
  # The second open's refusal, as the library tells it on standard error.
  if grep -qE '^/dev/[^:]+: Device or resource busy$' /tmp/cases.err; then
    ok "$name: second open: the library says the device is busy"
  else
    not_ok "$name: second open: the library's message: $(tr '\n' '|' </tmp/cases.err)"
  fi
  expect "$name: the C interface's example" 0 "battery: 8123 mV" "$build/tests/drivers/driver_battery" "$1"
}

# The tool's long jobs through one session, as a user runs many commands with
# one wake-up: a ping, a 16 KB firmware image (its copy in the RCX compared
# byte for byte), and a datalog of 300 entries.
tool_session() {
  local port=$1 stored=$2 out rc
  out=$(printf 'ping\nfirmware %s\ndatalog\n' "$work/firmware.srec" | rcx --quiet --port "$port" shell 2>&1)
  rc=$?
  if [[ $rc == 0 ]] && grep -q "^alive" <<<"$out"; then ok "$name: rcx ping"; else
    not_ok "$name: rcx ping: exit $rc: $(head -c 600 <<<"$out" | tr '\n' '|')"; fi
  if cmp -s "$stored" "$work/firmware.srec.bin"; then ok "$name: rcx firmware of 16 KB, stored byte for byte"; else
    not_ok "$name: rcx firmware of 16 KB: the RCX holds $(stat -c %s "$stored" 2>/dev/null || echo no) bytes, not the image's"; fi
  local entries
  entries=$(grep -cE '^ *[0-9]+ ' <<<"$out")
  if [[ $entries -ge 300 ]]; then ok "$name: rcx datalog of 300 entries"; else
    not_ok "$name: rcx datalog: $entries entries: $(tail -c 300 <<<"$out" | tr '\n' '|')"; fi
}

# A tower unplugged while a firmware download is on the line: rcx ends at once
# and says the tower is gone. UNPLUG is the command that unplugs it; the
# download is under way once the RCX has taken a block (LOG: rcxsim's).
unplug_case() {
  local port=$1 log=$2 unplug=$3 pid rc start took seen
  seen=$(wc -l <"$log")
  rcx --quiet --port "$port" firmware "$work/firmware.srec" >/tmp/unplug.out 2>&1 &
  pid=$!
  if ! wait_for "$log" 'transfer-data' 200 "$seen"; then
    not_ok "$name: unplugged mid-request: the download never started: $(tr '\n' '|' </tmp/unplug.out)"
    kill "$pid"
    return
  fi
  start=$(date +%s%N)
  $unplug
  wait "$pid"
  rc=$?
  took=$(( ($(date +%s%N) - start) / 1000000 ))
  # Ends at once: well within one request's retries on a 2400-baud line.
  # Exit status 3: no tower.
  if [[ $rc == 3 ]] && grep -q "is gone" /tmp/unplug.out && ((took < 10000)); then
    ok "$name: unplugged mid-request: ended after $took ms, saying the tower is gone"
  else
    not_ok "$name: unplugged mid-request: exit $rc after $took ms: $(tr '\n' '|' </tmp/unplug.out | cut -c1-600)"
  fi
}

# The serial port of FTDI adapter N (QEMU's USB port N).
ftdi_port() {
  local tty
  for tty in /sys/bus/usb-serial/devices/ttyUSB*; do
    [[ $(readlink -f "$tty") == */1-$1:1.0/* ]] && { echo "/dev/${tty##*/}"; return; }
  done
}

# Times 100 alive checks and a 16 KB firmware download on PORT against an
# rcxsim at 2400 baud that logs to LOG, each against its wire floor: the
# bytes both ways at 11 bits a byte (a serial tower's echo overlaps the
# request: the tower's bytes are then the echo and the reply).
bench() {
  local port=$1 log=$2 usb=$3 seen alive wire took
  alive=$("$check" alive "$port" 100 | sed -n 's/^alive 100 of 100 in \([0-9.]*\) s$/\1/p')
  [[ -n $alive ]] || { not_ok "$name: bench: the alive checks failed"; return; }
  echo "bench $name: 100 alive checks: $alive s, $(awk -v t="$alive" 'BEGIN {f = 100 * 14 * 11 / 2400; printf "%.3fx the wire floor of %.2f s", t / f, f}')"
  seen=$(wc -l <"$log")
  rcx --quiet --port "$port" firmware "$work/firmware.srec" >/tmp/bench.out 2>&1 ||
    { not_ok "$name: bench: the firmware download: $(tr '\n' '|' </tmp/bench.out)"; return; }
  # From the first byte the download sent to the last its RCX answered: the JVM's start is not in it.
  tail -n +$((seen + 1)) "$log" | awk -v usb="$usb" '
    NR == 1 {first = $1}
    {last = $1; n = NF - 2; if ($NF !~ /^[0-9a-f][0-9a-f]$/) n--}
    $2 == "tx" {tx += n} $2 == "rx" {rx += n}
    END {bytes = usb ? rx + tx : tx; f = bytes * 11 / 2400; t = last - first
         printf "bench '"$name"': 16 KB firmware at 2400 baud: %.1f s, %.3fx the wire floor of %.1f s (%d bytes)\n", t, t / f, f, bytes}'
}

if [[ $mode == bench ]]; then
  case $driver in
  8250) bench /dev/ttyS1 "$work/paced.log" 0 ;;
  ftdi_sio)
    for i in $(seq 50); do [[ -n $(ftdi_port 1) ]] && break; sleep 0.1; done
    bench "$(ftdi_port 1)" "$work/paced.log" 0 ;;
  legousbtower)
    "$build/sim/rcxsim" --usb --link /tmp/sim --baud 2400 --no-firmware --log /tmp/paced.log >/dev/null 2>&1 &
    for i in $(seq 100); do [[ -e /tmp/sim ]] && break; sleep 0.1; done
    "$build/tests/drivers/tower_gadget" /tmp/sim --baud 2400 2>/tmp/gadget.err &
    for i in $(seq 100); do [[ -e /dev/usb/legousbtower0 ]] && break; sleep 0.1; done
    RCXUSB=/dev/usb/legousbtower0 bench usb /tmp/paced.log 1
    echo "bench $name: $(RCXUSB=/dev/usb/legousbtower0 "$check" blocking usb)" ;;
  esac
  exit $((failures > 0))
fi

case $driver in
8250)
  # The console is ttyS0; the tower's line is the second UART, paced at 2400 baud on the host.
  library_cases /dev/ttyS1
  ;;
ftdi_sio)
  for i in $(seq 50); do [[ -n $(ftdi_port 1) && -n $(ftdi_port 2) ]] && break; sleep 0.1; done
  paced=$(ftdi_port 1) fast=$(ftdi_port 2)
  [[ -n $paced && -n $fast ]] || { not_ok "$name: the adapters: $(ls /dev/ttyUSB* 2>&1)"; exit 1; }
  library_cases "$paced"
  tool_session "$fast" "$work/stored.bin"
  unplug_case "$paced" "$work/paced.log" "echo unplug tower1"
  ;;
legousbtower)
  node=/dev/usb/legousbtower0
  # TOWER [BAUD]: rcxsim --usb, and the gadget that is its tower on the bus.
  tower() {
    local extra=("${@:2}")
    rm -f /tmp/sim
    "$build/sim/rcxsim" --usb --link /tmp/sim --battery 8123 --log "/tmp/$1.log" "${extra[@]}" \
      >/dev/null 2>"/tmp/$1.err" &
    sim=$!
    for i in $(seq 100); do [[ -e /tmp/sim ]] && break; sleep 0.1; done
    "$build/tests/drivers/tower_gadget" /tmp/sim ${baud:+--baud $baud} 2>"/tmp/$1.gadget" &
    gadget=$!
    for i in $(seq 100); do [[ -e $node ]] && break; sleep 0.1; done
    [[ -e $node ]] || not_ok "$name: no $node: $(tr '\n' '|' <"/tmp/$1.gadget")"
  }
  baud=2400 tower paced --baud 2400
  [[ $(stat -c '%a %U' $node) == "600 root" ]] && ok "$name: $node is made 0600 root" ||
    not_ok "$name: $node is $(stat -c '%a %U' $node)"
  expect "$name: without /dev/lego0, rcx names the tower's node and the fix" 3 \
    "RCXUSB=$node.*udev|udev.*RCXUSB=$node" rcx --port usb ping

  # The udev rule as installed: a link /dev/lego0 and the group plugdev.
  mkdir -p /run/udev/rules.d
  cp "$source/udev/60-rcxcomm.rules" /run/udev/rules.d/
  # systemd's programs do nothing in a chroot unless told to.
  export SYSTEMD_IGNORE_CHROOT=1
  /lib/systemd/systemd-udevd --daemon --resolve-names=late 2>/tmp/udevd.err
  udevadm trigger --action=add --subsystem-match=usbmisc
  udevadm settle --timeout=30
  # Debian's own rules (80-debian-compat.rules) may open it wider, to 0666.
  read -r mode group < <(stat -c '%a %G' $node)
  if [[ $(readlink -f /dev/lego0) == "$node" && $group == plugdev && $((8#$mode & 8#060)) == $((8#060)) ]]; then
    ok "$name: the udev rule links /dev/lego0 to $node, which the group plugdev may use ($mode)"
  else
    not_ok "$name: the udev rule: /dev/lego0 -> $(readlink /dev/lego0), $node $(stat -c '%a %G' $node): $(tr '\n' '|' </tmp/udevd.err)"
  fi

  library_cases usb
  if [[ -n $packet ]]; then
    # The setting reached the driver (nothing in /sys tells it): a reply at
    # the line's pace comes a few bytes a read, not held back whole.
    out=$("$check" reads usb 2>&1)
    if [[ $out =~ ^reply\ of\ ([0-9]+)\ bytes\ in\ ([0-9]+)\ reads$ ]] && ((BASH_REMATCH[2] > 1)); then
      ok "$name: the driver hands bytes over as they come: $out"
    else
      not_ok "$name: the driver held the reply back: $(tr '\n' '|' <<<"$out")"
    fi
  fi

  unplug_case usb /tmp/paced.log "kill -KILL $gadget"
  kill "$sim"
  wait "$sim"

  tower fast --no-firmware --firmware-out /tmp/stored.bin --datalog 300
  tool_session usb /tmp/stored.bin
  ;;
esac
exit $((failures > 0))
