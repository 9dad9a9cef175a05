// A connection and its engine: the schema context from a YANG folder, the
// repository (locked for this process, the datastores loaded), the callback
// threads; and the sessions that clients start on a connection, each of
// whose requests holds that connection's request lock.
#include "host/errors.h"
#include "host/export.h"
#include "host/log.h"
#include "host/records.h"
#include "host/repo_lock.h"
#include "host/store.h"

#include <algorithm>
#include <filesystem>
#include <unistd.h>

namespace srh {

namespace {

// Also runs, through conn_deleter, for a connection that connect() gave up halfway, so pools,
// context and lock may not exist yet.
void destroy(sr_conn_ctx_t *conn)
{
    if (!conn)
        return;
    {
        // Must come before the pools are stopped: a callback waiting in commit() returns only once
        // it sees `closing` or its timeout has passed.
        std::lock_guard lock(conn->life_m);
        conn->closing = true;
    }
    conn->life_cv.notify_all();
    // Actions first: one still running may need the event thread.
    if (conn->actions)
        conn->actions->stop();
    if (conn->events)
        conn->events->stop();
    engine_ending(conn);
    // Several subscriptions can share a handle, so each handle is collected once; deleting it per
    // subscription would free it twice. The handles are gathered first because they are found
    // through the subscriptions.
    std::vector<sr_subscription_ctx_t *> handles;
    for (const auto &sub : conn->subs)
        if (std::find(handles.begin(), handles.end(), sub->handle) == handles.end())
            handles.push_back(sub->handle);
    conn->subs.clear();
    for (auto *handle : handles)
        delete handle;
    conn->event_session.reset();
    // Data nodes point into the schema, so both trees go before the context.
    lyd_free_all(conn->ds[0]);
    lyd_free_all(conn->ds[1]);
    if (conn->ctx)
        ly_ctx_destroy(conn->ctx);
    // The repository stays locked until everything that uses it is gone, so no other process can
    // take it over too early.
    if (conn->lock_fd >= 0)
        close(conn->lock_fd);
    delete conn;
}

// Makes each early return in connect() release whatever has been built so far.
struct conn_deleter {
    void operator()(sr_conn_ctx_t *conn) const { destroy(conn); }
};

int load_modules(sr_conn_ctx_t *conn, const std::string &dir)
{
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string file = entry.path().filename().string();
        // The length test skips a file called just ".yang" and keeps size() - 5 from wrapping
        // around for shorter names.
        if (file.size() <= 5 || file.compare(file.size() - 5, 5, ".yang") != 0)
            continue;
        names.push_back(file.substr(0, std::min(file.find('@'), file.size() - 5)));
    }
    // A folder that can't be opened gives an empty loop with `ec` set, so this check has to
    // precede the one for no modules.
    if (ec)
        return fail(SR_ERR_INIT_FAILED,
                    "cannot read the YANG folder \"" + dir + "\": " + ec.message());
    // A module present in several revisions gives its name several times. Sorting brings these
    // together for unique() and makes the load order independent of the directory's. With no
    // revision asked for, libyang takes the latest it finds.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (names.empty())
        return fail(SR_ERR_INIT_FAILED, "no YANG module in \"" + dir + "\"");
    for (const auto &name : names)
        if (!ly_ctx_load_module(conn->ctx, name.c_str(), nullptr, nullptr))
            return fail(SR_ERR_INIT_FAILED,
                        "cannot load the module " + name + ": " + ly_detail(conn->ctx));
    return SR_ERR_OK;
}

void options_default(srh_options_t *opts)
{
    // With a single callback thread connect() creates no pool for actions. The timeouts are in
    // milliseconds: 15000 is 15 s.
    opts->callback_threads = 1;
    opts->action_timeout_ms = 15000;
    opts->commit_timeout_ms = 10000;
    opts->provider_timeout_ms = 2000;
    opts->lock_timeout_ms = -1;
}

// Builds the engine in order of dependence: the schema first, then the lock, then the datastores,
// then the threads. `out` is written only on success; on failure the connection is destroyed
// again.
int connect(const char *yang_dir, const char *repo_dir, const srh_options_t *opts,
            sr_conn_ctx_t **out)
{
    if (!yang_dir || !repo_dir || !out)
        return fail(SR_ERR_INVAL_ARG, "a connection needs a YANG folder and a repository");
    if (opts && opts->callback_threads == 0)
        return fail(SR_ERR_INVAL_ARG, "a connection needs at least one callback thread");
    ly_log_options(LY_LOSTORE_LAST); // errors are reported through the callers
    std::unique_ptr<sr_conn_ctx_t, conn_deleter> conn(new sr_conn_ctx_t);
    if (opts)
        conn->opts = *opts;
    else
        options_default(&conn->opts);
    if (ly_ctx_new(yang_dir, 0, &conn->ctx) != LY_SUCCESS)
        return fail(SR_ERR_INIT_FAILED,
                    std::string("cannot use the YANG folder \"") + yang_dir + "\"");
    int rc = load_modules(conn.get(), yang_dir);
    if (rc != SR_ERR_OK)
        return rc;

    conn->repo = repo_dir;
    // "/a/b//" becomes "/a/b", while "/" stays as it is.
    while (conn->repo.size() > 1 && conn->repo.back() == '/')
        conn->repo.pop_back();
    std::error_code ec;
    std::filesystem::create_directories(conn->repo, ec);
    if (ec)
        return fail(SR_ERR_IO,
                    "cannot create the repository \"" + conn->repo + "\": " + ec.message());
    // Comes before store_open, so the datastores are not loaded until this process holds the
    // repository.
    rc = repo_lock(conn->repo, conn->opts.lock_timeout_ms, conn->lock_fd);
    if (rc != SR_ERR_OK)
        return rc;
    rc = store_open(conn.get());
    if (rc != SR_ERR_OK)
        return rc;
    // A single thread, so change events are delivered one at a time.
    conn->events = std::make_unique<worker_pool>(1);
    if (conn->opts.callback_threads > 1)
        conn->actions = std::make_unique<worker_pool>(conn->opts.callback_threads);
    // The session that change callbacks are given. Being read-only, it makes sr_set_item,
    // srh_edit, the deletes and sr_commit refuse to work on it.
    conn->event_session = std::make_unique<sr_session_ctx_t>();
    conn->event_session->conn = conn.get();
    conn->event_session->read_only = true;
    engine_started(conn.get());
    *out = conn.release();
    return SR_ERR_OK;
}

} // namespace

