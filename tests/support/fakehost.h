// A recording fake of the sysrepo 0.7 interface for the plug-in's unit
// tests: every call is recorded with its arguments, results can be scripted
// per call, and the callbacks that the plug-in registered can be invoked as
// the host would.
#pragma once

#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <sysrepo.h>
#include <sysrepo/plugins.h>
}

namespace fakehost {

struct call {
    std::string op;                // e.g. "sr_set_item"
    std::vector<std::string> args; // printed arguments, in order
};

struct subscription {
    std::string op; // the subscribe operation
    std::string path;
    void *callback;
    void *private_ctx;
    uint32_t priority; // change subscriptions only
    uint32_t opts;
    sr_subscription_ctx_t *handle;
    bool active;
};

// Forgets every call, script, hook and subscription; log levels back to 0.
// Connections and sessions that are open stay open, with nothing pending.
void reset();

// The session the tests hand to the plug-in.
sr_session_ctx_t *session();
sr_datastore_t current_ds();

// Connections that sr_connect made and sessions that sr_session_start made
// (each distinct from session()), not yet ended, in the order made;
// sr_disconnect ends a connection's sessions with it.
std::vector<sr_conn_ctx_t *> open_connections();
std::vector<sr_session_ctx_t *> open_sessions();
// The datastore a session is on (the test's or a started one).
sr_datastore_t ds_of(sr_session_ctx_t *session);

std::vector<call> calls();
// The ops of the recorded calls, in order.
std::vector<std::string> ops();

// The n-th call (1-based, counted from reset) of `op` returns `rc`.
void script(const std::string &op, int nth, int rc);

// Runs before `op` returns (on the caller's thread); may block.
void on_call(const std::string &op, std::function<void()> hook);

std::vector<subscription> subscriptions();
const subscription *find(const std::string &op, const std::string &path);

// Entries that a successful sr_commit stored, per datastore.
std::vector<std::string> committed(sr_datastore_t ds);
// The key names of those entries ("/ietf-keystore:…/private-key[name='k1']"
// gives "k1"), in the same order.
std::vector<std::string> committed_names(sr_datastore_t ds);

// The host's side of a callback, on the test's thread.
int get_items(const std::string &path, sr_val_t **values, size_t *count);
int action(const std::string &path, const sr_node_t *input, size_t input_cnt);
int change(const std::string &path, sr_notif_event_t event);

} // namespace fakehost
