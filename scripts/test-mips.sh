#!/bin/bash
# The device target, 32-bit big-endian MIPS, in two builds:
# - glibc (Debian's mips-linux-gnu cross compiler): the plug-in and its unit
#   tests, run under qemu-user;
# - musl, the device's own C library (a sysroot that scripts/musl-sysroot.sh
#   builds from Debian's source package): the plug-in, its binary checks and
#   a smoke test of it in a host stand-in written in C, under qemu-user.
# Both check the shipped plug-in's exports and needed libraries with the
# target's binutils and print its stripped size.
# Expects the packages of scripts/install-deps.sh (scripts/test.sh runs it).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

footprint() { # BUILD_DIR LABEL
    local lib=$1/cofferbox/libcofferbox.so
    mips-linux-gnu-strip -o "$1/libcofferbox.stripped.so" "$lib"
    echo "$2 libcofferbox.so: $(stat -c %s "$1/libcofferbox.stripped.so") bytes stripped; needed:" \
        $(mips-linux-gnu-readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
}

echo "-- glibc cross build, unit tests under qemu-mips"
# No host library for the target (it needs libyang): the plug-in links
# against a link-only stand-in, the unit tests against the fake host. The
# tests' stand-in key tool is built for the build machine, since an emulated
# program can start only the build machine's programs here (no binfmt_misc).
dir=build/mips
cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mips-linux-gnu.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOFFERBOX_HOST=OFF -DCOFFERBOX_BENCH=OFF \
    -DCOFFERBOX_FUZZ=OFF >/dev/null
cmake --build "$dir" -j "$jobs"
(cd "$dir" && ctest --output-on-failure -j "$jobs")
footprint "$dir" "mips (glibc)"

echo "-- musl build for the device, smoke test under qemu-mips"
sysroot=$(scripts/musl-sysroot.sh)
dir=build/mips-musl
cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mips-linux-musl.cmake" \
    -DCOFFERBOX_MUSL_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOFFERBOX_HOST=OFF \
    -DCOFFERBOX_BENCH=OFF -DCOFFERBOX_FUZZ=OFF >/dev/null
cmake --build "$dir" -j "$jobs"
(cd "$dir" && ctest --output-on-failure -j "$jobs")
footprint "$dir" "mips (musl)"
