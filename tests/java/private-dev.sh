#!/bin/sh
# Runs a command in a mount namespace of its own with a fresh, nearly empty
# /dev, so that tests may create the default device names (/dev/ttyS0,
# /dev/lego0) without touching the host's. The fresh /dev has the basic nodes,
# its own devpts (so pseudo-terminals made inside live there), and a marker
# file that tells the tests where they are.
#
# Exits 77 (ctest's skip code here) when no such namespace can be had.
set -u

if [ "${1:-}" != --inside ]; then
    if [ "$(id -u)" -eq 0 ]; then ns=-m; else ns=-Urm; fi
    if ! unshare $ns true 2>/dev/null; then
        echo "private-dev: unshare $ns is not permitted here; skipping" >&2
        exit 77
    fi
    exec unshare $ns --propagation private sh "$0" --inside "$@"
fi
shift

stage=
skip() {
    echo "private-dev: $1; skipping" >&2
    if [ -n "$stage" ]; then
        umount -R "$stage" 2>/dev/null
        rmdir "$stage" 2>/dev/null
    fi
    exit 77
}

stage=$(mktemp -d) || skip "no staging directory"
mount -t tmpfs -o mode=755 rcxcomm-dev "$stage" || skip "cannot mount a tmpfs"
for node in null zero full random urandom tty; do
    : >"$stage/$node" && mount --bind "/dev/$node" "$stage/$node" || skip "cannot bind /dev/$node"
done
mkdir "$stage/pts" "$stage/shm" && chmod 1777 "$stage/shm" || skip "cannot make directories"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$stage/pts" || skip "cannot mount a devpts"
ln -s pts/ptmx "$stage/ptmx" &&
    ln -s /proc/self/fd "$stage/fd" &&
    ln -s /proc/self/fd/0 "$stage/stdin" &&
    ln -s /proc/self/fd/1 "$stage/stdout" &&
    ln -s /proc/self/fd/2 "$stage/stderr" &&
    : >"$stage/.rcxcomm-private-dev" || skip "cannot make links"
# A bind, not a move: a user namespace may not move a mount it did not make.
mount --rbind "$stage" /dev || skip "cannot put the new /dev in place"
umount -l "$stage" && rmdir "$stage"

exec "$@"
