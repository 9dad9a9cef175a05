// The host library's inner records: connection, sessions, subscriptions,
// callback threads. Lock order, outermost first: a session's lock, the
// connection's commit lock, its datastore lock, its subscription lock; a
// callback is never called with any of them held.
#pragma once

#include <dlfcn.h>
#include <libyang/libyang.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/sr_host.h"
#include <sysrepo/plugins.h>
#include "interface/sr07_impl.h"

namespace srh {

// --- errors and the host's own log ------------------------------------------

// Records the detail of a failure for srh_last_error() and returns `rc`.
int fail(int rc, std::string detail);
void clear_error();
const std::string &last_error_text();

// Runs an API body; no exception crosses the C boundary.
template <class F> int guarded(F &&body)
{
    try {
        clear_error();
        return body();
    } catch (const std::bad_alloc &) {
        return fail(SR_ERR_NOMEM, "out of memory");
    } catch (...) {
        return fail(SR_ERR_INTERNAL, "unexpected failure inside the host library");
    }
}
// The calling thread's last libyang error of `ctx`, with its data path.
std::string ly_detail(const ly_ctx *ctx);
// A libyang failure as the sysrepo code that fits it, detail recorded.
int ly_fail(const ly_ctx *ctx, LY_ERR err, const std::string &what);

enum class level { err = 1, wrn = 2, inf = 3, dbg = 4 };
void log(level lvl, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// --- libyang trees owned -----------------------------------------------------

struct tree_deleter {
    void operator()(lyd_node *node) const { lyd_free_siblings(node); }
};
using tree = std::unique_ptr<lyd_node, tree_deleter>;

// A tree whose first top-level sibling may change while it is edited.
struct owned_tree {
    lyd_node *first = nullptr;
    owned_tree() = default;
    explicit owned_tree(lyd_node *f) : first(f) {}
    ~owned_tree() { lyd_free_all(first); }
    owned_tree(const owned_tree &) = delete;
    owned_tree &operator=(const owned_tree &) = delete;
    lyd_node *release()
    {
        lyd_node *f = first;
        first = nullptr;
        return f;
    }
};

// A libyang set (of schema or data nodes; the nodes are not its own), freed
// with its owner. out() is for the libyang call that makes it.
class owned_set {
  public:
    owned_set() = default;
    ~owned_set() { ly_set_free(set_, nullptr); }
    owned_set(const owned_set &) = delete;
    owned_set &operator=(const owned_set &) = delete;
    ly_set **out()
    {
        ly_set_free(set_, nullptr);
        set_ = nullptr;
        return &set_;
    }
    ly_set *get() const { return set_; }
    ly_set *operator->() const { return set_; }
    explicit operator bool() const { return set_ != nullptr; }

  private:
    ly_set *set_ = nullptr;
};

// Copies all siblings of `first` (null for an empty tree).
tree dup_tree(const lyd_node *first);
// Frees the nodes of `set`, keeping `first` the first top-level sibling.
void free_nodes(lyd_node *&first, ly_set *set);
// First top-level sibling of the tree that `node` is in (null stays null).
lyd_node *top_first(lyd_node *node);

// --- value conversion ---------------------------------------------------------

// Types whose data is a text that the value owns.
// The sysrepo type of a leaf's (resolved) value type; SR_UNKNOWN_T for none.
sr_type_t sr_type_of(const lysc_node *leaf);
// The JSON-format text libyang takes for a value, or a failure (detail set).
// Binary values lose their line feeds (libyang refuses them in base64).
int value_text(const sr_val_t *value, const lysc_node *leaf, std::optional<std::string> &text);
// Is `text` valid UTF-8 of characters that YANG data may hold (XML's Char)?
// libyang takes other bytes into a tree but can't parse them back, so a
// datastore holding them could not be loaded again.
bool yang_text_ok(const char *text);
// Fills `dst` (zeroed) from `node` as 0.7 builds action input; module_name
// is set when `parent` is null or of another module. Children are linked in.
bool fill_node(sr_node_t *dst, const lyd_node *node, const lyd_node *parent);
// Frees what a node holds (texts, children), not the node itself.
void free_node_content(sr_node_t *node);
// 0.7's printed instance path: single-quoted key predicates, double quotes
// only for a key value that holds an apostrophe.
std::string instance_path(const lyd_node *node);

// Does `ancestor` equal `node` or lie above it in the schema?
bool schema_covers(const lysc_node *ancestor, const lysc_node *node);

// --- callback threads --------------------------------------------------------

// A queue served by `n` threads of the host, started with the first job.
// Every job runs with in_callback() true on its thread.
class worker_pool {
  public:
    explicit worker_pool(unsigned n);
    ~worker_pool();
    worker_pool(const worker_pool &) = delete;
    worker_pool &operator=(const worker_pool &) = delete;
    // False (the job dropped) once the pool is stopping.
    bool post(std::function<void()> job);
    // Ends the threads after the jobs queued so far.
    void stop();

  private:
    void run();
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    unsigned size_;
    bool stopping_ = false;
};

bool in_callback();

// What a job on a callback thread shares with the client thread that waits
// for it: the job's result, how many steps it has finished, whether it is
// done, and whether the client gave up (the job then skips what is left).
// The job may outlive the wait, so both hold it by shared_ptr.
template <class Result> struct handoff {
    std::mutex m;
    std::condition_variable cv;
    Result result{};
    std::chrono::steady_clock::time_point last_step{};
    bool done = false;
    bool cancelled = false;

    // On the job's thread: false once the client has given up.
    bool wanted()
    {
        std::lock_guard lock(m);
        return !cancelled;
    }
    // On the job's thread: `record` updates the result under the lock, and
    // the client's time limit starts anew. Nobody is woken for a step: the
    // client looks at the time of the last one when its wait runs out.
    template <class F> void step(F &&record)
    {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(m);
        record(result);
        last_step = now;
    }
    void finish()
    {
        {
            std::lock_guard lock(m);
            done = true;
        }
        cv.notify_all();
    }
};

// Runs `job(handoff &)` on `pool` and waits until it has finished, giving up
// (and telling the job so) when `timeout` passes without the job finishing a
// step (or, for a job without steps, the job as a whole). Holds `lock` on the handoff when it
// returns: true when the job is done, false on a timeout or when the pool is stopping.
template <class Result, class Job>
bool run_on(worker_pool &pool, const std::shared_ptr<handoff<Result>> &h, Job job,
            std::chrono::milliseconds timeout, std::unique_lock<std::mutex> &lock)
{
    const bool posted = pool.post([h, job = std::move(job)]() mutable {
        try {
            job(*h);
        } catch (...) {
            // Out of memory on the callback thread: the client gets the
            // job's result as it stands, the host goes on.
            log(level::err, "A callback job failed (out of memory).");
        }
        h->finish();
    });
    const auto start = std::chrono::steady_clock::now();
    lock = std::unique_lock(h->m);
    if (!posted)
        return false;
    for (;;) {
        const auto deadline = std::max(start, h->last_step) + timeout;
        if (h->cv.wait_until(lock, deadline, [&] { return h->done; }))
            return true;
        if (std::chrono::steady_clock::now() >= std::max(start, h->last_step) + timeout) {
            h->cancelled = true;
            return false;
        }
    }
}

// A lock that can be waited for with a time limit (std::timed_mutex waits
// with pthread_mutex_clocklock, which the thread sanitizer does not know).
class timed_lock {
  public:
    template <class Duration> bool try_lock_for(Duration d)
    {
        std::unique_lock lock(m_);
        if (!cv_.wait_for(lock, d, [this] { return !held_; }))
            return false;
        held_ = true;
        return true;
    }
    void unlock()
    {
        {
            std::lock_guard lock(m_);
            held_ = false;
        }
        cv_.notify_one();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
};

// Holds a timed_lock taken with try_lock_for.
class timed_guard {
  public:
    explicit timed_guard(timed_lock &lock) : lock_(lock) {}
    ~timed_guard()
    {
        if (owned_)
            lock_.unlock();
    }
    timed_guard(const timed_guard &) = delete;
    timed_guard &operator=(const timed_guard &) = delete;
    template <class Duration> bool try_lock_for(Duration d)
    {
        return owned_ = lock_.try_lock_for(d);
    }

  private:
    timed_lock &lock_;
    bool owned_ = false;
};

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

// Connection services used across the library's units.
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

// "15 s", "2.5 s": a timeout as the messages name it.
std::string seconds_text(std::chrono::milliseconds ms);

} // namespace srh
