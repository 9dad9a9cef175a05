// Operational reads of N keys through the project's own host: the plug-in
// (built for a key directory of the benchmark's own) is loaded as the
// plug-in daemon loads it, running holds N private-key entries whose public
// key files exist, and one srh_get of the private-key list merges the state
// leaves of all N keys. The cost per key should not grow with N.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench_main.h"
#include "key_dir.h"
#include "host/sr_host.h"

#ifndef PLUGIN_PATH
#error "PLUGIN_PATH must be set by the build"
#endif
#ifndef YANG_DIR
#error "YANG_DIR must be set by the build"
#endif
#ifndef REPO_DIR
#error "REPO_DIR must be set by the build"
#endif

namespace {

// Without a key predicate this path selects every list entry, so configure can clear them all with
// one delete.
constexpr char list_path[] = "/ietf-keystore:keystore/private-keys/private-key";
constexpr char keys_path[] = "/ietf-keystore:keystore/private-keys";

sr_conn_ctx_t *conn = nullptr;
sr_session_ctx_t *session = nullptr;
srh_plugin_t *plugin = nullptr;
std::string public_key; // a 451-byte public key file's content
// The entry count that running was last committed with. No benchmark argument equals -1, so the
// first configure call has to write.
long configured = -1;

std::string key_file(long i) { return bench::key_file("k" + std::to_string(i) + ".pub.pem"); }

// Running holds exactly the entries k0 .. k(n-1), each with its public key file.
bool configure(long n, std::string *why)
{
    // The library may call the benchmark function several times for one argument while it looks
    // for an iteration count; repeats reuse the committed entries.
    if (configured == n)
        return true;
    // The old list goes in a commit of its own, so the new entries start from an empty list
    // whatever count ran before.
    if (srh_delete_item(session, list_path) != SR_ERR_OK || sr_commit(session) != SR_ERR_OK) {
        *why = std::string("clearing running failed: ") + srh_last_error();
        return false;
    }
    std::string data = R"({"ietf-keystore:keystore":{"private-keys":{"private-key":[)";
    for (long i = 0; i < n; ++i) {
        if (i)
            data += ',';
        data += R"({"name":"k)" + std::to_string(i) + "\"}";
        // The temporary stream closes at the end of this statement, so each key file is closed
        // before the commit below makes its entry part of running.
        std::ofstream(key_file(i), std::ios::binary) << public_key;
    }
    // Closes the list, then the three objects opened above. With n = 2 the list reads
    // [{"name":"k0"},{"name":"k1"}].
    data += "]}}}";
    if (srh_edit(session, data.c_str()) != SR_ERR_OK || sr_commit(session) != SR_ERR_OK) {
        *why = std::string("configuring running failed: ") + srh_last_error();
        return false;
    }
    // Reached only after both commits succeeded, as the early return above relies on this number.
    configured = n;
    return true;
}

// Counts matches by restarting one character after each, so overlapping ones count too: "aa"
// occurs twice in "aaa".
size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

void BM_read_keys(benchmark::State &state)
{
    const long n = state.range(0);
    std::string why;
    if (!configure(n, &why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    // Once, untimed: every key is there with its public key.
    char *text = nullptr;
    // The search text includes both quotes, so a longer member name that merely starts with
    // public-key does not match. For n = 1000 exactly 1000 matches must be found.
    if (srh_get(session, keys_path, SRH_JSON, &text) != SR_ERR_OK || !text ||
        count(text, "\"public-key\"") != static_cast<size_t>(n)) {
        state.SkipWithError("the read did not give every key's public key");
        // Serves the failed call and the wrong count alike, since free accepts null.
        free(text);
        return;
    }
    free(text);
    for (auto _ : state) {
        text = nullptr;
        if (srh_get(session, keys_path, SRH_JSON, &text) != SR_ERR_OK) {
            state.SkipWithError("the read failed");
            break;
        }
        // The caller owns the returned text. Freeing it here is part of the timed iteration and
        // keeps memory from growing with the iteration count.
        free(text);
    }
    state.counters["keys"] = static_cast<double>(n);
    // The rate flag gives n * iterations / elapsed time, and kInvert turns that into seconds per
    // key. With n = 100, 10 iterations in 0.02 s are 50000 keys per second, so the counter holds
    // 0.00002, which is 20 microseconds.
    state.counters["per_key_us"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

bool set_up()
{
    std::error_code ec;
    std::filesystem::remove_all(REPO_DIR, ec);
    std::filesystem::create_directories(REPO_DIR, ec);
    // A 2048-bit RSA key as genrsa writes it, and its public key file.
    if (!bench::make_key_dir() || !bench::make_rsa_key("fixture.pem", bench::key_form::pkcs8) ||
        !bench::derive_public_key("fixture.pem", "fixture.pub.pem"))
        return false;
    public_key = cftest::slurp(bench::key_file("fixture.pub.pem"));

    sr_log_stderr(SR_LL_ERR);
    sr_log_syslog(SR_LL_NONE);
    if (srh_connect(YANG_DIR, REPO_DIR, &conn) != SR_ERR_OK ||
        srh_session_start(conn, SR_DS_RUNNING, &session) != SR_ERR_OK ||
        srh_plugin_load(conn, PLUGIN_PATH, &plugin) != SR_ERR_OK) {
        fprintf(stderr, "the host did not start with the plug-in: %s\n", srh_last_error());
        return false;
    }
    return true;
}

void register_all()
{
    benchmark::AddCustomContext("public_key_bytes", std::to_string(public_key.size()));
    benchmark::RegisterBenchmark("host/get_private_keys", BM_read_keys)
        ->ArgName("keys")
        ->Arg(1)
        ->Arg(10)
        ->Arg(100)
        ->Arg(1000)
        ->Arg(10000)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
}

void tear_down()
{
    srh_plugin_unload(plugin);
    srh_session_stop(session);
    srh_disconnect(conn);
}

} // namespace

int main(int argc, char **argv)
{
    return bench::gbench_main(argc, argv, {KEY_DIR, set_up, register_all, tear_down});
}
