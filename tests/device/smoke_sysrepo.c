/*
 * A stand-in for libsysrepo.so.0.7 for the device smoke test, in C (the
 * device has no C++ runtime): every function of interface/sysrepo.h and the
 * two level bytes. Subscriptions, switches, edits, commits, discards,
 * connections and sessions succeed and are recorded (smoke_host.h); nothing
 * is stored. The free functions release
 * values as 0.7 does, with free().
 */
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "smoke_host.h"
#include "sr07_impl.h"

/* These have external linkage, so code loaded with this library can link to them. Nothing in this
   file reads or changes them. */
volatile uint8_t sr_ll_stderr = 0;
volatile uint8_t sr_ll_syslog = 0;

/* The datastore is the only session state kept: sr_session_switch_ds sets it, and edits, commits
   and discards copy it into their records. */
struct sr_session_ctx_s {
    sr_datastore_t ds;
};
struct sr_subscription_ctx_s {
    /* Raised by each accepted subscription and reset by sr_unsubscribe; no result depends on it. */
    int subscriptions;
};
struct sr_conn_ctx_s {
    bool open;
};

/* Lies outside own_sessions, so it works without a connection and sr_session_stop refuses it with
   SR_ERR_INVAL_ARG. */
static struct sr_session_ctx_s the_session = {SR_DS_STARTUP};
static struct sr_subscription_ctx_s the_subscription;
static struct sr_conn_ctx_s the_connection;
/* Sessions of the_connection: a few, each in use or not. */
enum { max_sessions = 4 };
static struct sr_session_ctx_s own_sessions[max_sessions];
/* Entry i belongs to own_sessions[i]. Read and written under lock. */
static bool session_in_use[max_sessions];

enum { max_calls = 256 };
/* Guards the call log, the_connection.open and session_in_use. It is not recursive and record()
   takes it, so record() must be called with the lock released. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t grown = PTHREAD_COND_INITIALIZER;
static struct smoke_call calls[max_calls];
/* May grow past max_calls, so check it against both bounds before using it as an index. */
static size_t call_count;

/* Builds the record on the caller's stack without the lock; callers fill in further fields and
   then pass it to record(). The path is copied, so the caller's string need not outlive the call. */
static struct smoke_call new_call(enum smoke_call_kind kind, sr_session_ctx_t *session,
                                  const char *path)
{
    struct smoke_call c;
    /* Fields that a kind of call does not use read as zero or null, and the path as "". */
    memset(&c, 0, sizeof c);
    c.kind = kind;
    c.session = session;
    if (path) {
        const int n = snprintf(c.path, sizeof c.path, "%s", path);
        /* snprintf returns the full length wanted: a path of 600 characters gives 600 >= 512, so
           511 are kept and path_cut is set. A path of exactly 511 still fits. */
        c.path_cut = n < 0 || (size_t)n >= sizeof c.path;
    }
    return c;
}

static void record(const struct smoke_call *c)
{
    pthread_mutex_lock(&lock);
    if (call_count < max_calls)
        calls[call_count] = *c;
    ++call_count; /* beyond max_calls counted only: the driver fails on it */
    /* Wakes every waiter, since each may be waiting for a different count. */
    pthread_cond_broadcast(&grown);
    pthread_mutex_unlock(&lock);
}

sr_session_ctx_t *smoke_session(void) { return &the_session; }

sr_conn_ctx_t *smoke_connection(void) { return &the_connection; }

bool smoke_connected(void)
{
    pthread_mutex_lock(&lock);
    const bool open = the_connection.open;
    pthread_mutex_unlock(&lock);
    return open;
}

size_t smoke_call_count(void)
{
    pthread_mutex_lock(&lock);
    const size_t n = call_count;
    pthread_mutex_unlock(&lock);
    return n;
}

bool smoke_call_at(size_t i, struct smoke_call *out)
{
    pthread_mutex_lock(&lock);
    /* With 300 calls counted, indexes 256 to 299 were never stored, so the count alone is not a
       sufficient bound. */
    const bool ok = i < call_count && i < max_calls;
    if (ok)
        *out = calls[i];
    pthread_mutex_unlock(&lock);
    return ok;
}

