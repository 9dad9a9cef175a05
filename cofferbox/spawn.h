// How a key tool is started: with the host's environment, in a working
// directory that the caller gives as a descriptor (the key directory: the
// tool gets names relative to it), and nothing else of the host.
// - Its standard streams are always open, and none of them is the host's:
//   standard input and output are /dev/null, standard error is the
//   descriptor that the caller gives (the plug-in's pipe, whose lines it
//   logs as the tool's) or /dev/null. A host that runs with 0-2 closed (as
//   daemons do) gets no file of the tool's opened on one of them: a tool's
//   "-out" file on descriptor 2 would get its messages. A tool that asks for
//   a pass phrase reads the end of its input and fails at once, instead of
//   waiting for ever on the daemon's terminal or input.
// - A session of its own, so no controlling terminal either (a prompt on
//   /dev/tty fails the same way). The tool also leads a process group of
//   its own, whose id is its process id: what ends a tool ends its group
//   (kill(-pid, ...)), so that a process that the tool starts goes with it.
// - An empty signal mask and every signal at its default disposition: what
//   the host blocks or ignores (SIGTERM, SIGPIPE) does not carry over, so the
//   stop's SIGTERM ends the tool.
// - No descriptor but 0-2: the host's files, sockets and pipes stay with it.
// - It does not outlive the host's process: the kernel sends it SIGKILL
//   when the thread that started it ends (PR_SET_PDEATHSIG), and that thread
//   ends at the latest with the process, whatever the process dies of; one
//   whose starter is already gone when it starts does not run at all. The
//   plug-in waits for each tool on the thread that started it, so this
//   never ends a tool whose run is still waited for.
// Both implementations of the system seam start their programs through
// this, so the tests' tools start exactly as the shipped plug-in's do.
//
// posix_spawn can set no death signal, so the start is our own, made as
// the C libraries make posix_spawn: a child that shares this process's
// memory (clone with CLONE_VM | CLONE_VFORK) on a small stack of its own,
// while the starting thread waits for its exec. Nothing of the host's
// memory is copied, so the start costs the same in a host of any size.
// The child runs on borrowed memory and must leave it untouched: all
// signals are blocked around the start (the host's handlers never run in
// it), it resets every handler before it unblocks; it calls no C library
// function but syscall() (no malloc, no lock, no errno-based wrapper that a
// sanitizer intercepts: an interceptor run there would change the parent's
// sanitizer state) and ends with the exit system call; a failed step's error
// number goes back through the memory both share.
// Under qemu-user the clone is a plain fork (no shared memory, no wait for
// the exec): the start works, but a failed exec is seen as a tool that
// exits with status 127, as with the C library's posix_spawn there.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __GLIBC__
// glibc's own name of clone(). The thread sanitizer's runtime intercepts
// clone() and runs its fork bookkeeping in the child, which in a child
// that shares our memory would rewrite the parent's state; it does not
// intercept this name. Every build calls the same one.
extern "C" int __clone(int (*fn)(void *), void *stack, int flags, void *arg, ...);
#endif

namespace cf {

// How the descriptors above 2 are closed for the child: in one step
// (close_range in the child, Linux 5.9), or one by one, from a look at
// /proc/self/fd just before the start (where the system headers or the
// running kernel have no close_range). In the second way a descriptor that
// another thread opens without close-on-exec between that look and the
// start can reach the tool.
enum class fd_closing { range, scan };

#ifdef SYS_close_range
constexpr fd_closing default_fd_closing = fd_closing::range;
#else
constexpr fd_closing default_fd_closing = fd_closing::scan;
#endif

namespace spawn_detail {

// The descriptors that the child closes one by one: a list, or every
// number from 3 below `upto` when there is no list (no /proc).
struct fd_list {
    int *fds = nullptr;
    size_t count = 0;
    int upto = 0;

