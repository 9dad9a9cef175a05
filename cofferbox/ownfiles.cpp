#include "cofferbox/ownfiles.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>

#include "cofferbox/keydir.h"

namespace cf {

int dir_open(const char *path, int flags, mode_t mode)
{
    return sys::openat(key_dir_fd(), name_in_key_dir(path), flags, mode);
}
int dir_lstat(const char *path, struct stat *st)
{
    return sys::fstatat(key_dir_fd(), name_in_key_dir(path), st, AT_SYMLINK_NOFOLLOW);
}
int dir_rename(const char *from, const char *to)
{
    const int dir = key_dir_fd();
    return sys::renameat(dir, name_in_key_dir(from), dir, name_in_key_dir(to));
}
int dir_link(const char *from, const char *to)
{
    const int dir = key_dir_fd();
    return sys::linkat(dir, name_in_key_dir(from), dir, name_in_key_dir(to), 0);
}
int dir_unlink(const char *path) { return sys::unlinkat(key_dir_fd(), name_in_key_dir(path), 0); }

// 32 bits for a fresh name: from the system's random source; when it has
// none yet (early at boot) or none at all (before Linux 3.17), a count
// mixed with the library's load address. Creation with O_EXCL or link()
// makes even a repeated name safe; random ones just rarely repeat.
uint32_t name_bits()
{
    uint32_t x;
    if (cf::sys::getrandom(&x, sizeof x, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof x))
        return x;
    static unsigned counter;
    x = __atomic_fetch_add(&counter, 1u, __ATOMIC_RELAXED);
    x ^= static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&counter) >> 4);
    // A bijective mix (murmur3's finaliser): distinct counts, distinct names.
    x ^= x >> 16;
    x *= 0x85ebca6bu;
    x ^= x >> 13;
    x *= 0xc2b2ae35u;
    x ^= x >> 16;
    return x;
}

int create_staged(char *path, cf::unique_fd *fd, const char *prefix)
{
    char made_path[cf::own_path_size];
    cf::unique_fd made;
    const int err = with_fresh_name(made_path, sizeof made_path, prefix, [&](const char *p) {
        made.reset(dir_open(p, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        return made ? 0 : errno;
    });
    if (err != 0)
        return err;
    // The creation mode is cut by the umask.
    if (cf::sys::fchmod(made.get(), 0600) != 0) {
        const int chmod_err = errno;
        dir_unlink(made_path);
        return chmod_err;
    }
    memcpy(path, made_path, sizeof made_path);
    *fd = std::move(made);
    return 0;
}

int sync_key_dir() { return cf::sys::fsync(key_dir_fd()) == 0 ? 0 : errno; }

int create_spare(char (&path)[own_path_size], unique_fd *fd)
{
    return create_staged(path, fd, spare_prefix);
}

// True when `name` is `prefix` and eight lower-case hex digits.
bool is_own_name(const char *name, const char *prefix)
{
    const size_t n = strlen(prefix);
    if (strncmp(name, prefix, n) != 0 || strlen(name) != n + 8)
        return false;
    for (const char *c = name + n; *c; ++c)
        if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f')))
            return false;
    return true;
}

DIR *key_dir_stream()
{
    cf::unique_fd fd(sys::openat(key_dir_fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!fd)
        return nullptr;
    DIR *dir = sys::fdopendir(fd.get());
    if (dir)
        fd.release();
    return dir;
}

// Why the file `st` describes is not one of ours that the recovery may act
// on, or null: a regular file of this process's user, one link, and of mode
// `mode` exactly (or, with `mode` 0, not writable by group or others).
const char *distrust(const struct stat &st, mode_t mode, mode_t also)
{
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    if (st.st_uid != cf::sys::geteuid())
        return "not owned by this process's user";
    const mode_t bits = st.st_mode & 07777;
    if (mode != 0 ? bits != mode && (also == 0 || bits != also)
                  : (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return mode != 0 ? "not of mode 0600" : "writable by group or others";
    if (st.st_nlink != 1)
        return "more than one link";
    return nullptr;
}

// Opens a record or staging file without following a symbolic link and
// without waiting for a writer (a named pipe), and checks it; `fd` (and
// `st`, if given) is set only when it is to be trusted.
open_result open_trusted(const char *path, cf::unique_fd *fd, struct stat *st_out, mode_t also)
{
    cf::unique_fd opened(dir_open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!opened)
        return errno == ELOOP ? open_result{EPERM, "a symbolic link"} : open_result{errno};
    struct stat st;
    if (cf::sys::fstat(opened.get(), &st) != 0)
        return {errno};
    if (const char *not_ours = distrust(st, 0600, also))
        return {EPERM, not_ours};
    if (st_out)
        *st_out = st;
    *fd = std::move(opened);
    return {};
}

} // namespace cf
