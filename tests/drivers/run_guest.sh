#!/usr/bin/env bash
# run_guest.sh DRIVER [cases|bench] [packet_timeout=MS]: boots Debian's kernel
# in QEMU (TCG) with a small initramfs, and runs DRIVER's cases
# (guest_cases.sh) through the real driver: ftdi_sio on QEMU's FTDI adapters,
# 8250 on its 16550 UART (each to an rcxsim on this host), or legousbtower on
# a gadget in the guest. Exit 0 when every case passed. packet_timeout=MS
# loads legousbtower with that packet time-out, through /etc/modprobe.d as a
# user sets it. The console is kept in BUILD_DIR/tests/drivers/DRIVER (with
# _ptMS after it for a packet time-out).
# Environment: SOURCE_DIR, BUILD_DIR; RCXCOMM_CACHE (default ~/.cache/rcxcomm)
# keeps the kernel between runs.
set -uo pipefail

driver=$1 mode=${2:-cases} packet=
here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
work=$BUILD_DIR/tests/drivers/$driver
cache=${RCXCOMM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/rcxcomm}

fail() {
  echo "drivers: $*" >&2
  exit 1
}

if (($# > 2)); then
  [[ $driver == legousbtower && $3 =~ ^packet_timeout=([0-9]+)$ ]] ||
    fail "the third argument is packet_timeout=MS, for legousbtower only, not '$3'"
  packet=${BASH_REMATCH[1]}
  work+=_pt$packet
fi

# What the guests need of the host, by the Debian package that brings it.
for need in qemu-system-x86_64:qemu-system-x86 busybox:busybox-static cpio:cpio xz:xz-utils \
            apt-get:apt python3:python3; do
  command -v "${need%%:*}" >/dev/null ||
    fail "${need%%:*} not found: install the Debian package ${need#*:} (scripts/test installs it when run as root)"
done
busybox=$(command -v busybox)
# The guest has no libraries of its own until the host's root is mounted.
ldd "$busybox" >/dev/null 2>&1 && fail "$busybox is not static: install busybox-static"

kernel=$("$here/kernel.sh" "$cache") || exit 1
kver=$(cat "$kernel/KVER")
modules=lib/modules/$kver

rm -rf "$work"
mkdir -p "$work/root/bin" "$work/root/$modules" || exit 1
for dir in proc sys dev host; do mkdir -p "$work/root/$dir"; done
cp "$busybox" "$work/root/bin/busybox"
for applet in $("$busybox" --list); do
  [[ $applet == busybox ]] || ln -s busybox "$work/root/bin/$applet"
done
cp "$here/guest_init.sh" "$work/root/init"
cp "$kernel"/modules/*.ko "$work/root/$modules/"
# modprobe, as a user reloads the driver with new options, finds modules by it.
"$busybox" depmod -b "$work/root" "$kver" || fail "cannot index the guest's modules"
(cd "$work/root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initramfs.gz" || fail "cannot pack the initramfs"
rm -rf "$work/root"

# A 16 KB firmware image that rcxsim unlocks, and the bytes it holds, to
# compare the RCX's copy with.
python3 "$SOURCE_DIR/tests/c/synthetic_files.py" firmware "$work/firmware.srec" 16384 "$BUILD_DIR/sim/rcxsim" ||
  fail "cannot write the firmware image"

sims=()
# sim NAME ARGS...: an rcxsim on this host, its device linked at work/NAME.
sim() {
  local name=$1
  shift
  "$BUILD_DIR/sim/rcxsim" --link "$work/$name" --battery 8123 --log "$work/$name.log" "$@" \
    >/dev/null 2>"$work/$name.err" &
  sims+=($!)
  for _ in $(seq 100); do [[ -e $work/$name ]] && return; sleep 0.1; done
  fail "rcxsim did not start: $(cat "$work/$name.err")"
}
stop_all() {
  [[ -n ${qemu:-} ]] && kill "$qemu" 2>/dev/null
  for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
}
trap stop_all EXIT

memory=256
devices=()
# What a bench run downloads to.
bench=()
[[ $mode == bench ]] && bench=(--no-firmware)
case $driver in
8250)
  sim paced --baud 2400 "${bench[@]}"
  devices=(-chardev "serial,id=paced,path=$work/paced" -serial chardev:paced)
  ;;
ftdi_sio)
  sim paced --baud 2400 "${bench[@]}"
  sim fast --no-firmware --firmware-out "$work/stored.bin" --datalog 300
  devices=(-device qemu-xhci,id=xhci
    -chardev "serial,id=paced,path=$work/paced" -device usb-serial,id=tower1,bus=xhci.0,port=1,chardev=paced
    -chardev "serial,id=fast,path=$work/fast" -device usb-serial,id=tower2,bus=xhci.0,port=2,chardev=fast)
  memory=768  # the JVM
  ;;
legousbtower)
  memory=768
  ;;
*) fail "no driver $driver (8250, ftdi_sio, legousbtower)" ;;
esac

# The monitor, for unplugging a device when the guest asks.
mkfifo "$work/monitor.in" "$work/monitor.out" || exit 1
start=$(date +%s)
qemu-system-x86_64 -accel tcg -m "$memory" -smp 1 -nodefaults -no-user-config -display none -no-reboot \
  -kernel "$kernel/vmlinux" -initrd "$work/initramfs.gz" \
  -append "console=ttyS0 quiet panic=-1 rcxdriver=$driver rcxsource=$SOURCE_DIR rcxbuild=$BUILD_DIR rcxwork=$work rcxmode=$mode ${packet:+rcxpacket=$packet}" \
  -chardev "file,id=console,path=$work/console.log" -serial chardev:console \
  -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
  -chardev "pipe,id=monitor,path=$work/monitor" -mon chardev=monitor \
  "${devices[@]}" >"$work/qemu.log" 2>&1 &
qemu=$!

# The guest's own bound is its cases'; this one only keeps a hung guest from
# holding the suite.
limit=540
[[ $mode == bench ]] && limit=1200  # downloads at the real line's pace
unplugged=()
while kill -0 "$qemu" 2>/dev/null; do
  if (($(date +%s) - start > limit)); then
    echo "drivers: the guest ran for $limit s; stopped" >&2
    kill "$qemu"
    break
  fi
  while read -r id; do
    [[ " ${unplugged[*]} " == *" $id "* ]] && continue
    echo "device_del $id" >"$work/monitor.in"
    unplugged+=("$id")
  done < <({ tr -d '\r' <"$work/console.log"; } 2>/dev/null | sed -n 's/^unplug \([a-z0-9]*\)$/\1/p')
  sleep 0.1
done
wait "$qemu"
status=$?
qemu=
took=$(($(date +%s) - start))

grep -E '^(not )?ok |^bench |^guest: ' "$work/console.log"
[[ $status == 0 ]] || { echo "drivers: qemu exited with $status:"; cat "$work/qemu.log"; exit 1; }
grep -q '^guest: cases ended with status 0' "$work/console.log" || {
  echo "drivers: the guest's cases did not all pass ($took s); its console:"
  tail -40 "$work/console.log"
  exit 1
}
echo "drivers: $driver${packet:+ (packet_timeout=$packet)} passed in $took s"
