// Every system service through which the plug-in can fail: memory, child
// processes, threads, files and the two log sinks. The shipped library links
// sys_posix.cpp (plain forwarding); the tests link their own implementation,
// which fails chosen calls on purpose. Nothing here is exported.
#pragma once

#include <pthread.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

namespace cf::sys {

// Memory handed to the host must come from malloc: it frees with free().
void *malloc(size_t size);
void *calloc(size_t count, size_t size);
char *strdup(const char *text);

// Starts the program at `path` with `argv` and the inherited environment,
// isolated from the host as cofferbox/spawn.h describes, its standard error
// on `err_fd` (-1: /dev/null), in the directory open as `dir` (its working
// directory; -1: the host's). Returns 0 or the error number (not errno), as
// posix_spawn does.
int spawn(pid_t *pid, const char *path, char *const argv[], int err_fd = -1, int dir = -1);
// Starts a child that ends at once (cofferbox/spawn.h, spawn_exiting).
// Returns 0 or the error number.
int spawn_exiting(pid_t *pid);
pid_t waitpid(pid_t pid, int *status, int options);
int waitid(idtype_t type, id_t id, siginfo_t *info, int options);
// A descriptor (close-on-exec) that polls readable once process `pid` has
// ended; -1 with errno, ENOSYS on kernels before Linux 5.3.
int pidfd_open(pid_t pid);
int poll(struct pollfd *fds, nfds_t count, int timeout_ms);
int kill(pid_t pid, int sig);
int sigaction(int sig, const struct sigaction *action, struct sigaction *old);
// pthread_sigmask: 0 or the error number.
int thread_sigmask(int how, const sigset_t *set, sigset_t *old);
// Milliseconds on a clock that never goes back (CLOCK_MONOTONIC); can't fail.
int64_t monotonic_ms();
uid_t geteuid();

// Returns 0 or the error number, as pthread_create does.
int thread_create(pthread_t *thread, void *(*start)(void *), void *arg);
// The calling thread's scheduling policy, as pthread_setschedparam sets
// it: 0 or the error number. Processes that the thread starts inherit it.
int thread_setschedparam(int policy, const struct sched_param *param);
// setpriority(); on Linux, with PRIO_PROCESS and 0, the calling thread's
// nice value, which processes that the thread starts inherit.
int setpriority(int which, id_t who, int prio);

int open(const char *path, int flags, mode_t mode);
// pipe2 with O_CLOEXEC: `fds[0]` the end to read, `fds[1]` the end to write.
int pipe(int fds[2]);
int close(int fd);
int fstat(int fd, struct stat *st);
int lstat(const char *path, struct stat *st);
int flock(int fd, int operation);
ssize_t read(int fd, void *buf, size_t count);
ssize_t write(int fd, const void *buf, size_t count);
ssize_t getrandom(void *buf, size_t count, unsigned flags);
int fchmod(int fd, mode_t mode);
int fsync(int fd);
int rename(const char *from, const char *to);
int link(const char *from, const char *to);
int unlink(const char *path);
int access(const char *path, int mode);
// The same, relative to the directory open as `dir`.
int openat(int dir, const char *name, int flags, mode_t mode);
int fstatat(int dir, const char *name, struct stat *st, int flags);
int renameat(int from_dir, const char *from, int to_dir, const char *to);
int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags);
int unlinkat(int dir, const char *name, int flags);
ssize_t readlinkat(int dir, const char *name, char *buf, size_t size);
// A stream over the directory open as `fd`, which it takes over.
DIR *fdopendir(int fd);
FILE *fdopen(int fd, const char *mode);
size_t fwrite(const void *buf, size_t size, size_t count, FILE *stream);
int fflush(FILE *stream);
int fclose(FILE *stream);
DIR *opendir(const char *path);
// Null at the end, and with errno set on an error.
dirent *readdir(DIR *dir);
int closedir(DIR *dir);

// Private anonymous pages of `size` bytes for key material (mmap):
// MAP_FAILED with errno on failure; their advice (madvise) and release.
void *map_pages(size_t size);
int madvise(void *addr, size_t size, int advice);
void unmap_pages(void *addr, size_t size);

// Memory for a log line too long for the stack, apart from malloc so that
// the tests can tell a line's memory from what a request allocates.
void *log_malloc(size_t size);
// The log sinks: one complete line each; the stderr sink adds the newline.
void log_stderr(const char *fmt, va_list args) __attribute__((format(printf, 1, 0)));
void log_syslog(int priority, const char *fmt, va_list args) __attribute__((format(printf, 2, 0)));

} // namespace cf::sys
