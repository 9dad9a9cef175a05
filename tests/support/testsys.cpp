// The seam for tests: forwards to the system unless a failure is armed.
#include "testsys.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <mutex>

#include "cofferbox/spawn.h"
#include "cofferbox/sys.h"

// Gives cf::sys an implementation that tests can steer. A test arms failures, hooks and overrides
// through the testsys functions, and the wrappers that can fail ask should_fail first, which runs
// the hook, counts the call and decides whether it fails. Otherwise they go on to the real call,
// at times with a changed argument such as a shorter read or another program. Log lines are not
// written out but captured for the test to read back. This state is shared by all threads under
// one mutex and lasts until reset(), so background work of one test has to end before the next
// reset.
extern char **environ;

namespace testsys {
namespace {

// A failure with err 0 has its own meaning in some wrappers: poll takes it as a timeout, fwrite as
// a short write, and a null readdir with errno 0 reads as the end of the directory.
struct armed {
    int nth = 0; // 0: none; -1: always
    int err = 0;
};

// Guards the variables below. It is not recursive, so no hook may run while it is held: a hook
// that called calls() or a wrapper would deadlock.
std::mutex lock;
std::array<int, static_cast<size_t>(op::count_)> counters{};
std::array<armed, static_cast<size_t>(op::count_)> failures{};
std::vector<log_line> captured;
std::string tool_override;
std::array<std::function<void()>, static_cast<size_t>(op::count_)> hooks{};
std::function<void(void *, size_t)> malloc_hook;
size_t read_limit = 0;
bool fd_scan = false;
// Signed and wider than a flag, so that 0 (root) can be a real override while a negative value
// means none.
long euid_override = -1;
int64_t clock_skew = 0;

// True when this call of `o` is to fail; sets errno then.
bool should_fail(op o, int *err_out = nullptr)
{
    const auto i = static_cast<size_t>(o);
    // The hook is copied under the lock and run without it, so it may block, use this seam itself
    // or be replaced meanwhile.
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> guard(lock);
        hook = hooks[i];
    }
    if (hook)
        hook();
    // The lock is taken again only after the hook, so a failure that the hook arms already applies
    // to this very call, and calls() inside the hook does not count it yet.
    std::lock_guard<std::mutex> guard(lock);
    // Counts failing and forwarded calls alike.
    ++counters[i];
    armed &a = failures[i];
    if (a.nth == 0)
        return false;
    // Counts down from the arming, not from reset: with nth 3 two calls go through (3 to 2, 2 to
    // 1) and the third reaches 0 and fails. An nth of -1 skips the countdown and fails each time.
    if (a.nth > 0 && --a.nth != 0)
        return false;
    // Read before the entry is cleared below, which would set it to 0.
    const int err = a.err;
    // A counted failure is used up here, so the next call goes through; a permanent one still has
    // nth -1 and stays armed.
    if (a.nth == 0)
        a = armed{};
    errno = err;
    if (err_out)
        *err_out = err;
    return true;
}

// The 0 in the attribute says that the arguments come as a va_list, so the compiler checks the
// format string alone.
__attribute__((format(printf, 1, 0))) std::string vformat(const char *fmt, va_list args)
{
    char *text = nullptr;
    // On failure the content of text is undefined, so it is neither read nor freed.
    if (vasprintf(&text, fmt, args) < 0)
        return "<format failed>";
    std::string s(text);
    free(text);
    return s;
}

} // namespace

// Replaces what was armed for the operation; n counts from the next call on, and 0 disarms it.
void fail_nth(op o, int n, int err)
{
    std::lock_guard<std::mutex> guard(lock);
    failures[static_cast<size_t>(o)] = armed{n, err};
}

void fail_always(op o, int err)
{
    std::lock_guard<std::mutex> guard(lock);
    failures[static_cast<size_t>(o)] = armed{-1, err};
}

int calls(op o)
{
    std::lock_guard<std::mutex> guard(lock);
    return counters[static_cast<size_t>(o)];
}

// Drops captured lines and armed state together. A hook already running on another thread carries
// on, since should_fail works on its own copy.
void reset()
{
    std::lock_guard<std::mutex> guard(lock);
    counters.fill(0);
    failures.fill(armed{});
    captured.clear();
    tool_override.clear();
    hooks.fill(nullptr);
    malloc_hook = nullptr;
    read_limit = 0;
    fd_scan = false;
    euid_override = -1;
    clock_skew = 0;
}

void close_fds_by_scan(bool on)
{
    std::lock_guard<std::mutex> guard(lock);
    fd_scan = on;
}

