// A host that keeps nothing: every sysrepo call succeeds without allocating,
// so that every heap block alive in the heap check is the plug-in's (or the
// check's own, counted before the plug-in starts).
#include <stdlib.h>

extern "C" {
#include <sysrepo.h>
#include <sysrepo/plugins.h>
}

// The public header leaves the three context types incomplete, so the host is free to define them.
// A session carries just the datastore that a start or a switch last wrote.
struct sr_session_ctx_s {
    sr_datastore_t ds;
};
struct sr_subscription_ctx_s {
    int subscriptions;
};
struct sr_conn_ctx_s {
    int sessions;
};

namespace {
sr_subscription_ctx_s the_subscription;
sr_conn_ctx_s the_connection;
// Static, like the two above, so handing out its address allocates nothing. A second start returns
// this same object and overwrites its datastore.
sr_session_ctx_s own_session; // the plug-in's own, for its registrations
} // namespace

extern "C" {

// Zero is SR_LL_NONE: the plug-in's log macros compare against these two levels and print nothing.
volatile uint8_t sr_ll_stderr = 0;
volatile uint8_t sr_ll_syslog = 0;

// Ignores any handle passed in and stores the shared one, so three registrations leave one handle
// with a count of 3.
static int subscribe(sr_subscription_ctx_t **subscription)
{
    *subscription = &the_subscription;
    ++the_subscription.subscriptions;
    return SR_ERR_OK;
}

int sr_subtree_change_subscribe(sr_session_ctx_t *, const char *, sr_subtree_change_cb, void *,
                                uint32_t, sr_subscr_options_t, sr_subscription_ctx_t **s)
{
    return subscribe(s);
}
int sr_dp_get_items_subscribe(sr_session_ctx_t *, const char *, sr_dp_get_items_cb, void *,
                              sr_subscr_options_t, sr_subscription_ctx_t **s)
{
    return subscribe(s);
}
int sr_action_subscribe_tree(sr_session_ctx_t *, const char *, sr_action_tree_cb, void *,
                             sr_subscr_options_t, sr_subscription_ctx_t **s)
{
    return subscribe(s);
}
int sr_unsubscribe(sr_session_ctx_t *, sr_subscription_ctx_t *subscription)
{
    // Null is accepted. One call drops the whole count, and nothing is freed because the handle is
    // static.
    if (subscription)
        subscription->subscriptions = 0;
    return SR_ERR_OK;
}
int sr_connect(const char *, const sr_conn_options_t, sr_conn_ctx_t **conn)
{
    *conn = &the_connection;
    return SR_ERR_OK;
}
void sr_disconnect(sr_conn_ctx_t *) {}
int sr_session_start(sr_conn_ctx_t *conn, const sr_datastore_t ds, const sr_sess_options_t,
                     sr_session_ctx_t **session)
{
    ++conn->sessions;
    own_session.ds = ds;
    *session = &own_session;
    return SR_ERR_OK;
}
int sr_session_stop(sr_session_ctx_t *) { return SR_ERR_OK; }
int sr_session_switch_ds(sr_session_ctx_t *session, sr_datastore_t ds)
{
    session->ds = ds;
    return SR_ERR_OK;
}
int sr_set_item(sr_session_ctx_t *, const char *, const sr_val_t *, const sr_edit_options_t)
{
    return SR_ERR_OK;
}
int sr_commit(sr_session_ctx_t *) { return SR_ERR_OK; }
int sr_discard_changes(sr_session_ctx_t *) { return SR_ERR_OK; }
const char *sr_strerror(int) { return "error"; }

void sr_free_val(sr_val_t *value)
{
    if (!value)
        return;
    free(value->xpath);
    // For these two types the union holds a number, which free would take for a pointer. Every
    // other type is treated as owning a malloc'd string.
    if (value->type != SR_UINT32_T && value->type != SR_BOOL_T)
        free(value->data.string_val);
    free(value);
}
void sr_free_values(sr_val_t *values, size_t count)
{
    // The elements share one block, so only their contents are freed here. A null array skips the
    // loop whatever the count.
    for (size_t i = 0; values && i < count; ++i) {
        free(values[i].xpath);
        if (values[i].type != SR_UINT32_T && values[i].type != SR_BOOL_T)
            free(values[i].data.string_val);
    }
    free(values);
}
void sr_free_tree(sr_node_t *) {}

// Separate from own_session, so a datastore switch on one leaves the other unchanged.
sr_session_ctx_t *nullhost_session()
{
    static sr_session_ctx_s session{SR_DS_STARTUP};
    return &session;
}

} // extern "C"
