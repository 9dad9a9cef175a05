// What the spare-key pool buys and costs, with the plug-in's code built for
// a key directory on one file system (KEY_DIR), the real key tool and the
// pool "default:1" (the shipped default), or, in the "off" build, no pool:
// - pool/generate/paired_with_load: a generation without key-length that
//   takes the ready spare, and loads of a 2048-bit key, in turns within each
//   iteration, in rotating order (drift of a busy machine falls on all
//   alike), each with the pool at rest (the refill after the generation
//   over). The load that the goal compares with stores the same kind of key
//   as the generation (PKCS #8, as genrsa writes it), so that both derive
//   runs read the same format; the load of a PKCS #1 key (the form of the
//   callbacks' benchmarks) is reported beside it: the key tool reads that
//   format faster.
// - pool/generate/warm (pool build) and pool/generate/off (off build): how
//   long the same generation holds the host's callback thread, which is the
//   action's whole time (the host calls it on that thread); with the pool
//   warm (a spare ready before each action) and without a pool.
// - pool/refill: what one refill costs, the CPU time of its key tool (user
//   and system, from the children's resource usage) and its wall time at
//   the lowest priority; beside it pool/bare_genrsa, the same run of the
//   key tool started directly.
// The registration an action starts is waited for outside the timing.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "child.h"
#include "gbench_start.h"
#include "files.h"
#include "plugin_calls.h"
#include "cofferbox/cofferbox.h"
#include "cofferbox/keypool.h"
#include "cofferbox/registration.h"
#include "fakehost.h"

#ifndef KEY_DIR
#error "KEY_DIR must be set by the build"
#endif
#ifndef KEY_TOOL
#error "KEY_TOOL must be set by the build"
#endif

