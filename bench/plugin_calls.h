// What the benchmarks that call the plug-in's code directly share: a clock,
// the key tool run beside the plug-in's, action input nodes, an action call
// as the host makes it, and the plug-in started in the tests' recording
// fake host.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>

#include <initializer_list>

#include "child.h"
#include "cofferbox/cofferbox.h"
#include "fakehost.h"

namespace bench {

inline int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Runs the key tool at `tool` with `args` (sub-command first, as the
// plug-in does): its exit status, or -1 when it did not end normally.
inline int run_key_tool(const char *tool, std::initializer_list<const char *> args)
{
    char *argv[16];
    size_t n = 0;
    for (const char *a : args)
        argv[n++] = const_cast<char *>(a);
    argv[n] = nullptr;
    const int status = run_child(start_method::posix_spawn, tool, argv);
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline sr_node_t node(sr_type_t type, const char *text)
{
    sr_node_t n{};
    n.type = type;
    n.data.string_val = const_cast<char *>(text);
    return n;
}

// An action callback called as the host calls it (it hands back no output).
inline int call_action(sr_action_tree_cb cb, const char *path, const sr_node_t *input, size_t count,
                       void *plugin_ctx)
{
    sr_node_t *output = nullptr;
    size_t output_cnt = 0;
    return cb(path, input, count, &output, &output_cnt, plugin_ctx);
}

// Starts the plug-in in a fresh fake host with errors only in both logs, as
// a daemon usually runs; false after saying so.
inline bool start_plugin(void **plugin_ctx)
{
    fakehost::reset();
    sr_ll_stderr = 1;
    sr_ll_syslog = 1;
    if (sr_plugin_init_cb(fakehost::session(), plugin_ctx) != SR_ERR_OK) {
        fprintf(stderr, "the plug-in did not start\n");
        return false;
    }
    return true;
}

} // namespace bench
