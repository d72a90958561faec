#!/usr/bin/env bash
# Checks of an installed rcxcomm, as a user or packager meets it.
#
#   install_check.sh install PREFIX      fresh install into PREFIX; its layout
#   install_check.sh soname PREFIX       the library's SONAME and its links
#   install_check.sh cmake PREFIX WORK   an outside CMake project against PREFIX
#   install_check.sh pkgconfig PREFIX WORK   an outside pkg-config build
#   install_check.sh version PREFIX PROGRAM  PROGRAM --version, clean environment
#   install_check.sh manifest PREFIX WORK    the installed jar's manifest
#   install_check.sh relocated WORK      DESTDIR install, moved, still works
#   install_check.sh archive PREFIX WORK rcx starts from the install's class-data
#                                        archive, and silently without a stale one
#   install_check.sh c-example PREFIX WORK   doc/examples/battery.c, firmware.c and download.c through
#                                        pkg-config, against the installed rcxsim
#   install_check.sh cxx-example PREFIX WORK     doc/examples/battery.cpp likewise
#   install_check.sh python-example PREFIX WORK  doc/examples/battery_ctypes.py, and
#                                        battery.py on the package of an install
#                                        into WORK, by the path the install prints
#   install_check.sh ldconfig WORK       as root to /usr/local (private mounts):
#                                        the examples find the library unaided
#
# The environment names the build and the tools: BUILD_DIR, SOURCE_DIR,
# VERSION, LIBDIR (relative to the prefix), CMAKE, CXX, PKG_CONFIG,
# READELF, JAR; CC and PYTHON for the examples.
set -euo pipefail
: "${BUILD_DIR:?}" "${SOURCE_DIR:?}" "${VERSION:?}" "${LIBDIR:?}" "${CMAKE:?}" \
  "${CXX:?}" "${PKG_CONFIG:?}" "${READELF:?}" "${NM:?}" "${JAR:?}"

fail() {
  echo "install_check: $*" >&2
  exit 1
}

# shellcheck source=../c/examples.sh
source "$SOURCE_DIR/tests/c/examples.sh"

# The files an install must hold, relative to the prefix, and no others; with
# "staged", those of a DESTDIR install, which makes no class-data archive.
expected_files() {
  local major=${VERSION%%.*}
  [[ ${1:-} == staged ]] || echo var/cache/rcxcomm/rcx.jsa
  sort <<EOF
bin/rcx
bin/rcxsim
include/rcxcomm/rcx_comm.h
include/rcxcomm/rcx_status.h
include/rcxcomm/rcx_version.h
include/rcxcomm/rcxcomm.h
$(python_files)
$LIBDIR/cmake/rcxcomm/rcxcommConfig.cmake
$LIBDIR/cmake/rcxcomm/rcxcommConfigVersion.cmake
$LIBDIR/cmake/rcxcomm/rcxcommTargets-CONFIG.cmake
$LIBDIR/cmake/rcxcomm/rcxcommTargets.cmake
$LIBDIR/librcxcomm.so
$LIBDIR/librcxcomm.so.$major
$LIBDIR/librcxcomm.so.$VERSION
$LIBDIR/pkgconfig/rcxcomm.pc
libexec/rcxcomm/rcx-archive
share/bash-completion/completions/rcx
share/doc/rcxcomm/LICENSE
share/doc/rcxcomm/README.md
share/doc/rcxcomm/examples/legousbtower.conf
share/java/rcxcomm-javadoc.jar
share/java/rcxcomm-sources.jar
share/java/rcxcomm.jar
share/man/man1/rcx.1
share/man/man1/rcxsim.1
share/rcxcomm/60-rcxcomm.rules
EOF
}

# The Python package, where Python would look under the prefix /usr and
# where the install says it went under any other.
python_files() {
  local file
  for file in __init__.py _errors.py _library.py _protocol.py _rcx.py _version.py status.py; do
    echo "lib/python3/dist-packages/rcxcomm/$file"
  done
}

