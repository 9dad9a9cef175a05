#!/bin/bash
# Installs what is needed, builds cofferbox and runs every test: the plain
# build, the plug-in against installed sysrepo headers, the address+undefined
# and the thread sanitizer builds, the later 0.7 interface, the fuzz corpora,
# the formatting and the MIPS cross build.
# Every stage runs even when one before failed; the last line counts them
# all: "N passed, M failed" (tests and checks), after the reasons of what
# was skipped. The exit status is 0 only when nothing failed.
#   JOBS=8 scripts/test.sh        # parallel jobs (default: every CPU)
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-$(nproc)}
export JOBS=$jobs
results=$root/build/test-results
rm -rf "$results"
mkdir -p "$results"

if ! scripts/install-deps.sh test; then
    echo "installing the test dependencies failed"
    echo "0 passed, 1 failed"
    exit 1
fi

passed=0
failed=0
failures=()
skips=()

# A check outside ctest: NAME COMMAND...
check() {
    local name=$1; shift
    if "$@"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        failures+=("$name")
    fi
}

# Adds a stage's ctest report (JUnit) to the counts: NAME FILE.
count_report() {
    local name=$1 file=$2
    if [ ! -s "$file" ]; then
        failed=$((failed + 1))
        failures+=("$name: no test report")
        return
    fi
    local line
    while IFS= read -r line; do
        case $line in
            pass\ *) passed=$((passed + ${line#pass })) ;;
            fail\ *) failed=$((failed + 1)); failures+=("$name: ${line#fail }") ;;
            skip\ *) skips+=("$name: ${line#skip }") ;;
        esac
    done < <(/usr/bin/python3 - "$file" <<'PY'
import re, sys
import xml.etree.ElementTree as ET
passed = 0
for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
    name, out = case.get("name"), case.findtext("system-out") or ""
    if case.find("failure") is not None or case.get("status") == "fail":
        print("fail", name)
        continue
    if case.find("skipped") is not None or case.get("status") in ("notrun", "disabled"):
        why = re.search(r"Skipped\n(.*)", out)
        print("skip", name, "-", why.group(1) if why else "not run")
        continue
    passed += 1
    # Skipped cases inside a passing test (Python's unittest).
    for m in re.finditer(r"^(\S+) \(.*?\)(?: \(.*?\))? \.\.\. skipped '(.*)'$", out, re.M):
        print("skip", f"{name} {m.group(1)} - {m.group(2)}")
print("pass", passed)
PY
)
}

# A build stage: NAME DIR [cmake options...]; its ctest options in CTEST_ARGS.
stage() {
    local name=$1 dir=$2; shift 2
    echo "== $name"
    if ! cmake -S "$root" -B "$dir" -G Ninja -DCOFFERBOX_WERROR=ON "$@" >/dev/null ||
       ! cmake --build "$dir" -j "$jobs" ${BUILD_TARGET:+--target "$BUILD_TARGET"}; then
        failed=$((failed + 1))
        failures+=("$name: build")
        return
    fi
    (cd "$dir" && ctest --output-on-failure -j "$jobs" --output-junit "$results/$name.xml" \
        ${CTEST_ARGS:-})
    count_report "$name" "$results/$name.xml"
}

stage plain build/ci -DCOFFERBOX_BENCH=ON

# The plug-in against installed sysrepo 0.7 headers (<sysrepo.h>,
# <sysrepo/plugins.h>): a prefix laid out like an installation.
if scripts/stage-sysrepo-prefix.sh build/ci-sr-prefix build/ci/host; then
    PKG_CONFIG_PATH="$root/build/ci-sr-prefix/lib/pkgconfig" \
        stage system-sysrepo build/ci-system-sr -DCOFFERBOX_SYSTEM_SYSREPO=ON
else
    failed=$((failed + 1))
    failures+=("system-sysrepo: staging the sysrepo prefix")
fi

ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    stage asan build/ci-asan -DCOFFERBOX_SANITIZE=address,undefined

TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    stage tsan build/ci-tsan -DCOFFERBOX_SANITIZE=thread

# The later 0.7 interface: renumbered types, the longer provider callback.
stage sr077 build/ci-sr077 -DCOFFERBOX_SYSREPO_RELEASE=0.7.7 -DCOFFERBOX_HOST=OFF

CC=clang CXX=clang++ BUILD_TARGET=fuzz_targets CTEST_ARGS="-R ^fuzz_" \
    stage fuzz build/ci-fuzz -DCOFFERBOX_FUZZ=ON

echo "== formatting"
formatting() {
    git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format --dry-run -Werror
}
check "formatting (clang-format)" formatting

echo "== mips: 32-bit big-endian MIPS, glibc and musl builds, tests under qemu-user"
CTEST_JUNIT_DIR=$results scripts/test-mips.sh
for name in mips-glibc mips-musl mips-musl-system-sr; do
    count_report "$name" "$results/$name.xml"
done

echo
for s in "${skips[@]}"; do
    echo "skipped: $s"
done
for f in "${failures[@]}"; do
    echo "failed: $f"
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
