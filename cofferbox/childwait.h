// Whether this process lets the plug-in wait for its key tools: the
// host's SIGCHLD disposition must leave a child's exit status to the one
// that waits for it. An ignored SIGCHLD (or SA_NOCLDWAIT) has the system
// discard it; a handler that collects every child takes it away. Either
// makes every key tool run fail with ECHILD, so an action is refused first
// with a line that says why.
#pragma once

namespace cf {

// SR_ERR_OK, or SR_ERR_IO after one ERR line naming the disposition.
int key_tools_waitable();

} // namespace cf
