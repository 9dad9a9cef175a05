#include "cofferbox/registration.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "cofferbox/log.h"
#include "cofferbox/pending.h"
#include "cofferbox/sys.h"
#include "cofferbox/util.h"

namespace {

using cf::mutex_guard;

// What the stop and the registrations share: how many registrations and
// actions are running, and whether the stop has begun. `changed` is
// broadcast whenever any of them changes; it runs on the monotonic clock,
// so a retry's wait is not stretched by a change of the wall clock.
struct lifecycle {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed;
    pthread_once_t changed_once = PTHREAD_ONCE_INIT;
    unsigned registrations = 0;
    unsigned actions = 0;
    bool stopping = false;

    void changed_init() { pthread_once(&changed_once, init_cond); }
    static void init_cond();
    void broadcast() { pthread_cond_broadcast(&changed); }
};
lifecycle life;

void lifecycle::init_cond() { cf::monotonic_cond_init(&life.changed); }

// Registrations share the plug-in's one session and switch its datastore, so
// their host calls run one registration at a time.
pthread_mutex_t session_lock = PTHREAD_MUTEX_INITIALIZER;

void registration_begin()
{
    life.changed_init();
    mutex_guard guard(&life.lock);
    ++life.registrations;
}

void registration_end()
{
    mutex_guard guard(&life.lock);
    --life.registrations;
    life.broadcast();
}

// Once the stop has begun and no action is left, nobody can be holding the
// host's callback thread for long any more: an attempt started then is the
// last one.
bool last_attempt()
{
    mutex_guard guard(&life.lock);
    return life.stopping && life.actions == 0;
}

// Waits `ms` milliseconds, or less when the stop lets the last attempt begin.
void retry_wait(unsigned ms)
{
    const timespec until = cf::monotonic_after(ms);
    mutex_guard guard(&life.lock);
    while (!(life.stopping && life.actions == 0))
        if (pthread_cond_timedwait(&life.changed, &life.lock, &until) == ETIMEDOUT)
            break;
}

// A commit that times out waits for the host's callback thread, which a long
// action holds (the verify callback of the commit can't run meanwhile): it
// is tried again, after a pause that doubles up to a bound.
constexpr unsigned first_retry_ms = 100;
constexpr unsigned max_retry_ms = 5000;

struct arg_deleter {
    void operator()(cf_privkey_add_arg *arg) const noexcept
    {
        ::free(arg->record);
        ::free(arg->name);
        ::free(arg);
    }
};
using unique_arg = cf::unique_owner<cf_privkey_add_arg, arg_deleter>;

constexpr char entry_format[] = "/ietf-keystore:keystore/private-keys/private-key[name='%s']";

const char *ds_name(sr_datastore_t ds) { return ds == SR_DS_RUNNING ? "running" : "startup"; }

// A failed edit or commit leaves its edit pending in the session, where the
// next commit of that datastore would carry it along: drop it.
void discard(sr_session_ctx_t *session)
{
    const int rc = sr_discard_changes(session);
    if (rc != SR_ERR_OK)
        CF_ERR("Failed to discard changes (%s).", sr_strerror(rc));
}

// The entry added to one datastore; false after logging why not.
bool add_entry(sr_session_ctx_t *session, sr_datastore_t ds, const char *path, const char *name)
{
    unsigned retry_ms = first_retry_ms;
    for (;;) {
        const bool last = last_attempt();
        int rc = sr_session_switch_ds(session, ds);
        if (rc != SR_ERR_OK) {
            CF_ERR("Failed to switch datastore (%s).", sr_strerror(rc));
            return false;
        }
        rc = sr_set_item(session, path, nullptr, SR_EDIT_DEFAULT);
        if (rc != SR_ERR_OK) {
            CF_ERR("Failed to set item (%s).", sr_strerror(rc));
            discard(session);
            return false;
        }
        rc = sr_commit(session);
        if (rc == SR_ERR_OK)
            return true;
        CF_ERR("Failed to commit (%s).", sr_strerror(rc));
        discard(session);
        if (rc != SR_ERR_TIME_OUT)
            return false;
        if (last) {
            CF_ERR("Key \"%s\" not registered in %s: the plug-in is stopping.", name, ds_name(ds));
            return false;
        }
        CF_INF("Registration of key \"%s\" in %s retried in %u ms.", name, ds_name(ds), retry_ms);
        retry_wait(retry_ms);
        retry_ms = retry_ms < max_retry_ms / 2 ? retry_ms * 2 : max_retry_ms;
    }
}

} // namespace

