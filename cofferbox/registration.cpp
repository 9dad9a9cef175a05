#include "cofferbox/registration.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "cofferbox/log.h"
#include "cofferbox/sys.h"
#include "cofferbox/util.h"

namespace {

// Registrations share the plug-in's one session and switch its datastore, so
// their six host calls run one registration at a time.
pthread_mutex_t session_lock = PTHREAD_MUTEX_INITIALIZER;

// Registrations still running; the stop waits until none is left.
pthread_mutex_t running_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t running_idle = PTHREAD_COND_INITIALIZER;
unsigned running = 0;
// Actions holding a ticket, and whether the stop has begun; under running_lock.
unsigned actions = 0;
bool stopping = false;

using cf::mutex_guard;

void running_begin()
{
    mutex_guard guard(&running_lock);
    ++running;
}

void running_end()
{
    mutex_guard guard(&running_lock);
    if (--running == 0)
        pthread_cond_broadcast(&running_idle);
}

void actions_end()
{
    mutex_guard guard(&running_lock);
    if (--actions == 0)
        pthread_cond_broadcast(&running_idle);
}

struct arg_deleter {
    void operator()(cf_privkey_add_arg *arg) const noexcept
    {
        ::free(arg->name);
        ::free(arg);
    }
};
using unique_arg = std::unique_ptr<cf_privkey_add_arg, arg_deleter>;

constexpr char entry_format[] = "/ietf-keystore:keystore/private-keys/private-key[name='%s']";

// The three calls for one datastore; false after logging the first failure.
bool add_entry(sr_session_ctx_t *session, sr_datastore_t ds, const char *path)
{
    int rc = sr_session_switch_ds(session, ds);
    if (rc != SR_ERR_OK) {
        CF_ERR("Failed to switch datastore (%s).", sr_strerror(rc));
        return false;
    }
    rc = sr_set_item(session, path, nullptr, SR_EDIT_DEFAULT);
    if (rc != SR_ERR_OK) {
        CF_ERR("Failed to set item (%s).", sr_strerror(rc));
        return false;
    }
    rc = sr_commit(session);
    if (rc != SR_ERR_OK) {
        CF_ERR("Failed to commit (%s).", sr_strerror(rc));
        return false;
    }
    return true;
}

} // namespace

int cf_privkey_add(sr_session_ctx_t *session, const char *name)
{
    auto *raw = static_cast<cf_privkey_add_arg *>(cf::sys::calloc(1, sizeof(cf_privkey_add_arg)));
    if (!raw) {
        CF_ERR("Memory allocation failed (%s:%d).", CF_HERE);
        return 1;
    }
    unique_arg arg(raw);
    arg->session = session;
    arg->name = cf::sys::strdup(name);
    if (!arg->name) {
        CF_ERR("Memoy allocation failed (%s:%d).", CF_HERE);
        return 1;
    }

    running_begin();
    pthread_t thread;
    const int rc = cf::sys::thread_create(&thread, cf_privkey_add_thread, arg.get());
    if (rc != 0) {
        running_end();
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
        const size_t size = sizeof(entry_format) + strlen(arg->name);
        cf::unique_cstr path(static_cast<char *>(cf::sys::malloc(size)));
        if (!path) {
            CF_ERR("Memory allocation failed (%s).", strerror(errno));
        } else {
            snprintf(path.get(), size, entry_format, arg->name);
            mutex_guard guard(&session_lock);
            if (add_entry(arg->session, SR_DS_RUNNING, path.get()))
                add_entry(arg->session, SR_DS_STARTUP, path.get());
        }
    }
    // Last: the stop may release everything as soon as this is seen.
    running_end();
    return nullptr;
}

void cf_privkey_add_wait_all()
{
    mutex_guard guard(&running_lock);
    while (running != 0)
        pthread_cond_wait(&running_idle, &running_lock);
}

bool cf_action_enter()
{
    mutex_guard guard(&running_lock);
    if (stopping)
        return false;
    ++actions;
    return true;
}

void cf_action_leave() { actions_end(); }

void cf_actions_stop()
{
    mutex_guard guard(&running_lock);
    stopping = true;
    while (actions != 0 || running != 0)
        pthread_cond_wait(&running_idle, &running_lock);
}

void cf_actions_resume()
{
    mutex_guard guard(&running_lock);
    stopping = false;
}
