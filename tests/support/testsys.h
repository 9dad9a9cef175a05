// The tests' side of the plug-in's system seam: counts calls, fails chosen
// ones, and captures the two log sinks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace testsys {

enum class op {
    alloc, // malloc, calloc, strdup
    spawn, // also spawn_exiting
    waitpid,
    thread,
    open,
    close,
    fstat,
    read,
    fchmod,
    fsync,
    rename,
    unlink,
    access,
    fdopen,
    fwrite, // fails with the stream's error indicator set; with errno 0: a short write
    fflush,
    fclose,
    link,
    write,
    opendir,
    readdir, // fails as at an error: null with errno set
    closedir,
    lstat,
    flock,
    getrandom,
    pidfd_open,
    poll, // with errno 0: the time runs out (poll returns 0)
    waitid,
    kill,
    sigaction,
    sched,     // thread_setschedparam; fails with the error number, as pthread_setschedparam does
    nice,      // setpriority
    log_alloc, // log_malloc
    pipe,
    sigmask, // thread_sigmask; fails with the error number, as pthread_sigmask does
    openat,
    fstatat,
    renameat,
    linkat,
    unlinkat,
    readlinkat,
    fdopendir,
    map_pages, // fails with MAP_FAILED
    madvise,
    count_
};

// The n-th call of `o` from now (1-based) fails with `err`.
void fail_nth(op o, int n, int err);
// Every call of `o` from now fails with `err`.
void fail_always(op o, int err);
// Calls of `o` made since the last reset().
int calls(op o);
// Clears counters, armed failures, captured lines and the tool override.
void reset();

// When set, key tool runs start this program instead of the built-in path.
void set_tool_override(const char *path);
// Key tools get their descriptors above 2 closed one by one after a look at
// /proc/self/fd, as with C libraries without posix_spawn's closefrom, instead
// of the build's own way.
void close_fds_by_scan(bool on);
// The effective user id that the plug-in sees (-1: the real one).
void set_euid(long euid);
// Moves the plug-in's monotonic clock forward by `ms` from now on.
void advance_clock(int64_t ms);

// Runs `hook` with what each malloc (or log_malloc, or map_pages) that
// succeeds from now returns, and its size (an empty function: none).
void on_malloc(std::function<void(void *, size_t)> hook);

// Runs `hook` on the caller's thread at the start of every call of `o`,
// before the call is counted or failed (an empty function: none).
void before(op o, std::function<void()> hook);
// The start routine of the calling thread when the plug-in made it through
// the seam (thread_create), else null: tells a registration's thread from
// the pool's.
void *(*thread_start())(void *);
extern thread_local void *(*started_with)(void *); // thread_start()'s
// Every read returns at most `max` bytes (0: no limit), as a read may.
void limit_reads(size_t max);

struct log_line {
    enum sink { stderr_sink, syslog_sink } where;
    int priority; // syslog priority; 0 for stderr
    std::string text;
};
std::vector<log_line> logs();
void clear_logs();
// The captured stderr lines alone, in order.
std::vector<std::string> stderr_lines();

} // namespace testsys
