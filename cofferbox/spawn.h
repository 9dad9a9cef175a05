// How a key tool is started: with the host's environment, standard output,
// standard error and working directory, and nothing else of the host.
// - Standard input is /dev/null: a tool that asks for a pass phrase reads
//   the end of its input and fails at once, instead of waiting for ever on
//   the daemon's terminal or input.
// - A session of its own, so no controlling terminal either (a prompt on
//   /dev/tty fails the same way).
// - An empty signal mask and every signal at its default disposition: what
//   the host blocks or ignores (SIGTERM, SIGPIPE) does not carry over, so the
//   stop's SIGTERM ends the tool.
// - No descriptor but 0-2: the host's files, sockets and pipes stay with it.
// Both implementations of the system seam start their programs through
// this, so the tests' tools start exactly as the shipped plug-in's do.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

namespace cf {

// How the descriptors above 2 are closed for the child: by the C library in
// one step (glibc 2.34 and later, close_range in the child), or one by one,
// from a look at /proc/self/fd just before the start (every other C library,
// musl among them). In the second way a descriptor that another thread opens
// without close-on-exec between that look and the start can reach the tool.
enum class fd_closing { library, scan };

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#define CF_HAVE_ADDCLOSEFROM 1
constexpr fd_closing default_fd_closing = fd_closing::library;
#else
constexpr fd_closing default_fd_closing = fd_closing::scan;
#endif

namespace spawn_detail {

// A close for each descriptor above 2 that is open now; without /proc, for
// the usual range of descriptors. 0 or the error number.
inline int close_open_fds(posix_spawn_file_actions_t *actions)
{
    DIR *dir = opendir("/proc/self/fd");
    if (!dir) {
        long max = sysconf(_SC_OPEN_MAX);
        if (max < 0 || max > 1024)
            max = 1024;
        for (int fd = 3; fd < max; ++fd)
            if (const int err = posix_spawn_file_actions_addclose(actions, fd); err != 0)
                return err;
        return 0;
    }
    const int own = dirfd(dir);
    int err = 0;
    while (const dirent *e = readdir(dir)) {
        char *end = nullptr;
        const long fd = strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || fd <= 2 || fd == own)
            continue;
        if ((err = posix_spawn_file_actions_addclose(actions, static_cast<int>(fd))) != 0)
            break;
    }
    closedir(dir);
    return err;
}

} // namespace spawn_detail

// posix_spawn of `path` with what the head of this file lists. 0 or the
// error number.
inline int spawn_isolated(pid_t *pid, const char *path, char *const argv[], char *const envp[],
                          fd_closing closing = default_fd_closing)
{
    posix_spawn_file_actions_t actions;
    int err = posix_spawn_file_actions_init(&actions);
    if (err != 0)
        return err;
    posix_spawnattr_t attr;
    err = posix_spawnattr_init(&attr);
    if (err != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return err;
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    err = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (err == 0) {
#ifdef CF_HAVE_ADDCLOSEFROM
        if (closing == fd_closing::library)
            err = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        else
#else
        (void)closing; // one way only
#endif
            err = spawn_detail::close_open_fds(&actions);
    }
    if (err == 0)
        err = posix_spawnattr_setsigmask(&attr, &none);
    if (err == 0)
        err = posix_spawnattr_setsigdefault(&attr, &all);
    if (err == 0)
        err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                  POSIX_SPAWN_SETSID);
    if (err == 0)
        err = posix_spawn(pid, path, &actions, &attr, argv, envp);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return err;
}

} // namespace cf