    fd_list() = default;
    fd_list(const fd_list &) = delete;
    fd_list &operator=(const fd_list &) = delete;
    ~fd_list() { free(fds); }
};

// Each descriptor above 2 that is open now; without /proc, the usual range
// of descriptors. 0 or the error number.
inline int open_fds(fd_list *list)
{
    DIR *dir = opendir("/proc/self/fd");
    if (!dir) {
        long max = sysconf(_SC_OPEN_MAX);
        if (max < 0 || max > 1024)
            max = 1024;
        list->upto = static_cast<int>(max);
        return 0;
    }
    const int own = dirfd(dir);
    size_t room = 0;
    int err = 0;
    while (const dirent *e = readdir(dir)) {
        char *end = nullptr;
        const long fd = strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || fd <= 2 || fd == own)
            continue;
        if (list->count == room) {
            room = room ? room * 2 : 16;
            void *more = realloc(list->fds, room * sizeof *list->fds);
            if (!more) {
                err = ENOMEM;
                break;
            }
            list->fds = static_cast<int *>(more);
        }
        list->fds[list->count++] = static_cast<int>(fd);
    }
    closedir(dir);
    return err;
}

// Whether the running kernel has close_range (asked once): closing a range
// that holds no descriptor succeeds where it does.
inline bool have_close_range()
{
#ifdef SYS_close_range
    static int known = 0; // 0: not asked yet, 1: yes, -1: no
    int k = __atomic_load_n(&known, __ATOMIC_RELAXED);
    if (k == 0) {
        k = syscall(SYS_close_range, ~0U, ~0U, 0) == 0 ? 1 : -1;
        __atomic_store_n(&known, k, __ATOMIC_RELAXED);
    }
    return k > 0;
#else
    return false;
#endif
}

// The kernel's signal set, in bytes, and the signals it has: 64 signals
// on most targets, 128 on MIPS (the C libraries' _NSIG is one more than
// the highest signal, or the number of signals).
constexpr size_t kernel_sigset_bytes = (_NSIG + 6) / 8;
constexpr int kernel_signals = static_cast<int>(kernel_sigset_bytes * 8);

// Zero bytes: as a kernel sigaction, SIG_DFL with no flags and an empty
// mask on every target; as a kernel signal set, the empty set.
alignas(16) inline const unsigned char zeros[64] = {};
static_assert(kernel_sigset_bytes <= sizeof zeros);

// What the child needs, in the parent's memory; the child writes only `err`.
struct child_args {
    const char *path;
    char *const *argv;
    char *const *envp;
    const fd_list *fds; // null: close_range
    long err_fd;        // the tool's standard error; -1: /dev/null
    long parent;        // the starting process's id
    int dir;            // the working directory's descriptor, or -1
    volatile int err;   // the error number of the step that failed
};

#define CF_CHILD_NO_SANITIZE __attribute__((no_sanitize("address", "thread", "undefined")))

// The exit of a child that did not exec: status 127, as posix_spawn's.
[[noreturn]] CF_CHILD_NO_SANITIZE inline void child_fail(child_args *a, int err)
{
    if (a)
        a->err = err;
    for (;;)
        syscall(SYS_exit_group, 127);
}

// The child: the steps of the head of this file, then the exec. System
// calls only, and only through syscall() and errno, whose lazy bindings
// the parent has already made (spawn_isolated uses both first).
CF_CHILD_NO_SANITIZE __attribute__((noinline)) inline int child_main(void *arg)
{
    auto *const a = static_cast<child_args *>(arg);
    for (int sig = 1; sig <= kernel_signals; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            syscall(SYS_rt_sigaction, sig, zeros, nullptr, kernel_sigset_bytes);
    if (syscall(SYS_setsid) < 0)
        child_fail(a, errno);
    // The death signal goes with the thread that started the child: our
    // callers wait for the tool on that same thread.
    if (syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0)
        child_fail(a, errno);
    // The parent may have died before the line above: then there is no
    // one to report to, and the tool must not run.
    if (syscall(SYS_getppid) != a->parent)
        child_fail(nullptr, 0);
    // Before the descriptors close: `dir` is one of them.
    if (a->dir >= 0 && syscall(SYS_fchdir, a->dir) != 0)
        child_fail(a, errno);
    // The standard error to be may itself be 0-2 (the host had them
    // closed): moved above them first, so the steps below can't overwrite it.
    long err_fd = a->err_fd;
    if (err_fd >= 0 && err_fd <= 2) {
        err_fd = syscall(SYS_fcntl, err_fd, F_DUPFD, 3);
        if (err_fd < 0)
            child_fail(a, errno);
    }
    const long null = syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR, 0);
    if (null < 0)
        child_fail(a, errno);
    for (long fd = 0; fd <= 2; ++fd) {
        const long from = fd == 2 && err_fd >= 0 ? err_fd : null;
        if (from != fd && syscall(SYS_dup3, from, fd, 0) < 0)
            child_fail(a, errno);
    }
    // Both may be numbers that the descriptor list below does not name.
    if (null > 2)
        syscall(SYS_close, null);
    if (err_fd > 2)
        syscall(SYS_close, err_fd);
    if (!a->fds) {
#ifdef SYS_close_range
        if (syscall(SYS_close_range, 3U, ~0U, 0) != 0)
            child_fail(a, errno);
#endif
    } else if (a->fds->fds) {
        for (size_t i = 0; i < a->fds->count; ++i)
            syscall(SYS_close, a->fds->fds[i]);
    } else {
        for (int fd = 3; fd < a->fds->upto; ++fd)
            syscall(SYS_close, fd);
    }
    if (syscall(SYS_rt_sigprocmask, SIG_SETMASK, zeros, nullptr, kernel_sigset_bytes) != 0)
        child_fail(a, errno);
    syscall(SYS_execve, a->path, a->argv, a->envp);
    child_fail(a, errno);
}

// The child of spawn_exiting: it ends at once.
[[noreturn]] CF_CHILD_NO_SANITIZE __attribute__((noinline)) inline int child_exit(void *)
{
    for (;;)
        syscall(SYS_exit_group, 0);
}

#undef CF_CHILD_NO_SANITIZE

// The child's stack: enough for system calls through syscall(), above a
// guard page.
constexpr size_t child_stack_bytes = 16384;

// A child's stack of `size` bytes, its lowest page a guard: 0 or the error
// number; `*stack` is set only on success (munmap it with `size`).
inline int map_child_stack(size_t size, void **stack)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *const mem =
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED)
        return errno;
    if (mprotect(mem, page, PROT_NONE) != 0) {
        const int err = errno;
        munmap(mem, size);
        return err;
    }
    *stack = mem;
    return 0;
}

} // namespace spawn_detail

