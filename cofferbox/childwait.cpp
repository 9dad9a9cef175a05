#include "cofferbox/childwait.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>

#include "cofferbox/host.h"
#include "cofferbox/log.h"
#include "cofferbox/util.h"

namespace {

// What the host's SIGCHLD handler was last found to do: whether it
// collects children that it did not start (as a handler that calls
// waitpid(-1, ..., WNOHANG) until none is left does), for the handler and
// flags it was found with. Under reaper_lock.
pthread_mutex_t reaper_lock = PTHREAD_MUTEX_INITIALIZER;
struct reaper_verdict {
    bool known = false;
    void *handler = nullptr;
    int flags = 0;
    bool reaps = false;
} last_reaper;

// Whether the handler of `sa` collects a child of ours before we can wait
// for it: a child that ends at once is started with SIGCHLD let through to
// this thread, so that the handler has run on it once the child's end has
// been seen; then the child is either still there to be collected, or
// gone. Looked at once per handler (and flags): the check at every action
// costs a sigaction call, and a handler put in place later is looked at
// anew. Not known (a step failed): not refused, and looked at again next
// time.
bool handler_reaps(const struct sigaction &sa)
{
    void *const handler = (sa.sa_flags & SA_SIGINFO) != 0
                              ? reinterpret_cast<void *>(sa.sa_sigaction)
                              : reinterpret_cast<void *>(sa.sa_handler);
    cf::mutex_guard guard(&reaper_lock);
    if (last_reaper.known && last_reaper.handler == handler && last_reaper.flags == sa.sa_flags)
        return last_reaper.reaps;
    sigset_t chld, old;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    if (cf::sys::thread_sigmask(SIG_UNBLOCK, &chld, &old) != 0)
        return false;
    bool known = false, reaps = false;
    pid_t pid = 0;
    if (cf::sys::spawn_exiting(&pid) == 0) {
        // The handler runs as this wait returns: the one after it tells.
        siginfo_t info;
        int seen;
        while ((seen = cf::sys::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) !=
                   0 &&
               errno == EINTR) {
        }
        const bool gone = seen != 0 && errno == ECHILD;
        pid_t waited;
        do
            waited = cf::sys::waitpid(pid, nullptr, 0);
        while (waited < 0 && errno == EINTR);
        reaps = waited != pid && errno == ECHILD;
        // After a wait that failed otherwise, the handler may have run only
        // after the child was collected: only a child taken away tells.
        known = seen == 0 || gone || reaps;
    }
    cf::sys::thread_sigmask(SIG_SETMASK, &old, nullptr);
    if (known)
        last_reaper = {true, handler, sa.sa_flags, reaps};
    return reaps;
}

} // namespace

int cf::key_tools_waitable()
{
    struct sigaction sa;
    if (sys::sigaction(SIGCHLD, nullptr, &sa) == 0) {
        if (((sa.sa_flags & SA_SIGINFO) == 0 && sa.sa_handler == SIG_IGN) ||
            (sa.sa_flags & SA_NOCLDWAIT) != 0) {
            CF_ERR("Key tools can't be run: this process ignores SIGCHLD, so the system takes "
                   "their exit status away before the plug-in can wait for it.");
            return SR_ERR_IO;
        }
        if (((sa.sa_flags & SA_SIGINFO) != 0 || sa.sa_handler != SIG_DFL) && handler_reaps(sa)) {
            CF_ERR("Key tools can't be run: this process's SIGCHLD handler collects children "
                   "that it did not start, so their exit status is gone before the plug-in can "
                   "wait for it.");
            return SR_ERR_IO;
        }
    }
    return SR_ERR_OK;
}
