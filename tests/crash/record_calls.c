/*
 * Preloaded into cofferbox-host (and inherited by the key tool it starts)
 * by the crash-state test: appends one line to the log CF_CRASH_LOG for each
 * call that changes, or makes durable, the state of a file under the
 * directory CF_CRASH_DIR, in the order the calls took effect. Calls on other
 * files (the host's datastore, standard output) are passed through unseen.
 *
 * A line is "<pid> <program> <op> <fields...>", paths absolute and
 * percent-encoded (bytes outside [A-Za-z0-9._/-]), <ino> a file's inode
 * number, modes octal:
 *   create PATH INO MODE       a file made by an open (empty, of that mode)
 *   open PATH INO FLAGS        every successful open (flags in hex), created or not
 *   data INO HEX               the file's whole content after a write, a
 *                              truncation or a stdio flush (all of it, hex)
 *   mode INO MODE              a mode change
 *   rename FROM TO INO FLAGS   (INO: the file renamed; renameat2's flags)
 *   link FROM TO INO
 *   unlink PATH INO
 *   mkdir PATH INO / rmdir PATH
 *   fsync INO / fdatasync INO  a file's sync; "fsync-dir PATH" a directory's
 *   sync                       sync(), syncfs()
 *   close INO / dup INO        descriptors (no state of their own)
 * Only calls that succeeded are logged. The path-based and the *at forms
 * are both seen, and stdio's opens and flushes, which the C library makes
 * without going through the symbols above: openssl writes its output files
 * through stdio.
 *
 * Each call and its line are made under one lock, taken by every thread of
 * every process that logs (a mutex and an flock on the log), so the log's
 * order is the order in which the calls took effect.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

/* Interposes on the C library's file calls and writes a log from which the changes to one
   directory tree can be replayed. Each wrapper resolves the path or descriptor first and hands a
   call outside the tree straight to the real function. Otherwise it takes the lock with enter(),
   makes the real call, saves errno, writes its lines through begin(), add() and finish(), and
   releases the lock with leave(). The logging helpers use raw system calls, so they neither log
   themselves nor take the lock twice. The paths, the program name and the log descriptor are
   shared by all wrappers of the process. */
