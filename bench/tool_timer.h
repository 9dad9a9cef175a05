// Times every child that this process starts with posix_spawn, from the call
// to its end (when its SIGCHLD came, else the return of the waitpid that
// collects it): the share of an action that belongs to the key tool. The
// executable's poll (the plug-in's wait for a tool) keeps SIGCHLD blocked
// while it sleeps. The benchmark executable defines posix_spawn and
// waitpid itself, forwarding to the C library, so the plug-in's own calls
// (through its system seam) are timed without changing the plug-in.
#pragma once

#include <stdint.h>

namespace bench::tool_timer {

// Nanoseconds spent in children collected since the last reset, and their number.
int64_t child_ns();
int children();
void reset();
// Whether a child started by this process has not been collected yet.
bool running();

} // namespace bench::tool_timer
