#!/bin/bash
# Cross-builds the plug-in and its unit tests for the device's 32-bit
# big-endian MIPS (Debian's mips-linux-gnu cross compiler, glibc; the device
# uses musl), runs the unit tests under qemu-user and checks the shipped
# plug-in's exports and needed libraries with the target's binutils.
# Expects the packages of scripts/install-deps.sh (scripts/test.sh runs it).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/mips
jobs=$(nproc)

# No host library for the target (it needs libyang): the plug-in links
# against a link-only stand-in, the unit tests against the fake host. The
# tests' stand-in key tool is built for the build machine, since an emulated
# program can start only the build machine's programs here (no binfmt_misc).
cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mips-linux-gnu.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOFFERBOX_HOST=OFF -DCOFFERBOX_BENCH=OFF \
    -DCOFFERBOX_FUZZ=OFF >/dev/null
cmake --build "$dir" -j "$jobs"
(cd "$dir" && ctest --output-on-failure -j "$jobs")

# Footprint of the shipped plug-in, for the record.
lib=$dir/cofferbox/libcofferbox.so
mips-linux-gnu-strip -o "$dir/libcofferbox.stripped.so" "$lib"
echo "mips libcofferbox.so: $(stat -c %s "$dir/libcofferbox.stripped.so") bytes stripped; needed:" \
    $(mips-linux-gnu-readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
