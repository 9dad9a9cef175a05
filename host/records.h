// The host library's inner records: connection, sessions, subscriptions,
// plug-ins. Lock order, outermost first: a session's lock, the
// connection's commit lock, its datastore lock, its subscription lock; a
// callback is never called with any of them held.
#pragma once

#include <dlfcn.h>
#include <libyang/libyang.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/sr_host.h"
#include "host/trees.h"
#include "host/workers.h"

namespace srh {

// --- plug-ins ----------------------------------------------------------------

struct dl_closer {
    void operator()(void *handle) const { dlclose(handle); }
};
// A library opened with dlopen, closed with its owner.
using dl_handle = std::unique_ptr<void, dl_closer>;

// --- subscriptions -----------------------------------------------------------

enum class sub_kind { change, provider, action };

struct sub_entry {
    sub_kind kind;
    std::string xpath;
    const lysc_node *snode = nullptr;
    union {
        sr_subtree_change_cb change;
        sr_dp_get_items_cb provider;
        sr_action_tree_cb action;
    } cb{};
    void *private_ctx = nullptr;
    uint32_t priority = 0;
    uint32_t opts = 0;
    sr_session_ctx_t *session = nullptr;
    sr_subscription_ctx_t *handle = nullptr;
    // Guarded by the connection's subscription lock.
    bool removed = false;
    int in_flight = 0;
    std::vector<std::thread::id> running_on;
};
using sub_ptr = std::shared_ptr<sub_entry>;

// An edit waiting in a session for its commit.
struct edit_op {
    enum kind_t { set, merge, remove } kind;
    std::string xpath;
    std::optional<std::string> value;
    uint32_t opts = 0;
    tree data; // merge only
};

} // namespace srh

struct sr_session_ctx_s {
    sr_conn_ctx_t *conn = nullptr;
    std::mutex m;
    sr_datastore_t ds = SR_DS_RUNNING;
    bool read_only = false;
    // Pending edits per datastore: the operations for the commit, and the
    // tree they make of the datastore as it was at the first of them.
    std::vector<srh::edit_op> ops[2];
    srh::tree work[2];
    bool has_work[2] = {false, false};
};

struct sr_conn_ctx_s {
    ly_ctx *ctx = nullptr;
    std::string repo;
    int lock_fd = -1;

    // Commits (and running rebuilt for a new subscriber) one at a time.
    srh::timed_lock commit_m;
    // The two datastores; index = sr_datastore_t (startup 0, running 1).
    std::mutex ds_m;
    std::condition_variable ds_cv; // signalled after every stored commit
    lyd_node *ds[2] = {nullptr, nullptr};

    std::mutex sub_m;
    std::condition_variable sub_cv; // a callback ended
    std::vector<srh::sub_ptr> subs;

    srh_options_t opts{};
    // Every callback runs on `events`, as in 0.7; with more than one
    // callback thread asked for, actions run on the pool `actions` instead.
    std::unique_ptr<srh::worker_pool> events;
    std::unique_ptr<srh::worker_pool> actions;
    srh::worker_pool &action_threads() { return actions ? *actions : *events; }
    std::chrono::milliseconds action_timeout() const
    {
        return std::chrono::milliseconds(opts.action_timeout_ms);
    }
    std::chrono::milliseconds commit_timeout() const
    {
        return std::chrono::milliseconds(opts.commit_timeout_ms);
    }
    std::chrono::milliseconds provider_timeout() const
    {
        return std::chrono::milliseconds(opts.provider_timeout_ms);
    }
    // The read-only session that change callbacks receive.
    std::unique_ptr<sr_session_ctx_t> event_session;

    // Wakes up waits that the shutdown ends.
    std::mutex life_m;
    std::condition_variable life_cv;
    bool closing = false;
};

struct sr_subscription_ctx_s {
    sr_conn_ctx_t *conn = nullptr;
    std::vector<srh::sub_ptr> subs;
};

struct srh_plugin_s {
    sr_conn_ctx_t *conn = nullptr;
    std::string path;
    srh::dl_handle dl;
    int (*init)(sr_session_ctx_t *, void **) = nullptr;
    void (*cleanup)(sr_session_ctx_t *, void *) = nullptr;
    // The plug-in's own session; it ends before the library is closed.
    std::unique_ptr<sr_session_ctx_t> session;
    void *private_ctx = nullptr;
};

namespace srh {

// Services of subscriptions.cpp and commits.cpp for the other units.
// Is the schema node inside a subtree that a non-passive change
// subscription has enabled in running (or above one)?
bool running_enabled(sr_conn_ctx_t *conn, const lysc_node *snode);
// Calls `fn` for the subscription unless it has been removed; counts it as
// in flight meanwhile. False when it was not called.
bool call_sub(sr_conn_ctx_t *conn, const sub_ptr &sub, const std::function<void()> &fn);
// Drops the subscriptions that `session` made and still stand (with a
// warning naming `who`).
void drop_session_subs(sr_session_ctx_t *session, const char *who);
// Resolves a subscription or request path to its schema node.
int find_schema(const ly_ctx *ctx, const char *xpath, const lysc_node *&snode);
// Applies `op` to the session's working copy of its current datastore and
// queues it for the commit; on failure neither changes. The caller holds
// the session's lock.
int session_add_op(sr_session_ctx_t *session, edit_op op);

} // namespace srh
