#!/bin/bash
# The device target, 32-bit big-endian MIPS, in two builds:
# - glibc (Debian's mips-linux-gnu cross compiler): the plug-in and its unit
#   tests, run under qemu-user;
# - musl, the device's own C library (a sysroot that scripts/musl-sysroot.sh
#   builds from Debian's source package): the plug-in, its binary checks and
#   a smoke test of it in a host stand-in written in C, under qemu-user;
# - musl again, against a device sysrepo installed into a prefix of its own
#   outside the sysroot, found through its libsysrepo.pc alone
#   (COFFERBOX_SYSTEM_SYSREPO=ON): a prefix that scripts/stage-sysrepo-prefix.sh
#   lays out with the smoke test's stand-in as its libsysrepo.so.
# Each checks the shipped plug-in's exports and needed libraries with the
# target's binutils and prints its stripped size. CTEST_JUNIT_DIR, when set,
# names a folder for ctest's JUnit reports, mips-glibc.xml, mips-musl.xml
# and mips-musl-system-sr.xml (scripts/test.sh). It goes on to the next
# build when one fails, and its exit status says whether all passed.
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
    musl=ok
    build_and_test mips-musl build/mips-musl \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mips-linux-musl.cmake" \
        -DCOFFERBOX_MUSL_SYSROOT="$sysroot" || { status=1; musl=failed; }
else
    status=1
    musl=failed
fi

echo "-- musl build against a device sysrepo in a prefix of its own (pkg-config alone)"
# Nothing but pkg-config's search folder tells the build where that sysrepo
# is: no LDFLAGS, no -L, and no .pc file of the build machine.
prefix=build/mips-musl-sr-prefix
if [ "$musl" = ok ] &&
   scripts/stage-sysrepo-prefix.sh "$prefix" build/mips-musl/tests/device/host; then
    (
        unset LDFLAGS CFLAGS CXXFLAGS PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR
        export PKG_CONFIG_LIBDIR=$PWD/$prefix/lib/pkgconfig
        status=0
        build_and_test mips-musl-system-sr build/mips-musl-system-sr \
            -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mips-linux-musl.cmake" \
            -DCOFFERBOX_MUSL_SYSROOT="$sysroot" -DCOFFERBOX_SYSTEM_SYSREPO=ON && exit $status
    ) || status=1
else
    echo "no musl build or prefix to build against"
    status=1
fi
exit $status
