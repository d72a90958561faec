#!/bin/sh
# PID 1 of a driver guest (busybox). Loads the driver's modules, mounts the
# host's root read-only over 9p and runs the driver's cases in it, so that the
# programs, the JVM and the build tree are the host's own; then powers off.
# The kernel's command line names the driver and the paths:
#   rcxdriver=ftdi_sio|8250|legousbtower rcxsource=DIR rcxbuild=DIR rcxwork=DIR
#   rcxmode=cases|bench [rcxpacket=MS (legousbtower's packet_timeout)]
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for a in $(cat /proc/cmdline); do
  case $a in
  rcxdriver=*) driver=${a#*=} ;;
  rcxsource=*) source=${a#*=} ;;
  rcxbuild=*) build=${a#*=} ;;
  rcxmode=*) mode=${a#*=} ;;
  rcxwork=*) work=${a#*=} ;;
  rcxpacket=*) packet=${a#*=} ;;
  esac
done
load() {
  for m in "$@"; do insmod /lib/modules/$(uname -r)/$m.ko || echo "not ok module $m"; done
}
load virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci 9pnet 9pnet_virtio \
  netfs fscache 9p
case $driver in
ftdi_sio) load usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio ;;
legousbtower)
  load usb-common usbcore udc-core legousbtower
  # The tower is a full-speed device; gadgetfs lets a program play it.
  insmod /lib/modules/$(uname -r)/dummy_hcd.ko is_high_speed=0 && load gadgetfs ;;
esac
r=/host
mkdir -p $r
if mount -t 9p -o trans=virtio,version=9p2000.L,ro hostroot $r; then
  # The guest's /tmp is its own, but a checkout or build tree in the host's
  # /tmp (a CI clone, say) must still show through it.
  mkdir -p /hosttmp
  mount -o bind $r/tmp /hosttmp
  mount -t tmpfs tmp $r/tmp
  for dir in "$source" "$build"; do
    case $dir in
    /tmp/?*)
      top=${dir#/tmp/}
      top=${top%%/*}
      [ -e "$r/tmp/$top" ] && continue
      mkdir "$r/tmp/$top"
      mount -o bind "/hosttmp/$top" "$r/tmp/$top" || echo "not ok the host's /tmp/$top"
      ;;
    esac
  done
  mount -t tmpfs run $r/run
  mount -t proc proc $r/proc
  mount -t sysfs sys $r/sys
  mount -t devtmpfs dev $r/dev
  mkdir -p $r/dev/pts $r/dev/gadget
  mount -t devpts devpts $r/dev/pts
  ln -s /proc/self/fd $r/dev/fd
  [ $driver = legousbtower ] && mount -t gadgetfs gadgetfs $r/dev/gadget
  status=0
  if [ -n "${packet:-}" ]; then
    # As the packages' example tells a user: the file in /etc/modprobe.d, the
    # driver loaded again (before any tower is on the bus). busybox's
    # modprobe -r fails on the modules the driver needs, which are in use, so
    # rmmod takes its place.
    mkdir -p /etc/modprobe.d
    sed "s/packet_timeout=0\$/packet_timeout=$packet/" "$r$source/doc/examples/legousbtower.conf" \
      >/etc/modprobe.d/legousbtower.conf
    if ! grep -q "^options legousbtower packet_timeout=$packet\$" /etc/modprobe.d/legousbtower.conf; then
      echo "not ok the example legousbtower.conf sets no packet_timeout"
      status=1
    elif why=$({ rmmod legousbtower && modprobe legousbtower; } 2>&1); then
      echo "ok legousbtower loaded again with packet_timeout=$packet from /etc/modprobe.d"
    else
      echo "not ok legousbtower loaded again with packet_timeout=$packet: $why"
      status=1
    fi
  fi
  if [ $status = 0 ]; then
    chroot $r /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp \
      /bin/bash "$source/tests/drivers/guest_cases.sh" "$driver" "$source" "$build" "$work" "$mode" ${packet:-}
    status=$?
  fi
  echo "guest: cases ended with status $status"
else
  echo "not ok the host's root over 9p"
fi
sync
poweroff -f
