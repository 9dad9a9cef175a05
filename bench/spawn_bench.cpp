// Cost of starting a small program and waiting for it, by the size of the
// starting process: posix_spawn against fork + exec, for /bin/true and for
// the key tool's "version" sub-command. The key tool's start in the plug-in
// is one posix_spawn from the host's process; fork copies that process's
// page tables, so its cost grows with the host.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <sys/wait.h>

#include "child.h"
#include "cofferbox/keystore.h"
#include "host_shape.h"

#ifndef KEY_TOOL
#error "KEY_TOOL must be set by the build"
#endif

namespace {

struct program {
    const char *label;
    const char *path;
    char *const *argv;
};

char true_name[] = "true";
char version_name[] = "version";
char *const true_argv[] = {true_name, nullptr};
// The key tool takes its sub-command as argv[0], as the plug-in starts it.
char *const version_argv[] = {version_name, nullptr};
const program programs[] = {{"true", "/bin/true", true_argv},
                            {"openssl_version", KEY_TOOL, version_argv}};

void start_and_wait(benchmark::State &state, bench::start_method how, const program &prog)
{
    const auto mib = static_cast<size_t>(state.range(0));
    const auto threads = static_cast<int>(state.range(1));
    bench::shape_host(mib, threads);
    const long rss = bench::resident_kib();
    {
        bench::quiet_stdio quiet;
        for (auto _ : state) {
            const int status = bench::run_child(how, prog.path, prog.argv);
            if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                state.SkipWithError("the child did not run to a clean exit");
                break;
            }
        }
    }
    state.counters["heap_MiB"] = static_cast<double>(mib);
    state.counters["threads"] = threads;
    state.counters["rss_MiB"] = static_cast<double>(rss) / 1024.0;
}

// The plug-in's own key tool run (posix_spawn, wait by pid, outcome
// checked), with the key tool's "version" sub-command.
void plugin_run(benchmark::State &state)
{
    const auto mib = static_cast<size_t>(state.range(0));
    const auto threads = static_cast<int>(state.range(1));
    bench::shape_host(mib, threads);
    const long rss = bench::resident_kib();
    const char *const argv[] = {"version", nullptr};
    {
        bench::quiet_stdio quiet;
        for (auto _ : state)
            if (cf_key_tool_run(argv) != 0) {
                state.SkipWithError("the key tool run failed");
                break;
            }
    }
    state.counters["heap_MiB"] = static_cast<double>(mib);
    state.counters["threads"] = threads;
    state.counters["rss_MiB"] = static_cast<double>(rss) / 1024.0;
}

// A small host (no heap to speak of, no other thread), then hosts with 8
// idle threads and a growing touched heap.
void shapes(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"heap_MiB", "threads"});
    b->Args({0, 0});
    for (long mib : {0, 128, 256, 512, 768, 1024})
        b->Args({mib, 8});
}

void register_all()
{
    benchmark::RegisterBenchmark("start/plugin_key_tool_run/openssl_version", plugin_run)
        ->Apply(shapes)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    for (const auto &prog : programs) {
        for (auto how : {bench::start_method::posix_spawn, bench::start_method::fork_exec}) {
            const char *method = how == bench::start_method::posix_spawn ? "posix_spawn" : "fork";
            const std::string name = std::string("start/") + method + "/" + prog.label;
            benchmark::RegisterBenchmark(
                name.c_str(), [how, &prog](benchmark::State &s) { start_and_wait(s, how, prog); })
                ->Apply(shapes)
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    bench::shape_host(0, 0);
    benchmark::Shutdown();
    return 0;
}