check_layout() {
  local prefix=$1 kind=${2:-} actual
  actual=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' |
    sed -E 's|(rcxcommTargets)-[a-z]+\.cmake$|\1-CONFIG.cmake|' | sort)
  if [[ $actual != "$(expected_files "$kind" | sort)" ]]; then
    diff <(expected_files "$kind" | sort) <(printf '%s\n' "$actual") >&2 || true
    fail "unexpected layout under $prefix (< expected, > installed)"
  fi
  [[ -x $prefix/bin/rcx && -x $prefix/bin/rcxsim ]] || fail "bin/rcx and bin/rcxsim must be executable"
  # Nothing installed may name the prefix, the build or the sources: the tree
  # must work wherever it is moved to.
  local text
  for text in bin/rcx libexec/rcxcomm/rcx-archive "$LIBDIR"/cmake/rcxcomm/*.cmake "$LIBDIR/pkgconfig/rcxcomm.pc"; do
    if grep -n -F -e "$prefix" -e "$BUILD_DIR" -e "$SOURCE_DIR" "$prefix/$text" >&2; then
      fail "$text records an absolute path"
    fi
  done
}

do_install() {
  local prefix=$1
  rm -rf -- "$prefix"
  "$CMAKE" --install "$BUILD_DIR" --prefix "$prefix" >/dev/null
  check_layout "$prefix"
  echo "install_check: $prefix holds the expected $(expected_files | wc -l) files"
}

do_soname() {
  local lib=$1/$LIBDIR major=${VERSION%%.*} soname
  soname=$("$READELF" -d "$lib/librcxcomm.so.$VERSION" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [[ $soname == "librcxcomm.so.$major" ]] || fail "SONAME is '$soname', not librcxcomm.so.$major"
  [[ $(readlink "$lib/librcxcomm.so") == "librcxcomm.so.$major" ]] ||
    fail "librcxcomm.so does not point to librcxcomm.so.$major"
  [[ $(readlink "$lib/librcxcomm.so.$major") == "librcxcomm.so.$VERSION" ]] ||
    fail "librcxcomm.so.$major does not point to librcxcomm.so.$VERSION"
  echo "install_check: SONAME $soname; librcxcomm.so -> .so.$major -> .so.$VERSION"
}

# A consumer must record the SONAME, not the unversioned link, and must run.
check_consumer() {
  local exe=$1 needed
  needed=$("$READELF" -d "$exe" | sed -n 's/.*(NEEDED).*\[\(librcxcomm[^]]*\)\]/\1/p')
  [[ $needed == "librcxcomm.so.${VERSION%%.*}" ]] || fail "$exe needs '$needed', not the SONAME"
  shift
  "$@" "$exe" || fail "$exe failed"
}

do_cmake() {
  local prefix=$1 work=$2
  rm -rf -- "$work"
  "$CMAKE" -S "$SOURCE_DIR/tests/install/consumer" -B "$work" \
    -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_PREFIX_PATH="$prefix" -DEXPECTED_VERSION="$VERSION" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null
  "$CMAKE" --build "$work" >/dev/null
  # CMake's build RPATH points at the prefix's library directory.
  check_consumer "$work/consumer" env
}

do_pkgconfig() {
  local prefix=$1 work=$2 flags version
  rm -rf -- "$work"
  mkdir -p "$work"
  export PKG_CONFIG_LIBDIR=$prefix/$LIBDIR/pkgconfig PKG_CONFIG_PATH=
  version=$("$PKG_CONFIG" --modversion rcxcomm)
  [[ $version == "$VERSION" ]] || fail "pkg-config gives version '$version', not $VERSION"
  flags=$("$PKG_CONFIG" --cflags --libs rcxcomm)
  # shellcheck disable=SC2086  # the flags are words
  "$CXX" -std=c++17 -Wall -Wextra -Werror "$SOURCE_DIR/tests/install/consumer/consumer.cpp" \
    $flags -o "$work/consumer"
  check_consumer "$work/consumer" env LD_LIBRARY_PATH="$prefix/$LIBDIR"
}

do_version() {
  local prefix=$1 program=$2 empty out
  empty=$(mktemp -d)
  trap 'rm -rf -- "$empty"' RETURN
  # No PATH, JAVA_HOME, CLASSPATH or library path: only what the install holds.
  out=$(cd "$empty" && env -i "$prefix/bin/$program" --version 2>&1) ||
    fail "$program --version failed: $out"
  [[ $out == "$program $VERSION" ]] || fail "$program --version printed '$out', not '$program $VERSION'"
  echo "install_check: $out"
  # Its usage names the program as the user typed it.
  out=$(cd "$empty" && env -i "$prefix/bin/$program" --help 2>&1) || fail "$program --help failed: $out"
  [[ $out == "usage: $program "* ]] || fail "$program --help begins '${out%%$'\n'*}', not 'usage: $program '"
}

# The installed page carries the version and a date, and names every command
# that the installed tool's --help lists.
do_manpage() {
  local prefix=$1 page=$1/share/man/man1/rcx.1 help command
  grep -Eq '^\.TH RCX 1 "[0-9]{4}-[0-9]{2}-[0-9]{2}" "rcxcomm '"$VERSION"'"' "$page" ||
    fail "rcx.1's title line lacks the date and rcxcomm $VERSION: $(grep '^\.TH' "$page")"
  help=$(env -i "$prefix/bin/rcx" --help) || fail "rcx --help failed"
  for command in $(awk '/^commands:/ { on = 1; next } /^options:/ { on = 0 } on && /^  [a-z]/ { print $1 }' <<<"$help"); do
    grep -Eq "^\.B[IR]? \"?$command( |\"|$)" "$page" || fail "rcx.1 does not describe the command $command"
  done
  echo "install_check: rcx.1 is dated, names rcxcomm $VERSION and describes every command"
}

# rcxsim's page likewise, and it describes every option the installed rcxsim's --help lists.
do_rcxsim_manpage() {
  local prefix=$1 page=$1/share/man/man1/rcxsim.1 help option pattern
  grep -Eq '^\.TH RCXSIM 1 "[0-9]{4}-[0-9]{2}-[0-9]{2}" "rcxcomm '"$VERSION"'"' "$page" ||
    fail "rcxsim.1's title line lacks the date and rcxcomm $VERSION: $(grep '^\.TH' "$page")"
  help=$(env -i "$prefix/bin/rcxsim" --help) || fail "rcxsim --help failed"
  for option in $(grep -Eo '^  --[a-z-]+' <<<"$help"); do
    # As the page writes it: -\- for each dash.
    pattern=${option//-/\\\\-}
    grep -Eq "$pattern( |\"|,|$)" "$page" || fail "rcxsim.1 does not describe $option"
  done
  echo "install_check: rcxsim.1 is dated, names rcxcomm $VERSION and describes every option"
}

# The installed completion in bash, with the installed rcx on PATH: what each
# partial command line completes to.
do_completion() {
  local prefix=$1 got
  got=$(env -i PATH="$prefix/bin:/usr/bin:/bin" RCXTTY=/dev/ttyS7 bash --norc -c '
    source "$1/share/bash-completion/completions/rcx"
    try() { COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _rcx; echo "$*: ${COMPREPLY[*]}"; }
    try rcx ba
    try rcx -q sh
    try rcx --po
    try rcx -p ""
    try rcx --port=/dev/ttyS
    try rcx --port = /dev/ttyS
    try rcx --port /dev/ttyS7 p
    try rcx ping ""
    try rcx firmware /bi
    try rcx datalog --c
    try rcx datalog --s
    try rcx datalog --pl
    try rcx plot --o
    try rcx watch --e
    try rcx watch sensor 1 --f
    try rcx range n
    try rcx -q get sensor-r
    try rcx help ba
    try rcx motor A
    try rcx motor A o
    try rcx motor BC on f
    try rcx sensor 2 t
    try rcx display s
    try rcx time ""' _ "$prefix") || fail "completion failed: $got"
  [[ $got == "rcx ba: battery
rcx -q sh: shell
rcx --po: --port
rcx -p : /dev/ttyS7"* && $got == *"
rcx --port=/dev/ttyS: --port=/dev/ttyS7"* && $got == *"
rcx --port = /dev/ttyS: /dev/ttyS7"* && $got == *"
rcx --port /dev/ttyS7 p: ping program plot ports
rcx ping : "*"
rcx firmware /bi: /bin"*"
rcx datalog --c: --csv
rcx datalog --s: --size
rcx datalog --pl: --plot
rcx plot --o: --out
rcx watch --e: --every
rcx watch sensor 1 --f: --for
rcx range n: near
rcx -q get sensor-r: sensor-raw
rcx help ba: battery
rcx motor A: A AB AC ABC
rcx motor A o: on off
rcx motor BC on f: float forward flip
rcx sensor 2 t: touch temperature
rcx display s: sensor
rcx time : now" ]] || fail "completion gave:
$got"
  # The same in an interactive bash on a terminal, where "=" splits a word.
  if command -v python3 >/dev/null; then
    local rc
    rc=$(mktemp)
    trap 'rm -f -- "$rc"' RETURN
    got=$(printf 'PS1="rcx-test> "\nsource %q\n' "$prefix/share/bash-completion/completions/rcx" >"$rc" &&
      env -i PATH="$prefix/bin:/usr/bin:/bin" RCXTTY=/nowhere/rcx-port TERM=dumb python3 "$SOURCE_DIR/tests/java/pty_run.py" \
        '[["wait","rcx-test> "],["type","rcx ba\t"],["wait","battery "],["type","\u0015rcx --port=/now\t"],
          ["wait","/nowhere/rcx-port "],["type","\u0015exit\r"]]' -- bash --rcfile "$rc" -i) ||
      fail "interactive completion failed: $got"
    [[ $got == *$'\nexit 0' ]] || fail "interactive bash did not complete as expected: $got"
  fi
  echo "install_check: bash completes commands, options, fixed words and the ports rcx lists"
}

do_manifest() {
  local prefix=$1 work=$2 manifest
  rm -rf -- "$work"
  mkdir -p "$work"
  (cd "$work" && "$JAR" xf "$prefix/share/java/rcxcomm.jar" META-INF/MANIFEST.MF)
  manifest=$(tr -d '\r' <"$work/META-INF/MANIFEST.MF")
  grep -qx "Implementation-Version: $VERSION" <<<"$manifest" ||
    fail "the jar's manifest lacks Implementation-Version: $VERSION"
  grep -qx "Main-Class: vorn.rcxcomm.tool.RcxTool" <<<"$manifest" ||
    fail "the jar's manifest lacks Main-Class: vorn.rcxcomm.tool.RcxTool"
  echo "install_check: the jar's manifest carries version $VERSION and the tool"
}

# DESTDIR stages under a root without touching the prefix; the staged tree is
# then moved, and the launcher, the CMake package and pkg-config must follow.
do_relocated() {
  local work=$1 staged moved
  rm -rf -- "$work"
  staged=$work/stage/opt/rcxcomm
  DESTDIR=$work/stage "$CMAKE" --install "$BUILD_DIR" --prefix /opt/rcxcomm >/dev/null
  [[ $(ls -A "$work/stage") == opt && $(ls -A "$work/stage/opt") == rcxcomm ]] ||
    fail "DESTDIR install wrote outside $staged"
  check_layout "$staged" staged
  moved=$work/moved/somewhere
  mkdir -p "$work/moved"
  mv "$staged" "$moved"

  # A stand-in for java that shows what the launcher hands it.
  mkdir -p "$work/jdk/bin"
  cat >"$work/jdk/bin/java" <<'EOF'
#!/bin/sh
printf '%s\n' "$@"
EOF
  chmod +x "$work/jdk/bin/java"
  mkdir -p "$work/links"
  ln -s "$moved/bin/rcx" "$work/links/rcx"
  local launcher args
  for launcher in "$moved/bin/rcx" "$work/links/rcx"; do
    args=$(env -i JAVA_HOME="$work/jdk" "$launcher" ping --port 'a b')
    [[ $args == "-Drcxcomm.library=$moved/$LIBDIR/librcxcomm.so.${VERSION%%.*}"$'\n'"-Drcxcomm.program=rcx"$'\n'"-jar"$'\n'"$moved/share/java/rcxcomm.jar"$'\n'"ping"$'\n'"--port"$'\n'"a b" ]] ||
      fail "$launcher ran java with: $args"
  done
  [[ -f $moved/$LIBDIR/librcxcomm.so.${VERSION%%.*} && -f $moved/share/java/rcxcomm.jar ]] ||
    fail "the launcher's paths do not exist"

  do_cmake "$moved" "$work/cmake-consumer"
  do_pkgconfig "$moved" "$work/pkgconfig-consumer"
  echo "install_check: a DESTDIR install, moved to $moved, still works"
}

# Where the JVM took rcx's main class from when it ran "$@" --version, as
# -Xlog:class+load says: "shared objects file (top)" for the archive.
main_class_source() {
  env -i JDK_JAVA_OPTIONS=-Xlog:class+load "$@" --version 2>/dev/null |
    sed -n 's/.* vorn\.rcxcomm\.tool\.RcxTool source: //p'
}

# The install's archive serves rcx; a copy of the tree elsewhere has an archive
# made for another jar, and rcx must start there as if it had none, and say
# nothing of it, as it must once the archive is gone.
do_archive() {
  local prefix=$1 work=$2 copy out source
  source=$(main_class_source "$prefix/bin/rcx")
  [[ $source == "shared objects file (top)" ]] || fail "rcx did not take its classes from the archive: '$source'"
  rm -rf -- "$work"
  mkdir -p "$work"
  copy=$work/copy
  cp -a -- "$prefix" "$copy"
  for case in stale missing; do
    [[ $case == stale ]] || rm -- "$copy/var/cache/rcxcomm/rcx.jsa"
    out=$(cd "$work" && env -i "$copy/bin/rcx" --version 2>&1) || fail "rcx --version with a $case archive failed: $out"
    [[ $out == "rcx $VERSION" ]] || fail "rcx --version with a $case archive printed '$out'"
    source=$(main_class_source "$copy/bin/rcx")
    [[ $source == file:* ]] || fail "rcx with a $case archive took its classes from '$source'"
  done
  echo "install_check: rcx starts from its archive, and silently without a stale or missing one"
}

# The library's whole interface: the natives, the link's operations and its
# two flags, and the C interface. Anything more is a private symbol a user could come to rely on.
expected_exports() {
  local native
  {
    for native in close hexdump isAlive open read receive send strerror write; do
      echo "Java_vorn_rcxcomm_Tower_$native"
    done
    for native in errnoName errnoText isatty probePort maxReply maxRequest \
        resolvePort readTimeoutMillis trace wakeUp wakeUpBudgetMillis \
        open close read write gone replyBoundMillis requestStateSize attempt; do
      echo "Java_vorn_rcxcomm_Link_$native"
    done
    echo "Java_vorn_rcxcomm_NativeLoader_version"
    cat <<EOF
GetLastError()
__comm_debug
hexdump(char const*, void const*, int)
mywrite(int, void const*, unsigned int)
myperror(char const*)
nbread(int, void*, int, int)
rcx_attempt(int, rcx_request_state&, rcx_request const&, int)
rcx_close(int)
rcx_init(char const*, int)
rcx_is_alive(int, int)
rcx_recv(int, void*, int, int, int)
rcx_request_state_size()
rcx_resolve_port(char const*, char const*, char const*)
rcx_send(int, void const*, int, int)
rcx_sendrecv(int, void const*, int, void*, int, int, int, int)
rcx_strerror(int)
rcx_wakeup_tower(int, int)
usb_flag
EOF
    # The C interface: every function its header declares.
    grep -o '^RCX_EXPORT [^(]*rcxcomm_[a-z_]*(' "$SOURCE_DIR/include/rcxcomm/rcxcomm.h" |
      grep -o 'rcxcomm_[a-z_]*'
  } | sort
}

do_exports() {
  local lib=$1/$LIBDIR/librcxcomm.so.$VERSION actual
  actual=$("$NM" -D --defined-only -C "$lib" | cut -d' ' -f3- | sort)
  if [[ $actual != "$(expected_exports)" ]]; then
    diff <(expected_exports) <(printf '%s\n' "$actual") >&2 || true
    fail "librcxcomm exports other symbols than its interface (< expected, > exported)"
  fi
  echo "install_check: librcxcomm exports its $(expected_exports | wc -l) symbols and nothing else"
}

do_c_example() {
  local prefix=$1 work=$2 flags std example=$SOURCE_DIR/doc/examples/battery.c
  rm -rf -- "$work"
  mkdir -p "$work"
  export PKG_CONFIG_LIBDIR=$prefix/$LIBDIR/pkgconfig PKG_CONFIG_PATH=
  flags=$("$PKG_CONFIG" --cflags --libs rcxcomm)
  # shellcheck disable=SC2086  # the flags are words
  "$CC" -std=c99 -Wall -Wextra -pedantic -Werror "$example" $flags -o "$work/battery"
  # The header is C11, C17 and C++ as well.
  for std in c11 c17; do
    "$CC" -std=$std -Wall -Wextra -pedantic -Werror -fsyntax-only $flags "$example"
  done
  "$CXX" -x c++ -std=c++17 -Wall -Wextra -pedantic -Werror -fsyntax-only $flags "$example"
  check_consumer "$work/battery" true
  check_example "$prefix/bin/rcxsim" "$work" env LD_LIBRARY_PATH="$prefix/$LIBDIR" "$work/battery"
  for example in firmware download; do
    # shellcheck disable=SC2086  # the flags are words
    "$CC" -std=c99 -Wall -Wextra -pedantic -Werror "$SOURCE_DIR/doc/examples/$example.c" $flags \
      -o "$work/$example"
  done
  check_transfer_examples "$prefix/bin/rcxsim" "$work" "$PYTHON" "$work/firmware" "$work/download" \
    env LD_LIBRARY_PATH="$prefix/$LIBDIR"
}

do_cxx_example() {
  local prefix=$1 work=$2 flags
  rm -rf -- "$work"
  mkdir -p "$work"
  export PKG_CONFIG_LIBDIR=$prefix/$LIBDIR/pkgconfig PKG_CONFIG_PATH=
  flags=$("$PKG_CONFIG" --cflags --libs rcxcomm)
  # shellcheck disable=SC2086  # the flags are words
  "$CXX" -std=c++17 -Wall -Wextra -pedantic -Werror "$SOURCE_DIR/doc/examples/battery.cpp" $flags \
    -o "$work/battery"
  check_consumer "$work/battery" true
  check_example "$prefix/bin/rcxsim" "$work" env LD_LIBRARY_PATH="$prefix/$LIBDIR" "$work/battery"
}

do_python_example() {
  local prefix=$1 work=$2 out path
  rm -rf -- "$work"
  mkdir -p "$work"
  check_example "$prefix/bin/rcxsim" "$work" env LD_LIBRARY_PATH="$prefix/$LIBDIR" \
    "$PYTHON" "$SOURCE_DIR/doc/examples/battery_ctypes.py"
  # The package from an install of its own, by the path it prints, with no other setting.
  out=$("$CMAKE" --install "$BUILD_DIR" --prefix "$work/prefix")
  path=$(sed -n 's/^-- Python finds the package rcxcomm with PYTHONPATH=//p' <<<"$out")
  [[ $path == "$work/prefix/lib/python3/dist-packages" ]] ||
    fail "the install did not say where the Python package went: ${out##*$'\n'}"
  check_example "$prefix/bin/rcxsim" "$work" env -u RCXCOMM_LIBRARY PYTHONPATH="$path" \
    LD_LIBRARY_PATH="$work/prefix/$LIBDIR" "$PYTHON" "$SOURCE_DIR/doc/examples/battery.py"
}

# The README's install as root to /usr/local, then its C and Python examples
# with no library path: the loader must find the library by itself. In a
# private mount namespace, so that the system is left as it was: /usr/local a
# fresh tmpfs, /etc an overlay whose changes vanish with the namespace. A
# DESTDIR install before it must leave the loader's cache alone.
do_ldconfig() {
  local work=$1
  if [[ $(id -u) != 0 ]] || ! unshare -m --propagation private true 2>/dev/null; then
    echo "install_check: installing to /usr/local needs root and private mounts; skipping"
    exit 77
  fi
  rm -rf -- "$work"
  mkdir -p "$work/upper" "$work/overlay-work"
  exec unshare -m --propagation private bash "${BASH_SOURCE[0]}" ldconfig-inside "$work"
}

do_ldconfig_inside() {
  local work=$1 before out flags
  mount -t tmpfs tmpfs /usr/local
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/upper,workdir=$work/overlay-work" /etc
  [[ -f /etc/ld.so.cache ]] || ldconfig
  # ldconfig replaces the cache file whole, so a new inode shows that it ran.
  before=$(stat -c '%i %Y' /etc/ld.so.cache)
  out=$(DESTDIR=$work/stage "$CMAKE" --install "$BUILD_DIR" --prefix /usr/local)
  [[ $(stat -c '%i %Y' /etc/ld.so.cache) == "$before" && $out != *"loader's cache"* ]] ||
    fail "a DESTDIR install ran ldconfig: $out"

  out=$("$CMAKE" --install "$BUILD_DIR" --prefix /usr/local)
  [[ $'\n'$out$'\n' == *$'\n'"-- Updated the loader's cache (ldconfig) for /usr/local/$LIBDIR"$'\n'* ]] ||
    fail "the install to /usr/local did not say that it ran ldconfig: $(tail -n 2 <<<"$out")"
  ldconfig -p | grep -q "librcxcomm.so.${VERSION%%.*} .*=> /usr/local/$LIBDIR/librcxcomm.so.${VERSION%%.*}" ||
    fail "the loader's cache lacks /usr/local/$LIBDIR/librcxcomm.so.${VERSION%%.*}"

  export PKG_CONFIG_LIBDIR=/usr/local/$LIBDIR/pkgconfig PKG_CONFIG_PATH=
  flags=$("$PKG_CONFIG" --cflags --libs rcxcomm)
  # shellcheck disable=SC2086  # the flags are words
  "$CC" -std=c99 "$SOURCE_DIR/doc/examples/battery.c" $flags -o "$work/battery"
  unset LD_LIBRARY_PATH
  check_example /usr/local/bin/rcxsim "$work" "$work/battery"
  check_example /usr/local/bin/rcxsim "$work" "$PYTHON" "$SOURCE_DIR/doc/examples/battery_ctypes.py"
  # The package where the system's python3 looks under /usr/local.
  [[ $out != *"PYTHONPATH="* ]] || fail "the install to /usr/local asked for PYTHONPATH: $out"
  check_example /usr/local/bin/rcxsim "$work" env -u PYTHONPATH -u RCXCOMM_LIBRARY "$PYTHON" \
    "$SOURCE_DIR/doc/examples/battery.py"
  echo "install_check: installed as root to /usr/local, the C and Python examples find the library and the package"
}

cmd=${1:-}
shift || true
case $cmd in
  install) do_install "$@" ;;
  soname) do_soname "$@" ;;
  cmake) do_cmake "$@" ;;
  pkgconfig) do_pkgconfig "$@" ;;
  version) do_version "$@" ;;
  manpage) do_manpage "$@" ;;
  rcxsim-manpage) do_rcxsim_manpage "$@" ;;
  completion) do_completion "$@" ;;
  manifest) do_manifest "$@" ;;
  relocated) do_relocated "$@" ;;
  archive) do_archive "$@" ;;
  c-example) do_c_example "$@" ;;
  cxx-example) do_cxx_example "$@" ;;
  python-example) do_python_example "$@" ;;
  exports) do_exports "$@" ;;
  ldconfig) do_ldconfig "$@" ;;
  ldconfig-inside) do_ldconfig_inside "$@" ;;
  *) fail "unknown check '$cmd'" ;;
esac
