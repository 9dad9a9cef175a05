// Which heap blocks outlive a request: run under valgrind, the check counts
// the live blocks of the whole process before the start, after it, after
// each kind of request (and after the host has freed what it was handed and
// every registration has ended), and after the stop. Between requests only
// the context record may be alive. Writes one JSON object to argv[1].
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <valgrind/memcheck.h>

#include <functional>
#include <optional>
#include <string>

#include "key_dir.h"
#include "plugin_calls.h"

extern "C" sr_session_ctx_t *nullhost_session();

namespace {

FILE *out = nullptr;
bool first_point = true;
long base_blocks = 0;
int misses = 0;

long live_blocks()
{
    unsigned long leaked = 0, dubious = 0, reachable = 0, suppressed = 0;
    VALGRIND_DO_QUICK_LEAK_CHECK;
    VALGRIND_COUNT_LEAK_BLOCKS(leaked, dubious, reachable, suppressed);
    return static_cast<long>(leaked + dubious + reachable + suppressed);
}

// Records the live blocks above the count before the start; `expected` is
// what the plug-in may hold at that point.
void checkpoint(const char *what, long expected)
{
    const long blocks = live_blocks() - base_blocks;
    if (blocks != expected) {
        ++misses;
        fprintf(stderr,
                "heap check: %s: %ld plug-in blocks alive, expected %ld (valgrind's log lists "
                "every live block with its stack)\n",
                what, blocks, expected);
        VALGRIND_DO_LEAK_CHECK;
    }
    fprintf(out, "%s\n    {\"point\": \"%s\", \"blocks\": %ld, \"expected\": %ld}",
            first_point ? "" : ",", what, blocks, expected);
    first_point = false;
}

// One state request as the host makes it, freeing what it was handed.
int state_request(const char *leaf, const char *key, void *ctx)
{
    char xpath[256];
    snprintf(xpath, sizeof xpath, "/ietf-keystore:keystore/private-keys/private-key[name='%s']/%s",
             key, leaf);
    sr_val_t *values = nullptr;
    size_t count = 0;
    const int rc = bench::get_items(xpath, &values, &count, ctx);
    if (rc == SR_ERR_OK && count)
        sr_free_values(values, count);
    return rc;
}

// An action as the host makes it, and the registration it started ended.
int action(sr_action_tree_cb cb, const char *path, const sr_node_t *input, size_t count, void *ctx)
{
    const int rc = bench::call_action(cb, path, input, count, ctx);
    bench::wait_for_registrations();
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    const bool cold = argc == 3 && strcmp(argv[2], "--cold") == 0;
    const bool warm_thread_cache = !cold;
    if (argc < 2 || argc > 3 || (argc == 3 && !cold)) {
        fprintf(stderr, "usage: valgrind %s RESULT.json [--cold]\n", argv[0]);
        return 2;
    }
    if (!RUNNING_ON_VALGRIND) {
        fprintf(stderr, "heap check: run me under valgrind\n");
        return 2;
    }
    std::optional<std::string> body;
    if (bench::make_key_dir())
        body = bench::make_rsa_key("heapcheck-fixture.pem", bench::key_form::pkcs1);
    out = fopen(argv[1], "w");
    if (!body || !out) {
        fprintf(stderr, "heap check: no fixture key or no result file\n");
        return 2;
    }
    fprintf(out, "{\n  \"thread_cache_warmed\": %s,\n  \"points\": [",
            warm_thread_cache ? "true" : "false");

    using bench::gen_path;
    using bench::load_path;
    const sr_node_t load_in[] = {cftest::name("k1"), cftest::private_key(body->c_str())};
    const sr_node_t gen_in[] = {cftest::name("k2"), cftest::algorithm("rsa"),
                                cftest::key_length(1024)};
    const sr_node_t bad_in[] = {cftest::name("a/b"), cftest::private_key(body->c_str())};
    const sr_node_t ec_in[] = {cftest::name("k3"), cftest::algorithm("ec")};

    void *ctx = nullptr;

    struct request {
        const char *what;
        int expect_rc;
        std::function<int()> run;
    };
    const request requests[] = {
        {"load-private-key", SR_ERR_OK,
         [&] { return action(cf_privkey_load_cb, load_path, load_in, 2, ctx); }},
        {"generate-private-key", SR_ERR_OK,
         [&] { return action(cf_privkey_gen_cb, gen_path, gen_in, 3, ctx); }},
        {"public-key", SR_ERR_OK, [&] { return state_request("public-key", "k1", ctx); }},
        {"algorithm", SR_ERR_OK, [&] { return state_request("algorithm", "k2", ctx); }},
        {"key-length", SR_ERR_OK, [&] { return state_request("key-length", "k1", ctx); }},
        {"state of a key without files", SR_ERR_IO,
         [&] { return state_request("public-key", "none", ctx); }},
        {"load with a refused name", SR_ERR_INTERNAL,
         [&] { return action(cf_privkey_load_cb, load_path, bad_in, 2, ctx); }},
        {"generate with another algorithm", SR_ERR_UNSUPPORTED,
         [&] { return action(cf_privkey_gen_cb, gen_path, ec_in, 2, ctx); }},
        {"private-key change", SR_ERR_OK,
         [&] {
             return cf_privkey_change_cb(nullhost_session(),
                                         "/ietf-keystore:keystore/private-keys/private-key",
                                         SR_EV_APPLY, ctx);
         }},
        {"trusted-certificates change", SR_ERR_OK,
         [&] {
             return cf_cert_change_cb(nullhost_session(),
                                      "/ietf-keystore:keystore/trusted-certificates", SR_EV_APPLY,
                                      ctx);
         }},
    };
    // glibc keeps the stacks of ended threads for the next ones, each with
    // a heap block for its thread-local storage table: a cache of the C
    // library that any host with threads has already filled. Fill it before
    // counting, so that it isn't taken for the plug-in's (musl keeps none),
    // with as many threads at once as an action may start: its
    // registration's and a spare key's refill's.
    if (warm_thread_cache) {
        static pthread_barrier_t both; // each thread waits for the other
        pthread_barrier_init(&both, nullptr, 2);
        pthread_t t[2];
        for (pthread_t &each : t)
            pthread_create(
                &each, nullptr,
                [](void *) -> void * {
                    pthread_barrier_wait(&both);
                    return nullptr;
                },
                nullptr);
        for (pthread_t each : t)
            pthread_join(each, nullptr);
        pthread_barrier_destroy(&both);
    }
    base_blocks = live_blocks();
    const int rc = sr_plugin_init_cb(nullhost_session(), &ctx);
    if (rc != SR_ERR_OK) {
        fprintf(stderr, "heap check: the plug-in did not start (%d)\n", rc);
        return 1;
    }
    checkpoint("after start", 1);
    int wrong_results = 0;
    for (const auto &r : requests) {
        const int got = r.run();
        if (got != r.expect_rc) {
            ++wrong_results;
            fprintf(stderr, "heap check: %s answered %d, expected %d\n", r.what, got, r.expect_rc);
        }
        char what[128];
        snprintf(what, sizeof what, "after %s", r.what);
        checkpoint(what, 1);
    }
    sr_plugin_cleanup_cb(nullhost_session(), ctx);
    checkpoint("after stop", 0);
    fprintf(out, "\n  ],\n  \"misses\": %d,\n  \"wrong_results\": %d\n}\n", misses, wrong_results);
    fclose(out);
    return misses || wrong_results ? 1 : 0;
}
