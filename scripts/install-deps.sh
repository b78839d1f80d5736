#!/usr/bin/env bash
# Installs the Debian packages a purpose needs, when any is missing:
#   scripts/install-deps.sh build   the programs, the stand-in crate libraries and the simulator
#   scripts/install-deps.sh test    that, and everything the tests need (the default)
# apt's progress is shown, so that a first run does not sit silent.
set -Eeuo pipefail
trap 'echo "FAILED: ${0##*/}, line $LINENO: $BASH_COMMAND (status $?)" >&2' ERR
purpose=${1:-test}
# A C++17 compiler, CMake, nlohmann-json (header-only: the update history, qbxmod's JSON
# output, the simulator's configuration), nettle and pkg-config to find it (SHA-256 of
# firmware files), libelf (ELF firmware files) and libcrypto (the simulator's and the
# recorder's base64).
packages=(g++ make cmake pkgconf nlohmann-json3-dev nettle-dev libelf-dev libssl-dev)
if [ "$purpose" = test ]; then
  # GoogleTest; valgrind for the memcheck runs; clang and its runtime for the fuzz targets;
  # clang-format and clang-tidy for the lint test; man and groff for the manual pages;
  # lintian and binutils for the packages; ansible-core for the rollout playbook's test; the
  # AVR toolchain for the test that flashes what it links; chromium to open qbxmod's pages
  # headless.
  packages+=(libgtest-dev libgmock-dev valgrind clang libclang-rt-dev clang-format clang-tidy
             man-db groff-base lintian binutils dpkg-dev file ansible-core gcc-avr binutils-avr
             avr-libc chromium)
elif [ "$purpose" != build ]; then
  echo "usage: $0 [build|test]" >&2
  exit 2
fi
missing=()
for package in "${packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "== installing ${missing[*]}"
$sudo apt-get update
# The build needs nothing that these packages merely recommend; the tests keep them.
recommends=()
[ "$purpose" = build ] && recommends=(--no-install-recommends)
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${recommends[@]}" "${missing[@]}"