void set_euid(long euid)
{
    std::lock_guard<std::mutex> guard(lock);
    euid_override = euid;
}

// Steps add up until reset: two calls with 500 put the clock 1000 ms ahead, without any waiting.
void advance_clock(int64_t ms)
{
    std::lock_guard<std::mutex> guard(lock);
    clock_skew += ms;
}

void before(op o, std::function<void()> hook)
{
    std::lock_guard<std::mutex> guard(lock);
    hooks[static_cast<size_t>(o)] = std::move(hook);
}

void on_malloc(std::function<void(void *, size_t)> hook)
{
    std::lock_guard<std::mutex> guard(lock);
    malloc_hook = std::move(hook);
}

// 0 lifts the limit.
void limit_reads(size_t max)
{
    std::lock_guard<std::mutex> guard(lock);
    read_limit = max;
}

void set_tool_override(const char *path)
{
    std::lock_guard<std::mutex> guard(lock);
    tool_override = path ? path : "";
}

std::vector<log_line> logs()
{
    std::lock_guard<std::mutex> guard(lock);
    return captured;
}

void clear_logs()
{
    std::lock_guard<std::mutex> guard(lock);
    captured.clear();
}

std::vector<std::string> stderr_lines()
{
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> out;
    for (const auto &l : captured)
        if (l.where == log_line::stderr_sink)
            out.push_back(l.text);
    return out;
}

// Set by run_started in each thread that cf::sys::thread_create starts, so code in that thread can
// ask which function it was started with. It stays null in other threads, the main one included.
thread_local void *(*started_with)(void *) = nullptr;
void *(*thread_start())(void *) { return started_with; }

} // namespace testsys