// Starts `path` with what the head of this file lists, its standard error
// on `err_fd` (-1: /dev/null), in the directory open as `dir` (its working
// directory, taken before the descriptors above 2 close; -1: the host's). 0
// or the error number: of the start (ENOMEM, EAGAIN) or of the child's step
// that failed (the exec's, mostly), as posix_spawn returns them.
inline int spawn_isolated(pid_t *pid, const char *path, char *const argv[], char *const envp[],
                          int err_fd = -1, int dir = -1, fd_closing closing = default_fd_closing)
{
    using namespace spawn_detail;
    // The first uses of syscall() and errno bind them, here rather than in
    // the child. The child's errno is this thread's: it is put back below.
    const long parent = syscall(SYS_getpid);
    const int saved_errno = errno;
    fd_list list;
    const bool range = closing == fd_closing::range && have_close_range();
    if (!range)
        if (const int err = open_fds(&list); err != 0)
            return err;

    const size_t size = child_stack_bytes + static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *stack = nullptr;
    if (const int err = map_child_stack(size, &stack); err != 0)
        return err;

    child_args args{path, argv, envp, range ? nullptr : &list, err_fd, parent, dir, 0};
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
#ifdef __GLIBC__
    const pid_t child = __clone(child_main, static_cast<char *>(stack) + size,
                                CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
#else
    const pid_t child = clone(child_main, static_cast<char *>(stack) + size,
                              CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
#endif
    const int clone_err = child < 0 ? errno : 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    munmap(stack, size);
    errno = saved_errno;
    if (child < 0)
        return clone_err;
    if (const int err = args.err; err != 0) {
        // It has ended (the clone returned after its exit): collected here.
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        return err;
    }
    *pid = child;
    return 0;
}

// Starts a child that ends at once with status 0 and runs nothing: a
// look at what the host's SIGCHLD handler does with a child that it did
// not start. Every signal but SIGCHLD is blocked around the start (the
// child runs on borrowed memory, as above, and does not unblock any);
// SIGCHLD keeps the starting thread's disposition, so that when the thread
// lets it through, the signal of the child's end goes to it: then once a
// wait of this thread has seen the child end, the handler has run. 0 or
// the error number of the start.
inline int spawn_exiting(pid_t *pid)
{
    using namespace spawn_detail;
    const size_t size = 2 * static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *stack = nullptr;
    if (const int err = map_child_stack(size, &stack); err != 0)
        return err;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    sigset_t mask = all;
    if (!sigismember(&old, SIGCHLD))
        sigdelset(&mask, SIGCHLD);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
#ifdef __GLIBC__
    const pid_t child = __clone(child_exit, static_cast<char *>(stack) + size,
                                CLONE_VM | CLONE_VFORK | SIGCHLD, nullptr);
#else
    const pid_t child = clone(child_exit, static_cast<char *>(stack) + size,
                              CLONE_VM | CLONE_VFORK | SIGCHLD, nullptr);
#endif
    const int err = child < 0 ? errno : 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    munmap(stack, size);
    if (child < 0)
        return err;
    *pid = child;
    return 0;
}

} // namespace cf
