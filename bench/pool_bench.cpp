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

#include <sys/resource.h>

#include <chrono>
#include <string>
#include <thread>

#include "bench_main.h"
#include "child.h"
#include "key_dir.h"
#include "plugin_calls.h"
#include "cofferbox/keypool.h"

namespace {

using bench::call_action;
using bench::gen_path;
using bench::key_file;
using bench::key_tool;
using bench::load_path;
using bench::now_ns;

constexpr bool pool_on = cf::key_pool_spares > 0;
static_assert(!pool_on || cf::key_pool_setting.entries[0].bits == 0,
              "the pool benchmarks take spares of the default length");

// Base64 bodies of 2048-bit fixture keys: PKCS #8 (as genrsa writes them)
// and PKCS #1.
std::string pkcs8_body, pkcs1_body;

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

const sr_node_t gen_input[] = {cftest::name("gen"), cftest::algorithm("rsa")};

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
    const sr_node_t load8[] = {cftest::name("load"), cftest::private_key(pkcs8_body.c_str())};
    const sr_node_t load1[] = {cftest::name("load"), cftest::private_key(pkcs1_body.c_str())};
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
// tool took. The refill starts at the end of the action that took the spare,
// so its time runs from the action's return: the children collected from
// then on are the refill's key tool runs (the registration starts none).
void BM_refill(benchmark::State &state)
{
    bench::quiet_stdio quiet;
    int64_t cpu_ns = 0;
    for (auto _ : state) {
        if (!wait_for_spare()) {
            state.SkipWithError("no spare came");
            return;
        }
        const int rc = generate();
        const int64_t cpu0 = children_cpu_ns(), t0 = now_ns();
        cf_privkey_add_wait_all();
        if (rc != SR_ERR_OK) {
            state.SkipWithError("the action failed");
            return;
        }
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
    // 2048-bit RSA keys as genrsa writes them (PKCS #8) and in PKCS #1 form.
    if (!bench::make_key_dir())
        return false;
    auto pkcs8 = bench::make_rsa_key("bare8.pem", bench::key_form::pkcs8);
    auto pkcs1 = bench::make_rsa_key("bare1.pem", bench::key_form::pkcs1);
    if (!pkcs8 || !pkcs1)
        return false;
    pkcs8_body = std::move(*pkcs8);
    pkcs1_body = std::move(*pkcs1);
    return bench::start_plugin();
}

void register_all()
{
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
}

} // namespace

int main(int argc, char **argv)
{
    return bench::gbench_main(argc, argv, {KEY_DIR, set_up, register_all, bench::stop_plugin});
}
