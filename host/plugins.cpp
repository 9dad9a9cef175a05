// Plug-ins as 0.7's plug-in daemon loads them: dlopen(RTLD_LAZY), both
// entry points required, init with a session of its own on startup (a
// session of the daemon's connection), and at the stop a check of that
// session, then cleanup before the session ends and the library is closed.
#include "host/errors.h"
#include "host/export.h"
#include "host/records.h"

#include <cstdint>
#include <dlfcn.h>

namespace srh {

namespace {

int plugin_load(sr_conn_ctx_t *conn, const char *path, srh_plugin_t **out)
{
    if (!conn || !path || !out)
        return fail(SR_ERR_INVAL_ARG, "loading a plug-in needs a connection and a path");
    auto plugin = std::make_unique<srh_plugin_t>();
    plugin->conn = conn;
    plugin->path = path;
    dlerror();
    plugin->dl.reset(dlopen(path, RTLD_LAZY | RTLD_LOCAL));
    if (!plugin->dl) {
        const char *why = dlerror();
        return fail(SR_ERR_INIT_FAILED, std::string("cannot load the plug-in \"") + path +
                                            "\": " + (why ? why : "unknown error"));
    }
    plugin->init = reinterpret_cast<int (*)(sr_session_ctx_t *, void **)>(
        dlsym(plugin->dl.get(), "sr_plugin_init_cb"));
    plugin->cleanup = reinterpret_cast<void (*)(sr_session_ctx_t *, void *)>(
        dlsym(plugin->dl.get(), "sr_plugin_cleanup_cb"));
    if (!plugin->init || !plugin->cleanup)
        return fail(SR_ERR_INIT_FAILED,
                    std::string("the plug-in \"") + path + "\" does not export " +
                        (!plugin->init ? "sr_plugin_init_cb" : "sr_plugin_cleanup_cb") +
                        "; a plug-in needs both sr_plugin_init_cb and sr_plugin_cleanup_cb");
    plugin->session = std::make_unique<sr_session_ctx_t>();
    plugin->session->conn = conn;
    plugin->session->started_on = conn;
    plugin->session->ds = SR_DS_STARTUP;
    // Uninitialised on entry in 0.7: a plug-in must not read it.
    void *private_ctx = reinterpret_cast<void *>(static_cast<uintptr_t>(0xdeadbeefu));
    int rc;
    {
        plugin_call_scope scope(conn);
        rc = plugin->init(plugin->session.get(), &private_ctx);
    }
    if (rc != SR_ERR_OK) {
        const std::string who = "the failed plug-in \"" + plugin->path + "\"";
        drop_session_subs(plugin->session.get(), who.c_str());
        plugin->session.reset();
        return fail(rc, std::string("sr_plugin_init_cb of \"") + path + "\" failed (" +
                            sr_strerror(rc) + ")");
    }
    plugin->private_ctx = private_ctx;
    *out = plugin.release();
    return SR_ERR_OK;
}

void plugin_unload(srh_plugin_t *plugin)
{
    // As sysrepo-plugind: sr_session_check first, a request of the daemon's
    // connection, so the cleanup waits for the one under way (a commit of
    // the plug-in waiting for its verifiers included).
    sr_session_check(plugin->session.get());
    plugin_call_scope scope(plugin->conn);
    plugin->cleanup(plugin->session.get(), plugin->private_ctx);
    const std::string who = "the plug-in \"" + plugin->path + "\"";
    drop_session_subs(plugin->session.get(), who.c_str());
    plugin->session.reset();
    delete plugin; // closes the library
}

} // namespace

} // namespace srh

using namespace srh;

SRH_EXPORT int srh_plugin_load(sr_conn_ctx_t *conn, const char *path, srh_plugin_t **plugin)
{
    return guarded([&]() -> int { return plugin_load(conn, path, plugin); });
}

SRH_EXPORT void srh_plugin_unload(srh_plugin_t *plugin)
{
    // Returning ahead of guarded() also leaves the last error's text uncleared.
    if (!plugin)
        return;
    guarded([&]() -> int {
        plugin_unload(plugin);
        return SR_ERR_OK;
    });
}
