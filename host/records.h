// The host library's inner records: connections (the engine and those
// attached to it), sessions, subscriptions, plug-ins. Lock order, outermost
// first: a connection's request lock, a session's lock, the engine's commit
// lock, its datastore lock, its subscription lock. A callback is never
// called with any of them held; a request waits for callbacks on the
// callback threads with its request lock held, as in 0.7, and the session
// that callbacks get takes no request lock.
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
    // The engine: datastores, subscriptions, callback threads.
    sr_conn_ctx_t *conn = nullptr;
    // The connection it was started on, whose request lock each of its
    // requests holds; null for the session that callbacks get.
    sr_conn_ctx_t *started_on = nullptr;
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
    // The engine whose datastores and subscriptions the connection's sessions
    // use: the connection itself when srh_connect made it, the engine it is
    // attached to when sr_connect made it (null once that engine is gone).
    // Only an engine has the members from `ctx` on.
    sr_conn_ctx_t *engine = this;
    std::string app_name; // sr_connect's
    // One request at a time through the sessions of this connection, from
    // its start to its answer (a commit's wait for its verifiers included).
    std::mutex request_m;
    // Guarded by the lock of the process's list of engines (attached.cpp):
    // `engine` of a connection that sr_connect made, the sessions started
    // on the connection and not stopped (not the plug-ins' own), and an
    // engine's connections that sr_connect attached to it.
    std::vector<sr_session_ctx_t *> sessions;
    std::vector<sr_conn_ctx_t *> attached;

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
    // The connection of the session that made it: an unsubscribe without a
    // session is a request of that connection.
    sr_conn_ctx_t *made_on = nullptr;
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

// Holds the request lock of the connection that `session` was started on
// for one request (nothing for the callbacks' session or a null one).
class request_guard {
  public:
    explicit request_guard(sr_session_ctx_t *session)
    {
        if (session && session->started_on)
            lock_ = std::unique_lock(session->started_on->request_m);
    }
    explicit request_guard(sr_conn_ctx_t *conn)
    {
        if (conn)
            lock_ = std::unique_lock(conn->request_m);
    }
    // Ends the request early: what follows waits for no other request.
    void unlock()
    {
        if (lock_.owns_lock())
            lock_.unlock();
    }

  private:
    std::unique_lock<std::mutex> lock_;
};

// Services of attached.cpp for the other units. An engine is in the
// process's list from its start until its end; sr_connect attaches to one
// of the list. The end of an engine stops the sessions of the connections
// still attached to it and detaches them.
void engine_started(sr_conn_ctx_t *engine);
void engine_ending(sr_conn_ctx_t *engine);
// Adds a session started on `conn` to its list; false (nothing added) when
// `conn` has been detached from its engine.
bool add_session(sr_conn_ctx_t *conn, sr_session_ctx_t *session);
// Takes a session out of its connection's list (if it is there).
void remove_session(sr_session_ctx_t *session);
// While it lives, sr_connect on this thread attaches to `engine` (the host
// calls a plug-in's init or cleanup).
class plugin_call_scope {
  public:
    explicit plugin_call_scope(sr_conn_ctx_t *engine);
    ~plugin_call_scope();
    plugin_call_scope(const plugin_call_scope &) = delete;
    plugin_call_scope &operator=(const plugin_call_scope &) = delete;

  private:
    sr_conn_ctx_t *saved_;
};

// Services of connection.cpp: sessions started on `conn` (any connection)
// and their stop, which drops what they left subscribed.
int session_start(sr_conn_ctx_t *conn, sr_datastore_t ds, sr_session_ctx_t **session);
void session_stop(sr_session_ctx_t *session);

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