static char watched[PATH_MAX]; /* CF_CRASH_DIR, no final '/' */
static size_t watched_len;
static char watched_real[PATH_MAX]; /* the same without symbolic links */
static size_t watched_real_len;
static char log_path[PATH_MAX];
static char program[32];
/* Opened by the first enter(), not by setup(); -1 also makes finish() drop its line. */
static int log_fd = -1;
/* Not recursive: between enter() and leave() only raw system calls and real_ functions may touch
   files, as a wrapper called there on a watched file would wait for its own thread. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

/* The real function behind our own definition of `name`. */
#define REAL(type, name, ...)                                                                      \
    static type (*real_##name)(__VA_ARGS__);                                                       \
    if (!real_##name)                                                                              \
    *(void **)&real_##name = dlsym(RTLD_NEXT, #name) /* POSIX: dlsym of a function */

/* Runs when the library is loaded. If a variable is missing or too long, both directory lengths
   stay 0, under() matches nothing and the path and descriptor checks let every call pass through. */
__attribute__((constructor)) static void setup(void)
{
    const char *d = getenv("CF_CRASH_DIR");
    const char *l = getenv("CF_CRASH_LOG");
    if (!d || !l || strlen(d) >= sizeof watched || strlen(l) >= sizeof log_path)
        return;
    snprintf(watched, sizeof watched, "%s", d);
    watched_len = strlen(watched);
    /* Turns /tmp/w// into /tmp/w, because under() expects the separator right after the prefix. At
       least one character is kept. */
    while (watched_len > 1 && watched[watched_len - 1] == '/')
        watched[--watched_len] = '\0';
    /* Fails while the directory does not exist; then only the spelling given in the environment
       matches. */
    if (realpath(watched, watched_real))
        watched_real_len = strlen(watched_real);
    snprintf(log_path, sizeof log_path, "%s", l);
    const int fd = (int)syscall(SYS_openat, AT_FDCWD, "/proc/self/comm", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        const ssize_t n = syscall(SYS_read, fd, program, sizeof program - 1);
        syscall(SYS_close, fd);
        /* A failed or empty read leaves an empty name, which begin() writes as "?". */
        program[n > 0 ? n : 0] = '\0';
        /* Fields are separated by spaces, so the name is cut at the first space or newline. */
        for (char *c = program; *c; ++c)
            if (*c == '\n' || *c == ' ')
                *c = '\0';
    }
}

static int under(const char *path, const char *top, size_t len)
{
    /* The character after the prefix must end a path component: with /tmp/w as the top, /tmp/w/k
       and /tmp/w match, but /tmp/work does not. A length of 0 means the top is unknown. */
    return len > 0 && strncmp(path, top, len) == 0 && (path[len] == '/' || path[len] == '\0');
}

/* Descriptors' paths come without symbolic links, those given as they are. */
static int is_watched(const char *path)
{
    return under(path, watched, watched_len) || under(path, watched_real, watched_real_len);
}

/* The absolute path of the descriptor `fd`, without " (deleted)". */
static int fd_path(int fd, char *out, size_t size)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    /* readlinkat does not terminate its result, so one byte is kept back for the NUL. */
    const ssize_t n = syscall(SYS_readlinkat, AT_FDCWD, link, out, size - 1);
    if (n <= 0)
        return -1;
    out[n] = '\0';
    /* Linux appends this to the link of a file whose name is gone. Cutting it turns "/w/k
       (deleted)" into "/w/k", so writes to an unlinked file that is still open are still
       recognised as watched. */
    const char deleted[] = " (deleted)";
    const size_t dl = sizeof deleted - 1;
    if ((size_t)n > dl && strcmp(out + n - dl, deleted) == 0)
        out[n - dl] = '\0';
    return 0;
}

/* `path` relative to `dirfd` as an absolute path (not normalised). */
static int at_path(int dirfd, const char *path, char *out, size_t size)
{
    if (!path)
        return -1;
    /* An absolute path ignores dirfd, as the *at calls themselves do. */
    if (path[0] == '/') {
        snprintf(out, size, "%s", path);
        return 0;
    }
    char base[PATH_MAX];
    /* AT_FDCWD is no real descriptor and has no link under /proc/self/fd, so the working directory
       is asked for instead. */
    if (dirfd == AT_FDCWD) {
        if (syscall(SYS_getcwd, base, sizeof base) < 0)
            return -1;
    } else if (fd_path(dirfd, base, sizeof base) != 0) {
        return -1;
    }
    /* A joined path that does not fit counts as a failure, and the caller then treats the file as
       not watched. */
    const int n = snprintf(out, size, "%s/%s", base, path);
    return n >= 0 && (size_t)n < size ? 0 : -1;
}

static int watched_at(int dirfd, const char *path, char *out, size_t size)
{
    return at_path(dirfd, path, out, size) == 0 && is_watched(out);
}

/* Pipes and sockets have link texts such as "pipe:[12]", which cannot lie under an absolute
   directory, so they drop out here without a check of their own. */
static int watched_fd(int fd, char *out, size_t size)
{
    return fd >= 0 && fd_path(fd, out, size) == 0 && is_watched(out);
}

/* Starts the section in which a call and its lines belong together. The mutex orders the threads
   of this process and comes first, which also protects the opening of log_fd; the flock then
   orders processes that opened the log themselves. */
static void enter(void)
{
    pthread_mutex_lock(&lock);
    /* O_APPEND puts each write at the current end even when another process has made the log
       longer. O_CLOEXEC closes the descriptor at an exec, so the new program opens the log itself
       and its flock is separate from this one. */
    if (log_fd < 0)
        log_fd = (int)syscall(SYS_openat, AT_FDCWD, log_path,
                              O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (log_fd >= 0)
        syscall(SYS_flock, log_fd, LOCK_EX);
}

/* Releases in the reverse order of enter(). Callers restore errno after this, since the unlocking
   call may change it. */
static void leave(void)
{
    if (log_fd >= 0)
        syscall(SYS_flock, log_fd, LOCK_UN);
    pthread_mutex_unlock(&lock);
}

/* A growing line; lost (not logged) when memory runs out. */
struct line {
    char *text;
    size_t len, room;
};

static void add(struct line *l, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* Prints at the end of the line and, if the text did not fit, enlarges the buffer and prints
   again. A truncated attempt does no harm, because len moves only after the text has fitted. */
static void add(struct line *l, const char *fmt, ...)
{
    for (;;) {
        if (!l->text && l->room)
            return;
        va_list ap;
        /* vsnprintf uses up the argument list, so each attempt starts a new one. */
        va_start(ap, fmt);
        const int n = l->text ? vsnprintf(l->text + l->len, l->room - l->len, fmt, ap) : -1;
        va_end(ap);
        if (n >= 0 && l->len + (size_t)n < l->room) {
            l->len += (size_t)n;
            return;
        }
        /* The first call finds no buffer and gets 256 bytes. Later growth takes the larger of
           twice the room and the need: with room 256, len 250 and 20 more characters, the need is
           526 against 512, so 526 is used. */
        const size_t need = l->len + (n > 0 ? (size_t)n : 0) + 256;
        char *more = realloc(l->text, l->room * 2 > need ? l->room * 2 : need);
        if (!more) {
            free(l->text);
            l->text = NULL;
            /* Marks the line as lost, so later add() calls return at once and finish() writes
               nothing. */
            l->room = 1;
            return;
        }
        l->text = more;
        l->room = l->room * 2 > need ? l->room * 2 : need;
    }
}

static void add_path(struct line *l, const char *path)
{
    add(l, " ");
    /* The bytes are unsigned, so one above 127 prints as two hex digits. The percent sign is
       encoded too, which keeps decoding unambiguous: "a b%" becomes a%20b%25. */
    for (const unsigned char *c = (const unsigned char *)path; *c; ++c) {
        if ((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
            *c == '.' || *c == '_' || *c == '/' || *c == '-')
            add(l, "%c", *c);
        else
            add(l, "%%%02x", *c);
    }
}

/* Starts a line with the fields every operation shares. The caller adds its own fields and must
   end with finish(), which frees the buffer. Call it between enter() and leave(). */
static struct line begin(const char *op)
{
    struct line l = {NULL, 0, 0};
    add(&l, "%ld %s %s", (long)getpid(), program[0] ? program : "?", op);
    return l;
}

static void finish(struct line *l)
{
    add(l, "\n");
    if (l->text && log_fd >= 0) {
        size_t done = 0;
        /* A write may take only part of a long line, such as the hex of a whole file; the rest
           follows while the lock is still held, so no other line gets in between. */
        while (done < l->len) {
            const ssize_t n = syscall(SYS_write, log_fd, l->text + done, l->len - done);
            if (n <= 0)
                break;
            done += (size_t)n;
        }
    }
    free(l->text);
}

static unsigned long ino_of_fd(int fd)
{
    struct stat st;
    return syscall(SYS_fstat, fd, &st) == 0 ? (unsigned long)st.st_ino : 0;
}

/* Does not follow a symbolic link in the last component, so a link reports its own inode. Returns
   0 when the name does not exist; exists, if given, tells that case apart. */
static unsigned long ino_of_path(const char *path, int *exists)
{
    struct stat st;
    const int ok = syscall(SYS_newfstatat, AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists)
        *exists = ok;
    return ok ? (unsigned long)st.st_ino : 0;
}

/* "data INO HEX": the whole content of the regular file open as `fd`. */
static void log_data(int fd)
{
    struct stat st;
    /* Devices, pipes and directories have no content to replay, so they give no line. */
    if (syscall(SYS_fstat, fd, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    /* Opening the /proc link gives a second open file with its own offset: reading leaves the
       caller's position alone, and it works when the caller's descriptor is write-only or the file
       has lost its name. */
    const int rd = (int)syscall(SYS_openat, AT_FDCWD, link, O_RDONLY | O_CLOEXEC);
    if (rd < 0)
        return;
    struct line l = begin("data");
    add(&l, " %lu ", (unsigned long)st.st_ino);
    unsigned char buf[4096];
    for (;;) {
        const ssize_t n = syscall(SYS_read, rd, buf, sizeof buf);
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i)
            add(&l, "%02x", buf[i]);
    }
    syscall(SYS_close, rd);
    finish(&l);
}

/* After a successful open of `path` (watched) as `fd`. */
static void log_open(const char *path, int fd, int flags, int existed)
{
    struct stat st;
    if (syscall(SYS_fstat, fd, &st) != 0)
        return;
    /* The file counts as new only if its name was absent before the call, which is why the
       wrappers look it up under the lock before they open. O_CREAT on an existing file gives just
       the open line. */
    if (!existed && (flags & O_CREAT)) {
        struct line l = begin("create");
        add_path(&l, path);
        /* st_mode also holds the file type; the mask keeps the permission and special bits, so
           0100600 is logged as 600. */
        add(&l, " %lu %o", (unsigned long)st.st_ino, (unsigned)(st.st_mode & 07777));
        finish(&l);
    }
    struct line l = begin("open");
    add_path(&l, path);
    add(&l, " %lu %x", (unsigned long)st.st_ino, (unsigned)flags);
    finish(&l);
    /* An open that truncates changes the content without any write, so the now empty file is
       logged. A new file needs no such line, since create already stands for an empty one. */
    if (existed && (flags & O_TRUNC) && S_ISREG(st.st_mode))
        log_data(fd);
}

static void log_ino(const char *op, unsigned long ino)
{
    struct line l = begin(op);
    add(&l, " %lu", ino);
    finish(&l);
}

/* ---- opens ---- */

#define OPEN_BODY(CALL)                                                                            \
    char abs[PATH_MAX];                                                                            \
    if (!watched_at(dirfd, path, abs, sizeof abs))                                                 \
        return CALL;                                                                               \
    enter();                                                                                       \
    int existed = 0;                                                                               \
    ino_of_path(abs, &existed);                                                                    \
    const int fd = CALL;                                                                           \
    const int saved = errno;                                                                       \
    if (fd >= 0)                                                                                   \
        log_open(abs, fd, flags, existed);                                                         \
    leave();                                                                                       \
    errno = saved;                                                                                 \
    return fd

/* The mode argument exists only when the flags call for it, and reading it otherwise would be
   undefined. O_TMPFILE shares a bit with O_DIRECTORY, so all its bits are compared; a plain
   directory open does not match. */
static mode_t mode_arg(int flags, va_list ap)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char *path, int flags, ...)
{
    /* REAL looks the function up on the first call and keeps it in a static pointer for later
       ones. RTLD_NEXT skips this library, so the pointer does not lead back here. */
    REAL(int, open, const char *, int, ...);
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    /* OPEN_BODY uses dirfd, path and flags by name, so wrappers without such a parameter declare a
       local. It also contains the return. */
    const int dirfd = AT_FDCWD;
    OPEN_BODY(real_open(path, flags, mode));
}

/* A separate symbol that programs built for large files call, so it needs its own wrapper although
   the body is the same. */
int open64(const char *path, int flags, ...)
{
    REAL(int, open64, const char *, int, ...);
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    const int dirfd = AT_FDCWD;
    OPEN_BODY(real_open64(path, flags, mode));
}

/* glibc's headers turn some open calls into this one when a program is built with _FORTIFY_SOURCE.
   It takes no mode because it serves opens that create nothing. */
int __open_2(const char *path, int flags)
{
    REAL(int, __open_2, const char *, int);
    const int dirfd = AT_FDCWD;
    OPEN_BODY(real___open_2(path, flags));
}

int __open64_2(const char *path, int flags)
{
    REAL(int, __open64_2, const char *, int);
    const int dirfd = AT_FDCWD;
    OPEN_BODY(real___open64_2(path, flags));
}

/* A relative path is resolved against dirfd for the check and the log, while the real call still
   gets the caller's own arguments. */
int openat(int dirfd, const char *path, int flags, ...)
{
    REAL(int, openat, int, const char *, int, ...);
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    OPEN_BODY(real_openat(dirfd, path, flags, mode));
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    REAL(int, openat64, int, const char *, int, ...);
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    OPEN_BODY(real_openat64(dirfd, path, flags, mode));
}

int __openat_2(int dirfd, const char *path, int flags)
{
    REAL(int, __openat_2, int, const char *, int);
    OPEN_BODY(real___openat_2(dirfd, path, flags));
}

int __openat64_2(int dirfd, const char *path, int flags)
{
    REAL(int, __openat64_2, int, const char *, int);
    OPEN_BODY(real___openat64_2(dirfd, path, flags));
}

int creat(const char *path, mode_t mode)
{
    REAL(int, creat, const char *, mode_t);
    const int dirfd = AT_FDCWD;
    /* creat has no flags argument; these equivalent ones are only for the log. On x86-64 Linux
       they appear as 241. */
    const int flags = O_CREAT | O_WRONLY | O_TRUNC;
    OPEN_BODY(real_creat(path, mode));
}

int creat64(const char *path, mode_t mode)
{
    REAL(int, creat64, const char *, mode_t);
    const int dirfd = AT_FDCWD;
    const int flags = O_CREAT | O_WRONLY | O_TRUNC;
    OPEN_BODY(real_creat64(path, mode));
}

/* The open flags of an fopen mode. */
static int stdio_flags(const char *mode)
{
    int flags = 0;
    switch (mode[0]) {
    case 'w':
        flags = O_CREAT | O_TRUNC;
        break;
    case 'a':
        flags = O_CREAT | O_APPEND;
        break;
    default:
        break;
    }
    if (strchr(mode, 'x'))
        flags |= O_EXCL;
    return flags | (strchr(mode, '+') ? O_RDWR : mode[0] == 'r' ? O_RDONLY : O_WRONLY);
}

/* The stdio counterpart of OPEN_BODY: it uses path and mode by name, and the stream's descriptor
   gives log_open() the inode and permissions. A failed call writes no line but still restores the
   errno of the real call. */
#define FOPEN_BODY(CALL)                                                                           \
    char abs[PATH_MAX];                                                                            \
    if (!watched_at(AT_FDCWD, path, abs, sizeof abs))                                              \
        return CALL;                                                                               \
    enter();                                                                                       \
    int existed = 0;                                                                               \
    ino_of_path(abs, &existed);                                                                    \
    FILE *f = CALL;                                                                                \
    const int saved = errno;                                                                       \
    if (f)                                                                                         \
        log_open(abs, fileno(f), stdio_flags(mode), existed);                                      \
    leave();                                                                                       \
    errno = saved;                                                                                 \
    return f

FILE *fopen(const char *path, const char *mode)
{
    REAL(FILE *, fopen, const char *, const char *);
    FOPEN_BODY(real_fopen(path, mode));
}

FILE *fopen64(const char *path, const char *mode)
{
    REAL(FILE *, fopen64, const char *, const char *);
    FOPEN_BODY(real_fopen64(path, mode));
}

FILE *freopen(const char *path, const char *mode, FILE *stream)
{
    REAL(FILE *, freopen, const char *, const char *, FILE *);
    /* With a null path freopen only changes the mode of the open stream, so there is no name to
       check or log. */
    if (!path)
        return real_freopen(path, mode, stream);
    FOPEN_BODY(real_freopen(path, mode, stream));
}

/* ---- data ---- */

#define FD_DATA_BODY(type, CALL)                                                                   \
    char abs[PATH_MAX];                                                                            \
    if (!watched_fd(fd, abs, sizeof abs))                                                          \
        return CALL;                                                                               \
    enter();                                                                                       \
    const type rc = CALL;                                                                          \
    const int saved = errno;                                                                       \
    if (rc >= 0)                                                                                   \
        log_data(fd);                                                                              \
    leave();                                                                                       \
    errno = saved;                                                                                 \
    return rc

/* The log gets the file's content after the call, not the buffer, so a short write shows just what
   arrived. Writing "ab" and then "c" to an empty file with inode 7 gives "data 7 6162" and "data 7
   616263". */
ssize_t write(int fd, const void *buf, size_t n)
{
    REAL(ssize_t, write, int, const void *, size_t);
    FD_DATA_BODY(ssize_t, real_write(fd, buf, n));
}

/* The offset needs no field in the log, because the whole content is logged each time. */
ssize_t pwrite(int fd, const void *buf, size_t n, off_t at)
{
    REAL(ssize_t, pwrite, int, const void *, size_t, off_t);
    FD_DATA_BODY(ssize_t, real_pwrite(fd, buf, n, at));
}

ssize_t pwrite64(int fd, const void *buf, size_t n, off64_t at)
{
    REAL(ssize_t, pwrite64, int, const void *, size_t, off64_t);
    FD_DATA_BODY(ssize_t, real_pwrite64(fd, buf, n, at));
}

/* However many buffers are passed, the call gives one data line, as it is one change to the file. */
ssize_t writev(int fd, const struct iovec *iov, int count)
{
    REAL(ssize_t, writev, int, const struct iovec *, int);
    FD_DATA_BODY(ssize_t, real_writev(fd, iov, count));
}

ssize_t pwritev(int fd, const struct iovec *iov, int count, off_t at)
{
    REAL(ssize_t, pwritev, int, const struct iovec *, int, off_t);
    FD_DATA_BODY(ssize_t, real_pwritev(fd, iov, count, at));
}

/* Shares the body of the writes: success is 0, which passes the test for a result that is not
   negative, and the shortened or extended content is logged. */
int ftruncate(int fd, off_t size)
{
    REAL(int, ftruncate, int, off_t);
    FD_DATA_BODY(int, real_ftruncate(fd, size));
}

int ftruncate64(int fd, off64_t size)
{
    REAL(int, ftruncate64, int, off64_t);
    FD_DATA_BODY(int, real_ftruncate64(fd, size));
}

int truncate(const char *path, off_t size)
{
    REAL(int, truncate, const char *, off_t);
    char abs[PATH_MAX];
    if (!watched_at(AT_FDCWD, path, abs, sizeof abs))
        return real_truncate(path, size);
    enter();
    const int rc = real_truncate(path, size);
    const int saved = errno;
    if (rc == 0) {
        /* log_data() needs a descriptor and this call has only a path. The raw open and close
           leave no open or close lines that the program did not cause. */
        const int fd = (int)syscall(SYS_openat, AT_FDCWD, abs, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            log_data(fd);
            syscall(SYS_close, fd);
        }
    }
    leave();
    errno = saved;
    return rc;
}

/* stdio writes reach the file through the C library's own write: seen at
 * the flush, whatever they wrote before it. */
int fflush(FILE *stream)
{
    REAL(int, fflush, FILE *);
    char abs[PATH_MAX];
    /* A null stream means all output streams; it has no single file to check and is passed
       straight on. */
    if (!stream || !watched_fd(fileno(stream), abs, sizeof abs))
        return real_fflush(stream);
    enter();
    const int rc = real_fflush(stream);
    const int saved = errno;
    /* Logged whatever the flush returned, since a failed flush may already have written part of
       its buffer. */
    log_data(fileno(stream));
    leave();
    errno = saved;
    return rc;
}

/* Splits the close into its two effects on the file, the last data and the loss of the descriptor,
   so that the data line comes before the close line. */
int fclose(FILE *stream)
{
    REAL(int, fclose, FILE *);
    REAL(int, fflush, FILE *);
    char abs[PATH_MAX];
    if (!stream || !watched_fd(fileno(stream), abs, sizeof abs))
        return real_fclose(stream);
    enter();
    /* The real function is needed here: the wrapper above would take the lock again and wait for
       itself. */
    real_fflush(stream);
    const int fd = fileno(stream);
    log_data(fd);
    /* Taken before the close, as the descriptor no longer names the file afterwards. */
    const unsigned long ino = ino_of_fd(fd);
    const int rc = real_fclose(stream);
    const int saved = errno;
    log_ino("close", ino);
    leave();
    errno = saved;
    return rc;
}

/* ---- syncs and modes ---- */

static int sync_common(int fd, int (*real)(int), const char *op)
{
    char abs[PATH_MAX];
    if (!watched_fd(fd, abs, sizeof abs))
        return real(fd);
    enter();
    const int rc = real(fd);
    const int saved = errno;
    if (rc == 0) {
        struct stat st;
        if (syscall(SYS_fstat, fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            struct line l = begin("fsync-dir");
            add_path(&l, abs);
            finish(&l);
        } else {
            log_ino(op, ino_of_fd(fd));
        }
    }
    leave();
    errno = saved;
    return rc;
}

int fsync(int fd)
{
    REAL(int, fsync, int);
    return sync_common(fd, real_fsync, "fsync");
}

int fdatasync(int fd)
{
    REAL(int, fdatasync, int);
    return sync_common(fd, real_fdatasync, "fdatasync");
}

/* Has no path check: it covers a whole file system, so it can make watched files durable even when
   fd lies outside the directory. */
int syncfs(int fd)
{
    REAL(int, syncfs, int);
    enter();
    const int rc = real_syncfs(fd);
    const int saved = errno;
    if (rc == 0) {
        struct line l = begin("sync");
        finish(&l);
    }
    leave();
    errno = saved;
    return rc;
}

/* Returns nothing and reports no failure, so the line is always begun, and there is no errno to
   restore. */
void sync(void)
{
    REAL(void, sync, void);
    enter();
    real_sync();
    struct line l = begin("sync");
    finish(&l);
    leave();
}

static void log_mode(unsigned long ino, mode_t mode)
{
    struct line l = begin("mode");
    add(&l, " %lu %o", ino, (unsigned)(mode & 07777));
    finish(&l);
}

int fchmod(int fd, mode_t mode)
{
    REAL(int, fchmod, int, mode_t);
    char abs[PATH_MAX];
    if (!watched_fd(fd, abs, sizeof abs))
        return real_fchmod(fd, mode);
    enter();
    const int rc = real_fchmod(fd, mode);
    const int saved = errno;
    /* Logs the mode that was asked for, without reading it back from the file. */
    if (rc == 0)
        log_mode(ino_of_fd(fd), mode);
    leave();
    errno = saved;
    return rc;
}

/* Shared by chmod and fchmodat. The function pointer hides which real call is made, so each
   program call still reaches the C library function it named. */
static int chmod_at(int dirfd, const char *path, mode_t mode, int flags,
                    int (*call)(int, const char *, mode_t, int))
{
    char abs[PATH_MAX];
    if (!watched_at(dirfd, path, abs, sizeof abs))
        return call(dirfd, path, mode, flags);
    enter();
    const int rc = call(dirfd, path, mode, flags);
    const int saved = errno;
    if (rc == 0)
        log_mode(ino_of_path(abs, NULL), mode);
    leave();
    errno = saved;
    return rc;
}

/* Adapts chmod to the signature chmod_at() expects. Dropping dirfd and flags loses nothing, as
   chmod() passes AT_FDCWD and 0. */
static int real_chmod_call(int dirfd, const char *path, mode_t mode, int flags)
{
    (void)dirfd;
    (void)flags;
    REAL(int, chmod, const char *, mode_t);
    return real_chmod(path, mode);
}

static int real_fchmodat_call(int dirfd, const char *path, mode_t mode, int flags)
{
    REAL(int, fchmodat, int, const char *, mode_t, int);
    return real_fchmodat(dirfd, path, mode, flags);
}

int chmod(const char *path, mode_t mode)
{
    return chmod_at(AT_FDCWD, path, mode, 0, real_chmod_call);
}

int fchmodat(int dirfd, const char *path, mode_t mode, int flags)
{
    return chmod_at(dirfd, path, mode, flags, real_fchmodat_call);
}

/* ---- names ---- */

static int rename_common(int fromfd, const char *from, int tofd, const char *to, unsigned flags,
                         int (*call)(int, const char *, int, const char *, unsigned))
{
    char a[PATH_MAX], b[PATH_MAX];
    const int wa = watched_at(fromfd, from, a, sizeof a);
    const int wb = watched_at(tofd, to, b, sizeof b);
    /* One watched side is enough, because a move into or out of the directory changes its names
       just as one inside it does. */
    if (!wa && !wb)
        return call(fromfd, from, tofd, to, flags);
    enter();
    /* Read before the call: afterwards the old name is normally gone, and the new one may have
       belonged to a file that was replaced. */
    const unsigned long ino = ino_of_path(a, NULL);
    const int rc = call(fromfd, from, tofd, to, flags);
    const int saved = errno;
    if (rc == 0) {
        struct line l = begin("rename");
        add_path(&l, a);
        add_path(&l, b);
        /* The flags matter to a replay, since renameat2 can exchange two names instead of moving
           one. Renaming /w/a with inode 7 to /w/b gives "rename /w/a /w/b 7 0". */
        add(&l, " %lu %x", ino, flags);
        finish(&l);
    }
    leave();
    errno = saved;
    return rc;
}

/* rename() passes AT_FDCWD for both sides and 0 for the flags, so the plain call does the same
   work with the paths alone. */
static int real_rename_call(int fa, const char *a, int fb, const char *b, unsigned flags)
{
    (void)fa;
    (void)fb;
    (void)flags;
    REAL(int, rename, const char *, const char *);
    return real_rename(a, b);
}

static int real_renameat_call(int fa, const char *a, int fb, const char *b, unsigned flags)
{
    (void)flags;
    REAL(int, renameat, int, const char *, int, const char *);
    return real_renameat(fa, a, fb, b);
}

/* Kept apart from renameat so that renameat2 is looked up only when the program calls it. */
static int real_renameat2_call(int fa, const char *a, int fb, const char *b, unsigned flags)
{
    REAL(int, renameat2, int, const char *, int, const char *, unsigned);
    return real_renameat2(fa, a, fb, b, flags);
}

int rename(const char *from, const char *to)
{
    return rename_common(AT_FDCWD, from, AT_FDCWD, to, 0, real_rename_call);
}

int renameat(int fromfd, const char *from, int tofd, const char *to)
{
    return rename_common(fromfd, from, tofd, to, 0, real_renameat_call);
}

int renameat2(int fromfd, const char *from, int tofd, const char *to, unsigned flags)
{
    return rename_common(fromfd, from, tofd, to, flags, real_renameat2_call);
}

static int link_common(int fromfd, const char *from, int tofd, const char *to, int flags,
                       int (*call)(int, const char *, int, const char *, int))
{
    char a[PATH_MAX], b[PATH_MAX];
    const int wa = watched_at(fromfd, from, a, sizeof a);
    const int wb = watched_at(tofd, to, b, sizeof b);
    /* As with rename, a link that has either name in the directory is logged. */
    if (!wa && !wb)
        return call(fromfd, from, tofd, to, flags);
    enter();
    const int rc = call(fromfd, from, tofd, to, flags);
    const int saved = errno;
    if (rc == 0) {
        struct line l = begin("link");
        add_path(&l, a);
        add_path(&l, b);
        /* The new name exists once the call has succeeded, so the inode can be read from it
           afterwards. */
        add(&l, " %lu", ino_of_path(b, NULL));
        finish(&l);
    }
    leave();
    errno = saved;
    return rc;
}

/* Takes the two paths only; link() supplies AT_FDCWD and 0 for the arguments dropped here. */
static int real_link_call(int fa, const char *a, int fb, const char *b, int flags)
{
    (void)fa;
    (void)fb;
    (void)flags;
    REAL(int, link, const char *, const char *);
    return real_link(a, b);
}

static int real_linkat_call(int fa, const char *a, int fb, const char *b, int flags)
{
    REAL(int, linkat, int, const char *, int, const char *, int);
    return real_linkat(fa, a, fb, b, flags);
}

int link(const char *from, const char *to)
{
    return link_common(AT_FDCWD, from, AT_FDCWD, to, 0, real_link_call);
}

int linkat(int fromfd, const char *from, int tofd, const char *to, int flags)
{
    return link_common(fromfd, from, tofd, to, flags, real_linkat_call);
}

/* Removes a name for unlink, unlinkat, rmdir and remove. AT_REMOVEDIR in the flags chooses the
   form of the line, whether or not the real call takes flags. */
static int unlink_common(int dirfd, const char *path, int flags,
                         int (*call)(int, const char *, int))
{
    char abs[PATH_MAX];
    if (!watched_at(dirfd, path, abs, sizeof abs))
        return call(dirfd, path, flags);
    enter();
    /* The name is gone after a successful call, so its inode has to be read first. It links the
       removal to earlier lines for the same file, which may still be open. */
    const unsigned long ino = ino_of_path(abs, NULL);
    const int rc = call(dirfd, path, flags);
    const int saved = errno;
    if (rc == 0) {
        struct line l = begin((flags & AT_REMOVEDIR) ? "rmdir" : "unlink");
        add_path(&l, abs);
        if (!(flags & AT_REMOVEDIR))
            add(&l, " %lu", ino);
        finish(&l);
    }
    leave();
    errno = saved;
    return rc;
}

static int real_unlink_call(int dirfd, const char *path, int flags)
{
    (void)dirfd;
    (void)flags;
    REAL(int, unlink, const char *);
    return real_unlink(path);
}

static int real_rmdir_call(int dirfd, const char *path, int flags)
{
    (void)dirfd;
    (void)flags;
    REAL(int, rmdir, const char *);
    return real_rmdir(path);
}

/* remove decides for itself between a file and a directory; the flags given to unlink_common()
   only label the line. */
static int real_remove_call(int dirfd, const char *path, int flags)
{
    (void)dirfd;
    (void)flags;
    REAL(int, remove, const char *);
    return real_remove(path);
}

static int real_unlinkat_call(int dirfd, const char *path, int flags)
{
    REAL(int, unlinkat, int, const char *, int);
    return real_unlinkat(dirfd, path, flags);
}

int unlink(const char *path) { return unlink_common(AT_FDCWD, path, 0, real_unlink_call); }

int unlinkat(int dirfd, const char *path, int flags)
{
    return unlink_common(dirfd, path, flags, real_unlinkat_call);
}

/* AT_REMOVEDIR is there for the log line; real_rmdir_call() ignores it. */
int rmdir(const char *path) { return unlink_common(AT_FDCWD, path, AT_REMOVEDIR, real_rmdir_call); }

int remove(const char *path)
{
    struct stat st;
    /* A symbolic link to a directory counts as a file here, matching remove, which takes away the
       link itself. If the stat fails, the call goes on as for a file and reports its own error. */
    const int dir = syscall(SYS_newfstatat, AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISDIR(st.st_mode);
    return unlink_common(AT_FDCWD, path, dir ? AT_REMOVEDIR : 0, real_remove_call);
}

static int mkdir_common(int dirfd, const char *path, mode_t mode,
                        int (*call)(int, const char *, mode_t))
{
    char abs[PATH_MAX];
    if (!watched_at(dirfd, path, abs, sizeof abs))
        return call(dirfd, path, mode);
    enter();
    const int rc = call(dirfd, path, mode);
    const int saved = errno;
    if (rc == 0) {
        struct line l = begin("mkdir");
        add_path(&l, abs);
        /* Read after the call, because the directory has no inode before it. The mode is not part
           of the line. */
        add(&l, " %lu", ino_of_path(abs, NULL));
        finish(&l);
    }
    leave();
    errno = saved;
    return rc;
}

/* Only mkdir() uses this, always with AT_FDCWD, so the path alone means the same. */
static int real_mkdir_call(int dirfd, const char *path, mode_t mode)
{
    (void)dirfd;
    REAL(int, mkdir, const char *, mode_t);
    return real_mkdir(path, mode);
}

static int real_mkdirat_call(int dirfd, const char *path, mode_t mode)
{
    REAL(int, mkdirat, int, const char *, mode_t);
    return real_mkdirat(dirfd, path, mode);
}

int mkdir(const char *path, mode_t mode)
{
    return mkdir_common(AT_FDCWD, path, mode, real_mkdir_call);
}

int mkdirat(int dirfd, const char *path, mode_t mode)
{
    return mkdir_common(dirfd, path, mode, real_mkdirat_call);
}

/* ---- descriptors ---- */

int close(int fd)
{
    REAL(int, close, int);
    char abs[PATH_MAX];
    if (!watched_fd(fd, abs, sizeof abs))
        return real_close(fd);
    enter();
    /* After the real close the descriptor number is free and another open may take it, so the
       inode is read first. */
    const unsigned long ino = ino_of_fd(fd);
    const int rc = real_close(fd);
    const int saved = errno;
    /* Not tied to the result: Linux releases the descriptor even when close reports an error such
       as a failed write-back. */
    log_ino("close", ino);
    leave();
    errno = saved;
    return rc;
}

/* Uses fd by name as the source descriptor. The inode is read from the new descriptor in rc, which
   refers to the same open file, and a failed call gives no line. */
#define DUP_BODY(CALL)                                                                             \
    char abs[PATH_MAX];                                                                            \
    if (!watched_fd(fd, abs, sizeof abs))                                                          \
        return CALL;                                                                               \
    enter();                                                                                       \
    const int rc = CALL;                                                                           \
    const int saved = errno;                                                                       \
    if (rc >= 0)                                                                                   \
        log_ino("dup", ino_of_fd(rc));                                                             \
    leave();                                                                                       \
    errno = saved;                                                                                 \
    return rc

int dup(int fd)
{
    REAL(int, dup, int);
    DUP_BODY(real_dup(fd));
}

/* The check looks at the source only; the number in to decides neither whether the call is logged
   nor what the line says. */
int dup2(int fd, int to)
{
    REAL(int, dup2, int, int);
    DUP_BODY(real_dup2(fd, to));
}

int dup3(int fd, int to, int flags)
{
    REAL(int, dup3, int, int, int);
    DUP_BODY(real_dup3(fd, to, flags));
}