int cf_privkey_add(sr_session_ctx_t *session, const char *name, cf::deferred first,
                   const char *record)
{
    auto *raw = static_cast<cf_privkey_add_arg *>(cf::sys::calloc(1, sizeof(cf_privkey_add_arg)));
    if (!raw) {
        first();
        CF_ERR("Memory allocation failed (%s:%d).", CF_HERE);
        return 1;
    }
    unique_arg arg(raw);
    arg->session = session;
    arg->name = cf::sys::strdup(name);
    if (!arg->name) {
        first();
        // "Memoy": log watchers match this line as it has always been.
        CF_ERR("Memoy allocation failed (%s:%d).", CF_HERE);
        return 1;
    }
    arg->first = first;
    // Without the copy the record just stays: the next start registers the
    // key again.
    arg->record = record ? cf::sys::strdup(record) : nullptr;

    registration_begin();
    pthread_t thread;
    const int rc = cf::sys::thread_create(&thread, cf_privkey_add_thread, arg.get());
    if (rc != 0) {
        registration_end();
        arg->first();
        CF_ERR("Creating new thread failed (%s).", strerror(rc));
        return 1;
    }
    arg.release(); // the thread owns it now
    pthread_detach(thread);
    return 0;
}

extern "C" void *cf_privkey_add_thread(void *raw)
{
    {
        unique_arg arg(static_cast<cf_privkey_add_arg *>(raw));
        arg->first();
        const size_t size = sizeof(entry_format) + strlen(arg->name);
        cf::unique_cstr path(static_cast<char *>(cf::sys::malloc(size)));
        if (!path) {
            CF_ERR("Memory allocation failed (%s).", strerror(errno));
        } else {
            snprintf(path.get(), size, entry_format, arg->name);
            bool registered;
            {
                mutex_guard guard(&session_lock);
                registered = add_entry(arg->session, SR_DS_RUNNING, path.get(), arg->name) &&
                             add_entry(arg->session, SR_DS_STARTUP, path.get(), arg->name);
            }
            // Startup holds the entry: nothing is pending any more.
            if (registered && arg->record)
                cf::pending_remove(arg->record);
        }
    }
    // Last: the stop may release everything as soon as this is seen.
    registration_end();
    return nullptr;
}

void cf_privkey_add_wait_all()
{
    life.changed_init();
    mutex_guard guard(&life.lock);
    while (life.registrations != 0)
        pthread_cond_wait(&life.changed, &life.lock);
}

bool cf_action_enter()
{
    life.changed_init();
    mutex_guard guard(&life.lock);
    if (life.stopping)
        return false;
    ++life.actions;
    return true;
}

void cf_action_leave()
{
    mutex_guard guard(&life.lock);
    --life.actions;
    life.broadcast();
}

void cf_actions_stop()
{
    life.changed_init();
    mutex_guard guard(&life.lock);
    life.stopping = true;
    life.broadcast();
    while (life.actions != 0 || life.registrations != 0)
        pthread_cond_wait(&life.changed, &life.lock);
}

void cf_actions_resume()
{
    mutex_guard guard(&life.lock);
    life.stopping = false;
}

// Registrations commit through a connection of the plug-in's own. The
// host's client library makes one request at a time per connection, and a
// registration's commit can wait up to the commit timeout for the callback
// thread (a long action holds it); on the daemon's connection that wait
// would hold every request of the daemon, the check of the plug-in's
// session that comes before its stop's call of the cleanup among them.
void cf_registrations_connect(sr_session_ctx_t *daemon_session, sr_conn_ctx_t **conn,
                              sr_session_ctx_t **session)
{
    *conn = nullptr;
    *session = daemon_session;
    sr_conn_ctx_t *own_conn = nullptr;
    int rc = sr_connect("cofferbox", SR_CONN_DAEMON_REQUIRED, &own_conn);
    sr_session_ctx_t *own = nullptr;
    if (rc == SR_ERR_OK)
        rc = sr_session_start(own_conn, SR_DS_RUNNING, SR_SESS_DEFAULT, &own);
    if (rc != SR_ERR_OK) {
        if (own_conn)
            sr_disconnect(own_conn);
        CF_ERR("Failed to start a session of the plug-in's own (%s); registrations use the "
               "daemon's session.",
               sr_strerror(rc));
        return;
    }
    *conn = own_conn;
    *session = own;
}

void cf_registrations_disconnect(sr_conn_ctx_t **conn, sr_session_ctx_t **session,
                                 sr_session_ctx_t *daemon_session)
{
    if (*conn) {
        sr_session_stop(*session);
        sr_disconnect(*conn);
    }
    *conn = nullptr;
    *session = daemon_session;
}