namespace cf::sys {
using testsys::op;
using testsys::should_fail;

namespace {
// Hands each new block to the test's hook before the caller gets it, so the hook can note its
// address and size. It runs outside the lock, as the operation hooks do.
void *hooked_malloc(size_t size)
{
    void *p = ::malloc(size);
    std::function<void(void *, size_t)> hook;
    {
        std::lock_guard<std::mutex> guard(testsys::lock);
        hook = testsys::malloc_hook;
    }
    if (hook && p)
        hook(p, size);
    return p;
}
} // namespace

void *malloc(size_t size) { return should_fail(op::alloc) ? nullptr : hooked_malloc(size); }
// Has an operation of its own, so allocations for logging neither use up a failure armed for
// op::alloc nor show in its count.
void *log_malloc(size_t size) { return should_fail(op::log_alloc) ? nullptr : hooked_malloc(size); }
void *map_pages(size_t size)
{
    if (should_fail(op::map_pages))
        return MAP_FAILED;
    // Shares the hook with malloc, but failure here is MAP_FAILED, not null, hence the different
    // test below.
    void *p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    std::function<void(void *, size_t)> hook;
    {
        std::lock_guard<std::mutex> guard(testsys::lock);
        hook = testsys::malloc_hook;
    }
    if (hook && p != MAP_FAILED)
        hook(p, size);
    return p;
}
int madvise(void *addr, size_t size, int advice)
{
    return should_fail(op::madvise) ? -1 : ::madvise(addr, size, advice);
}
void unmap_pages(void *addr, size_t size) { ::munmap(addr, size); }
// Counts as op::alloc together with malloc and strdup, so an armed n-th failure is reached by
// calls of all three. The malloc hook does not see this block.
void *calloc(size_t count, size_t size)
{
    return should_fail(op::alloc) ? nullptr : ::calloc(count, size);
}
char *strdup(const char *text) { return should_fail(op::alloc) ? nullptr : ::strdup(text); }

int spawn(pid_t *pid, const char *path, char *const argv[], int err_fd, int dir)
{
    int err = 0;
    // Returns the error number itself, as posix_spawn does, rather than -1 with errno.
    if (should_fail(op::spawn, &err))
        return err;
    // A copy, so the path stays valid during the spawn even if another thread changes the
    // override. Only the program is replaced; argv goes on unchanged.
    std::string chosen;
    bool scan;
    {
        std::lock_guard<std::mutex> guard(testsys::lock);
        chosen = testsys::tool_override;
        scan = testsys::fd_scan;
    }
    return spawn_isolated(pid, chosen.empty() ? path : chosen.c_str(), argv, environ, err_fd, dir,
                          scan ? fd_closing::scan : default_fd_closing);
}
int spawn_exiting(pid_t *pid)
{
    int err = 0;
    if (should_fail(op::spawn, &err))
        return err;
    // The qualification is needed: the bare name would find this function and recurse.
    return cf::spawn_exiting(pid);
}
pid_t waitpid(pid_t pid, int *status, int options)
{
    // An armed failure does not reach the system, so the child stays unreaped until a later call
    // collects it.
    return should_fail(op::waitpid) ? -1 : ::waitpid(pid, status, options);
}
int waitid(idtype_t type, id_t id, siginfo_t *info, int options)
{
    return should_fail(op::waitid) ? -1 : ::waitid(type, id, info, options);
}
int pidfd_open(pid_t pid)
{
    if (should_fail(op::pidfd_open))
        return -1;
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int poll(struct pollfd *fds, nfds_t count, int timeout_ms)
{
    int err = 0;
    if (should_fail(op::poll, &err)) {
        if (err != 0)
            return -1;
        // A timeout reports no events, so stale revents from an earlier poll are cleared. It
        // returns at once; advance_clock can move the time to match.
        for (nfds_t i = 0; i < count; ++i)
            fds[i].revents = 0;
        return 0; // the time ran out
    }
    return ::poll(fds, count, timeout_ms);
}
int kill(pid_t pid, int sig) { return should_fail(op::kill) ? -1 : ::kill(pid, sig); }
int sigaction(int sig, const struct sigaction *action, struct sigaction *old)
{
    return should_fail(op::sigaction) ? -1 : ::sigaction(sig, action, old);
}
int thread_sigmask(int how, const sigset_t *set, sigset_t *old)
{
    int err = 0;
    if (should_fail(op::sigmask, &err))
        return err;
    return ::pthread_sigmask(how, set, old);
}
int64_t monotonic_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    std::lock_guard<std::mutex> guard(testsys::lock);
    // For example 12 s and 345678901 ns with a skew of 60000 give 12000 + 345 + 60000 = 72345.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 + testsys::clock_skew;
}
uid_t geteuid()
{
    std::lock_guard<std::mutex> guard(testsys::lock);
    return testsys::euid_override >= 0 ? static_cast<uid_t>(testsys::euid_override) : ::geteuid();
}

namespace {
struct started {
    void *(*start)(void *);
    void *arg;
};
// Takes over the heap copy that thread_create made and frees it before the start function runs, so
// nothing leaks even if that function ends the thread itself.
void *run_started(void *raw)
{
    const started s = *static_cast<started *>(raw);
    delete static_cast<started *>(raw);
    testsys::started_with = s.start;
    return s.start(s.arg);
}
} // namespace

int thread_create(pthread_t *thread, void *(*start)(void *), void *arg)
{
    int err = 0;
    if (should_fail(op::thread, &err))
        return err;
    auto *s = new started{start, arg};
    const int rc = ::pthread_create(thread, nullptr, run_started, s);
    // No thread runs to take the copy over, so it is freed here; after a success it belongs to the
    // new thread and must not be touched.
    if (rc != 0)
        delete s;
    return rc;
}

int thread_setschedparam(int policy, const struct sched_param *param)
{
    int err = 0;
    if (should_fail(op::sched, &err))
        return err;
    return ::pthread_setschedparam(pthread_self(), policy, param);
}
int setpriority(int which, id_t who, int prio)
{
    return should_fail(op::nice) ? -1 : ::setpriority(which, who, prio);
}

int open(const char *path, int flags, mode_t mode)
{
    return should_fail(op::open) ? -1 : ::open(path, flags, mode);
}
// Both ends are close-on-exec from the moment they exist, so a program that another thread starts
// in between does not inherit them.
int pipe(int fds[2]) { return should_fail(op::pipe) ? -1 : ::pipe2(fds, O_CLOEXEC); }
int close(int fd)
{
    // A failing close still releases the descriptor, as on Linux.
    if (should_fail(op::close)) {
        // The real close may set errno itself; the caller must see the armed error.
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return ::close(fd);
}
int fstat(int fd, struct stat *st) { return should_fail(op::fstat) ? -1 : ::fstat(fd, st); }
int lstat(const char *path, struct stat *st)
{
    return should_fail(op::lstat) ? -1 : ::lstat(path, st);
}
int flock(int fd, int operation) { return should_fail(op::flock) ? -1 : ::flock(fd, operation); }
ssize_t read(int fd, void *buf, size_t count)
{
    if (should_fail(op::read))
        return -1;
    size_t limit;
    {
        std::lock_guard<std::mutex> guard(testsys::lock);
        limit = testsys::read_limit;
    }
    // With a limit of 3 a read of 10 bytes asks for 3, so the caller has to loop; a read of 2 is
    // not changed.
    return ::read(fd, buf, limit != 0 && count > limit ? limit : count);
}
ssize_t write(int fd, const void *buf, size_t count)
{
    return should_fail(op::write) ? -1 : ::write(fd, buf, count);
}
ssize_t getrandom(void *buf, size_t count, unsigned flags)
{
    return should_fail(op::getrandom) ? -1 : ::getrandom(buf, count, flags);
}
int fchmod(int fd, mode_t mode) { return should_fail(op::fchmod) ? -1 : ::fchmod(fd, mode); }
int fsync(int fd) { return should_fail(op::fsync) ? -1 : ::fsync(fd); }
int rename(const char *from, const char *to)
{
    return should_fail(op::rename) ? -1 : ::rename(from, to);
}
int link(const char *from, const char *to) { return should_fail(op::link) ? -1 : ::link(from, to); }
int unlink(const char *path) { return should_fail(op::unlink) ? -1 : ::unlink(path); }
int access(const char *path, int mode)
{
    return should_fail(op::access) ? -1 : ::access(path, mode);
}
int openat(int dir, const char *name, int flags, mode_t mode)
{
    return should_fail(op::openat) ? -1 : ::openat(dir, name, flags, mode);
}
int fstatat(int dir, const char *name, struct stat *st, int flags)
{
    return should_fail(op::fstatat) ? -1 : ::fstatat(dir, name, st, flags);
}
int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    return should_fail(op::renameat) ? -1 : ::renameat(from_dir, from, to_dir, to);
}
int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags)
{
    return should_fail(op::linkat) ? -1 : ::linkat(from_dir, from, to_dir, to, flags);
}
int unlinkat(int dir, const char *name, int flags)
{
    return should_fail(op::unlinkat) ? -1 : ::unlinkat(dir, name, flags);
}
ssize_t readlinkat(int dir, const char *name, char *buf, size_t size)
{
    return should_fail(op::readlinkat) ? -1 : ::readlinkat(dir, name, buf, size);
}
DIR *fdopendir(int fd)
{
    // A failing fdopendir leaves the descriptor with the caller, as it does.
    return should_fail(op::fdopendir) ? nullptr : ::fdopendir(fd);
}
FILE *fdopen(int fd, const char *mode)
{
    return should_fail(op::fdopen) ? nullptr : ::fdopen(fd, mode);
}
size_t fwrite(const void *buf, size_t size, size_t count, FILE *stream)
{
    int err = 0;
    if (!should_fail(op::fwrite, &err))
        return ::fwrite(buf, size, count, stream);
    if (err == 0) // a short write: half of the items, and no error
        return ::fwrite(buf, size, count / 2, stream);
    // A failed write leaves the stream's error indicator set; reading from a
    // write-only stream sets it too.
    (void)fgetc(stream);
    // The fgetc above has set errno to its own error.
    errno = err;
    return 0;
}
int fflush(FILE *stream) { return should_fail(op::fflush) ? EOF : ::fflush(stream); }
int fclose(FILE *stream)
{
    if (should_fail(op::fclose)) {
        // The stream is really closed, which flushes it, so its data may reach the file although
        // the caller is told EOF.
        const int err = errno;
        ::fclose(stream);
        errno = err;
        return EOF;
    }
    return ::fclose(stream);
}

DIR *opendir(const char *path) { return should_fail(op::opendir) ? nullptr : ::opendir(path); }
dirent *readdir(DIR *dir) { return should_fail(op::readdir) ? nullptr : ::readdir(dir); }
int closedir(DIR *dir)
{
    // A failing closedir still releases the stream.
    if (should_fail(op::closedir)) {
        const int err = errno;
        ::closedir(dir);
        errno = err;
        return -1;
    }
    return ::closedir(dir);
}

void log_stderr(const char *fmt, va_list args)
{
    // Formatted before the lock is taken, which keeps the locked part to the append.
    auto text = testsys::vformat(fmt, args);
    std::lock_guard<std::mutex> guard(testsys::lock);
    testsys::captured.push_back({testsys::log_line::stderr_sink, 0, std::move(text)});
}

void log_syslog(int priority, const char *fmt, va_list args)
{
    auto text = testsys::vformat(fmt, args);
    std::lock_guard<std::mutex> guard(testsys::lock);
    testsys::captured.push_back({testsys::log_line::syslog_sink, priority, std::move(text)});
}

} // namespace cf::sys
