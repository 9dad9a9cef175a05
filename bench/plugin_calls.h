// What the benchmarks that call the plug-in's code directly share: a clock,
// the plug-in's callbacks called as the host calls them (their input nodes
// made as the tests make them, action_input.h), and the plug-in started in
// the tests' recording fake host.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "cofferbox/cofferbox.h"
#include "cofferbox/keystore.h"
#include "cofferbox/registration.h"
#include "fakehost.h"
#include "tests/support/action_input.h"
#include "tests/support/dp_call.h"

namespace bench {

constexpr char load_path[] = "/ietf-keystore:keystore/private-keys/load-private-key";
constexpr char gen_path[] = "/ietf-keystore:keystore/private-keys/generate-private-key";

// The plug-in's context once it has started; what every call below passes
// unless given another.
inline void *plugin_ctx = nullptr;

inline int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// An action callback called as the host calls it (it hands back no output).
inline int call_action(sr_action_tree_cb cb, const char *path, const sr_node_t *input, size_t count,
                       void *ctx = plugin_ctx)
{
    sr_node_t *output = nullptr;
    size_t output_cnt = 0;
    return cb(path, input, count, &output, &output_cnt, ctx);
}

// Until the registration that an action started and the key removals it
// left have ended.
inline void wait_for_registrations()
{
    cf_privkey_add_wait_all();
    cf::key_removals_wait();
}

// The state callback called as the host calls it.
inline int get_items(const char *xpath, sr_val_t **values, size_t *count, void *ctx = plugin_ctx)
{
    return cftest::call_provider(cf_privkey_get_cb, xpath, values, count, ctx);
}

// Starts the plug-in in a fresh fake host with both logs at `log_level`:
// errors only by default, as a daemon usually runs; false after saying so.
inline bool start_plugin(uint8_t log_level = 1)
{
    fakehost::reset();
    sr_ll_stderr = log_level;
    sr_ll_syslog = log_level;
    if (sr_plugin_init_cb(fakehost::session(), &plugin_ctx) != SR_ERR_OK) {
        fprintf(stderr, "the plug-in did not start\n");
        return false;
    }
    return true;
}

// Stops the plug-in that start_plugin started.
inline void stop_plugin() { sr_plugin_cleanup_cb(fakehost::session(), plugin_ctx); }

} // namespace bench