int session_start(sr_conn_ctx_t *conn, sr_datastore_t ds, sr_session_ctx_t **session)
{
    if (!conn || !session)
        return fail(SR_ERR_INVAL_ARG, "a session needs a connection");
    if (ds != SR_DS_STARTUP && ds != SR_DS_RUNNING)
        return fail(SR_ERR_UNSUPPORTED, "this host has only running and startup");
    request_guard request(conn);
    auto s = std::make_unique<sr_session_ctx_t>();
    // A connection may be attached to another one's engine. The session works on that engine's
    // data, but `started_on` remembers the connection the client used.
    s->conn = conn->engine;
    s->started_on = conn;
    s->ds = ds;
    // Fails if the engine has ended; the unique_ptr then frees the session, and `*session` is not
    // touched.
    if (!add_session(conn, s.get()))
        return fail(SR_ERR_DISCONNECT, "the host that the connection of \"" + conn->app_name +
                                           "\" was attached to has ended");
    *session = s.release();
    return SR_ERR_OK;
}

// Subscriptions and the entry in the connection's list go before the session they refer to. Edits
// not yet committed are lost, and the pointer is invalid afterwards.
void session_stop(sr_session_ctx_t *session)
{
    drop_session_subs(session, "a stopped session");
    remove_session(session);
    delete session;
}

} // namespace srh

using namespace srh;

SRH_EXPORT void srh_options_default(srh_options_t *opts)
{
    if (opts)
        options_default(opts);
}

SRH_EXPORT int srh_connect(const char *yang_dir, const char *repo_dir, sr_conn_ctx_t **conn)
{
    return guarded([&]() -> int { return connect(yang_dir, repo_dir, nullptr, conn); });
}

SRH_EXPORT int srh_connect_with(const char *yang_dir, const char *repo_dir,
                                const srh_options_t *opts, sr_conn_ctx_t **conn)
{
    return guarded([&]() -> int { return connect(yang_dir, repo_dir, opts, conn); });
}

SRH_EXPORT void srh_disconnect(sr_conn_ctx_t *conn)
{
    // Only a connection that is its own engine is torn down here. An attached one borrows its
    // engine and has to end through sr_disconnect.
    if (conn && conn->engine != conn) {
        log(level::err,
            "srh_disconnect of the connection of \"%s\" refused: sr_disconnect "
            "ends it.",
            conn->app_name.c_str());
        return;
    }
    destroy(conn);
}

SRH_EXPORT int srh_session_start(sr_conn_ctx_t *conn, sr_datastore_t ds, sr_session_ctx_t **session)
{
    return guarded([&]() -> int { return session_start(conn, ds, session); });
}

SRH_EXPORT int sr_session_start(sr_conn_ctx_t *conn_ctx, const sr_datastore_t datastore,
                                const sr_sess_options_t opts, sr_session_ctx_t **session)
{
    return guarded([&]() -> int {
        if (opts != SR_SESS_DEFAULT)
            return fail(SR_ERR_UNSUPPORTED, "this host knows no session options");
        return session_start(conn_ctx, datastore, session);
    });
}

SRH_EXPORT int srh_session_stop(sr_session_ctx_t *session)
{
    return guarded([&]() -> int {
        if (!session)
            return fail(SR_ERR_INVAL_ARG, "no session");
        session_stop(session);
        return SR_ERR_OK;
    });
}

SRH_EXPORT int sr_session_stop(sr_session_ctx_t *session) { return srh_session_stop(session); }

// As in 0.7, a request of the session's connection that reaches nothing else:
// it returns once no other request of that connection is under way.
SRH_EXPORT int sr_session_check(sr_session_ctx_t *session)
{
    return guarded([&]() -> int {
        if (!session)
            return fail(SR_ERR_INVAL_ARG, "no session");
        request_guard request(session);
        return SR_ERR_OK;
    });
}
