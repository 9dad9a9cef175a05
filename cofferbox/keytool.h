// Runs of the key tool (the openssl program): the start (as
// cofferbox/spawn.h describes), the wait with an optional time limit, the
// derive-public-key run, and the stop's ending of every tool that runs.
#pragma once

#include "cofferbox/util.h"

#ifndef COFFERBOX_KEY_TOOL
#error "COFFERBOX_KEY_TOOL must be set by the build"
#endif

namespace cf {
constexpr char key_tool_path[] = COFFERBOX_KEY_TOOL;

// A derive-public-key run takes milliseconds; one that has not ended after
// this is killed. A generation's limit is the build's
// COFFERBOX_GENERATE_TIME_LIMIT, none by default (a 16384-bit key takes
// hours).
constexpr int derive_time_limit_s = 60;
// How long the stop waits for key tools to end after SIGTERM before it
// sends SIGKILL.
constexpr int stop_grace_ms = 2000;
} // namespace cf

// Runs the key tool with `argv` (sub-command first, null-terminated) and
// waits for it, the generation's time limit applied (cf::generate_run);
// the tool starts as cofferbox/spawn.h describes. Returns 0 when the tool
// exited with status 0; otherwise, after logging, SR_ERR_INTERNAL when no
// process could be made and SR_ERR_IO when the tool could not be started,
// did not succeed, was killed at the limit or was ended by the stop.
int cf_key_tool_run(const char *const argv[]);

// The derive-public-key run: "rsa -pubout -in <privkey> -out <pubkey>",
// killed (SR_ERR_IO, after logging) when it runs longer than
// cf::derive_time_limit_s.
int cf_pubkey_derive(const char *privkey_path, const char *pubkey_path);

namespace cf {

// The run of cf_key_tool_run, killed (SR_ERR_IO, after logging) when it
// runs longer than `limit_s` seconds (0: no limit).
int generate_run(const char *const argv[], int limit_s);

// The derive run, with `meanwhile(arg)` (if given) once the tool has
// started and before it is waited for: work of the action that does not
// need the run's result. `quiet` leaves the run's failures unlogged.
int derive_run(const char *privkey_path, const char *pubkey_path, void (*meanwhile)(void *),
               void *arg, bool quiet = false);

// The stop's part for key tools: no tool starts any more, running ones get
// SIGTERM and, still running after cf::stop_grace_ms, SIGKILL; their runs
// fail. key_tools_resume() lets tools start again (for a later start).
void key_tools_terminate();
void key_tools_resume();

} // namespace cf
