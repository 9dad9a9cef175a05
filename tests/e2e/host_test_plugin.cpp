// A plug-in for the host's own tests: its init keeps the daemon's session
// and opens a connection and a session of its own with sr_connect, as a
// plug-in that registers from a thread of its own does; its cleanup calls
// the test's hook, then ends them.
#include "host_test_plugin.h"

extern "C" {

__attribute__((visibility("default"))) host_test_plugin_state host_test_plugin{};

__attribute__((visibility("default"))) int sr_plugin_init_cb(sr_session_ctx_t *session,
                                                             void **private_ctx)
{
    host_test_plugin_state &state = host_test_plugin;
    state = host_test_plugin_state{};
    state.daemon_session = session;
    state.connect_rc = sr_connect("host-test-plugin", SR_CONN_DEFAULT, &state.own_conn);
    if (state.connect_rc == SR_ERR_OK)
        state.session_rc =
            sr_session_start(state.own_conn, SR_DS_STARTUP, SR_SESS_DEFAULT, &state.own_session);
    *private_ctx = &state;
    return SR_ERR_OK;
}

__attribute__((visibility("default"))) void sr_plugin_cleanup_cb(sr_session_ctx_t *,
                                                                 void *private_ctx)
{
    auto *state = static_cast<host_test_plugin_state *>(private_ctx);
    if (state->on_cleanup)
        state->on_cleanup(state->cleanup_arg);
    if (state->own_session)
        sr_session_stop(state->own_session);
    sr_disconnect(state->own_conn);
}
}
