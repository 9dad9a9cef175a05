/*
 * The host side of the project's own sysrepo 0.7 library (libsysrepo.so.0.7):
 * what a plug-in daemon or a client needs beyond the plug-in's interface
 * (<sysrepo.h>). A connection holds the schema context of a YANG folder and
 * the running and startup datastores of a repository folder; plug-ins are
 * loaded into it and served from the library's own callback threads.
 *
 * Every function returns one of sysrepo's error codes unless said otherwise.
 * After a failure, srh_last_error() gives a text that says what went wrong
 * (kept per thread, until the thread's next failing call). Texts handed out
 * through char ** parameters come from malloc; the caller frees them.
 */
#ifndef COFFERBOX_HOST_SR_HOST_H
#define COFFERBOX_HOST_SR_HOST_H

#include <sysrepo.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum srh_format_e {
    SRH_XML = 0,
    SRH_JSON = 1,
} srh_format_t;

typedef struct srh_plugin_s srh_plugin_t;

/* The detail of the calling thread's last failure; "" when there is none. */
const char *srh_last_error(void);

/* sysrepo 0.7's log-setting calls: they set the exported level bytes
 * sr_ll_stderr and sr_ll_syslog that the library and its plug-ins read. */
void sr_log_stderr(sr_log_level_t log_level);
void sr_log_syslog(sr_log_level_t log_level);

/* How a connection serves its callbacks. The defaults are those of a sysrepo
 * 0.7.4 plug-in daemon: every callback of the process on one thread (a long
 * action holds back every other callback), a client's action answered with
 * SR_ERR_TIME_OUT after 15 s while it goes on to its end, a commit failing
 * with SR_ERR_TIME_OUT after 10 s without its verifiers' answers, a get going
 * on without a provider's values after 2 s. */
typedef struct srh_options_s {
    /* 1: one thread for every callback; N > 1: change events and data
     * requests on one thread, actions on a pool of N (not what 0.7 does). */
    unsigned callback_threads;
    unsigned action_timeout_ms;
    unsigned commit_timeout_ms;
    unsigned provider_timeout_ms;
    /* How long a connection waits for a repository that another process
     * uses: 0 not at all, a negative value without limit (the default).
     * Past it the connection fails with SR_ERR_LOCKED, and
     * srh_last_error() names that process. */
    int lock_timeout_ms;
} srh_options_t;

/* Fills `opts` with the defaults above. */
void srh_options_default(srh_options_t *opts);

/* Loads every module found in `yang_dir` (files NAME.yang or NAME@REV.yang)
 * and the datastores of `repo_dir` (created when missing; startup.json and
 * running.json). One connection per repository at a time: a second process
 * that connects to the same repository waits until the first disconnects
 * (see lock_timeout_ms). The lock file (.lock) is never opened through a
 * symbolic link. A running.json that is not valid is rebuilt from startup
 * (with a warning), and temporary datastore files that an ended process left
 * are removed. srh_connect uses the default options; `opts` may be NULL for
 * them too. */
int srh_connect(const char *yang_dir, const char *repo_dir, sr_conn_ctx_t **conn);
int srh_connect_with(const char *yang_dir, const char *repo_dir, const srh_options_t *opts,
                     sr_conn_ctx_t **conn);
/* Ends the callback threads and releases everything. Plug-ins must have been
 * unloaded and sessions stopped before; the sessions of connections that
 * sr_connect attached to this one and that are still open are stopped (with
 * a warning), and those connections can then only be ended (sr_disconnect).
 * Only for connections of srh_connect/srh_connect_with.
 *
 * A connection serves one request at a time: every call on a session of it
 * (sr_*, srh_get, srh_edit, srh_delete_*, srh_action_send*) holds the
 * connection's request lock until its answer, as sysrepo 0.7's client
 * library does; a commit holds it while it waits for its verifiers, an
 * action while it waits for the subscriber. sr_connect (in <sysrepo.h>)
 * attaches a connection with a lock of its own to this engine: to the one
 * whose plug-in's sr_plugin_init_cb or sr_plugin_cleanup_cb the calling
 * thread is in, else to the one connected first; SR_ERR_DISCONNECT when no
 * engine runs in the process. */
void srh_disconnect(sr_conn_ctx_t *conn);

/* The same as sr_session_start without options, on any connection. */
int srh_session_start(sr_conn_ctx_t *conn, sr_datastore_t ds, sr_session_ctx_t **session);
/* Drops the session's pending edits, and any subscription made through it
 * that still stands (with a warning: they should end with sr_unsubscribe);
 * the same as sr_session_stop. */
int srh_session_stop(sr_session_ctx_t *session);

/* What the plug-in daemon does: dlopen(RTLD_LAZY), both entry points
 * required, sr_plugin_init_cb with a session of its own on startup. On
 * failure nothing stays loaded. */
int srh_plugin_load(sr_conn_ctx_t *conn, const char *path, srh_plugin_t **plugin);
/* As sysrepo-plugind's stop: sr_session_check on the plug-in's session (a
 * request of the connection, so it waits for one of the plug-in under way
 * there), sr_plugin_cleanup_cb, then drops what the plug-in left subscribed,
 * ends its session and closes the library. */
void srh_plugin_unload(srh_plugin_t *plugin);

/* Sends an action (or RPC) with its input as leaf name / value pairs, names
 * relative to the action node ("name", or "a/b" for nested input). The input
 * is validated against the schema before any subscriber sees it. `output`
 * (may be NULL) receives the printed output data, "" when there is none. */
int srh_action_send(sr_session_ctx_t *session, const char *xpath, const char *const *names,
                    const char *const *values, size_t count, srh_format_t format, char **output);
/* The same with the whole operation given as XML or JSON data (the action
 * with its parents, as YANG instance data); `xpath` must name that action. */
int srh_action_send_data(sr_session_ctx_t *session, const char *xpath, const char *data,
                         srh_format_t format, char **output);

/* Reads the subtrees that `xpath` selects in the session's datastore and
 * prints them; on running, state data of the data providers is merged in.
 * Prints nothing (XML) or an empty object (JSON) when nothing matches. */
int srh_get(sr_session_ctx_t *session, const char *xpath, srh_format_t format, char **text);

/* Prints the whole of a datastore, configuration only. */
int srh_export(sr_conn_ctx_t *conn, sr_datastore_t ds, srh_format_t format, char **text);

/* Adds to the session's pending edit of its current datastore: merging XML or
 * JSON configuration data, or deleting every node that `xpath` selects. Like
 * sr_set_item, both fail with SR_ERR_INVAL_ARG on running for a subtree that
 * no change subscription has enabled. sr_commit stores the edit. */
int srh_edit(sr_session_ctx_t *session, const char *data);
int srh_delete_item(sr_session_ctx_t *session, const char *xpath);
/* srh_delete_item, but SR_ERR_NOT_FOUND, with nothing added to the edit, when
 * `xpath` selects nothing in the session's datastore as the edit has it. */
int srh_delete_existing(sr_session_ctx_t *session, const char *xpath);

/* Waits until `xpath` selects at least one node in the datastore, woken by
 * each commit; SR_ERR_TIME_OUT after `timeout_ms`. */
int srh_await(sr_conn_ctx_t *conn, sr_datastore_t ds, const char *xpath, unsigned timeout_ms);

#ifdef __cplusplus
}
#endif

#endif
