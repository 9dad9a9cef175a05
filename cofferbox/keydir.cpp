#include "cofferbox/keydir.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "cofferbox/childwait.h"
#include "cofferbox/host.h"
#include "cofferbox/keyname.h"
#include "cofferbox/keypool.h"
#include "cofferbox/log.h"
#include "cofferbox/ownfiles.h"
#include "cofferbox/recovery.h"
#include "cofferbox/replace.h"

namespace {

using cf::dir_verdict;

static_assert(cf::key_dir[0] == '/', "the key directory's path must be absolute");

// Everything below that changes the directory's state: the lock's and the
// directory's descriptors (-1: not held) and what they were when taken,
// under dir_lock. The directory's descriptor is read without it too
// (cf::key_dir_fd), by work that runs only while it is held.
pthread_mutex_t dir_lock = PTHREAD_MUTEX_INITIALIZER;
int lock_fd = -1;
int dir_fd = -1; // __atomic access
dev_t dir_dev = 0, lock_dev = 0;
ino_t dir_ino = 0, lock_ino = 0;
// The start's work for the lock's holder (cf::key_dir_on_lock), under dir_lock.
cf::lock_scan on_lock = nullptr;
void (*on_lock_found)(const char *, const char *, void *) = nullptr;
void *on_lock_arg = nullptr;

[[gnu::cold]] void log_dir_verdict(const dir_verdict &v, bool at_start)
{
    const char *dir = cf::key_dir;
    const char *tail = at_start ? ": recovery skipped." : ".";
    switch (v.what) {
    case dir_verdict::ok:
        break;
    case dir_verdict::unusable:
        CF_ERR("Key directory \"%s\" can't be used (%s)%s", dir, strerror(v.err), tail);
        break;
    case dir_verdict::symlink:
        CF_ERR("Key directory \"%s\" is a symbolic link, not a directory%s", dir, tail);
        break;
    case dir_verdict::not_dir:
        CF_ERR("Key directory \"%s\" is not a directory%s", dir, tail);
        break;
    case dir_verdict::owner:
        CF_ERR("Key directory \"%s\" is owned by uid %u, not by this process's user (uid %u)%s",
               dir, v.uid, v.euid, tail);
        break;
    case dir_verdict::writable:
        CF_ERR("Key directory \"%s\" is writable by its group or others (mode %04o)%s", dir, v.mode,
               tail);
        break;
    case dir_verdict::folder_owner:
    case dir_verdict::link_owner:
        CF_ERR("Key directory \"%s\" can't be trusted: %s\"%s\" on its way is owned by uid %u, "
               "not by root or this process's user (uid %u)%s",
               dir, v.what == dir_verdict::link_owner ? "the symbolic link " : "", v.where, v.uid,
               v.euid, tail);
        break;
    case dir_verdict::folder_writable:
        CF_ERR("Key directory \"%s\" can't be trusted: \"%s\" on its way is writable by its group "
               "or others (mode %04o)%s",
               dir, v.where, v.mode, tail);
        break;
    case dir_verdict::too_many_links:
        CF_ERR("Key directory \"%s\" can't be trusted: more than %d symbolic links on its way%s",
               dir, cf::key_dir_max_links, tail);
        break;
    case dir_verdict::changed:
        CF_ERR("Key directory \"%s\" is no longer the directory that the plug-in opened (it was "
               "replaced or moved); actions are refused until the plug-in starts again%s",
               dir, tail);
        break;
    case dir_verdict::lock_changed:
        CF_ERR("Key directory \"%s\": the lock \"%s/%s\" is no longer the file that the plug-in "
               "holds (it was removed or replaced); actions are refused until the plug-in starts "
               "again%s",
               dir, dir, cf::lock_file_name, tail);
        break;
    case dir_verdict::busy:
        CF_ERR("Key directory \"%s\" is in use by another process (it holds \"%s/%s\")%s", dir, dir,
               cf::lock_file_name, tail);
        break;
    case dir_verdict::no_lock:
        CF_ERR("Key directory \"%s\" can't be locked (\"%s/%s\": %s)%s", dir, dir,
               cf::lock_file_name, v.why ? v.why : strerror(v.err), tail);
        break;
    }
}

// The rule of the key directory itself, on what `st` says of it.
void judge_key_dir(const struct stat &st, dir_verdict *v)
{
    if (S_ISLNK(st.st_mode)) {
        v->what = dir_verdict::symlink;
    } else if (!S_ISDIR(st.st_mode)) {
        v->what = dir_verdict::not_dir;
    } else if (const uid_t euid = cf::sys::geteuid(); st.st_uid != euid) {
        v->what = dir_verdict::owner;
        v->uid = static_cast<unsigned>(st.st_uid);
        v->euid = static_cast<unsigned>(euid);
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        v->what = dir_verdict::writable;
        v->mode = static_cast<unsigned>(st.st_mode & 07777);
    }
}

bool trusted_owner(uid_t uid) { return uid == 0 || uid == cf::sys::geteuid(); }

// The walk of cf::open_key_dir: the components still to walk, the folder
// reached so far (open with O_PATH) and its path as the lines name it.
class path_walk {
  public:
    explicit path_walk(dir_verdict *v) : v_(v) {}

