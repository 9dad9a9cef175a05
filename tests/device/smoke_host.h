/*
 * The device smoke test's host stand-in (smoke_sysrepo.c, built as
 * libsysrepo.so.0.7): what it offers its driver (smoke_test.c) beside the
 * sysrepo functions. Every call of the plug-in into the stand-in is recorded
 * in order, from any thread.
 */
#ifndef COFFERBOX_SMOKE_HOST_H
#define COFFERBOX_SMOKE_HOST_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <sysrepo.h>
#include <sysrepo/plugins.h> /* the level bytes */

enum smoke_call_kind {
    SMOKE_CHANGE_SUBSCRIBE,
    SMOKE_DP_SUBSCRIBE,
    SMOKE_ACTION_SUBSCRIBE,
    SMOKE_UNSUBSCRIBE,
    SMOKE_SWITCH_DS,
    SMOKE_SET_ITEM,
    SMOKE_COMMIT,
    SMOKE_DISCARD,
    SMOKE_CONNECT,
    SMOKE_DISCONNECT,
    SMOKE_SESSION_START,
    SMOKE_SESSION_STOP,
    SMOKE_SESSION_CHECK,
};

struct smoke_call {
    enum smoke_call_kind kind;
    sr_session_ctx_t *session;
    char path[512]; /* subscription or item path; "" when none */
    bool path_cut;  /* the path did not fit */
    union smoke_callback {
        sr_subtree_change_cb change;
        sr_dp_get_items_cb provider;
        sr_action_tree_cb action;
    } callback;
    void *private_ctx;
    uint32_t priority;
    uint32_t opts;                     /* subscription or edit options */
    sr_subscription_ctx_t *handle_in;  /* subscriptions: *subscription on entry */
    sr_subscription_ctx_t *handle_out; /* subscriptions: on return; unsubscribe: the handle */
    sr_datastore_t ds; /* switch, session start; set, commit, discard: the session's */
    bool with_value;   /* set: a value was passed */
};

/* The session that the driver hands to the plug-in. */
sr_session_ctx_t *smoke_session(void);
/* The connection that sr_connect hands out (one at a time), and whether it
 * is open; the sessions that sr_session_start makes on it are others. */
sr_conn_ctx_t *smoke_connection(void);
bool smoke_connected(void);
/* Calls recorded so far. */
size_t smoke_call_count(void);
/* Copies call i; false when there is none. */
bool smoke_call_at(size_t i, struct smoke_call *out);
/* Waits until at least n calls are recorded; false after `seconds`. */
bool smoke_wait_calls(size_t n, unsigned seconds);

#endif
