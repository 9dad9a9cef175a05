// The plug-in's callbacks side by side with what they cost at the least:
// state reads against reading the public key file or testing for it, the
// load action against the bare derive run of the key tool on the same key,
// and the generate action against its own two key tool runs (timed inside
// the same call, see tool_timer.h). The plug-in's code is compiled for a key
// directory on one file system (KEY_DIR) and the real key tool.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "bench_main.h"
#include "child.h"
#include "key_dir.h"
#include "plugin_calls.h"
#include "tool_timer.h"

namespace {

using bench::call_action;
using bench::gen_path;
using bench::get_items;
using bench::key_file;
using bench::key_tool;
using bench::load_path;
using bench::now_ns;

std::string key_body; // base64 body of the 2048-bit PKCS #1 fixture key

// What the host does with a value it was handed.
void host_free(sr_val_t *v)
{
    free(v->xpath);
    free(v->data.string_val);
    free(v);
}

// --- state reads -------------------------------------------------------------

constexpr char pubkey_xpath[] =
    "/ietf-keystore:keystore/private-keys/private-key[name='state']/public-key";
constexpr char algorithm_xpath[] =
    "/ietf-keystore:keystore/private-keys/private-key[name='state']/algorithm";
constexpr char key_length_xpath[] =
    "/ietf-keystore:keystore/private-keys/private-key[name='state']/key-length";

void state_read(benchmark::State &state, const char *xpath)
{
    for (auto _ : state) {
        sr_val_t *values = nullptr;
        size_t count = 0;
        if (get_items(xpath, &values, &count) != SR_ERR_OK || count != 1) {
            state.SkipWithError("the state read failed");
            break;
        }
        benchmark::DoNotOptimize(values->data.string_val);
        host_free(values);
    }
}
void BM_public_key_plugin(benchmark::State &s) { state_read(s, pubkey_xpath); }

// The length read from the same file: its reading, then the base64 body
// decoded and its DER walked.
void BM_key_length_plugin(benchmark::State &state)
{
    for (auto _ : state) {
        sr_val_t *values = nullptr;
        size_t count = 0;
        if (get_items(key_length_xpath, &values, &count) != SR_ERR_OK || count != 1 ||
            values->data.uint32_val != 2048) {
            state.SkipWithError("the key-length read failed");
            break;
        }
        benchmark::DoNotOptimize(values->data.uint32_val);
        free(values->xpath);
        free(values);
    }
}
void BM_algorithm_plugin(benchmark::State &s) { state_read(s, algorithm_xpath); }

void BM_public_key_raw(benchmark::State &state)
{
    const std::string path = key_file("state.pub.pem");
    char buf[4096];
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0 || read(fd, buf, sizeof buf) != st.st_size) {
            state.SkipWithError("reading the public key file failed");
            break;
        }
        close(fd);
        benchmark::DoNotOptimize(buf);
    }
}

// The system calls the plug-in's public-key read makes, alone: the open
// (which is also the existence test), then the file read in two parts
// (header, then the rest over it).
void BM_public_key_plugin_syscalls(benchmark::State &state)
{
    const std::string path = key_file("state.pub.pem");
    char buf[4096];
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0 || read(fd, buf, 27) != 27 ||
            read(fd, buf, sizeof buf) != st.st_size - 27) {
            state.SkipWithError("reading the public key file failed");
            break;
        }
        close(fd);
        benchmark::DoNotOptimize(buf);
    }
}

// What reading the file in one part would leave (the body then moved over
// the header in the buffer).
void BM_public_key_one_read_syscalls(benchmark::State &state)
{
    const std::string path = key_file("state.pub.pem");
    char buf[4096];
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0 || read(fd, buf, sizeof buf) != st.st_size) {
            state.SkipWithError("reading the public key file failed");
            break;
        }
        close(fd);
        memmove(buf, buf + 27, static_cast<size_t>(st.st_size) - 27);
        benchmark::DoNotOptimize(buf);
    }
}

void BM_algorithm_raw(benchmark::State &state)
{
    const std::string path = key_file("state.pub.pem");
    for (auto _ : state)
        if (access(path.c_str(), F_OK) != 0) {
            state.SkipWithError("the public key file is missing");
            break;
        }
}

// --- actions -----------------------------------------------------------------

// Times one action per iteration, with its key tool children timed inside
// it; the registration it starts is waited for outside the timing.
void action(benchmark::State &state, sr_action_tree_cb cb, const char *path, const sr_node_t *input,
            size_t count, int runs)
{
    int64_t total_ns = 0, tool_ns = 0;
    bench::quiet_stdio quiet;
    // Once untimed: the first action of a process looks at the host's
    // SIGCHLD handler (the timer's own) with a child that runs no tool.
    if (call_action(cb, path, input, count) != SR_ERR_OK) {
        state.SkipWithError("the action failed");
        return;
    }
    bench::wait_for_registrations();
    for (auto _ : state) {
        bench::tool_timer::reset();
        const int64_t t0 = now_ns();
        const int rc = call_action(cb, path, input, count);
        const int64_t t1 = now_ns();
        state.PauseTiming();
        bench::wait_for_registrations();
        total_ns += t1 - t0;
        tool_ns += bench::tool_timer::child_ns();
        const int children = bench::tool_timer::children();
        state.ResumeTiming();
        if (rc != SR_ERR_OK || children != runs) {
            state.SkipWithError(rc != SR_ERR_OK ? "the action failed"
                                                : "unexpected number of key tool runs");
            break;
        }
    }
    const auto iters = static_cast<double>(state.iterations());
    state.counters["tool_ms"] = static_cast<double>(tool_ns) / 1e6 / iters;
    state.counters["own_ms"] = static_cast<double>(total_ns - tool_ns) / 1e6 / iters;
}

