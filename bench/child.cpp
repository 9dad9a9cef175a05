/*
 * Starts programs, waits for them and can silence them. run_key_tool builds a null-terminated
 * argument list, passes it to run_child and reduces the wait status to an exit status. quiet_stdio
 * swaps descriptors 1 and 2, which children inherit, so it must outlive the runs it is to mute.
 */
#include "child.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace bench {

int run_child(start_method how, const char *path, char *const argv[])
{
    pid_t pid = -1;
    if (how == start_method::posix_spawn) {
        if (posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0)
            return -1;
    } else {
        pid = fork();
        if (pid < 0)
            return -1;
        if (pid == 0) {
            execv(path, argv);
            // _exit, unlike exit, doesn't flush the stdio buffers copied from the parent, whose
            // text would otherwise appear twice.
            _exit(127);
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return status;
}

int run_key_tool(const char *tool, std::initializer_list<const char *> args)
{
    // Holds at most 15 arguments and the closing null.
    char *argv[16];
    size_t n = 0;
    for (const char *a : args)
        argv[n++] = const_cast<char *>(a);
    argv[n] = nullptr;
    const int status = run_child(start_method::posix_spawn, tool, argv);
    // A tool that exits with 1 yields 1; one ended by a signal yields -1.
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

quiet_stdio::quiet_stdio()
{
    // Text buffered so far still belongs to the real output; the destructor flushes before
    // restoring, so that muted text stays muted.
    fflush(stdout);
    fflush(stderr);
    saved_out_ = fcntl(1, F_DUPFD_CLOEXEC, 3);
    saved_err_ = fcntl(2, F_DUPFD_CLOEXEC, 3);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 1);
    dup2(null, 2);
    close(null);
}

quiet_stdio::~quiet_stdio()
{
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out_, 1);
    dup2(saved_err_, 2);
    close(saved_out_);
    close(saved_err_);
}

} // namespace bench
