#!/bin/sh
# Installs from Debian's packages what one job of cofferbox needs, and only
# what is missing:
#
#   scripts/install-deps.sh demo     # build the plug-in and the host, run them
#   scripts/install-deps.sh test     # everything scripts/test.sh builds and runs
#   scripts/install-deps.sh mips     # the MIPS cross build and its tests
#   scripts/install-deps.sh bench    # scripts/bench.sh
#
# While another package manager holds apt's lock, it waits for it, up to
# APT_LOCK_TIMEOUT seconds (default 600), trying again every APT_LOCK_RETRY
# seconds (5).
set -eu

build="build-essential cmake ninja-build pkg-config libyang2-dev openssl"
# dpkg-dev and xz-utils unpack the source package of musl, the device's C
# library, that scripts/musl-sysroot.sh builds.
mips="g++-mips-linux-gnu qemu-user libgtest-dev libgmock-dev googletest dpkg-dev xz-utils"
test="$build $mips clang libclang-rt-14-dev clang-format libbenchmark-dev
  libyang2-tools valgrind python3"
bench="$build libbenchmark-dev valgrind linux-perf hyperfine python3 python3-matplotlib
  g++-mips-linux-gnu"

[ $# -gt 0 ] || { echo "usage: $0 demo|test|mips|bench..." >&2; exit 64; }
packages=""
for job in "$@"; do
    case $job in
        demo) packages="$packages $build" ;;
        test) packages="$packages $test" ;;
        mips) packages="$packages $build $mips" ;;
        bench) packages="$packages $bench" ;;
        *) echo "$0: unknown job '$job' (demo, test, mips or bench)" >&2; exit 64 ;;
    esac
done

missing=""
for p in $packages; do
    case " $missing " in *" $p "*) continue ;; esac
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' ||
        missing="$missing $p"
done
[ -n "$missing" ] || exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || {
        echo "$0: these packages are missing and installing them needs root:$missing" >&2
        exit 1
    }
    SUDO=sudo
fi
timeout=${APT_LOCK_TIMEOUT:-600}
retry=${APT_LOCK_RETRY:-5}
[ "$retry" -ge 1 ] || retry=1
echo "installing:$missing"

# apt-get install waits for the lock itself (DPkg::Lock::Timeout); apt-get
# update does not, so it is tried again while the lock is the reason.
waited=0
while :; do
    if out=$($SUDO apt-get update 2>&1); then
        break
    fi
    case $out in
        *"Could not get lock"*) ;;
        *) printf '%s\n' "$out" >&2; exit 1 ;;
    esac
    if [ "$waited" -ge "$timeout" ]; then
        printf '%s\n' "$out" >&2
        echo "$0: apt's lock still held after $timeout s (APT_LOCK_TIMEOUT)" >&2
        exit 1
    fi
    [ "$waited" -gt 0 ] || echo "waiting for apt's lock, held by another package manager:" \
        "$(printf '%s\n' "$out" | sed -n 's/.*It is held by \(.*\)/\1/p' | head -1)"
    sleep "$retry"
    waited=$((waited + retry))
done
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout="$timeout" install -y \
    --no-install-recommends $missing
