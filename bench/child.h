// Starting a program and waiting for it, the two ways a host can: with
// posix_spawn (a vfork-like clone in glibc and musl) and with fork + exec.
#pragma once

#include <sys/types.h>

#include <initializer_list>

namespace bench {

enum class start_method { posix_spawn, fork_exec };

// Starts `path` with `argv` (inherited environment and descriptors) and
// waits for it. Returns its wait status, or -1 when it could not be made.
int run_child(start_method how, const char *path, char *const argv[]);

// Runs the key tool at `tool` with `args` (sub-command first, as the
// plug-in does) with posix_spawn: its exit status, or -1 when it did not
// end normally.
int run_key_tool(const char *tool, std::initializer_list<const char *> args);

// While alive, this process's standard output and standard error (and so
// those of every child it starts) go to /dev/null.
class quiet_stdio {
  public:
    quiet_stdio();
    ~quiet_stdio();
    quiet_stdio(const quiet_stdio &) = delete;
    quiet_stdio &operator=(const quiet_stdio &) = delete;

  private:
    int saved_out_;
    int saved_err_;
};

} // namespace bench
