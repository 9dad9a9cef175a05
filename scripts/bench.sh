#!/bin/bash
# Builds the benchmarks and runs them all: key tool start cost by host size,
# the callbacks against raw file reads and bare key tool runs (key directory
# on tmpfs and on the disk's file system), reads of N keys through our host,
# the heap check under valgrind and the footprint of the shipped plug-in.
# Prints the goals table and writes BENCHMARKS.md and bench/spawn-cost.png.
#
#   scripts/bench.sh                    # everything, 15 repetitions each
#   BENCH_REPETITIONS=5 scripts/bench.sh
#   BENCH_BUILD=/path/to/build scripts/bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BENCH_BUILD:-build/bench}
reps=${BENCH_REPETITIONS:-15}
jobs=$(nproc)
results=$build/bench-results
# Debian's matplotlib belongs to the system Python, not to one on PATH.
python=/usr/bin/python3

scripts/install-deps.sh bench

echo "== build ($build)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOFFERBOX_BENCH=ON \
    -DCOFFERBOX_TESTS=OFF -DCOFFERBOX_FUZZ=OFF >/dev/null
cmake --build "$build" -j "$jobs"
rm -rf "$results"
mkdir -p "$results"

machine() { echo "$1=$2" >>"$results/machine.env"; }
machine date "$(date -u '+%Y-%m-%d %H:%M UTC')"
machine commit "$(git rev-parse --short HEAD)$(git diff --quiet HEAD -- cofferbox bench || echo ' (with uncommitted changes)')"
machine cpu "$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
machine cpus "$(nproc)"
machine memory "$(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)"
machine kernel "$(uname -srm)"
machine libc "$(ldd --version | head -1)"
machine compiler "$(c++ --version | head -1)"
machine openssl "$(openssl version)"
machine build_type "RelWithDebInfo, in $build"
machine load_before "$(cut -d' ' -f1-3 /proc/loadavg)"

# Every Google Benchmark run: repetitions shuffled among each other, every
# repetition kept in the JSON.
gbench() { # NAME EXECUTABLE [options...]
    local name=$1 exe=$2; shift 2
    echo "== $name"
    "$exe" --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
        --benchmark_report_aggregates_only=false --benchmark_display_aggregates_only=true \
        --benchmark_out="$results/$name.json" --benchmark_out_format=json "$@"
}

gbench spawn "$build/bench/cofferbox_bench_spawn" --benchmark_min_time=0.2
for fs in tmpfs disk; do
    exe=$build/bench/cofferbox_bench_callbacks_$fs
    [ -x "$exe" ] || continue
    key_dir=$("$exe" --print_key_dir)
    mkdir -p "$key_dir"
    machine "key_dir_fs_$fs" "$(df --output=fstype "$key_dir" | tail -1)"
    gbench "callbacks-$fs" "$exe" --benchmark_min_time=0.3
    echo "== where the actions' own time goes ($fs)"
    "$build/bench/cofferbox_bench_phases_$fs" "$results/phases-$fs.json" 300 $((reps * 2))
done
if [ -x "$build/bench/cofferbox_bench_host" ]; then
    gbench host "$build/bench/cofferbox_bench_host" --benchmark_min_time=0.3
fi

echo "== whole commands (hyperfine): the bare key tool runs"
hf_dir=$(mktemp -d)
trap 'rm -rf "$hf_dir"' EXIT
openssl genrsa -traditional -out "$hf_dir/k.pem" 2048 2>/dev/null
hyperfine -N --warmup 3 --runs $((reps * 4)) --export-json "$results/hyperfine.json" \
    "openssl version" "openssl rsa -pubout -in $hf_dir/k.pem -out $hf_dir/k.pub.pem"

echo "== heap check (valgrind)"
valgrind --quiet --leak-check=full --show-leak-kinds=all --log-file="$results/heap-warm.valgrind" \
    "$build/bench/cofferbox_heap_check" "$results/heap-warm.json" >/dev/null || true
valgrind --quiet --leak-check=full --show-leak-kinds=all --log-file="$results/heap-cold.valgrind" \
    "$build/bench/cofferbox_heap_check" "$results/heap-cold.json" --cold >/dev/null 2>&1 || true

echo "== footprint"
footprint() { # ARCH LIB STRIP READELF BUILD_TYPE
    local stripped=$results/libcofferbox.$1.stripped.so
    "$3" -o "$stripped" "$2"
    local needed
    needed=$("$4" -d "$2" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/"\1"/p' | paste -sd, -)
    echo "\"$1\": {\"stripped_bytes\": $(stat -c %s "$stripped"), \"needed\": [$needed], \"build_type\": \"$5\"}"
}
{
    echo "{"
    footprint x86_64 "$build/cofferbox/libcofferbox.so" strip readelf RelWithDebInfo
    if command -v mips-linux-gnu-g++ >/dev/null && [ -f cmake/mips-linux-gnu.cmake ]; then
        mips=$build-mips
        cmake -S "$root" -B "$mips" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mips-linux-gnu.cmake" \
            -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOFFERBOX_HOST=OFF -DCOFFERBOX_TESTS=OFF \
            -DCOFFERBOX_BENCH=OFF -DCOFFERBOX_FUZZ=OFF >/dev/null
        cmake --build "$mips" -j "$jobs" --target cofferbox >/dev/null
        echo ","
        footprint mips "$mips/cofferbox/libcofferbox.so" mips-linux-gnu-strip mips-linux-gnu-readelf \
            RelWithDebInfo
    fi
    echo "}"
} >"$results/footprint.json"

machine load_after "$(cut -d' ' -f1-3 /proc/loadavg)"

echo "== report"
# The run's own output goes beside the report, so that the report and the
# plot can be made again from it: bench/report.py bench/results ...
rm -rf bench/results
mkdir -p bench/results
cp "$results"/*.json "$results/machine.env" bench/results/
COFFERBOX_BENCH_COMMAND="scripts/bench.sh" \
    "$python" bench/report.py bench/results BENCHMARKS.md bench/spawn-cost.png bench/notes.md