    bool fail(dir_verdict::kind what, int err = 0)
    {
        v_->what = what;
        v_->err = err;
        return false;
    }

    // Starts (again) at "/", which must pass the folder rule: the
    // process's root as the kernel links it in /proc (the same directory,
    // but one that a user-mode emulator's path prefix, which takes "/" for
    // its own folder, leaves alone), or "/" itself without /proc.
    bool at_root()
    {
        at_.reset(
            cf::sys::openat(AT_FDCWD, "/proc/self/root", O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
        if (!at_ && errno == ENOENT)
            at_.reset(cf::sys::openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
        if (!at_)
            return fail(dir_verdict::unusable, errno);
        snprintf(v_->where, sizeof v_->where, "/");
        struct stat st;
        if (cf::sys::fstat(at_.get(), &st) != 0)
            return fail(dir_verdict::unusable, errno);
        if (!folder_ok(st))
            return false;
        where_len_ = 0;
        v_->where[0] = '\0';
        return true;
    }

    // An entry on the way: of root or this process's user, else `what`.
    bool owner_ok(const struct stat &st, dir_verdict::kind what)
    {
        if (trusted_owner(st.st_uid))
            return true;
        v_->uid = static_cast<unsigned>(st.st_uid);
        v_->euid = static_cast<unsigned>(cf::sys::geteuid());
        return fail(what);
    }

    // A folder on the way: of root or this process's user, and not writable
    // by its group or others unless it is sticky.
    bool folder_ok(const struct stat &st)
    {
        if (!owner_ok(st, dir_verdict::folder_owner))
            return false;
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
            v_->mode = static_cast<unsigned>(st.st_mode & 07777);
            return fail(dir_verdict::folder_writable);
        }
        return true;
    }

    // Puts `text` (`len` bytes) before the components still to walk.
    bool prepend(const char *text, size_t len)
    {
        const size_t rest = strlen(rest_ + start_);
        if (len + 1 + rest + 1 > sizeof rest_)
            return fail(dir_verdict::unusable, ENAMETOOLONG);
        memmove(rest_ + len + 1, rest_ + start_, rest + 1);
        memcpy(rest_, text, len);
        rest_[len] = '/';
        start_ = 0;
        return true;
    }

    bool walk(const char *path, cf::unique_fd *out)
    {
        if (path[0] != '/')
            return fail(dir_verdict::unusable, EINVAL);
        if (strlen(path) >= sizeof rest_ / 2)
            return fail(dir_verdict::unusable, ENAMETOOLONG);
        snprintf(rest_, sizeof rest_, "%s", path);
        start_ = 0;
        if (!at_root())
            return false;
        int links = 0;
        for (;;) {
            while (rest_[start_] == '/')
                ++start_;
            char *name = rest_ + start_;
            size_t len = strcspn(name, "/");
            if (len == 0) // "/" alone: no directory of the plug-in's own
                return fail(dir_verdict::not_dir);
            const bool last = name[len + strspn(name + len, "/")] == '\0';
            const bool more = name[len] != '\0';
            name[len] = '\0';
            start_ += len + (more ? 1 : 0);
            if (strcmp(name, ".") == 0 && !last)
                continue;
            const size_t parent_len = where_len_;
            if (where_len_ + 1 + len + 1 > sizeof v_->where)
                return fail(dir_verdict::unusable, ENAMETOOLONG);
            v_->where[where_len_++] = '/';
            memcpy(v_->where + where_len_, name, len + 1);
            where_len_ += len;
            cf::unique_fd next(
                cf::sys::openat(at_.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
            if (!next)
                return fail(dir_verdict::unusable, errno);
            struct stat st;
            if (cf::sys::fstat(next.get(), &st) != 0)
                return fail(dir_verdict::unusable, errno);
            if (last) {
                judge_key_dir(st, v_);
                if (v_->what != dir_verdict::ok)
                    return false;
                out->reset(cf::sys::openat(next.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
                return *out ? true : fail(dir_verdict::unusable, errno);
            }
            if (S_ISLNK(st.st_mode)) {
                if (!owner_ok(st, dir_verdict::link_owner))
                    return false;
                if (++links > cf::key_dir_max_links)
                    return fail(dir_verdict::too_many_links);
                char target[PATH_MAX];
                const ssize_t n = cf::sys::readlinkat(at_.get(), name, target, sizeof target);
                if (n < 0)
                    return fail(dir_verdict::unusable, errno);
                if (n == 0 || static_cast<size_t>(n) >= sizeof target)
                    return fail(dir_verdict::unusable, ENAMETOOLONG);
                if (!prepend(target, static_cast<size_t>(n)))
                    return false;
                where_len_ = parent_len;
                v_->where[where_len_] = '\0';
                if (target[0] == '/' && !at_root())
                    return false;
                continue;
            }
            if (!S_ISDIR(st.st_mode))
                return fail(dir_verdict::unusable, ENOTDIR);
            if (!folder_ok(st))
                return false;
            if (strcmp(name, "..") == 0) {
                // Back up one folder in the lines' path too.
                where_len_ = parent_len;
                while (where_len_ > 0 && v_->where[where_len_ - 1] != '/')
                    --where_len_;
                if (where_len_ > 0)
                    --where_len_;
                v_->where[where_len_] = '\0';
            }
            at_ = std::move(next);
        }
    }

  private:
    dir_verdict *v_;
    cf::unique_fd at_;
    char rest_[2 * PATH_MAX] = {};
    size_t start_ = 0, where_len_ = 0;
};

// Takes the lock in the directory open as `dir`: its file made when it is
// missing, trusted like a record of ours (cf::distrust) when it is there.
// Under dir_lock.
dir_verdict take_lock(int dir)
{
    dir_verdict v;
    cf::unique_fd fd(cf::sys::openat(dir, cf::lock_file_name,
                                     O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    struct stat st;
    if (!fd || cf::sys::fstat(fd.get(), &st) != 0) {
        v.what = dir_verdict::no_lock;
        v.err = errno;
        return v;
    }
    if (const char *not_ours = cf::distrust(st, 0600)) {
        v.what = dir_verdict::no_lock;
        v.why = not_ours;
        return v;
    }
    if (cf::sys::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        v.what = errno == EWOULDBLOCK ? dir_verdict::busy : dir_verdict::no_lock;
        v.err = errno;
        return v;
    }
    lock_dev = st.st_dev;
    lock_ino = st.st_ino;
    lock_fd = fd.release();
    return v;
}

// Drops the lock and the directory (their work stopped). Under dir_lock.
void drop_held()
{
    cf::key_pool_stop();
    if (lock_fd >= 0)
        cf::sys::close(lock_fd);
    lock_fd = -1;
    const int dir = __atomic_exchange_n(&dir_fd, -1, __ATOMIC_ACQ_REL);
    if (dir >= 0)
        cf::sys::close(dir);
}

// Walks the path rule, opens the directory and takes its lock. Under dir_lock.
dir_verdict take_dir()
{
    cf::unique_fd dir;
    dir_verdict v = cf::open_key_dir(cf::key_dir, &dir);
    if (v.what != dir_verdict::ok)
        return v;
    struct stat st;
    if (cf::sys::fstat(dir.get(), &st) != 0) {
        v.what = dir_verdict::unusable;
        v.err = errno;
        return v;
    }
    v = take_lock(dir.get());
    if (v.what != dir_verdict::ok)
        return v;
    dir_dev = st.st_dev;
    dir_ino = st.st_ino;
    __atomic_store_n(&dir_fd, dir.release(), __ATOMIC_RELEASE);
    return v;
}

// While held: the directory's rule on its path, which must still lead to
// the directory held, whose lock file must still be the one held.
dir_verdict check_held()
{
    dir_verdict v;
    struct stat st;
    if (cf::sys::fstatat(AT_FDCWD, cf::key_dir, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        v.what = dir_verdict::unusable;
        v.err = errno;
        return v;
    }
    judge_key_dir(st, &v);
    if (v.what != dir_verdict::ok)
        return v;
    if (st.st_dev != dir_dev || st.st_ino != dir_ino) {
        v.what = dir_verdict::changed;
        return v;
    }
    if (cf::sys::fstatat(dir_fd, cf::lock_file_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        v.what = errno == ENOENT ? dir_verdict::lock_changed : dir_verdict::no_lock;
        v.err = errno;
    } else if (st.st_dev != lock_dev || st.st_ino != lock_ino) {
        v.what = dir_verdict::lock_changed;
    }
    return v;
}

// The rule, then the directory and its lock when not yet held, and the
// recovery; logs what keeps the directory from being used. A start that
// finds what it holds no longer there takes the directory afresh. Under
// dir_lock.
bool make_dir_usable(bool at_start)
{
    dir_verdict v;
    if (lock_fd >= 0) {
        v = check_held();
        if (at_start && v.what != dir_verdict::ok)
            drop_held();
    }
    const bool had_lock = lock_fd >= 0;
    if (!had_lock)
        v = take_dir();
    if (v.what != dir_verdict::ok) {
        log_dir_verdict(v, at_start);
        return false;
    }
    if (at_start || !had_lock) {
        cf_key_dir_recover();
        // Refills write into the directory: only while the lock is held.
        cf::key_pool_start();
        if (on_lock)
            on_lock(on_lock_found, on_lock_arg);
    }
    return true;
}

} // namespace

cf::dir_verdict cf::open_key_dir(const char *path, unique_fd *fd)
{
    dir_verdict v;
    path_walk(&v).walk(path, fd);
    return v;
}

int cf::key_dir_fd() { return __atomic_load_n(&dir_fd, __ATOMIC_ACQUIRE); }

int cf::key_store_ready()
{
    if (key_tools_waitable() != SR_ERR_OK)
        return SR_ERR_IO;
    {
        mutex_guard guard(&dir_lock);
        if (!make_dir_usable(false))
            return SR_ERR_IO;
    }
    if (__atomic_load_n(&replacement_unfinished, __ATOMIC_ACQUIRE)) {
        CF_ERR("Key directory \"%s\" holds a replacement that could not be finished; the next "
               "start of the plug-in completes it.",
               key_dir);
        return SR_ERR_IO;
    }
    return SR_ERR_OK;
}

void cf::key_dir_start()
{
    key_removals_wait(); // a directory taken afresh: they worked in the old one
    mutex_guard guard(&dir_lock);
    make_dir_usable(true);
}

void cf::key_dir_release()
{
    key_removals_wait(); // they work in the directory that the lock guards
    mutex_guard guard(&dir_lock);
    // Its spares and refills go while the lock is still held.
    drop_held();
    on_lock = nullptr;
}

void cf::key_dir_on_lock(lock_scan scan, void (*found)(const char *, const char *, void *),
                         void *arg)
{
    mutex_guard guard(&dir_lock);
    on_lock = scan;
    on_lock_found = found;
    on_lock_arg = arg;
    if (scan && lock_fd >= 0)
        scan(found, arg);
}
