#include "tool_timer.h"

#include <dlfcn.h>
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
            total_ns += at - s.at;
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
    const int64_t at = now_ns();
    const int rc = next(pid, path, file_actions, attrp, argv, envp);
    if (rc == 0)
        note_start(*pid, at);
    return rc;
}

extern "C" pid_t waitpid(pid_t pid, int *status, int options)
{
    using fn = pid_t (*)(pid_t, int *, int);
    static const fn next = real<fn>("waitpid");
    const pid_t got = next(pid, status, options);
    if (got > 0 && (!status || WIFEXITED(*status) || WIFSIGNALED(*status)))
        note_end(got, now_ns());
    return got;
}
