// Registration of a new key: its private-key list entry is added to running
// and then to startup, on a detached thread of its own.
#pragma once

#include "cofferbox/host.h"
#include "cofferbox/util.h"

struct cf_privkey_add_arg {
    sr_session_ctx_t *session; // the plug-in's session; not owned
    char *name;                // copy of the key name; owned
    cf::deferred first;        // the action's work left for after its reply
    char *record;              // copy of the pending record's path, or null; owned
};

// Starts the registration of `name`: 0 when its thread runs, 1 (after
// logging why) when not. `name` is only read, to copy it. `first`, the
// action's own work left for after its reply, runs on that thread before
// the registration, so that the action starts one thread only; at once
// when the thread can't be had. `record`, the key's pending registration
// record (cofferbox/pending.h), is removed once startup holds the entry;
// when the registration fails or is given up, or its thread can't be had,
// the record stays for the next start.
int cf_privkey_add(sr_session_ctx_t *session, const char *name, cf::deferred first = {},
                   const char *record = nullptr);

// The thread body; takes ownership of its cf_privkey_add_arg.
extern "C" void *cf_privkey_add_thread(void *arg);

// Returns once every registration started so far has ended.
void cf_privkey_add_wait_all();

// Actions and the stop. An action holds a ticket from its start until it
// has started its registration; the stop lets no new action in and waits
// for those holding one and for their registrations, so that none of them
// registers after the stop has dropped the subscriptions (running then no
// longer takes the entry). cf_actions_resume() lets actions in again.
bool cf_action_enter();
void cf_action_leave();
void cf_actions_stop();
void cf_actions_resume();

// The session the registrations use: one of a connection of the plug-in's
// own (so that a commit that waits never holds a request of the daemon's
// connection), made at the start; the daemon's session, after an ERR line,
// when none can be had. Closed at the stop, after the last registration.
void cf_registrations_connect(sr_session_ctx_t *daemon_session, sr_conn_ctx_t **conn,
                              sr_session_ctx_t **session);
void cf_registrations_disconnect(sr_conn_ctx_t **conn, sr_session_ctx_t **session,
                                 sr_session_ctx_t *daemon_session);
