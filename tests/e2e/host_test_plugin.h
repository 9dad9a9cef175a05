// The host tests' own plug-in (host_test_plugin.cpp) as the tests see it:
// what its init kept and made, reached with dlsym("host_test_plugin") while
// the plug-in is loaded, and a hook that its cleanup calls first.
#pragma once

#include <sysrepo.h>

extern "C" {

struct host_test_plugin_state {
    sr_session_ctx_t *daemon_session; // the session init got
    int connect_rc;                   // sr_connect, then sr_session_start, at init
    int session_rc;
    sr_conn_ctx_t *own_conn;
    sr_session_ctx_t *own_session; // on startup, as the daemon's
    void (*on_cleanup)(void *arg);
    void *cleanup_arg;
};
}
