#include "tool_timer.h"

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

#include <atomic>
#include <mutex>

namespace bench::tool_timer {
namespace {

int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Children being timed: few at a time, so a small table.
struct started {
    pid_t pid;
    int64_t at;
};
std::mutex lock;
started table[64];
std::atomic<int64_t> total_ns{0};
std::atomic<int> total_children{0};

// When each child ended, as its SIGCHLD tells, if that was before the
// plug-in began to wait for it: an action may do other work while its key
// tool runs, and the time from the tool's end to the end of that work is the
// action's, not the tool's. A child that ends while the plug-in waits is
// timed to the return of the wait that collects it, as a bare run of the
// tool is. The plug-in's wait (poll, below) keeps the signal blocked while
// it sleeps, so that the signal does not cut it short. A few recent ends
// suffice.
struct ended {
    std::atomic<pid_t> pid{0};
    std::atomic<int64_t> at{0};
};
ended ends[64];
std::atomic<unsigned> next_end{0};
std::atomic<int64_t> wait_began{0}; // the plug-in's latest wait for a tool

void on_child(int, siginfo_t *info, void *)
{
    const int64_t at = now_ns(); // clock_gettime is async-signal-safe
    ended &e = ends[next_end.fetch_add(1) % 64];
    e.pid = 0;
    e.at = at;
    e.pid = info->si_pid;
}

void watch_children()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa = {};
        sa.sa_sigaction = on_child;
        sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGCHLD, &sa, nullptr);
    });
}

// The child's end as its signal told it, when that came after `from` and
// before the wait that began last; else `by`, the wait's return.
int64_t end_of(pid_t pid, int64_t from, int64_t by)
{
    const int64_t waited = wait_began;
    for (ended &e : ends)
        if (e.pid == pid) {
            const int64_t at = e.at;
            if (at >= from && at < waited && waited <= by)
                return at;
        }
    return by;
}

void note_start(pid_t pid, int64_t at)
{
    std::lock_guard<std::mutex> guard(lock);
    for (auto &s : table)
        if (s.pid == 0) {
            s = {pid, at};
            return;
        }
}

void note_end(pid_t pid, int64_t at)
{
    std::lock_guard<std::mutex> guard(lock);
    for (auto &s : table)
        if (s.pid == pid) {
            total_ns += end_of(pid, s.at, at) - s.at;
            ++total_children;
            s.pid = 0;
            return;
        }
}

template <typename F> F real(const char *name)
{
    void *f = dlsym(RTLD_NEXT, name);
    if (!f)
        abort();
    return reinterpret_cast<F>(f);
}

} // namespace

int64_t child_ns() { return total_ns; }
bool running()
{
    std::lock_guard<std::mutex> guard(lock);
    for (const auto &s : table)
        if (s.pid != 0)
            return true;
    return false;
}
int children() { return total_children; }
void reset()
{
    total_ns = 0;
    total_children = 0;
}

} // namespace bench::tool_timer

using namespace bench::tool_timer;

extern "C" int posix_spawn(pid_t *pid, const char *path,
                           const posix_spawn_file_actions_t *file_actions,
                           const posix_spawnattr_t *attrp, char *const argv[], char *const envp[])
{
    using fn = int (*)(pid_t *, const char *, const posix_spawn_file_actions_t *,
                       const posix_spawnattr_t *, char *const[], char *const[]);
    static const fn next = real<fn>("posix_spawn");
    watch_children();
    const int64_t at = now_ns();
    const int rc = next(pid, path, file_actions, attrp, argv, envp);
    if (rc == 0)
        note_start(*pid, at);
    return rc;
}

#ifdef __GLIBC__
// The plug-in's own start of a key tool (cofferbox/spawn.h): glibc's clone,
// whose child is the tool.
extern "C" int __clone(int (*fn)(void *), void *stack, int flags, void *arg, ...)
{
    using clone_fn = int (*)(int (*)(void *), void *, int, void *, ...);
    static const clone_fn next = real<clone_fn>("__clone");
    watch_children();
    const int64_t at = now_ns();
    const int pid = next(fn, stack, flags, arg);
    if (pid > 0)
        note_start(pid, at);
    return pid;
}
#endif

extern "C" pid_t waitpid(pid_t pid, int *status, int options)
{
    using fn = pid_t (*)(pid_t, int *, int);
    static const fn next = real<fn>("waitpid");
    const pid_t got = next(pid, status, options);
    if (got > 0 && (!status || WIFEXITED(*status) || WIFSIGNALED(*status)))
        note_end(got, now_ns());
    return got;
}

// The plug-in's wait for a key tool: with SIGCHLD blocked while it sleeps.
extern "C" int poll(struct pollfd *fds, nfds_t count, int timeout_ms)
{
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    sigaddset(&mask, SIGCHLD);
    wait_began = now_ns();
    timespec ts;
    if (timeout_ms >= 0) {
        ts.tv_sec = timeout_ms / 1000;
        ts.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1000000;
    }
    return ppoll(fds, count, timeout_ms >= 0 ? &ts : nullptr, &mask);
}
