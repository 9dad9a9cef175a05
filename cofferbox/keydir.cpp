#include "cofferbox/keydir.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "cofferbox/host.h"
#include "cofferbox/keyname.h"
#include "cofferbox/keypool.h"
#include "cofferbox/log.h"
#include "cofferbox/recovery.h"
#include "cofferbox/replace.h"

namespace {

constexpr size_t lock_path_size = cf::key_dir_len + 1 + sizeof cf::lock_file_name;

// Everything below that changes the directory's state: the lock's
// descriptor (-1: not held), under dir_lock.
pthread_mutex_t dir_lock = PTHREAD_MUTEX_INITIALIZER;
int lock_fd = -1;
// The start's work for the lock's holder (cf::key_dir_on_lock), under dir_lock.
cf::lock_scan on_lock = nullptr;
void (*on_lock_found)(const char *, const char *, void *) = nullptr;
void *on_lock_arg = nullptr;

// What keeps the key directory from being used, for its one log line.
struct dir_verdict {
    enum kind { ok, unusable, symlink, not_dir, owner, writable, busy, no_lock } what = ok;
    int err = 0;
    unsigned uid = 0, euid = 0, mode = 0;
};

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
    case dir_verdict::busy:
        CF_ERR("Key directory \"%s\" is in use by another process (it holds \"%s/%s\")%s", dir, dir,
               cf::lock_file_name, tail);
        break;
    case dir_verdict::no_lock:
        CF_ERR("Key directory \"%s\" can't be locked (\"%s/%s\": %s)%s", dir, dir,
               cf::lock_file_name, strerror(v.err), tail);
        break;
    }
}

// The directory rule, the one OpenSSH applies to its key files.
dir_verdict check_dir_rule()
{
    dir_verdict v;
    struct stat st;
    if (cf::sys::lstat(cf::key_dir, &st) != 0) {
        v.what = dir_verdict::unusable;
        v.err = errno;
    } else if (S_ISLNK(st.st_mode)) {
        v.what = dir_verdict::symlink;
    } else if (!S_ISDIR(st.st_mode)) {
        v.what = dir_verdict::not_dir;
    } else if (const uid_t euid = cf::sys::geteuid(); st.st_uid != euid) {
        v.what = dir_verdict::owner;
        v.uid = static_cast<unsigned>(st.st_uid);
        v.euid = static_cast<unsigned>(euid);
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        v.what = dir_verdict::writable;
        v.mode = static_cast<unsigned>(st.st_mode & 07777);
    }
    return v;
}

// Takes the lock (under dir_lock).
dir_verdict take_lock()
{
    dir_verdict v;
    char path[lock_path_size];
    snprintf(path, sizeof path, "%s/%s", cf::key_dir, cf::lock_file_name);
    cf::unique_fd fd(
        cf::sys::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!fd || cf::sys::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        v.what = fd && errno == EWOULDBLOCK ? dir_verdict::busy : dir_verdict::no_lock;
        v.err = errno;
        return v;
    }
    lock_fd = fd.release();
    return v;
}

// The rule, then the lock and the recovery when not yet held; logs what
// keeps the directory from being used. Under dir_lock.
bool make_dir_usable(bool at_start)
{
    dir_verdict v = check_dir_rule();
    const bool had_lock = lock_fd >= 0;
    if (v.what == dir_verdict::ok && !had_lock)
        v = take_lock();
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

// What the host's SIGCHLD handler was last found to do: whether it
// collects children that it did not start (as a handler that calls
// waitpid(-1, ..., WNOHANG) until none is left does), for the handler and
// flags it was found with. Under reaper_lock.
pthread_mutex_t reaper_lock = PTHREAD_MUTEX_INITIALIZER;
struct reaper_verdict {
    bool known = false;
    void *handler = nullptr;
    int flags = 0;
    bool reaps = false;
} last_reaper;

// Whether the handler of `sa` collects a child of ours before we can wait
// for it: a child that ends at once is started with SIGCHLD let through to
// this thread, so that the handler has run on it once the child's end has
// been seen; then the child is either still there to be collected, or
// gone. Looked at once per handler (and flags): the check at every action
// costs a sigaction call, and a handler put in place later is looked at
// anew. Not known (a step failed): not refused, and looked at again next
// time.
bool handler_reaps(const struct sigaction &sa)
{
    void *const handler = (sa.sa_flags & SA_SIGINFO) != 0
                              ? reinterpret_cast<void *>(sa.sa_sigaction)
                              : reinterpret_cast<void *>(sa.sa_handler);
    cf::mutex_guard guard(&reaper_lock);
    if (last_reaper.known && last_reaper.handler == handler && last_reaper.flags == sa.sa_flags)
        return last_reaper.reaps;
    sigset_t chld, old;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    if (cf::sys::thread_sigmask(SIG_UNBLOCK, &chld, &old) != 0)
        return false;
    bool known = false, reaps = false;
    pid_t pid = 0;
    if (cf::sys::spawn_exiting(&pid) == 0) {
        // The handler runs as this wait returns: the one after it tells.
        siginfo_t info;
        int seen;
        while ((seen = cf::sys::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) !=
                   0 &&
               errno == EINTR) {
        }
        const bool gone = seen != 0 && errno == ECHILD;
        pid_t waited;
        do
            waited = cf::sys::waitpid(pid, nullptr, 0);
        while (waited < 0 && errno == EINTR);
        reaps = waited != pid && errno == ECHILD;
        // After a wait that failed otherwise, the handler may have run only
        // after the child was collected: only a child taken away tells.
        known = seen == 0 || gone || reaps;
    }
    cf::sys::thread_sigmask(SIG_SETMASK, &old, nullptr);
    if (known)
        last_reaper = {true, handler, sa.sa_flags, reaps};
    return reaps;
}

} // namespace

int cf::key_store_ready()
{
    struct sigaction sa;
    if (sys::sigaction(SIGCHLD, nullptr, &sa) == 0) {
        if (((sa.sa_flags & SA_SIGINFO) == 0 && sa.sa_handler == SIG_IGN) ||
            (sa.sa_flags & SA_NOCLDWAIT) != 0) {
            CF_ERR("Key tools can't be run: this process ignores SIGCHLD, so the system takes "
                   "their exit status away before the plug-in can wait for it.");
            return SR_ERR_IO;
        }
        if (((sa.sa_flags & SA_SIGINFO) != 0 || sa.sa_handler != SIG_DFL) && handler_reaps(sa)) {
            CF_ERR("Key tools can't be run: this process's SIGCHLD handler collects children "
                   "that it did not start, so their exit status is gone before the plug-in can "
                   "wait for it.");
            return SR_ERR_IO;
        }
    }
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
    mutex_guard guard(&dir_lock);
    make_dir_usable(true);
}

void cf::key_dir_release()
{
    key_removals_wait(); // they work in the directory that the lock guards
    mutex_guard guard(&dir_lock);
    // Its spares and refills go while the lock is still held.
    key_pool_stop();
    if (lock_fd >= 0)
        sys::close(lock_fd);
    lock_fd = -1;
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
