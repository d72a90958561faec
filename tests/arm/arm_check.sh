#!/usr/bin/env bash
# Checks of the libraries the jar carries for other machines.
#
#   arm_check.sh jar WORK PLATFORM...   the jar holds a library for each
#                                       PLATFORM, of that platform's machine
#   arm_check.sh example WORK PLATFORM TRIPLET EMULATOR...
#       doc/examples/battery.c and battery.cpp built with TRIPLET's cross
#       compilers against the jar's library for PLATFORM, run under EMULATOR
#       against the virtual tower running natively
#
# The environment names the build: SOURCE_DIR, BUILD_DIR (for the generated
# version header), VERSION, JARFILE, JAR, READELF, RCXSIM.
set -euo pipefail
: "${SOURCE_DIR:?}" "${BUILD_DIR:?}" "${VERSION:?}" "${JARFILE:?}" "${JAR:?}" "${READELF:?}" "${RCXSIM:?}"

fail() {
  echo "arm_check: $*" >&2
  exit 1
}

# shellcheck source=../c/examples.sh
source "$SOURCE_DIR/tests/c/examples.sh"

# What readelf -h must say of each platform's library: its class, machine
# and, for 32-bit ARM, the hard-float calling convention Debian's armhf uses.
expected_header() {
  case $1 in
    linux-amd64) echo "ELF64|Advanced Micro Devices X86-64|" ;;
    linux-aarch64) echo "ELF64|AArch64|" ;;
    linux-arm) echo "ELF32|ARM|hard-float ABI" ;;
    *) fail "no machine known for $1" ;;
  esac
}

unpack_jar() {
  local work=$1
  rm -rf -- "$work"
  mkdir -p "$work/jar"
  (cd "$work/jar" && "$JAR" xf "$JARFILE" native)
}

do_jar() {
  local work=$1 platform lib header class machine flags listed
  shift
  unpack_jar "$work"
  for platform in "$@"; do
    lib=$work/jar/native/$platform/librcxcomm.so
    [[ -f $lib ]] || fail "the jar has no native/$platform/librcxcomm.so"
    IFS='|' read -r class machine flags <<<"$(expected_header "$platform")"
    header=$("$READELF" -h "$lib")
    grep -Eq "Class: +$class\$" <<<"$header" || fail "native/$platform/librcxcomm.so is not $class"
    grep -Eq "Machine: +$machine\$" <<<"$header" || fail "native/$platform/librcxcomm.so is not for $machine"
    [[ -z $flags || $header == *"$flags"* ]] || fail "native/$platform/librcxcomm.so lacks the $flags"
    echo "arm_check: native/$platform/librcxcomm.so is $class $machine${flags:+ ($flags)}"
  done
  # The loader names the platforms the jar carries from this list.
  listed=$(tr '\n' ' ' <"$work/jar/native/platforms")
  for platform in "$@"; do
    [[ " $listed" == *" $platform "* ]] || fail "native/platforms ($listed) does not name $platform"
  done
}

do_example() {
  local work=$1 platform=$2 triplet=$3 lib
  shift 3
  unpack_jar "$work"
  lib=$work/lib
  mkdir -p "$lib"
  # As a user would take it from the jar: under its SONAME, with the link
  # name the compiler looks for.
  cp "$work/jar/native/$platform/librcxcomm.so" "$lib/librcxcomm.so.${VERSION%%.*}"
  ln -sf "librcxcomm.so.${VERSION%%.*}" "$lib/librcxcomm.so"
  local -a flags=(-Wall -Wextra -pedantic -Werror -I"$SOURCE_DIR/include" -I"$BUILD_DIR/include")
  "$triplet-gcc" -std=c99 "${flags[@]}" "$SOURCE_DIR/doc/examples/battery.c" -L"$lib" -lrcxcomm \
    -o "$work/battery-c"
  "$triplet-g++" -std=c++17 "${flags[@]}" "$SOURCE_DIR/doc/examples/battery.cpp" -L"$lib" -lrcxcomm \
    -o "$work/battery-cxx"
  check_example "$RCXSIM" "$work" env LD_LIBRARY_PATH="$lib" "$@" "$work/battery-c"
  check_example "$RCXSIM" "$work" env LD_LIBRARY_PATH="$lib" "$@" "$work/battery-cxx"
}

cmd=${1:-}
shift || true
case $cmd in
  jar) do_jar "$@" ;;
  example) do_example "$@" ;;
  *) fail "unknown check '$cmd'" ;;
esac
