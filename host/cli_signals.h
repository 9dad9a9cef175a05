// Stopping cofferbox-host on SIGINT, SIGTERM or SIGHUP: the first signal
// stops the plug-ins, even during a long action, then ends the host with
// 128 + its number; a second one ends it at once.
#pragma once

#include <thread>
#include <vector>

#include "host/cli_commands.h"

namespace cfhost {

// Installs the handler for the stop signals (except one ignored from the
// start, which stays ignored) and starts the thread that acts on them; the
// destructor puts the default handling back, after which `h` may go.
class signal_watch {
  public:
    explicit signal_watch(host &h);
    ~signal_watch();
    signal_watch(const signal_watch &) = delete;
    signal_watch &operator=(const signal_watch &) = delete;

  private:
    std::vector<int> caught_;
    std::thread watcher_;
};

// True once a stop signal has come: a script reads no further line.
bool stop_requested();

} // namespace cfhost
