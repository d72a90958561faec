#!/usr/bin/env bash
# kernel.sh CACHE: puts Debian's current kernel for the guests in CACHE, once,
# and prints the directory that holds it: vmlinux (uncompressed: booted
# through PVH, it skips a decompression that costs seconds under TCG), KVER,
# and the modules the guests load, under modules/. Concurrent runs wait for
# each other on CACHE/lock; a half-made copy is never seen.
set -euo pipefail

cache=$1
mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9

fail() {
  echo "drivers: $*" >&2
  exit 1
}

command -v apt-cache >/dev/null && command -v dpkg-deb >/dev/null ||
  fail "apt-cache and dpkg-deb are needed to fetch the guests' kernel (a Debian system)"
# The meta-package names the kernel of the day; a glob would fetch dozens.
pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
[[ -n $pkg ]] || fail "apt-cache knows no linux-image-amd64: run 'apt-get update' as root, then again"

dir=$cache/$pkg
if [[ ! -s $dir/vmlinux ]]; then
  work=$(mktemp -d "$cache/fetch.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && apt-get download -q "$pkg" >download.log 2>&1) ||
    fail "cannot download $pkg ($(tail -1 "$work/download.log")); the guests need Debian's kernel package"
  dpkg-deb -x "$work"/"$pkg"_*.deb "$work/root"
  kver=$(ls "$work/root/lib/modules")
  # The bzImage holds an xz stream: the kernel itself.
  image=$(ls "$work"/root/boot/vmlinuz-*)
  at=$(LC_ALL=C grep -obUa "$(printf '\3757zXZ')" "$image" | head -1 | cut -d: -f1)
  [[ -n $at ]] || fail "no xz-compressed kernel in $image"
  mkdir -p "$work/keep/modules"
  # xz stops with an error at the padding after the stream; the kernel is whole by then.
  tail -c +$((at + 1)) "$image" | xz -dc >"$work/keep/vmlinux" 2>/dev/null || true
  [[ $(head -c 4 "$work/keep/vmlinux" | od -An -tx1 | tr -d ' ') == 7f454c46 ]] ||
    fail "the kernel in $image did not unpack (is xz-utils installed?)"
  # Only what the guests load: a few hundred kilobytes, not the whole tree.
  while read -r m; do
    cp "$work/root/lib/modules/$kver/kernel/$m.ko" "$work/keep/modules/"
  done <"$(dirname "$0")/modules.txt"
  echo "$kver" >"$work/keep/KVER"
  rm -rf "$dir"
  mv "$work/keep" "$dir"
fi
echo "$dir"
