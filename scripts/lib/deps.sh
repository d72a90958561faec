# shellcheck shell=bash
# The Debian packages that building and testing rcxcomm needs, and the one
# function that puts them on the machine. Sourced by scripts/test and
# scripts/demo, so both always agree on the list.

RCXCOMM_PACKAGES=(
  cmake
  g++
  make
  libgtest-dev
  libgmock-dev
  googletest
  libbenchmark-dev
  openjdk-17-jdk-headless
  junit5
  util-linux       # unshare: tests give the library a private /dev
  clang            # the reply-check fuzzer needs clang's libFuzzer...
  libclang-rt-dev  # ...and its sanitizer runtimes, packaged apart
)

# Prints the packages of RCXCOMM_PACKAGES that are not installed, one a line.
missing_packages() {
  local pkg status
  for pkg in "${RCXCOMM_PACKAGES[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [[ $status == "install ok installed" ]] || printf '%s\n' "$pkg"
  done
}

# Lists downloaded by 'apt-get update'; a fresh image may have none.
apt_lists_present() {
  compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null
}

# Installs what is missing when run as root; otherwise says what to install
# and fails, since nothing can be built without it.
ensure_packages() {
  if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "rcxcomm: dpkg-query not found; this set-up expects Debian 12." >&2
    echo "rcxcomm: make sure these (or their equivalents) are installed: ${RCXCOMM_PACKAGES[*]}" >&2
    return 0
  fi

  local missing
  mapfile -t missing < <(missing_packages)
  if ((${#missing[@]} == 0)); then
    return 0
  fi

  if ((EUID != 0)); then
    echo "rcxcomm: missing Debian packages: ${missing[*]}" >&2
    echo "Install them with:" >&2
    echo "  sudo apt-get install ${missing[*]}" >&2
    return 1
  fi

  echo "rcxcomm: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  if ! apt_lists_present; then
    apt-get update
  fi
  # Old lists name versions the mirror no longer has: refresh once and retry.
  if ! apt-get install -y "${missing[@]}"; then
    apt-get update
    apt-get install -y "${missing[@]}"
  fi

  mapfile -t missing < <(missing_packages)
  if ((${#missing[@]} != 0)); then
    echo "rcxcomm: still missing after install: ${missing[*]}" >&2
    return 1
  fi
}