bool smoke_wait_calls(size_t n, unsigned seconds)
{
    struct timespec deadline;
    /* pthread_cond_timedwait takes an absolute time, on the realtime clock for a condition with
       default attributes. Fixing the deadline once keeps repeated wake-ups from extending the
       wait. */
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += seconds;
    pthread_mutex_lock(&lock);
    int rc = 0;
    /* A wake-up may be spurious or come from an earlier call than the nth, so the count is tested
       again each time. */
    while (call_count < n && rc != ETIMEDOUT)
        rc = pthread_cond_timedwait(&grown, &lock, &deadline);
    /* Judged by the count and not by rc, so a call that arrives just as the wait times out still
       counts. */
    const bool reached = call_count >= n;
    pthread_mutex_unlock(&lock);
    return reached;
}

/* A new handle without SR_SUBSCR_CTX_REUSE or for a null one, else the same. */
static int subscribed(enum smoke_call_kind kind, sr_session_ctx_t *session, const char *xpath,
                      union smoke_callback callback, void *private_ctx, uint32_t priority,
                      sr_subscr_options_t opts, sr_subscription_ctx_t **subscription)
{
    struct smoke_call c = new_call(kind, session, xpath);
    c.callback = callback;
    c.private_ctx = private_ctx;
    c.priority = priority;
    if (!c.session || !subscription)
        return SR_ERR_INVAL_ARG;
    c.opts = opts;
    /* Must be read before the handle is replaced below, or the record would lose what the caller
       passed in. */
    c.handle_in = *subscription;
    if (!(opts & SR_SUBSCR_CTX_REUSE) || !*subscription)
        *subscription = &the_subscription;
    ++(*subscription)->subscriptions;
    c.handle_out = *subscription;
    /* Recorded last, so that a driver woken by it sees handle_out already filled in. */
    record(&c);
    return SR_ERR_OK;
}

int sr_subtree_change_subscribe(sr_session_ctx_t *session, const char *xpath,
                                sr_subtree_change_cb callback, void *private_ctx, uint32_t priority,
                                sr_subscr_options_t opts, sr_subscription_ctx_t **subscription)
{
    /* The record's kind tells the driver which union member to read: change here, provider and
       action in the two functions below. */
    const union smoke_callback cb = {.change = callback};
    return subscribed(SMOKE_CHANGE_SUBSCRIBE, session, xpath, cb, private_ctx, priority, opts,
                      subscription);
}

int sr_dp_get_items_subscribe(sr_session_ctx_t *session, const char *xpath,
                              sr_dp_get_items_cb callback, void *private_ctx,
                              sr_subscr_options_t opts, sr_subscription_ctx_t **subscription)
{
    const union smoke_callback cb = {.provider = callback};
    return subscribed(SMOKE_DP_SUBSCRIBE, session, xpath, cb, private_ctx, 0, opts, subscription);
}

int sr_action_subscribe_tree(sr_session_ctx_t *session, const char *xpath,
                             sr_action_tree_cb callback, void *private_ctx,
                             sr_subscr_options_t opts, sr_subscription_ctx_t **subscription)
{
    const union smoke_callback cb = {.action = callback};
    return subscribed(SMOKE_ACTION_SUBSCRIBE, session, xpath, cb, private_ctx, 0, opts,
                      subscription);
}

int sr_unsubscribe(sr_session_ctx_t *session, sr_subscription_ctx_t *subscription)
{
    struct smoke_call c = new_call(SMOKE_UNSUBSCRIBE, session, NULL);
    c.handle_out = subscription;
    if (subscription)
        subscription->subscriptions = 0;
    record(&c);
    return SR_ERR_OK;
}

int sr_session_switch_ds(sr_session_ctx_t *session, sr_datastore_t ds)
{
    /* Recorded before the null check, so a refused switch shows up in the log too, with the
       datastore asked for. */
    struct smoke_call c = new_call(SMOKE_SWITCH_DS, session, NULL);
    c.ds = ds;
    record(&c);
    if (!session)
        return SR_ERR_INVAL_ARG;
    session->ds = ds;
    return SR_ERR_OK;
}

int sr_set_item(sr_session_ctx_t *session, const char *xpath, const sr_val_t *value,
                const sr_edit_options_t opts)
{
    struct smoke_call c = new_call(SMOKE_SET_ITEM, session, xpath);
    /* Without a session there is no datastore to report, so SR_DS_CANDIDATE fills the field; the
       record's null session tells this case from a real candidate session. */
    c.ds = session ? session->ds : SR_DS_CANDIDATE;
    /* Only the presence of a value is noted. A null value is accepted and does not affect the
       result. */
    c.with_value = value != NULL;
    c.opts = opts;
    record(&c);
    return session && xpath ? SR_ERR_OK : SR_ERR_INVAL_ARG;
}

