#!/bin/bash
# Builds the benchmarks and runs them all: key tool start cost by host size,
# the callbacks against raw file reads and bare key tool runs (key directory
# on tmpfs and on the disk's file system, both judged), reads of N keys
# through our host, the host's start-up alone (hyperfine), the spare-key
# pool (a pooled generation against a load and without a pool, what a refill
# costs), the heap check under valgrind and the footprint of the shipped
# plug-in. Prints the goals tables and writes BENCHMARKS.md (all of it, prose
# included, made from the run's JSON by bench/report.py) and
# bench/spawn-cost.png.
#
#   scripts/bench.sh                    # everything, 15 repetitions each
#   BENCH_REPETITIONS=5 scripts/bench.sh
#   BENCH_BUILD=/path/to/build scripts/bench.sh
#   BENCH_JOBS=4 scripts/bench.sh       # build jobs (default: 8 at most)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BENCH_BUILD:-build/bench}
reps=${BENCH_REPETITIONS:-15}
jobs=${BENCH_JOBS:-$(($(nproc) < 8 ? $(nproc) : 8))}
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
    machine "key_dir_fs_$fs" "$(findmnt -no FSTYPE -T "$key_dir")"
    machine "key_dir_mount_$fs" "$(findmnt -no SOURCE,OPTIONS -T "$key_dir")"
    gbench "callbacks-$fs" "$exe" --benchmark_min_time=0.3
    echo "== where the actions' own time goes ($fs)"
    "$build/bench/cofferbox_bench_phases_$fs" "$results/phases-$fs.json" 300 $((reps * 2))
done
# The spare-key pool: a build with the shipped default pool and one without.
for fs in tmpfs disk; do
    for variant in on off; do
        exe=$build/bench/cofferbox_bench_pool_${variant}_$fs
        [ -x "$exe" ] || continue
        mkdir -p "$("$exe" --print_key_dir)"
        gbench "pool-$variant-$fs" "$exe"
    done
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

echo "== whole commands (hyperfine): the host's start-up alone, beside cat of a datastore file"
# In rounds, the commands' order turned round every other round, so that the
# k-th runs of the commands (the pairs of the report) ran close together.
cli=$build/host/cofferbox-host
if [ -x "$cli" ] && [ -x "$build/bench/cofferbox_bench_host" ]; then
    repo=$hf_dir/repo
    yang=$root/host/yang
    plugin=$build/bench/libcofferbox_bench_plugin.so
    # The plug-in of the host benchmark, on a key directory of one key.
    host_keys=$("$build/bench/cofferbox_bench_host" --print_key_dir)
    rm -rf "$host_keys"
    mkdir -p "$host_keys"
    cp "$hf_dir/k.pub.pem" "$host_keys/hf.pub.pem"
    "$cli" --plugin "$plugin" --repo "$repo" --yang "$yang" \
        edit '{"ietf-keystore:keystore":{"private-keys":{"private-key":[{"name":"hf"}]}}}'
    names=("host start-up: export running, no plug-in" "cat of running.json"
        "one-key get, with the plug-in")
    cmds=("$cli --no-plugin --repo $repo --yang $yang export running" "cat $repo/running.json"
        "$cli --plugin $plugin --repo $repo --yang $yang get /ietf-keystore:keystore")
    for round in $(seq 1 "$reps"); do
        args=()
        order=(0 1 2)
        [ $((round % 2)) -eq 0 ] && order=(2 1 0)
        for i in "${order[@]}"; do args+=(-n "${names[$i]}"); done
        for i in "${order[@]}"; do args+=("${cmds[$i]}"); done
        hyperfine -N --warmup 2 --runs 4 --style none \
            --export-json "$hf_dir/round-$round.json" "${args[@]}" >/dev/null
    done
    # One file: {"rounds": [hyperfine's JSON of each round, in order]}.
    "$python" -c 'import json, sys; json.dump({"rounds": [json.load(open(p)) for p in sys.argv[1:]]}, sys.stdout)' \
        $(for round in $(seq 1 "$reps"); do echo "$hf_dir/round-$round.json"; done) >"$results/host-start.json"
fi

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
        # The device's own C library (a sysroot built once, cached in build/).
        if [ -f cmake/mips-linux-musl.cmake ] && sysroot=$(scripts/musl-sysroot.sh 2>/dev/null); then
            musl=$build-mips-musl
            cmake -S "$root" -B "$musl" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mips-linux-musl.cmake" \
                -DCOFFERBOX_MUSL_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOFFERBOX_HOST=OFF \
                -DCOFFERBOX_TESTS=OFF -DCOFFERBOX_BENCH=OFF -DCOFFERBOX_FUZZ=OFF >/dev/null
            cmake --build "$musl" -j "$jobs" --target cofferbox >/dev/null
            echo ","
            footprint mips-musl "$musl/cofferbox/libcofferbox.so" mips-linux-gnu-strip \
                mips-linux-gnu-readelf RelWithDebInfo
        fi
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
    "$python" bench/report.py bench/results BENCHMARKS.md bench/spawn-cost.png
