// Registration of a new key: its private-key list entry is added to running
// and then to startup, on a detached thread of its own.
#pragma once

#include "cofferbox/host.h"

struct cf_privkey_add_arg {
    sr_session_ctx_t *session; // the plug-in's session; not owned
    char *name;                // copy of the key name; owned
};

// Starts the registration of `name`: 0 when its thread runs, 1 (after
// logging why) when not. `name` is only read, to copy it.
int cf_privkey_add(sr_session_ctx_t *session, const char *name);

// The thread body; takes ownership of its cf_privkey_add_arg.
extern "C" void *cf_privkey_add_thread(void *arg);

// Returns once every registration started so far has ended.
void cf_privkey_add_wait_all();