void BM_load_plugin(benchmark::State &state)
{
    const sr_node_t input[] = {cftest::name("load"), cftest::private_key(key_body.c_str())};
    action(state, cf_privkey_load_cb, load_path, input, 2, 1);
}

void BM_generate_plugin(benchmark::State &state)
{
    const sr_node_t input[] = {cftest::name("gen"), cftest::algorithm("rsa"),
                               cftest::key_length(2048)};
    action(state, cf_privkey_gen_cb, gen_path, input, 3, 2);
}

// The two sides of the load ratio in turns, within each iteration, in
// alternating order: drift of a busy machine falls on both alike.
void BM_load_paired(benchmark::State &state)
{
    const sr_node_t input[] = {cftest::name("load"), cftest::private_key(key_body.c_str())};
    const std::string in = key_file("bare.pem"), out = key_file("bare.pub.pem");
    bench::quiet_stdio quiet;
    int64_t action_ns = 0, tool_ns = 0, bare_ns = 0;
    bool action_first = true;
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            if ((side == 0) == action_first) {
                bench::tool_timer::reset();
                const int64_t t0 = now_ns();
                const int rc = call_action(cf_privkey_load_cb, load_path, input, 2);
                action_ns += now_ns() - t0;
                tool_ns += bench::tool_timer::child_ns();
                bench::wait_for_registrations();
                if (rc != SR_ERR_OK) {
                    state.SkipWithError("the action failed");
                    return;
                }
            } else {
                const int64_t t0 = now_ns();
                if (key_tool({"rsa", "-pubout", "-in", in.c_str(), "-out", out.c_str()}) != 0) {
                    state.SkipWithError("the derive run failed");
                    return;
                }
                bare_ns += now_ns() - t0;
            }
        }
        action_first = !action_first;
    }
    const auto iters = static_cast<double>(state.iterations());
    state.counters["action_ms"] = static_cast<double>(action_ns) / 1e6 / iters;
    state.counters["bare_ms"] = static_cast<double>(bare_ns) / 1e6 / iters;
    state.counters["tool_ms"] = static_cast<double>(tool_ns) / 1e6 / iters;
    state.counters["own_ms"] = static_cast<double>(action_ns - tool_ns) / 1e6 / iters;
    state.counters["ratio"] = static_cast<double>(action_ns) / static_cast<double>(bare_ns);
}

// The derive run the load action makes, started directly on the same key.
void BM_load_bare_derive(benchmark::State &state)
{
    const std::string in = key_file("bare.pem"), out = key_file("bare.pub.pem");
    bench::quiet_stdio quiet;
    for (auto _ : state)
        if (key_tool({"rsa", "-pubout", "-in", in.c_str(), "-out", out.c_str()}) != 0) {
            state.SkipWithError("the derive run failed");
            break;
        }
}

// The generate action's two runs, started directly.
void BM_generate_bare_runs(benchmark::State &state)
{
    const std::string priv = key_file("bare-gen.pem"), pub = key_file("bare-gen.pub.pem");
    bench::quiet_stdio quiet;
    for (auto _ : state)
        if (key_tool({"genrsa", "-out", priv.c_str(), "2048"}) != 0 ||
            key_tool({"rsa", "-pubout", "-in", priv.c_str(), "-out", pub.c_str()}) != 0) {
            state.SkipWithError("the generation runs failed");
            break;
        }
}

// --- set-up ------------------------------------------------------------------

bool set_up()
{
    // A 2048-bit RSA key in PKCS #1 form (the armour the load action writes)
    // and its public key file, 451 bytes.
    if (!bench::make_key_dir())
        return false;
    auto body = bench::make_rsa_key("bare.pem", bench::key_form::pkcs1);
    if (!body || !bench::derive_public_key("bare.pem", "state.pub.pem"))
        return false;
    key_body = std::move(*body);
    return bench::start_plugin();
}

void register_all()
{
    benchmark::AddCustomContext("key_tool", KEY_TOOL);
    benchmark::AddCustomContext("public_key_bytes",
                                std::to_string(cftest::slurp(key_file("state.pub.pem")).size()));

    benchmark::RegisterBenchmark("state/public_key/plugin", BM_public_key_plugin);
    benchmark::RegisterBenchmark("state/public_key/open_fstat_read_close", BM_public_key_raw);
    benchmark::RegisterBenchmark("state/public_key/syscalls_of_plugin",
                                 BM_public_key_plugin_syscalls);
    benchmark::RegisterBenchmark("state/public_key/syscalls_with_one_read",
                                 BM_public_key_one_read_syscalls);
    benchmark::RegisterBenchmark("state/key_length/plugin", BM_key_length_plugin);
    benchmark::RegisterBenchmark("state/algorithm/plugin", BM_algorithm_plugin);
    benchmark::RegisterBenchmark("state/algorithm/access", BM_algorithm_raw);
    benchmark::RegisterBenchmark("action/load/plugin", BM_load_plugin)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("action/load/bare_derive_run", BM_load_bare_derive)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("action/load/paired_with_bare_derive_run", BM_load_paired)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("action/generate/plugin", BM_generate_plugin)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("action/generate/bare_two_runs", BM_generate_bare_runs)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

} // namespace

int main(int argc, char **argv)
{
    return bench::gbench_main(argc, argv, {KEY_DIR, set_up, register_all, bench::stop_plugin});
}