namespace {

using bench::node;
using bench::now_ns;
using cftest::slurp;

constexpr bool pool_on = cf::key_pool_spares > 0;
static_assert(!pool_on || cf::key_pool_setting.entries[0].bits == 0,
              "the pool benchmarks take spares of the default length");

void *plugin_ctx = nullptr;
// Base64 bodies of 2048-bit fixture keys: PKCS #8 (as genrsa writes them)
// and PKCS #1.
std::string pkcs8_body, pkcs1_body;

std::string key_file(const std::string &name) { return std::string(KEY_DIR) + "/" + name; }

// CPU time (user and system) of this process's collected children so far.
int64_t children_cpu_ns()
{
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    const auto ns = [](const timeval &tv) {
        return static_cast<int64_t>(tv.tv_sec) * 1000000000 + tv.tv_usec * 1000;
    };
    return ns(ru.ru_utime) + ns(ru.ru_stime);
}

// Runs the key tool with `args` (sub-command first, as the plug-in does).
int key_tool(std::initializer_list<const char *> args)
{
    return bench::run_key_tool(KEY_TOOL, args);
}

int call_action(sr_action_tree_cb cb, const char *path, const sr_node_t *input, size_t count)
{
    return bench::call_action(cb, path, input, count, plugin_ctx);
}

constexpr char load_path[] = "/ietf-keystore:keystore/private-keys/load-private-key";
constexpr char gen_path[] = "/ietf-keystore:keystore/private-keys/generate-private-key";
const sr_node_t gen_input[] = {node(SR_STRING_T, "gen"), node(SR_IDENTITYREF_T, "rsa")};

int generate() { return call_action(cf_privkey_gen_cb, gen_path, gen_input, 2); }

// Until the pool has a spare of the default length, looking every
// millisecond (false after a minute).
bool wait_for_spare()
{
    for (int i = 0; i < 60000; ++i) {
        if (cf::key_pool_ready(false, 0) > 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

void BM_generate_paired_with_load(benchmark::State &state)
{
    const sr_node_t load8[] = {node(SR_STRING_T, "load"), node(SR_BINARY_T, pkcs8_body.c_str())};
    const sr_node_t load1[] = {node(SR_STRING_T, "load"), node(SR_BINARY_T, pkcs1_body.c_str())};
    bench::quiet_stdio quiet;
    int64_t ns[3] = {}; // generation, PKCS #8 load, PKCS #1 load
    int first = 0;
    for (auto _ : state) {
        int64_t all_ns = 0;
        for (int k = 0; k < 3; ++k) {
            // Each with the pool at rest: the spare there, no refill.
            if (!wait_for_spare()) {
                state.SkipWithError("no spare came");
                return;
            }
            const int side = (first + k) % 3;
            const int64_t t0 = now_ns();
            const int rc = side == 0 ? generate()
                                     : call_action(cf_privkey_load_cb, load_path,
                                                   side == 1 ? load8 : load1, 2);
            const int64_t took = now_ns() - t0;
            ns[side] += took;
            all_ns += took;
            cf_privkey_add_wait_all();
            if (rc != SR_ERR_OK) {
                state.SkipWithError("an action failed");
                return;
            }
        }
        state.SetIterationTime(static_cast<double>(all_ns) / 1e9);
        first = (first + 1) % 3;
    }
    const auto iters = static_cast<double>(state.iterations());
    state.counters["gen_ms"] = static_cast<double>(ns[0]) / 1e6 / iters;
    state.counters["load_ms"] = static_cast<double>(ns[1]) / 1e6 / iters;
    state.counters["load_pkcs1_ms"] = static_cast<double>(ns[2]) / 1e6 / iters;
    state.counters["ratio"] = static_cast<double>(ns[0]) / static_cast<double>(ns[1]);
    state.counters["ratio_pkcs1"] = static_cast<double>(ns[0]) / static_cast<double>(ns[2]);
}

// The action's whole time: what the host's callback thread is held for.
void BM_generate_held(benchmark::State &state)
{
    bench::quiet_stdio quiet;
    for (auto _ : state) {
        if (pool_on) {
            state.PauseTiming();
            const bool ready = wait_for_spare();
            state.ResumeTiming();
            if (!ready) {
                state.SkipWithError("no spare came");
                return;
            }
        }
        const int rc = generate();
        state.PauseTiming();
        cf_privkey_add_wait_all();
        state.ResumeTiming();
        if (rc != SR_ERR_OK) {
            state.SkipWithError("the action failed");
            return;
        }
    }
}

// One refill per iteration: a generation takes the spare (not timed), then
// the refill's wall time until the new spare is ready, and the CPU its key
// tool took.
void BM_refill(benchmark::State &state)
{
    bench::quiet_stdio quiet;
    int64_t cpu_ns = 0;
    for (auto _ : state) {
        if (!wait_for_spare() || generate() != SR_ERR_OK) {
            state.SkipWithError("no spare, or the action failed");
            return;
        }
        cf_privkey_add_wait_all();
        const int64_t cpu0 = children_cpu_ns(), t0 = now_ns();
        if (!wait_for_spare()) {
            state.SkipWithError("the refill did not end");
            return;
        }
        state.SetIterationTime(static_cast<double>(now_ns() - t0) / 1e9);
        cpu_ns += children_cpu_ns() - cpu0;
    }
    state.counters["cpu_ms"] =
        static_cast<double>(cpu_ns) / 1e6 / static_cast<double>(state.iterations());
}

// The refill's run of the key tool, started directly at the usual priority.
void BM_bare_genrsa(benchmark::State &state)
{
    const std::string out = key_file("bare-genrsa.pem");
    bench::quiet_stdio quiet;
    int64_t cpu_ns = 0;
    for (auto _ : state) {
        const int64_t cpu0 = children_cpu_ns();
        if (key_tool({"genrsa", "-out", out.c_str()}) != 0) {
            state.SkipWithError("the genrsa run failed");
            return;
        }
        cpu_ns += children_cpu_ns() - cpu0;
    }
    state.counters["cpu_ms"] =
        static_cast<double>(cpu_ns) / 1e6 / static_cast<double>(state.iterations());
}

bool set_up()
{
    std::error_code ec;
    std::filesystem::remove_all(KEY_DIR, ec);
    std::filesystem::create_directories(KEY_DIR, ec);
    // The plug-in's rule: not writable by group or others.
    std::filesystem::permissions(KEY_DIR, std::filesystem::perms::owner_all, ec);
    if (ec) {
        fprintf(stderr, "cannot make the key directory %s: %s\n", KEY_DIR, ec.message().c_str());
        return false;
    }
    // 2048-bit RSA keys as genrsa writes them (PKCS #8) and in PKCS #1 form.
    const auto fixture = [](const char *file, const char *label, bool traditional,
                            std::string *body) {
        const std::string path = key_file(file);
        {
            bench::quiet_stdio quiet;
            if ((traditional ? key_tool({"genrsa", "-traditional", "-out", path.c_str(), "2048"})
                             : key_tool({"genrsa", "-out", path.c_str(), "2048"})) != 0)
                return false;
        }
        const std::string pem = slurp(path);
        const std::string head = std::string("-----BEGIN ") + label + "-----\n";
        const std::string foot = std::string("\n-----END ") + label + "-----\n";
        if (pem.compare(0, head.size(), head) != 0 || pem.size() < head.size() + foot.size())
            return false;
        *body = pem.substr(head.size(), pem.size() - head.size() - foot.size());
        return true;
    };
    if (!fixture("bare8.pem", "PRIVATE KEY", false, &pkcs8_body) ||
        !fixture("bare1.pem", "RSA PRIVATE KEY", true, &pkcs1_body)) {
        fprintf(stderr, "the key tool %s did not make the fixture keys\n", KEY_TOOL);
        return false;
    }

    return bench::start_plugin(&plugin_ctx);
}

} // namespace

int main(int argc, char **argv)
{
    if (const int status = bench::gbench_start(&argc, argv, KEY_DIR); status >= 0)
        return status;
    if (!set_up())
        return 1;
    benchmark::AddCustomContext("key_dir", KEY_DIR);
    benchmark::AddCustomContext("key_tool", KEY_TOOL);
    benchmark::AddCustomContext("key_pool", COFFERBOX_KEY_POOL);

    // Fixed iteration counts: every iteration of the pool's benchmarks waits
    // for a refill (a key generation) outside its timing.
    if (pool_on) {
        benchmark::RegisterBenchmark("pool/generate/paired_with_load", BM_generate_paired_with_load)
            ->UseManualTime()
            ->Iterations(8)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("pool/generate/warm", BM_generate_held)
            ->UseRealTime()
            ->Iterations(8)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("pool/refill", BM_refill)
            ->UseManualTime()
            ->Iterations(3)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("pool/bare_genrsa", BM_bare_genrsa)
            ->UseRealTime()
            ->Iterations(3)
            ->Unit(benchmark::kMillisecond);
    } else {
        benchmark::RegisterBenchmark("pool/generate/off", BM_generate_held)
            ->UseRealTime()
            ->Iterations(3)
            ->Unit(benchmark::kMillisecond);
    }

    benchmark::RunSpecifiedBenchmarks();
    sr_plugin_cleanup_cb(fakehost::session(), plugin_ctx);
    benchmark::Shutdown();
    return 0;
}
