// Connections that code in the host's own process makes with sr_connect, as a
// 0.7 client library makes them to its daemon: each is attached to an engine
// that runs in the process (its schema, repository, datastores,
// subscriptions and callback threads) and has a request lock of its own. The
// engine is the one whose plug-in's init or cleanup the calling thread is in,
// else the oldest one; without one the connection fails as a 0.7 client
// without a daemon does.
#include "host/errors.h"
#include "host/export.h"
#include "host/log.h"
#include "host/records.h"

#include <algorithm>

namespace srh {

namespace {

// The engines of the process, oldest first, and what records.h says this
// lock guards.
std::mutex engines_m;
std::vector<sr_conn_ctx_t *> engines;

thread_local sr_conn_ctx_t *calling_plugin_of = nullptr;

int attach(const char *app_name, sr_conn_options_t opts, sr_conn_ctx_t **out)
{
    if (!app_name || !out)
        return fail(SR_ERR_INVAL_ARG, "sr_connect needs an application name and a place for "
                                      "the connection");
    // No daemon to require or to start: every option means the same here.
    (void)opts;
    auto conn = std::make_unique<sr_conn_ctx_t>();
    conn->app_name = app_name;
    {
        std::lock_guard lock(engines_m);
        sr_conn_ctx_t *engine = calling_plugin_of;
        if (!engine && !engines.empty())
            engine = engines.front();
        if (!engine)
            return fail(SR_ERR_DISCONNECT, "no sysrepo engine runs in this process "
                                           "(srh_connect starts one)");
        engine->attached.reserve(engine->attached.size() + 1);
        conn->engine = engine;
        engine->attached.push_back(conn.get());
    }
    log(level::dbg, "Connection of \"%s\" attached to the repository \"%s\".", app_name,
        conn->engine->repo.c_str());
    *out = conn.release();
    return SR_ERR_OK;
}

// Stops the sessions taken off a connection's list.
void stop_all(const std::vector<sr_session_ctx_t *> &sessions)
{
    for (auto *session : sessions)
        session_stop(session);
}

void disconnect(sr_conn_ctx_t *conn)
{
    std::vector<sr_session_ctx_t *> sessions;
    {
        std::lock_guard lock(engines_m);
        if (conn->engine)
            std::erase(conn->engine->attached, conn);
        sessions.swap(conn->sessions);
    }
    stop_all(sessions);
    log(level::dbg, "Connection of \"%s\" ended.", conn->app_name.c_str());
    delete conn;
}

} // namespace

void engine_started(sr_conn_ctx_t *engine)
{
    std::lock_guard lock(engines_m);
    engines.push_back(engine);
}

void engine_ending(sr_conn_ctx_t *engine)
{
    std::vector<sr_session_ctx_t *> sessions;
    {
        std::lock_guard lock(engines_m);
        std::erase(engines, engine);
        for (auto *conn : engine->attached) {
            log(level::wrn,
                "The connection of \"%s\" was still open at the end of the host; "
                "its sessions are stopped.",
                conn->app_name.c_str());
            sessions.insert(sessions.end(), conn->sessions.begin(), conn->sessions.end());
            conn->sessions.clear();
            conn->engine = nullptr;
        }
        engine->attached.clear();
    }
    stop_all(sessions);
}

bool add_session(sr_conn_ctx_t *conn, sr_session_ctx_t *session)
{
    std::lock_guard lock(engines_m);
    if (!conn->engine)
        return false;
    conn->sessions.push_back(session);
    return true;
}

void remove_session(sr_session_ctx_t *session)
{
    std::lock_guard lock(engines_m);
    if (session->started_on)
        std::erase(session->started_on->sessions, session);
}

plugin_call_scope::plugin_call_scope(sr_conn_ctx_t *engine) : saved_(calling_plugin_of)
{
    calling_plugin_of = engine;
}

plugin_call_scope::~plugin_call_scope() { calling_plugin_of = saved_; }

} // namespace srh

using namespace srh;

SRH_EXPORT int sr_connect(const char *app_name, const sr_conn_options_t opts,
                          sr_conn_ctx_t **conn_ctx)
{
    return guarded([&]() -> int { return attach(app_name, opts, conn_ctx); });
}

SRH_EXPORT void sr_disconnect(sr_conn_ctx_t *conn_ctx)
{
    if (!conn_ctx)
        return;
    if (conn_ctx->engine == conn_ctx) {
        log(level::err, "sr_disconnect of the host's own connection refused: srh_disconnect "
                        "ends it.");
        return;
    }
    guarded([&]() -> int {
        disconnect(conn_ctx);
        return SR_ERR_OK;
    });
}
