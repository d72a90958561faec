# shellcheck shell=bash
# The Debian packages that building, running and testing rcxcomm need, and
# the one function that puts them on the machine. Sourced by scripts/test and
# scripts/demo, so both always agree on the list.

# Building and running the library, the jar, rcxsim and the rcx tool.
RCXCOMM_RUN_PACKAGES=(
  cmake
  g++
  make
  openjdk-17-jdk-headless
)

# The driver suite's guests (tests/drivers), installed without the packages
# they recommend: QEMU's recommends bring a desktop's worth.
RCXCOMM_LEAN_PACKAGES=(
  qemu-system-x86  # boots Debian's kernel under TCG, with an FTDI adapter and a UART...
  busybox-static   # ...an initramfs of busybox alone...
  cpio             # ...packed with cpio...
  xz-utils         # ...from the kernel package, whose kernel is xz-compressed
  udev             # the guest runs udevd with rcxcomm's rule for the USB tower's node
)

# Only the tests, the benchmarks' smoke runs and packaging need these. A
# minimal Debian has none of them; keep the configure check in
# cmake/test_tools.cmake naming the same packages.
RCXCOMM_TEST_PACKAGES=(
  libgtest-dev
  libbenchmark-dev
  junit5
  util-linux       # unshare: tests give the library a private /dev; flock: a port held by another
                   # process; script: the tool on a pseudo-terminal
  clang            # the reply-check fuzzer needs clang's libFuzzer...
  libclang-rt-dev  # ...and its sanitizer runtimes, packaged apart
  pkgconf          # the install tests build a pkg-config consumer
  python3               # the tool's terminal tests drive a pseudo-terminal with it; the Python package, its tests and examples run on it
  dpkg-dev              # the Debian package test builds with dpkg-buildpackage...
  build-essential       # ...which requires it of every package build...
  debhelper             # ...which runs debian/rules through dh...
  dh-python             # ...dh_python3 for the Python package...
  python3-all           # ...built for every Python 3 Debian supports...
  default-jdk-headless  # ...with debian/control's build dependencies...
  lintian               # ...and checks every package it makes
  gcc                   # the C interface's example is built as C
  g++-aarch64-linux-gnu    # the jar's linux-aarch64 library (RCXCOMM_ARM)...
  g++-arm-linux-gnueabihf  # ...and its linux-arm one
  qemu-user             # runs the ARM builds' tests under emulation...
  googletest            # ...which build GoogleTest for ARM from its sources
  "${RCXCOMM_LEAN_PACKAGES[@]}"
)

# Prints the packages for PURPOSE (run, or test for everything) that are not
# installed, one a line.
missing_packages() {
  local pkg status
  local -a wanted=("${RCXCOMM_RUN_PACKAGES[@]}")
  [[ $1 == run ]] || wanted+=("${RCXCOMM_TEST_PACKAGES[@]}")
  for pkg in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [[ $status == "install ok installed" ]] || printf '%s\n' "$pkg"
  done
}

# Lists downloaded by 'apt-get update'; a fresh image may have none.
apt_lists_present() {
  compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null
}

# Sorts PACKAGES into the caller's arrays lean (to install without their
# recommends) and rest.
split_lean() {
  local pkg
  for pkg in "$@"; do
    if [[ " ${RCXCOMM_LEAN_PACKAGES[*]} " == *" $pkg "* ]]; then lean+=("$pkg"); else rest+=("$pkg"); fi
  done
}

# What a user who is not root runs to install PACKAGES: a line that works
# as printed, also on a machine that has never downloaded its package lists
# and on one without sudo.
install_advice() {
  local -a lean=() rest=()
  split_lean "$@"
  local line="apt-get update"
  ((${#rest[@]} == 0)) || line+=" && apt-get install -y ${rest[*]}"
  ((${#lean[@]} == 0)) || line+=" && apt-get install -y --no-install-recommends ${lean[*]}"
  echo "rcxcomm: missing Debian packages: $*"
  echo "Install them as root, then run this command again:"
  if command -v sudo >/dev/null 2>&1; then
    echo "  sudo sh -c '$line'"
    echo "or, if you may not use sudo, with root's password:"
  fi
  echo "  su -c '$line'"
}

# ensure_packages [run|test]: installs what is missing for building and
# running (run), or for that and every test (test, the default), when run as
# root; otherwise says what to install and fails, since nothing can be built
# without it.
ensure_packages() {
  local purpose=${1:-test}
  if [[ $purpose != run && $purpose != test ]]; then
    echo "rcxcomm: ensure_packages: unknown purpose '$purpose' (run or test)" >&2
    return 1
  fi

  if ! command -v dpkg-query >/dev/null 2>&1; then
    local -a all=("${RCXCOMM_RUN_PACKAGES[@]}")
    [[ $purpose == run ]] || all+=("${RCXCOMM_TEST_PACKAGES[@]}")
    echo "rcxcomm: dpkg-query not found; this set-up expects Debian 12." >&2
    echo "rcxcomm: make sure these (or their equivalents) are installed: ${all[*]}" >&2
    return 0
  fi

  local missing
  mapfile -t missing < <(missing_packages "$purpose")
  if ((${#missing[@]} == 0)); then
    return 0
  fi

  if ((EUID != 0)); then
    install_advice "${missing[@]}" >&2
    return 1
  fi

  echo "rcxcomm: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  # Wait for dpkg's lock when another apt-get (an upgrade) holds it.
  local -a apt=(apt-get -o DPkg::Lock::Timeout=600)
  if ! apt_lists_present; then
    "${apt[@]}" update
  fi
  # Old lists name versions the mirror no longer has: refresh once and retry.
  local -a lean=() rest=()
  split_lean "${missing[@]}"
  install_all() {
    { ((${#rest[@]} == 0)) || "${apt[@]}" install -y "${rest[@]}"; } &&
      { ((${#lean[@]} == 0)) || "${apt[@]}" install -y --no-install-recommends "${lean[@]}"; }
  }
  if ! install_all; then
    "${apt[@]}" update
    install_all
  fi

  mapfile -t missing < <(missing_packages "$purpose")
  if ((${#missing[@]} != 0)); then
    echo "rcxcomm: still missing after install: ${missing[*]}" >&2
    return 1
  fi
}
