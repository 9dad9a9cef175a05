#!/bin/sh
# Installs everything cofferbox needs to build, test and benchmark, from
# Debian's packages. Safe to run again: it installs only what is missing.
# dpkg-dev and xz-utils unpack the source package of musl, the device's C
# library, that scripts/musl-sysroot.sh builds.
set -eu

packages="build-essential cmake ninja-build pkg-config binutils file
  clang libclang-rt-14-dev clang-format
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libyang2-dev libyang2-tools openssl
  valgrind linux-perf hyperfine python3 python3-matplotlib
  g++-mips-linux-gnu qemu-user dpkg-dev xz-utils"

missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' ||
        missing="$missing $p"
done

if [ -n "$missing" ]; then
    echo "installing:$missing"
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO=sudo
    $SUDO apt-get update
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $missing
fi
