#!/usr/bin/env bash
# The Debian packages as a packager and a user meet them: built with
# dpkg-buildpackage from a copy of the tree, checked with lintian, installed
# with apt-get, used from Java, C++, Python and the tools, and purged, leaving
# nothing behind.
#
#   debian_check.sh WORK
#
# The environment names the build: SOURCE_DIR, VERSION, CMAKE, CXX. Runs as
# root only (it installs into the machine); elsewhere it skips (77).
set -euo pipefail
: "${SOURCE_DIR:?}" "${VERSION:?}" "${CMAKE:?}" "${CXX:?}"
work=${1:?usage: debian_check.sh WORK}

PACKAGES=(librcxcomm0 librcxcomm-dev librcxcomm-java python3-rcxcomm rcxcomm-tools)

fail() {
  echo "debian_check: $*" >&2
  exit 1
}
step() {
  echo "debian_check: $*"
}

if ((EUID != 0)); then
  echo "debian_check: installs packages into the machine, so it runs as root only; skipping"
  exit 77
fi
for tool in dpkg-buildpackage dh lintian apt-get pkg-config; do
  command -v "$tool" >/dev/null || fail "no $tool: run scripts/test, which installs what the tests need"
done

export DEBIAN_FRONTEND=noninteractive
# The packages go into the machine, which other checkouts' runs of this test share: one at a time.
exec 9>/var/lock/rcxcomm-debian-packages.lock
flock -w 900 9 || fail "another run of this test held the machine for 15 minutes"
# Another apt-get on the machine (an upgrade, a second test run) holds dpkg's
# lock for a while: wait for it rather than fail.
apt_get() { apt-get -o DPkg::Lock::Timeout=600 "$@"; }
purge() {
  local installed=() pkg
  for pkg in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null | grep -q '^[ir]' && installed+=("$pkg")
  done
  ((${#installed[@]} == 0)) || apt_get purge -y -q "${installed[@]}" >"$work/purge.log" 2>&1
}

sim_pid=
cleanup() {
  [[ -z $sim_pid ]] || kill "$sim_pid" 2>/dev/null || true
  purge || true
}

rm -rf -- "$work"
mkdir -p "$work/src"
# apt reads local packages as its own unprivileged user.
chmod 755 "$work"
# A run that died half-way may have left its packages installed.
purge
trap cleanup EXIT

step "copying the tree"
tar -C "$SOURCE_DIR" --exclude-vcs --exclude='./build*' --exclude='./obj-*' -cf - . | tar -C "$work/src" -xf -
changelog_version=$(dpkg-parsechangelog -l "$work/src/debian/changelog" -S Version)
[[ $changelog_version == "$VERSION" ]] ||
  fail "debian/changelog is at version $changelog_version, the project at $VERSION: add a changelog entry"

step "building the packages with dpkg-buildpackage"
(cd "$work/src" && DEB_BUILD_OPTIONS="parallel=6 ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -us -uc -b) \
  >"$work/build.log" 2>&1 || { tail -40 "$work/build.log" >&2; fail "dpkg-buildpackage failed (log: $work/build.log)"; }
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
debs=()
for pkg in "${PACKAGES[@]}"; do
  deb=$(compgen -G "$work/${pkg}_${VERSION}_*.deb") || fail "no $pkg package was built"
  debs+=("$deb")
done

step "lintian on every package"
lintian --fail-on error,warning "${debs[@]}" "$work"/*-dbgsym_*.deb \
  >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log" >&2; fail "lintian found errors or warnings"; }
grep -E '^[EW]: ' "$work/lintian.log" >&2 && fail "lintian found errors or warnings"

step "the Java package alone, with the library it pulls in"
apt_get install -y -q "$work/librcxcomm-java_${VERSION}_all.deb" "$work/librcxcomm0_${VERSION}_${arch}.deb" \
  >"$work/install-java.log" 2>&1 || { cat "$work/install-java.log" >&2; fail "apt-get install of the Java package failed"; }
if dpkg-query -W -f='${db:Status-Abbrev}' librcxcomm-dev 2>/dev/null | grep -q '^i'; then
  fail "the Java package pulled in librcxcomm-dev"
fi
[[ $(readlink /usr/share/java/rcxcomm.jar) == "rcxcomm-$VERSION.jar" ]] ||
  fail "/usr/share/java/rcxcomm.jar is not a link to rcxcomm-$VERSION.jar"
if jar tf /usr/share/java/rcxcomm.jar | grep -q "^native/"; then
  fail "the Java package's jar carries a library of its own"
fi
# The USB tower driver's setting comes as an example only: nothing the
# packages install puts it in effect.
example=/usr/share/doc/librcxcomm0/examples/legousbtower.conf
grep -qx 'options legousbtower packet_timeout=0' "$example" ||
  fail "$example is missing or sets no packet_timeout"
if dpkg -L librcxcomm0 | grep -q '^/etc/modprobe'; then
  fail "librcxcomm0 installs a modprobe file in effect"
fi

# rcxsim comes with the tools, installed later; the build's own serves here.
sim=$(find "$work/src/obj-$multiarch" -name rcxsim -type f -perm -u+x | head -1)
start_sim() {
  local fifo=$work/sim.in
  rm -f "$fifo"
  mkfifo "$fifo"
  "$1" <"$fifo" >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  # Its standard input stays open while it runs.
  exec 4>"$fifo"
  local i
  for ((i = 0; i < 100; i++)); do
    device=$(head -1 "$work/sim.out")
    [[ -n $device ]] && return 0
    sleep 0.1
  done
  fail "rcxsim printed no device"
}
stop_sim() {
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=
  exec 4>&-
}

mkdir -p "$work/java"
javac -d "$work/java" -cp /usr/share/java/rcxcomm.jar "$SOURCE_DIR/tests/debian/Hello.java"
start_sim "$sim"
# No writable temporary or cache directory: the installed library must serve.
for mode in class-path module-path; do
  if [[ $mode == class-path ]]; then
    path=(-cp "/usr/share/java/rcxcomm.jar:$work/java")
  else
    path=(-p /usr/share/java/rcxcomm.jar --add-modules vorn.rcxcomm -cp "$work/java")
  fi
  out=$(cd "$work/java" && env -u CLASSPATH XDG_CACHE_HOME=/nonexistent java -Djava.io.tmpdir=/nonexistent \
    "${path[@]}" Hello "$device" 2>&1) || fail "the Java program on the $mode failed: $out"
  [[ $out == "alive true, battery "*" mV" ]] || fail "the Java program on the $mode printed: $out"
done
stop_sim
step "a Java program ran on the installed jar and library: $out"

step "the Python package alone, with the library it pulls in"
apt_get install -y -q "$work/python3-rcxcomm_${VERSION}_all.deb" "$work/librcxcomm0_${VERSION}_${arch}.deb" \
  >"$work/install-python.log" 2>&1 || { cat "$work/install-python.log" >&2; fail "apt-get install of the Python package failed"; }
start_sim "$sim"
# The system's python3 finds the package and the library by itself: no PYTHONPATH, no library path.
out=$(cd / && env -i PATH=/usr/bin:/bin python3 -c 'import rcxcomm; print(rcxcomm.__file__)' 2>&1) ||
  fail "python3 cannot import rcxcomm: $out"
[[ $out == /usr/lib/python3/dist-packages/rcxcomm/__init__.py ]] || fail "python3 imports rcxcomm from $out"
out=$(cd / && env -i PATH=/usr/bin:/bin python3 "$SOURCE_DIR/doc/examples/battery.py" "$device" 2>&1) ||
  fail "the Python example failed: $out"
[[ $out == "rcxcomm $VERSION"$'\n'"battery: "*" mV" ]] || fail "the Python example printed: $out"
stop_sim
step "the Python example ran on the installed package and library: ${out#*$'\n'}"

step "the development package and the tools"
apt_get install -y -q "${debs[@]}" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "apt-get install of the packages failed"; }

unset PKG_CONFIG_PATH PKG_CONFIG_LIBDIR
[[ $(pkg-config --modversion rcxcomm) == "$VERSION" ]] || fail "pkg-config does not find rcxcomm $VERSION"
# shellcheck disable=SC2046  # the flags are words
"$CXX" -std=c++17 -Wall -Wextra -Werror "$SOURCE_DIR/tests/install/consumer/consumer.cpp" \
  $(pkg-config --cflags --libs rcxcomm) -o "$work/pkgconfig-consumer"
"$work/pkgconfig-consumer" || fail "the pkg-config consumer failed"
"$CMAKE" -S "$SOURCE_DIR/tests/install/consumer" -B "$work/cmake-consumer" -DCMAKE_CXX_COMPILER="$CXX" \
  -DEXPECTED_VERSION="$VERSION" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null
"$CMAKE" --build "$work/cmake-consumer" >/dev/null
"$work/cmake-consumer/consumer" || fail "the CMake consumer failed"
step "C++ consumers built through pkg-config and CMake ran"

for program in rcx rcxsim; do
  out=$(cd / && env -i PATH=/usr/bin:/bin "$program" --version 2>&1) || fail "$program --version failed: $out"
  [[ $out == "$program $VERSION" ]] || fail "$program --version printed '$out'"
  [[ -f /usr/share/man/man1/$program.1.gz ]] || fail "no compressed man page for $program"
done
[[ -f /usr/share/bash-completion/completions/rcx ]] || fail "the tools package has no bash completion for rcx"

# The class-data archive: made at configure, used by rcx, and made again when
# the JVMs change (the trigger a JVM package's files under /usr/lib/jvm fire).
archive=/var/cache/rcxcomm/rcx.jsa
main_class_source() {
  env -i PATH=/usr/bin:/bin JDK_JAVA_OPTIONS=-Xlog:class+load rcx --version 2>/dev/null |
    sed -n 's/.* vorn\.rcxcomm\.tool\.RcxTool source: //p'
}
[[ -f $archive ]] || fail "the tools package made no $archive"
[[ $(main_class_source) == "shared objects file (top)" ]] || fail "rcx does not start from $archive"
rm -- "$archive"
dpkg-trigger --no-await /usr/lib/jvm
dpkg --triggers-only rcxcomm-tools >"$work/trigger.log" 2>&1 || { cat "$work/trigger.log" >&2; fail "the trigger failed"; }
[[ -f $archive ]] || fail "the trigger on /usr/lib/jvm did not make $archive again"
step "rcx starts from $archive, which the trigger on /usr/lib/jvm makes again"
start_sim rcxsim
out=$(cd / && env -i PATH=/usr/bin:/bin rcx --port "$device" battery 2>"$work/rcx.err") ||
  fail "rcx battery failed: $out $(cat "$work/rcx.err")"
[[ $out == *" mV ("*" V)" ]] || fail "rcx battery printed '$out'"
stop_sim
step "rcx against rcxsim: $out"

step "purging"
files=$(for deb in "${debs[@]}"; do dpkg-deb -c "$deb"; done | awk '{print $6}' | sed 's|^\.||' | grep -v '/$')
purge
for pkg in "${PACKAGES[@]}"; do
  if dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null | grep -q '^[a-z]'; then
    fail "$pkg is still known to dpkg after the purge"
  fi
done
left=$(for f in $files; do [[ -e $f || -L $f ]] && echo "$f"; done; true)
[[ -z $left ]] || fail "the purge left: $left"
for d in /usr/include/rcxcomm "/usr/lib/$multiarch/cmake/rcxcomm" /usr/share/doc/librcxcomm0 /var/cache/rcxcomm; do
  [[ ! -e $d ]] || fail "the purge left $d"
done
if ldconfig -p | grep -q librcxcomm; then
  fail "the dynamic linker's cache still names librcxcomm"
fi
trap - EXIT
step "built, lintian-clean, installed, used and purged without a trace: ${PACKAGES[*]}"
