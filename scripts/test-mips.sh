#!/bin/bash
# The device target, 32-bit big-endian MIPS, in two builds:
# - glibc (Debian's mips-linux-gnu cross compiler): the plug-in and its unit
#   tests, run under qemu-user;
# - musl, the device's own C library (a sysroot that scripts/musl-sysroot.sh
#   builds from Debian's source package): the plug-in, its binary checks and
#   a smoke test of it in a host stand-in written in C, under qemu-user.
# Both check the shipped plug-in's exports and needed libraries with the
# target's binutils and print its stripped size. CTEST_JUNIT_DIR, when set,
# names a folder for ctest's JUnit reports, mips-glibc.xml and mips-musl.xml
# (scripts/test.sh). It goes on to the musl build when the glibc one fails,
# and its exit status says whether both passed.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}

scripts/install-deps.sh mips || exit 1

footprint() { # BUILD_DIR LABEL
    local lib=$1/cofferbox/libcofferbox.so
    mips-linux-gnu-strip -o "$1/libcofferbox.stripped.so" "$lib"
    echo "$2 libcofferbox.so: $(stat -c %s "$1/libcofferbox.stripped.so") bytes stripped; needed:" \
        $(mips-linux-gnu-readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
}

build_and_test() { # NAME DIR [cmake options...]
    local name=$1 dir=$2; shift 2
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOFFERBOX_HOST=OFF \
        -DCOFFERBOX_BENCH=OFF -DCOFFERBOX_FUZZ=OFF -DCOFFERBOX_WERROR=ON "$@" >/dev/null &&
        cmake --build "$dir" -j "$jobs" || return 1
    (cd "$dir" && ctest --output-on-failure -j "$jobs" \
        ${CTEST_JUNIT_DIR:+--output-junit "$CTEST_JUNIT_DIR/$name.xml"}) || status=1
    footprint "$dir" "$name"
}

status=0
echo "-- glibc cross build, unit tests under qemu-mips"
# No host library for the target (it needs libyang): the plug-in links
# against a link-only stand-in, the unit tests against the fake host. The
# tests' stand-in key tool is built for the build machine, since an emulated
# program can start only the build machine's programs here (no binfmt_misc).
build_and_test mips-glibc build/mips -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mips-linux-gnu.cmake" ||
    status=1

echo "-- musl build for the device, smoke test under qemu-mips"
if sysroot=$(scripts/musl-sysroot.sh); then
    build_and_test mips-musl build/mips-musl \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mips-linux-musl.cmake" \
        -DCOFFERBOX_MUSL_SYSROOT="$sysroot" || status=1
else
    status=1
fi
exit $status
