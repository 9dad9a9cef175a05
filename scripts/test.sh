#!/bin/bash
# Installs what is needed, builds cofferbox and runs every test: the plain
# build, the address+undefined and the thread sanitizer builds, and the
# further checks each stage below names.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

scripts/install-deps.sh

configure_build() { # DIR [cmake options...]
    local dir=$1; shift
    cmake -S "$root" -B "$dir" -G Ninja -DCOFFERBOX_BENCH=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
}

run_ctest() { # DIR [ctest options...]
    local dir=$1; shift
    (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@")
}

echo "== plain build"
configure_build build/ci
run_ctest build/ci

echo "== the plug-in against installed sysrepo 0.7 headers (<sysrepo.h>, <sysrepo/plugins.h>)"
scripts/stage-sysrepo-prefix.sh build/ci-sr-prefix build/ci/host
PKG_CONFIG_PATH="$root/build/ci-sr-prefix/lib/pkgconfig" \
    configure_build build/ci-system-sr -DCOFFERBOX_SYSTEM_SYSREPO=ON -DCOFFERBOX_BENCH=OFF
run_ctest build/ci-system-sr

echo "== address+undefined sanitizers"
configure_build build/ci-asan -DCOFFERBOX_SANITIZE=address,undefined -DCOFFERBOX_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest build/ci-asan

echo "== thread sanitizer"
configure_build build/ci-tsan -DCOFFERBOX_SANITIZE=thread -DCOFFERBOX_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest build/ci-tsan

echo "== the later sysrepo 0.7 interface (0.7.7: renumbered types, longer provider callback)"
cmake -S "$root" -B build/ci-sr077 -G Ninja -DCOFFERBOX_SYSREPO_RELEASE=0.7.7 -DCOFFERBOX_HOST=OFF \
    >/dev/null
cmake --build build/ci-sr077 -j "$jobs"
run_ctest build/ci-sr077

echo "== fuzz targets (clang), seed corpora replayed"
CC=clang CXX=clang++ cmake -S "$root" -B build/ci-fuzz -G Ninja -DCOFFERBOX_FUZZ=ON >/dev/null
cmake --build build/ci-fuzz -j "$jobs" --target fuzz_targets
run_ctest build/ci-fuzz -R '^fuzz_'

echo "== formatting"
if ! git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format --dry-run -Werror; then
    echo "clang-format: files differ from .clang-format"; exit 1
fi

echo "== 32-bit big-endian MIPS cross build, unit tests under qemu-user"
scripts/test-mips.sh