int sr_commit(sr_session_ctx_t *session)
{
    struct smoke_call c = new_call(SMOKE_COMMIT, session, NULL);
    c.ds = session ? session->ds : SR_DS_CANDIDATE;
    record(&c);
    return session ? SR_ERR_OK : SR_ERR_INVAL_ARG;
}

int sr_discard_changes(sr_session_ctx_t *session)
{
    struct smoke_call c = new_call(SMOKE_DISCARD, session, NULL);
    c.ds = session ? session->ds : SR_DS_CANDIDATE;
    record(&c);
    return session ? SR_ERR_OK : SR_ERR_INVAL_ARG;
}

/* One connection at a time: a second sr_connect before sr_disconnect fails. */
int sr_connect(const char *app_name, const sr_conn_options_t opts, sr_conn_ctx_t **conn_ctx)
{
    /* The application name travels in the record's path field. */
    struct smoke_call c = new_call(SMOKE_CONNECT, NULL, app_name);
    c.opts = opts;
    record(&c);
    if (!app_name || !conn_ctx)
        return SR_ERR_INVAL_ARG;
    pthread_mutex_lock(&lock);
    /* Test and set happen in one locked section, so of two simultaneous calls only one finds the
       connection closed. The loser leaves *conn_ctx untouched and the connection open. */
    const bool was_open = the_connection.open;
    the_connection.open = true;
    pthread_mutex_unlock(&lock);
    if (was_open)
        return SR_ERR_INTERNAL;
    *conn_ctx = &the_connection;
    return SR_ERR_OK;
}

void sr_disconnect(sr_conn_ctx_t *conn_ctx)
{
    struct smoke_call c = new_call(SMOKE_DISCONNECT, NULL, NULL);
    record(&c);
    if (conn_ctx != &the_connection)
        return;
    pthread_mutex_lock(&lock);
    the_connection.open = false;
    /* Sessions end with their connection, which frees all slots for the next one. */
    for (size_t i = 0; i < max_sessions; ++i)
        session_in_use[i] = false;
    pthread_mutex_unlock(&lock);
}

int sr_session_start(sr_conn_ctx_t *conn_ctx, const sr_datastore_t datastore,
                     const sr_sess_options_t opts, sr_session_ctx_t **session)
{
    struct smoke_call c = new_call(SMOKE_SESSION_START, NULL, NULL);
    c.ds = datastore;
    c.opts = opts;
    if (!conn_ctx || !session) {
        record(&c);
        return SR_ERR_INVAL_ARG;
    }
    pthread_mutex_lock(&lock);
    sr_session_ctx_t *made = NULL;
    /* The connection test sits in the loop condition, so a foreign or closed connection ends with
       made null, just like a full table. With slots 0 and 1 taken, slot 2 is handed out; a fifth
       session fails. */
    for (size_t i = 0; conn_ctx == &the_connection && conn_ctx->open && i < max_sessions; ++i)
        if (!session_in_use[i]) {
            session_in_use[i] = true;
            own_sessions[i].ds = datastore;
            made = &own_sessions[i];
            break;
        }
    pthread_mutex_unlock(&lock);
    /* The outcome is known only now, so the record is written after the search; a failed start
       logs a null session. */
    c.session = made;
    record(&c);
    if (!made)
        return SR_ERR_INTERNAL;
    *session = made;
    return SR_ERR_OK;
}

int sr_session_stop(sr_session_ctx_t *session)
{
    struct smoke_call c = new_call(SMOKE_SESSION_STOP, session, NULL);
    record(&c);
    pthread_mutex_lock(&lock);
    bool found = false;
    for (size_t i = 0; i < max_sessions; ++i)
        if (session == &own_sessions[i] && session_in_use[i]) {
            session_in_use[i] = false;
            found = true;
        }
    pthread_mutex_unlock(&lock);
    return found ? SR_ERR_OK : SR_ERR_INVAL_ARG;
}

int sr_session_check(sr_session_ctx_t *session)
{
    struct smoke_call c = new_call(SMOKE_SESSION_CHECK, session, NULL);
    record(&c);
    /* Looks at the pointer alone, not at the slot or the connection. */
    return session ? SR_ERR_OK : SR_ERR_INVAL_ARG;
}

const char *sr_strerror(int err_code) { return sr07_error_text(err_code); }

void sr_free_val(sr_val_t *value) { sr07_free_val(value); }

void sr_free_values(sr_val_t *values, size_t count) { sr07_free_values(values, count); }

void sr_free_tree(sr_node_t *tree) { sr07_free_tree(tree); }
