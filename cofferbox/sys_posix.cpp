#include "cofferbox/sys.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

extern char **environ;

namespace cf::sys {

void *malloc(size_t size) { return ::malloc(size); }
void *calloc(size_t count, size_t size) { return ::calloc(count, size); }
char *strdup(const char *text) { return ::strdup(text); }

int spawn(pid_t *pid, const char *path, char *const argv[])
{
    return ::posix_spawn(pid, path, nullptr, nullptr, argv, environ);
}
pid_t waitpid(pid_t pid, int *status, int options) { return ::waitpid(pid, status, options); }

int thread_create(pthread_t *thread, void *(*start)(void *), void *arg)
{
    return ::pthread_create(thread, nullptr, start, arg);
}

int open(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int close(int fd) { return ::close(fd); }
int fstat(int fd, struct stat *st) { return ::fstat(fd, st); }
ssize_t read(int fd, void *buf, size_t count) { return ::read(fd, buf, count); }
ssize_t write(int fd, const void *buf, size_t count) { return ::write(fd, buf, count); }
int fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int fsync(int fd) { return ::fsync(fd); }
int rename(const char *from, const char *to) { return ::rename(from, to); }
int link(const char *from, const char *to) { return ::link(from, to); }
int unlink(const char *path) { return ::unlink(path); }
int access(const char *path, int mode) { return ::access(path, mode); }
FILE *fdopen(int fd, const char *mode) { return ::fdopen(fd, mode); }
size_t fwrite(const void *buf, size_t size, size_t count, FILE *stream)
{
    return ::fwrite(buf, size, count, stream);
}
int fflush(FILE *stream) { return ::fflush(stream); }
int fclose(FILE *stream) { return ::fclose(stream); }
DIR *opendir(const char *path) { return ::opendir(path); }
dirent *readdir(DIR *dir) { return ::readdir(dir); }
int closedir(DIR *dir) { return ::closedir(dir); }

void log_stderr(const char *fmt, va_list args)
{
    // One lock for the whole line, so lines of concurrent callbacks don't mix.
    flockfile(stderr);
    vfprintf(stderr, fmt, args);
    putc_unlocked('\n', stderr);
    funlockfile(stderr);
}

void log_syslog(int priority, const char *fmt, va_list args) { vsyslog(priority, fmt, args); }

} // namespace cf::sys
