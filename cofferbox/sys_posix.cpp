/*
 * Passes each call of the cf::sys interface on to the C library or the kernel, with the result and
 * errno left as they come. Nothing is retried or logged here, so interruptions and short transfers
 * reach the caller, and loops such as write_full() deal with them. Process starts take another
 * way, through the functions of cofferbox/spawn.h. The functions keep no state of their own
 * between calls.
 */
#include "cofferbox/sys.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "cofferbox/spawn.h"

// Declared at global scope because inside cf::sys it would name a different variable, not the C
// library's.
extern char **environ;

namespace cf::sys {

// The leading :: is needed here and in the other wrappers that share their name with the C
// function: without it the call would find the wrapper itself and recurse without end.
void *malloc(size_t size) { return ::malloc(size); }
void *calloc(size_t count, size_t size) { return ::calloc(count, size); }
char *strdup(const char *text) { return ::strdup(text); }

int spawn(pid_t *pid, const char *path, char *const argv[], int err_fd, int dir)
{
    // environ is read at each call, so the child gets the environment as it stands then.
    return spawn_isolated(pid, path, argv, environ, err_fd, dir);
}
int spawn_exiting(pid_t *pid) { return cf::spawn_exiting(pid); }
pid_t waitpid(pid_t pid, int *status, int options) { return ::waitpid(pid, status, options); }
int waitid(idtype_t type, id_t id, siginfo_t *info, int options)
{
    return ::waitid(type, id, info, options);
}
int pidfd_open(pid_t pid)
{
#ifdef SYS_pidfd_open
    // Made as a raw system call, so it needs no C library wrapper. A kernel that lacks the call
    // gives -1 with ENOSYS, the same answer as the branch below.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}
int poll(struct pollfd *fds, nfds_t count, int timeout_ms)
{
    return ::poll(fds, count, timeout_ms);
}
int kill(pid_t pid, int sig) { return ::kill(pid, sig); }
int sigaction(int sig, const struct sigaction *action, struct sigaction *old)
{
    return ::sigaction(sig, action, old);
}
int thread_sigmask(int how, const sigset_t *set, sigset_t *old)
{
    return ::pthread_sigmask(how, set, old);
}
int64_t monotonic_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before the multiplication, so a 32-bit time_t can't overflow. The rest is cut, not
    // rounded: 12 s and 345678901 ns give 12000 + 345 = 12345.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
uid_t geteuid() { return ::geteuid(); }

int thread_create(pthread_t *thread, void *(*start)(void *), void *arg)
{
    return ::pthread_create(thread, nullptr, start, arg);
}
int thread_setschedparam(int policy, const struct sched_param *param)
{
    return ::pthread_setschedparam(pthread_self(), policy, param);
}
int setpriority(int which, id_t who, int prio) { return ::setpriority(which, who, prio); }

int open(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }
// The flag is set as the pipe is made, so a child started by another thread meanwhile can't carry
// the ends through exec.
int pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC); }
int close(int fd) { return ::close(fd); }
int fstat(int fd, struct stat *st) { return ::fstat(fd, st); }
int lstat(const char *path, struct stat *st) { return ::lstat(path, st); }
int flock(int fd, int operation) { return ::flock(fd, operation); }
ssize_t read(int fd, void *buf, size_t count) { return ::read(fd, buf, count); }
ssize_t write(int fd, const void *buf, size_t count) { return ::write(fd, buf, count); }
ssize_t getrandom(void *buf, size_t count, unsigned flags)
{
    return ::getrandom(buf, count, flags);
}
int fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int fsync(int fd) { return ::fsync(fd); }
int rename(const char *from, const char *to) { return ::rename(from, to); }
int link(const char *from, const char *to) { return ::link(from, to); }
int unlink(const char *path) { return ::unlink(path); }
int access(const char *path, int mode) { return ::access(path, mode); }
int openat(int dir, const char *name, int flags, mode_t mode)
{
    return ::openat(dir, name, flags, mode);
}
int fstatat(int dir, const char *name, struct stat *st, int flags)
{
    return ::fstatat(dir, name, st, flags);
}
int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    return ::renameat(from_dir, from, to_dir, to);
}
int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags)
{
    return ::linkat(from_dir, from, to_dir, to, flags);
}
int unlinkat(int dir, const char *name, int flags) { return ::unlinkat(dir, name, flags); }
ssize_t readlinkat(int dir, const char *name, char *buf, size_t size)
{
    return ::readlinkat(dir, name, buf, size);
}
DIR *fdopendir(int fd) { return ::fdopendir(fd); }
FILE *fdopen(int fd, const char *mode) { return ::fdopen(fd, mode); }
size_t fwrite(const void *buf, size_t size, size_t count, FILE *stream)
{
    return ::fwrite(buf, size, count, stream);
}
int fflush(FILE *stream) { return ::fflush(stream); }
// The stream and its descriptor are gone even when the last flush fails, so a failed close must
// not be repeated.
int fclose(FILE *stream) { return ::fclose(stream); }
DIR *opendir(const char *path) { return ::opendir(path); }
// The end leaves errno untouched: a caller clears it first to tell the end from an error.
dirent *readdir(DIR *dir) { return ::readdir(dir); }
int closedir(DIR *dir) { return ::closedir(dir); }

void *map_pages(size_t size)
{
    // The pages come zero-filled. Failure is MAP_FAILED, not null, and a size of 0 fails with
    // EINVAL.
    return ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}
int madvise(void *addr, size_t size, int advice) { return ::madvise(addr, size, advice); }
void unmap_pages(void *addr, size_t size) { ::munmap(addr, size); }

void *log_malloc(size_t size) { return ::malloc(size); }

void log_stderr(const char *fmt, va_list args)
{
    // One lock for the whole line, so lines of concurrent callbacks don't mix.
    flockfile(stderr);
    // vfprintf locks the stream again, which the thread that holds the lock may do.
    vfprintf(stderr, fmt, args);
    // The unlocked form relies on the lock taken above.
    putc_unlocked('\n', stderr);
    funlockfile(stderr);
}

void log_syslog(int priority, const char *fmt, va_list args) { vsyslog(priority, fmt, args); }

} // namespace cf::sys
