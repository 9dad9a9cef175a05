#include "cofferbox/keystore.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include "cofferbox/host.h"
#include "cofferbox/keypool.h"
#include "cofferbox/log.h"

// ----------------------------------------------------------------------------
// Key names and paths

bool cf_key_name_ok(const char *name, size_t len)
{
    for (size_t i = 0; i < len; ++i)
        if (name[i] == '/' || name[i] == '\'')
            return false;
    return true;
}

bool cf::key_name_creatable(const char *name, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f)
            return false;
    }
    return !(len >= 4 && memcmp(name + len - 4, ".pub", 4) == 0);
}

int cf_privkey_paths(const char *name, cf::unique_cstr *privkey_path, cf::unique_cstr *pubkey_path)
{
    const size_t n = strlen(name);
    cf::unique_cstr priv(static_cast<char *>(cf::sys::malloc(cf::privkey_path_size(n))));
    const int priv_errno = errno;
    cf::unique_cstr pub(static_cast<char *>(cf::sys::malloc(cf::pubkey_path_size(n))));
    if (!priv || !pub) {
        CF_ERR("Memory allocation failed (%s).", strerror(priv ? errno : priv_errno));
        return SR_ERR_NOMEM;
    }
    snprintf(priv.get(), cf::privkey_path_size(n), "%s/%s.pem", cf::key_dir, name);
    snprintf(pub.get(), cf::pubkey_path_size(n), "%s/%s.pub.pem", cf::key_dir, name);
    *privkey_path = std::move(priv);
    *pubkey_path = std::move(pub);
    return SR_ERR_OK;
}

// ----------------------------------------------------------------------------
// Key tool runs

namespace {

// A key tool that runs: known to the stop from its start until its end has
// been seen. Its process is collected (waitpid) only after it has left the
// list, so the stop never signals a process id that the system may already
// have given to another process.
struct tool_run {
    pid_t pid;
    bool stopped = false; // ended by the stop
    tool_run *next = nullptr;
};

pthread_mutex_t tools_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t tools_ended; // on CLOCK_MONOTONIC, made once
pthread_once_t tools_once = PTHREAD_ONCE_INIT;
tool_run *tools_running = nullptr; // under tools_lock
bool tools_stopping = false;       // under tools_lock

void make_tools_ended() { cf::monotonic_cond_init(&tools_ended); }

// Adds `run` to the running tools. One that started while the stop was
// already at work is killed at once: the stop's grace period is for those
// it found running.
void tool_started(tool_run *run)
{
    cf::mutex_guard guard(&tools_lock);
    run->next = tools_running;
    tools_running = run;
    if (tools_stopping) {
        run->stopped = true;
        cf::sys::kill(run->pid, SIGKILL);
    }
}

void tool_ended(tool_run *run)
{
    cf::mutex_guard guard(&tools_lock);
    for (tool_run **p = &tools_running; *p; p = &(*p)->next)
        if (*p == run) {
            *p = run->next;
            break;
        }
    pthread_cond_broadcast(&tools_ended);
}

enum class wait_outcome { ended, timed_out };

// Waits until process `pid` has ended, without collecting it; past
// `limit_ms` (-1: none) it is killed and waited for. When the process can't
// be waited for (someone else collected it), returns early: the collecting
// wait that follows finds that out and says so.
void wait_ended(pid_t pid, int limit_ms, wait_outcome *outcome)
{
    const int64_t start = cf::sys::monotonic_ms();
    bool timed_out = false;
    // Past the limit the process is killed; then it is waited for without one.
    const auto remaining = [&]() -> int {
        if (limit_ms < 0 || timed_out)
            return -1;
        const int64_t left = limit_ms - (cf::sys::monotonic_ms() - start);
        return left > 0 ? static_cast<int>(left) : 0;
    };
    const auto time_out = [&] {
        timed_out = true;
        cf::sys::kill(pid, SIGKILL);
    };
    cf::unique_fd pidfd(cf::sys::pidfd_open(pid));
    while (pidfd) {
        pollfd p = {pidfd.get(), POLLIN, 0};
        const int n = cf::sys::poll(&p, 1, remaining());
        if (n > 0) {
            *outcome = timed_out ? wait_outcome::timed_out : wait_outcome::ended;
            return;
        }
        if (n == 0) {
            if (remaining() >= 0)
                time_out(); // else never: no time runs out without a limit
        } else if (errno != EINTR) {
            break; // the slower way below
        }
    }
    // Without a process descriptor (Linux before 5.3, or none to be had):
    // looks at the process, napping a little longer each time in between.
    int nap_ms = 1;
    for (;;) {
        siginfo_t info;
        info.si_pid = 0;
        if (cf::sys::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) !=
            0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (info.si_pid != 0) {
            *outcome = timed_out ? wait_outcome::timed_out : wait_outcome::ended;
            return;
        }
        if (remaining() == 0)
            time_out();
        cf::sys::poll(nullptr, 0, nap_ms);
        nap_ms = nap_ms < 32 ? nap_ms * 2 : 50;
    }
}

// One run of the key tool, with a time limit in milliseconds (-1: none).
// `meanwhile(arg)`, when given, runs once the tool has started and before
// it is waited for: work of the action that does not need the tool's result.
// `quiet` leaves the run's failures unlogged (the result says them).
int run_tool(const char *const argv[], int limit_ms, void (*meanwhile)(void *) = nullptr,
             void *arg = nullptr, bool quiet = false)
{
    pthread_once(&tools_once, make_tools_ended);
    {
        cf::mutex_guard guard(&tools_lock);
        if (tools_stopping) {
            if (!quiet)
                CF_ERR("Key tool \"%s\" not started: the plug-in is stopping.", argv[0]);
            return SR_ERR_IO;
        }
    }
    pid_t pid = 0;
    // posix_spawn takes the vector as char *const[] but does not change it.
    const int err = cf::sys::spawn(&pid, cf::key_tool_path, const_cast<char *const *>(argv));
    if (err != 0) {
        // Only these mean that no process could be made; every other error
        // is the program's start failing in the new process.
        if (err == EAGAIN || err == ENOMEM) {
            if (!quiet)
                CF_ERR("Fork failed (%s).", strerror(err));
            return SR_ERR_INTERNAL;
        }
        if (!quiet)
            CF_ERR("Exec failed (%s).", strerror(err));
        return SR_ERR_IO;
    }

    tool_run run{pid};
    tool_started(&run);
    if (meanwhile)
        meanwhile(arg);
    wait_outcome outcome = wait_outcome::ended;
    wait_ended(pid, limit_ms, &outcome);
    tool_ended(&run);

    int status = 0;
    pid_t waited;
    do
        waited = cf::sys::waitpid(pid, &status, 0);
    while (waited < 0 && errno == EINTR);

    char why[32];
    const char *reason = why;
    if (waited < 0) {
        reason = strerror(errno); // the outcome is unknown: not a success
    } else if (run.stopped) {
        if (!quiet)
            CF_ERR("Key tool \"%s\" ended: the plug-in is stopping.", argv[0]);
        return SR_ERR_IO;
    } else if (outcome == wait_outcome::timed_out) {
        if (!quiet)
            CF_ERR("Key tool \"%s\" killed: no result after %d s.", argv[0], limit_ms / 1000);
        return SR_ERR_IO;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return SR_ERR_OK;
    } else if (WIFEXITED(status)) {
        snprintf(why, sizeof why, "exit status %d", WEXITSTATUS(status));
    } else {
        snprintf(why, sizeof why, "signal %d", WTERMSIG(status));
    }
    if (!quiet)
        CF_ERR("Key tool \"%s\" failed (%s).", argv[0], reason);
    return SR_ERR_IO;
}

} // namespace

int cf_key_tool_run(const char *const argv[]) { return run_tool(argv, -1); }

namespace {

// The derive run, with `meanwhile(arg)` (if given) while it runs.
int derive_run(const char *privkey_path, const char *pubkey_path, void (*meanwhile)(void *),
               void *arg, bool quiet = false)
{
    const char *const argv[] = {"rsa",  "-pubout",   "-in",  privkey_path,
                                "-out", pubkey_path, nullptr};
    return run_tool(argv, cf::derive_time_limit_s * 1000, meanwhile, arg, quiet);
}

} // namespace

int cf_pubkey_derive(const char *privkey_path, const char *pubkey_path)
{
    return derive_run(privkey_path, pubkey_path, nullptr, nullptr);
}

[[gnu::cold]] void cf::key_tools_terminate()
{
    pthread_once(&tools_once, make_tools_ended);
    mutex_guard guard(&tools_lock);
    tools_stopping = true;
    if (!tools_running)
        return;
    for (tool_run *r = tools_running; r; r = r->next) {
        r->stopped = true;
        sys::kill(r->pid, SIGTERM);
    }
    const timespec deadline = cf::monotonic_after(stop_grace_ms);
    while (tools_running &&
           pthread_cond_timedwait(&tools_ended, &tools_lock, &deadline) != ETIMEDOUT) {
    }
    for (tool_run *r = tools_running; r; r = r->next)
        sys::kill(r->pid, SIGKILL);
}

void cf::key_tools_resume()
{
    mutex_guard guard(&tools_lock);
    tools_stopping = false;
}

// ----------------------------------------------------------------------------
// The key directory: its rule and its lock

namespace {

constexpr char stage_prefix[] = ".cf-stage-";
constexpr char record_prefix[] = ".cf-commit-";
// Spare keys of the pool (cofferbox/keypool.h): names as long as staging
// names, never kept from one process to the next.
constexpr char spare_prefix[] = ".cf-spare-";
static_assert(sizeof spare_prefix == sizeof stage_prefix);
// "<key dir>/.cf-commit-" and eight hex digits.
constexpr size_t record_path_size = cf::key_dir_len + sizeof("/.cf-commit-") + 8;
constexpr size_t lock_path_size = cf::key_dir_len + 1 + sizeof cf::lock_file_name;

// Everything below that changes the directory's state: the lock's
// descriptor (-1: not held), under dir_lock.
pthread_mutex_t dir_lock = PTHREAD_MUTEX_INITIALIZER;
int lock_fd = -1;
// A replacement that could not be finished nor undone (its record and the
// previous files stay on disk for the next start); no action until then.
bool replacement_unfinished = false; // __atomic access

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
    }
    return true;
}

} // namespace

int cf::key_store_ready()
{
    struct sigaction sa;
    if (sys::sigaction(SIGCHLD, nullptr, &sa) == 0 &&
        (((sa.sa_flags & SA_SIGINFO) == 0 && sa.sa_handler == SIG_IGN) ||
         (sa.sa_flags & SA_NOCLDWAIT) != 0)) {
        CF_ERR("Key tools can't be run: this process ignores SIGCHLD, so the system takes their "
               "exit status away before the plug-in can wait for it.");
        return SR_ERR_IO;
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
}

// ----------------------------------------------------------------------------
// Files of our own in the key directory: staging files, second names of a
// key's previous files (also staging names) and commit records

namespace {

// Two actions for the same key must not mix their pairs: one replacement
// at a time in the whole process.
pthread_mutex_t commit_lock = PTHREAD_MUTEX_INITIALIZER;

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

// A taken name is tried again with another one, up to this many times.
constexpr int name_attempts = 100;

// Tries fresh names "<key dir>/<prefix>" and eight hex digits with
// `attempt(name)` until it returns anything but EEXIST, at most
// name_attempts times. On 0 the name goes into `path` (`size` bytes, at most
// record_path_size). Returns what the last attempt returned.
template <typename F> int with_fresh_name(char *path, size_t size, const char *prefix, F attempt)
{
    char name[record_path_size];
    int err = EEXIST;
    for (int i = 0; i < name_attempts && err == EEXIST; ++i) {
        snprintf(name, size, "%s/%s%08x", cf::key_dir, prefix, static_cast<unsigned>(name_bits()));
        err = attempt(name);
    }
    if (err == 0)
        memcpy(path, name, size);
    return err;
}

// Creates a file of our own under a fresh name of `prefix` (a staging or a
// spare name), of mode 0600 whatever the umask: 0 or the error number.
// `path` (path_size bytes) and `fd` are set only on success.
int create_staged(char *path, cf::unique_fd *fd, const char *prefix = stage_prefix)
{
    char made_path[cf::key_stage::path_size];
    cf::unique_fd made;
    const int err = with_fresh_name(made_path, sizeof made_path, prefix, [&](const char *p) {
        made.reset(cf::sys::open(p, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        return made ? 0 : errno;
    });
    if (err != 0)
        return err;
    // The creation mode is cut by the umask.
    if (cf::sys::fchmod(made.get(), 0600) != 0) {
        const int chmod_err = errno;
        cf::sys::unlink(made_path);
        return chmod_err;
    }
    memcpy(path, made_path, sizeof made_path);
    *fd = std::move(made);
    return 0;
}

int sync_key_dir()
{
    cf::unique_fd dir(cf::sys::open(cf::key_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!dir)
        return errno;
    if (cf::sys::fsync(dir.get()) != 0)
        return errno;
    return 0;
}

// What a replacement leaves to remove once it is durable, in this order:
// its commit record, then the second names of the key's previous files.
// Removing a file that has blocks on a disk can wait for the storage (a
// discard of its blocks, for one), so it is left for after the action's
// reply, to the thread that the action starts anyway (its registration's);
// done at once when it can't be left.
struct removal {
    int count = 0;
    char path[3][record_path_size];
    void add(const char *p) { snprintf(path[count++], sizeof path[0], "%s", p); }
};

pthread_mutex_t removals_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t removals_ended = PTHREAD_COND_INITIALIZER;
int removals_running = 0; // under removals_lock

// Results are not looked at: the key is in place either way, and the next
// start removes what is left.
void remove_files(const removal &r)
{
    for (int i = 0; i < r.count; ++i)
        cf::sys::unlink(r.path[i]);
}

void removal_ended()
{
    cf::mutex_guard guard(&removals_lock);
    if (--removals_running == 0)
        pthread_cond_broadcast(&removals_ended);
}

// The removals left to `later`, for cf::deferred's one run.
void run_removal(void *arg)
{
    {
        const cf::unique_malloc<removal> r(static_cast<removal *>(arg));
        remove_files(*r);
    }
    removal_ended(); // last: the stop may go on as soon as this is seen
}

// Leaves the removals of `r` to `later`; makes them at once without it, or
// when they can't be kept.
void remove_after_reply(const removal &r, cf::deferred *later)
{
    if (r.count == 0)
        return;
    cf::unique_malloc<removal> kept(later ? static_cast<removal *>(cf::sys::malloc(sizeof(removal)))
                                          : nullptr);
    if (!kept) {
        remove_files(r);
        return;
    }
    *kept = r;
    {
        cf::mutex_guard guard(&removals_lock);
        ++removals_running;
    }
    *later = {run_removal, kept.release()};
}

// One staging file going over one of the key's files.
struct file_move {
    const char *from; // staging file
    bool *present;    // the stage's flag for `from`
    const char *to;   // the key's file
    char backup[cf::key_stage::path_size] = {};
    bool backed_up = false; // `backup` is a second name of the previous `to`
    bool moved = false;
};

// Gives the key's current file a second name, so that it can be put back.
// 0 also when there is no current file.
int back_up(file_move *m)
{
    const int err = with_fresh_name(m->backup, sizeof m->backup, stage_prefix, [&](const char *p) {
        return cf::sys::link(m->to, p) == 0 ? 0 : errno;
    });
    if (err == ENOENT)
        return 0;
    m->backed_up = err == 0;
    return err;
}

void remove_backups(file_move (&moves)[2])
{
    for (file_move &m : moves)
        if (m.backed_up && cf::sys::unlink(m.backup) == 0)
            m.backed_up = false;
}

// Undoes the moves made so far: each key file is again what it was before.
// False when a previous file could not be put back: it then survives only
// under its second name.
[[gnu::cold]] bool put_back(file_move (&moves)[2])
{
    bool all = true;
    for (int i = 1; i >= 0; --i) {
        file_move &m = moves[i];
        if (!m.moved)
            continue;
        if (!m.backed_up)
            cf::sys::unlink(m.to); // there was no file of that name
        else if (cf::sys::rename(m.backup, m.to) == 0)
            m.backed_up = false;
        else
            all = false;
    }
    sync_key_dir();
    return all;
}

// A commit record: the staging path and the key file path of each move,
// then the second name of each key file's previous version ("" when it had
// none), each ending in a zero byte. Records of four paths (without the
// second names) come from earlier versions.
constexpr int record_paths = 6;
constexpr int old_record_paths = 4;
using record_text = const char *[record_paths];

// Writes the record under a fresh name, which goes into `path`
// (record_path_size bytes): of mode 0600 whatever the umask, on disk with
// its directory entry before anything is renamed. 0 or the error number; no
// record is left then, and `path` is not set.
int write_record(char *path, const record_text &paths)
{
    char made_path[record_path_size];
    cf::unique_fd fd;
    int err = with_fresh_name(made_path, sizeof made_path, record_prefix, [&](const char *p) {
        fd.reset(cf::sys::open(p, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        return fd ? 0 : errno;
    });
    if (err != 0)
        return err;
    if (cf::sys::fchmod(fd.get(), 0600) != 0)
        err = errno;
    for (const char *p : paths)
        if (err == 0)
            err = cf::write_full(fd.get(), p, strlen(p) + 1);
    if (err == 0 && cf::sys::fsync(fd.get()) != 0)
        err = errno;
    fd.reset();
    if (err == 0)
        err = sync_key_dir();
    if (err != 0) {
        cf::sys::unlink(made_path);
        return err;
    }
    memcpy(path, made_path, sizeof made_path);
    return 0;
}

// Puts the record that the derive run's time made (see key_stage::prepare)
// in place, when it still fits: the key's files get their second names
// under the names it gives (no second name where it gives none), then it
// goes from its staging name to its record name, synced with the
// directory. True when done: its path is in `record`. False when it no
// longer fits (a key file came or went, a name is taken), with the second
// names made so far in `moves`, or when something failed (*err).
bool place_prepared(file_move (&moves)[2], cf::prepared_record *prep, char *record, int *err)
{
    bool fits = true;
    for (int i = 0; i < 2 && *err == 0; ++i) {
        file_move &m = moves[i];
        if (!fits) {
            *err = back_up(&m);
        } else if (cf::sys::link(m.to, prep->backup[i]) == 0) {
            memcpy(m.backup, prep->backup[i], sizeof m.backup);
            m.backed_up = true;
            fits = prep->had[i];
        } else if (errno == ENOENT) {
            fits = !prep->had[i];
        } else if (errno == EEXIST) {
            fits = false;
            *err = back_up(&m);
        } else {
            *err = errno;
        }
    }
    if (*err != 0 || !fits)
        return false;
    // The record's name has the staging name's digits. Every record is made
    // under the commit lock (and by no other process: the directory's
    // lock), so a name found free here stays free.
    snprintf(record, record_path_size, "%s/%s%s", cf::key_dir, record_prefix,
             prep->path + cf::key_dir_len + sizeof stage_prefix);
    struct stat st;
    if (cf::sys::lstat(record, &st) == 0)
        return false;
    if (errno != ENOENT || cf::sys::rename(prep->path, record) != 0) {
        *err = errno;
        return false;
    }
    prep->staged = false;
    if (cf::sys::fsync(prep->dir.get()) != 0) {
        *err = errno;
        cf::sys::unlink(record);
        return false;
    }
    return true;
}

// Backs up both key files, writes the record (or puts the prepared one in
// place), moves both staging files over the key's files and syncs the
// directory; on failure puts everything back. 0 or the error number; what
// is left to remove goes into `later`. `pub_fd` is the public staging
// file's descriptor: the public key file gets mode 0644 once it is in place
// (it stays 0600 until then, as the recovery requires of a staging file).
int replace_pair(file_move (&moves)[2], int pub_fd, cf::prepared_record *prep, removal *later)
{
    int err = 0;
    char record[record_path_size];
    const bool placed = prep->made && place_prepared(moves, prep, record, &err);
    for (file_move &m : moves)
        if (!placed && err == 0 && !m.backed_up && (err = back_up(&m)) != 0)
            break;
    if (err == 0 && !placed) {
        const record_text paths = {moves[0].from,
                                   moves[0].to,
                                   moves[1].from,
                                   moves[1].to,
                                   moves[0].backed_up ? moves[0].backup : "",
                                   moves[1].backed_up ? moves[1].backup : ""};
        err = write_record(record, paths);
    }
    if (err != 0) {
        remove_backups(moves); // nothing was moved
        return err;
    }
    for (file_move &m : moves) {
        if (cf::sys::rename(m.from, m.to) != 0) {
            err = errno;
            break;
        }
        m.moved = true;
        *m.present = false;
    }
    // Its result is not looked at: the public key can be read either way.
    if (err == 0)
        cf::sys::fchmod(pub_fd, 0644);
    if (err == 0 && prep->dir)
        err = cf::sys::fsync(prep->dir.get()) == 0 ? 0 : errno;
    else if (err == 0)
        err = sync_key_dir();
    if (err != 0) {
        // Without its staging files the record can only undo the moves,
        // whatever the put-back gets done.
        for (file_move &m : moves)
            if (*m.present && cf::sys::unlink(m.from) == 0)
                *m.present = false;
        if (!put_back(moves)) {
            // The record and every second name stay: the next start puts
            // the previous files back. Until then no replacement may
            // change this key.
            __atomic_store_n(&replacement_unfinished, true, __ATOMIC_RELEASE);
            CF_ERR("Key directory \"%s\": the previous files of \"%s\" could not be put back; "
                   "the next start restores them (commit record \"%s\").",
                   cf::key_dir, moves[0].to, record);
            return err;
        }
    }
    // The record first: without it the second names are plain leftovers.
    later->add(record);
    for (file_move &m : moves)
        if (m.backed_up) {
            later->add(m.backup);
            m.backed_up = false;
        }
    return err;
}

// ----------------------------------------------------------------------------
// The recovery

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

// `path` is "<key dir>/" and a file name for which `ok` holds.
bool in_key_dir(const char *path, bool (*ok)(const char *))
{
    return strncmp(path, cf::key_dir, cf::key_dir_len) == 0 && path[cf::key_dir_len] == '/' &&
           ok(path + cf::key_dir_len + 1);
}
bool stage_file_name(const char *name) { return is_own_name(name, stage_prefix); }
// "<name>.pem", the key "" included.
bool key_file_name(const char *name)
{
    const size_t n = strlen(name);
    return n >= 4 && !strchr(name, '/') && strcmp(name + n - 4, ".pem") == 0;
}
// `pub` is the public key file of the key whose private key file is `priv`.
bool same_key(const char *priv, const char *pub)
{
    const size_t stem = strlen(priv) - 4; // less ".pem"
    return strlen(pub) == stem + 8 && strncmp(priv, pub, stem) == 0 &&
           strcmp(pub + stem, ".pub.pem") == 0;
}

// "<key dir>/<name>" into `path`, which holds it: `name` is one of ours.
template <size_t N> void in_dir(char (&path)[N], const char *name)
{
    const size_t n = strlen(name);
    if (cf::key_dir_len + n + 2 > N) {
        path[0] = '\0';
        return;
    }
    memcpy(path, cf::key_dir, cf::key_dir_len);
    path[cf::key_dir_len] = '/';
    memcpy(path + cf::key_dir_len + 1, name, n + 1);
}

struct dir_closer {
    void operator()(DIR *d) const noexcept { cf::sys::closedir(d); }
};
using unique_dir = cf::unique_owner<DIR, dir_closer>;

// The recovery's tally; `failed` keeps staging files for a later start.
struct recovery {
    int finished = 0, removed = 0;
    bool stage_seen = false, failed = false;
};

[[gnu::cold]] void log_recovery_error(const char *what, const char *path, int err)
{
    CF_ERR("Key directory recovery: %s \"%s\" failed (%s).", what, path, strerror(err));
}

// Why the file `st` describes is not one of ours that the recovery may act
// on, or null: a regular file of this process's user, one link, and of mode
// `mode` exactly (or, with `mode` 0, not writable by group or others).
const char *distrust(const struct stat &st, mode_t mode)
{
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    if (st.st_uid != cf::sys::geteuid())
        return "not owned by this process's user";
    if (mode != 0 ? (st.st_mode & 07777) != mode : (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return mode != 0 ? "not of mode 0600" : "writable by group or others";
    if (st.st_nlink != 1)
        return "more than one link";
    return nullptr;
}

[[gnu::cold]] void log_distrusted(const char *path, const char *why)
{
    CF_ERR("Key directory recovery: ignoring \"%s\" (%s).", path, why);
}

// What became of opening a record or staging file: err 0 (trusted), ENOENT
// (none there), EPERM with `why` (there, but not to be trusted), or another
// error number.
struct open_result {
    int err = 0;
    const char *why = nullptr;
};

// Opens a record or staging file without following a symbolic link and
// without waiting for a writer (a named pipe), and checks it; `fd` is set
// only when it is to be trusted.
open_result open_trusted(const char *path, cf::unique_fd *fd)
{
    cf::unique_fd opened(cf::sys::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
    if (!opened)
        return errno == ELOOP ? open_result{EPERM, "a symbolic link"} : open_result{errno};
    struct stat st;
    if (cf::sys::fstat(opened.get(), &st) != 0)
        return {errno};
    if (const char *not_ours = distrust(st, 0600))
        return {EPERM, not_ours};
    *fd = std::move(opened);
    return {};
}

// Reads the whole record at `path`, trusted as above; on success its text
// goes into `buf` and its length into `len`.
[[gnu::cold]] open_result read_record(const char *path, cf::unique_cstr *buf, size_t *len)
{
    cf::unique_fd fd;
    if (const open_result opened = open_trusted(path, &fd); opened.err != 0)
        return opened;
    struct stat st;
    if (cf::sys::fstat(fd.get(), &st) != 0)
        return {errno};
    // Six paths: anything longer is no record of ours.
    if (st.st_size > record_paths * 4096)
        return {EFBIG};
    const size_t size = static_cast<size_t>(st.st_size);
    cf::unique_cstr text(static_cast<char *>(cf::sys::malloc(size + 1)));
    if (!text)
        return {errno};
    size_t got = 0;
    if (const int err = cf::read_full(fd.get(), text.get(), size, &got); err != 0)
        return {err};
    text.get()[got] = '\0';
    *buf = std::move(text);
    *len = got;
    return {};
}

// Splits a record into its paths: four or six zero-terminated texts and
// nothing after them, each staging path one of ours in the key directory,
// the two key file paths those of one key. The number of paths, or 0 when
// it is no such record.
[[gnu::cold]] int parse_record(char *text, size_t len, const char *(&p)[record_paths])
{
    int count = 0;
    size_t at = 0;
    while (at < len && count < record_paths) {
        const char *end = static_cast<const char *>(memchr(text + at, '\0', len - at));
        if (!end)
            return 0;
        p[count++] = text + at;
        at = static_cast<size_t>(end - text) + 1;
    }
    if (at != len || (count != record_paths && count != old_record_paths))
        return 0;
    for (int i = count; i < record_paths; ++i)
        p[i] = ""; // an earlier version's record: second names unknown
    for (int i = 0; i < 4; i += 2)
        if (!in_key_dir(p[i], stage_file_name) || !in_key_dir(p[i + 1], key_file_name))
            return 0;
    for (int i = 4; i < record_paths; ++i)
        if (*p[i] && !in_key_dir(p[i], stage_file_name))
            return 0;
    return same_key(p[1], p[3]) ? count : 0;
}

// One move of a record as the recovery finds it on disk.
struct found_move {
    const char *stage = nullptr, *key = nullptr, *backup = nullptr;
    cf::unique_fd stage_fd;    // open when the staging file is there
    bool backup_alone = false; // the previous key file survives only as `backup`
    bool key_there = false;
};

// Looks at the files of one move; false after logging when one is not to
// be trusted or can't be looked at.
[[gnu::cold]] bool look_at(found_move *m)
{
    const open_result opened = open_trusted(m->stage, &m->stage_fd);
    if (opened.err != 0 && opened.err != ENOENT) {
        if (opened.why)
            log_distrusted(m->stage, opened.why);
        else
            log_recovery_error("opening", m->stage, opened.err);
        return false;
    }
    struct stat st;
    if (*m->backup && cf::sys::lstat(m->backup, &st) == 0) {
        // A second name of a key file still in place has two links; one
        // whose key file was replaced, one.
        if (st.st_nlink == 1) {
            if (const char *not_ours = distrust(st, 0)) {
                log_distrusted(m->backup, not_ours);
                return false;
            }
            m->backup_alone = true;
        }
    } else if (*m->backup && errno != ENOENT) {
        log_recovery_error("looking at", m->backup, errno);
        return false;
    }
    if (cf::sys::lstat(m->key, &st) == 0)
        m->key_there = true;
    else if (errno != ENOENT) {
        log_recovery_error("looking at", m->key, errno);
        return false;
    }
    return true;
}

// Finishes the commit that the record `name` describes, or undoes it.
// It is finished when every move is either still to be made (its staging
// file is there) or made (its key file was replaced: the previous one
// survives only under its second name, or there was none and the key file
// is there): each staging file still there goes over its key file. It is
// undone otherwise (a failed commit removed its staging files): each
// previous file that survives only under its second name goes back, and a
// key file that had no previous one goes. Then the record goes; staging
// files and second names left over are removed with the other staging
// files.
[[gnu::cold]] void finish_record(const char *name, recovery *r)
{
    char path[record_path_size];
    in_dir(path, name);
    cf::unique_cstr buf;
    size_t len = 0;
    if (const open_result read = read_record(path, &buf, &len); read.err != 0) {
        if (read.why) {
            log_distrusted(path, read.why); // not ours: left alone
            return;
        }
        log_recovery_error("reading", path, read.err);
        r->failed = true;
        return;
    }
    const char *p[record_paths] = {};
    const int count = parse_record(buf.get(), len, p);
    if (count == 0) {
        CF_ERR("Key directory recovery: removing the unreadable commit record \"%s\".", path);
    } else {
        found_move moves[2];
        for (int i = 0; i < 2; ++i) {
            moves[i].stage = p[2 * i];
            moves[i].key = p[2 * i + 1];
            moves[i].backup = p[4 + i];
        }
        for (found_move &m : moves)
            if (!look_at(&m)) {
                r->failed = true;
                return; // the record stays for the next start
            }
        // An earlier version's record names no second names: it can only
        // be finished.
        bool forward = true;
        if (count == record_paths)
            for (const found_move &m : moves)
                forward = forward && (m.stage_fd || (*m.backup ? m.backup_alone : m.key_there));
        for (int i = 0; i < 2; ++i) {
            found_move &m = moves[i];
            const char *what = "renaming", *file = nullptr;
            int rc = 0;
            if (forward && m.stage_fd) {
                file = m.stage;
                rc = cf::sys::rename(m.stage, m.key);
                if (rc == 0 && i == 1)
                    cf::sys::fchmod(m.stage_fd.get(), 0644); // now the public key file
            } else if (!forward && m.backup_alone) {
                file = m.backup;
                rc = cf::sys::rename(m.backup, m.key);
            } else if (!forward && !*m.backup && m.key_there && !m.stage_fd) {
                // Made by this commit, for a key that had no such file.
                what = "removing";
                file = m.key;
                rc = cf::sys::unlink(m.key);
            }
            if (rc != 0 && errno != ENOENT) {
                log_recovery_error(what, file, errno);
                r->failed = true;
                return; // the record stays for the next start
            }
        }
        if (const int err = sync_key_dir(); err != 0) {
            log_recovery_error("syncing", cf::key_dir, err);
            r->failed = true;
            return;
        }
        ++r->finished;
    }
    if (cf::sys::unlink(path) != 0 && errno != ENOENT) {
        log_recovery_error("removing", path, errno);
        r->failed = true;
        return;
    }
    ++r->removed;
}

// One pass over the key directory: `stage` removes the staging files,
// otherwise the commit records are finished.
[[gnu::cold]] void recovery_pass(recovery *r, bool stage)
{
    unique_dir dir(cf::sys::opendir(cf::key_dir));
    if (!dir) {
        log_recovery_error("opening", cf::key_dir, errno);
        r->failed = true;
        return;
    }
    for (;;) {
        errno = 0;
        const dirent *e = cf::sys::readdir(dir.get());
        if (!e) {
            if (errno != 0) {
                log_recovery_error("reading", cf::key_dir, errno);
                r->failed = true;
            }
            return;
        }
        if (!stage && is_own_name(e->d_name, record_prefix)) {
            finish_record(e->d_name, r);
        } else if (const bool spare = is_own_name(e->d_name, spare_prefix);
                   spare || is_own_name(e->d_name, stage_prefix)) {
            // Spare keys go in the first pass, whatever the records say: a
            // spare of an earlier process (or of a device image copied
            // after its first start) is never used. Staging files go in
            // the second.
            r->stage_seen = r->stage_seen || !spare;
            if (spare == stage)
                continue;
            // A name of ours, whatever it is now: removing it touches no
            // other file, and a symbolic link goes without its target.
            char path[cf::key_stage::path_size];
            in_dir(path, e->d_name);
            if (cf::sys::unlink(path) == 0)
                ++r->removed;
            else if (errno != ENOENT)
                log_recovery_error("removing", path, errno);
        }
    }
}

} // namespace

void cf::key_removals_wait()
{
    mutex_guard guard(&removals_lock);
    while (removals_running != 0)
        pthread_cond_wait(&removals_ended, &removals_lock);
}

[[gnu::cold]] void cf_key_dir_recover()
{
    cf::mutex_guard guard(&commit_lock);
    recovery r;
    recovery_pass(&r, false);
    // A record that could not be finished still needs its staging files.
    if (r.stage_seen && !r.failed)
        recovery_pass(&r, true);
    if (!r.failed)
        __atomic_store_n(&replacement_unfinished, false, __ATOMIC_RELEASE);
    if (r.removed == 0)
        return;
    if (const int err = sync_key_dir(); err != 0)
        log_recovery_error("syncing", cf::key_dir, err);
    CF_DBG("Recovered the key directory: %d commits finished, %d files removed.", r.finished,
           r.removed);
}

// ----------------------------------------------------------------------------
// The stage

namespace cf {

int create_spare(char (&path)[key_stage::path_size], unique_fd *fd)
{
    return create_staged(path, fd, spare_prefix);
}

key_stage::~key_stage()
{
    if (rec_.staged)
        sys::unlink(rec_.path);
    priv_stream_.reset();
    if (priv_buffer_)
        explicit_bzero(priv_buffer_.get(), priv_buffer_size_);
    for (staged *s : {&priv_, &pub_}) {
        s->fd.reset();
        if (s->present)
            sys::unlink(s->path);
    }
}

int key_stage::create()
{
    if (const int err = create_staged(priv_.path, &priv_.fd); err != 0)
        return err;
    priv_.present = true;
    if (const int err = create_staged(pub_.path, &pub_.fd); err != 0)
        return err;
    pub_.present = true;
    return 0;
}

int key_stage::adopt_privkey(const char *path, unique_fd fd)
{
    if (!priv_.present || priv_stream_)
        return EINVAL;
    // Over the private staging file: the name is ours from its creation.
    if (sys::rename(path, priv_.path) != 0)
        return errno;
    priv_.fd = std::move(fd);
    return 0;
}

void key_stage::prepare(const char *key_privkey_path, const char *key_pubkey_path)
{
    if (sys::fsync(privkey_fd()) != 0) {
        rec_.err = errno;
        return;
    }
    rec_.synced = true;
    const char *keys[2] = {key_privkey_path, key_pubkey_path};
    for (int i = 0; i < 2; ++i) {
        struct stat st;
        rec_.had[i] = sys::lstat(keys[i], &st) == 0;
        snprintf(rec_.backup[i], sizeof rec_.backup[i], "%s/%s%08x", key_dir, stage_prefix,
                 static_cast<unsigned>(name_bits()));
    }
    // Whatever fails from here on, commit() writes the record itself.
    unique_fd fd;
    if (create_staged(rec_.path, &fd) != 0)
        return;
    rec_.staged = true;
    const record_text paths = {priv_.path,
                               key_privkey_path,
                               pub_.path,
                               key_pubkey_path,
                               rec_.had[0] ? rec_.backup[0] : "",
                               rec_.had[1] ? rec_.backup[1] : ""};
    int err = 0;
    for (const char *p : paths)
        if (err == 0)
            err = write_full(fd.get(), p, strlen(p) + 1);
    if (err != 0 || sys::fsync(fd.get()) != 0)
        return;
    fd.reset();
    rec_.dir.reset(sys::open(key_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    rec_.made = static_cast<bool>(rec_.dir);
}

int key_stage::derive(const char *key_privkey_path, const char *key_pubkey_path, bool quiet)
{
    // Again, for a private staging file that has changed since: what the
    // run before prepared is of no use.
    if (rec_.staged)
        sys::unlink(rec_.path);
    rec_ = prepared_record{};
    struct job {
        key_stage *stage;
        const char *priv, *pub;
    } j{this, key_privkey_path, key_pubkey_path};
    return derive_run(
        priv_.path, pub_.path,
        [](void *arg) {
            const job *jb = static_cast<job *>(arg);
            jb->stage->prepare(jb->priv, jb->pub);
        },
        &j, quiet);
}

int key_stage::privkey_fd() const noexcept
{
    return priv_stream_ ? fileno(priv_stream_.get()) : priv_.fd.get();
}

FILE *key_stage::privkey_stream(size_t bytes)
{
    // Room to spare: musl keeps 8 bytes of a stream's buffer for ungetc, and
    // glibc writes straight through a buffer under 128 bytes. The file is
    // right either way; it may just take more writes.
    bytes += 136;
    unique_malloc<char> buffer(static_cast<char *>(sys::malloc(bytes)));
    if (!buffer) {
        errno = ENOMEM;
        return nullptr;
    }
    FILE *stream = sys::fdopen(priv_.fd.get(), "w");
    if (!stream)
        return nullptr;
    // Before any write, so that stdio never allocates a buffer of its own.
    setvbuf(stream, buffer.get(), _IOFBF, bytes);
    priv_.fd.release();
    priv_stream_.reset(stream);
    priv_buffer_ = std::move(buffer);
    priv_buffer_size_ = bytes;
    return stream;
}

int key_stage::commit(const char *key_privkey_path, const char *key_pubkey_path, deferred *removals)
{
    int err = rec_.err;
    if (err == 0 && !rec_.synced && sys::fsync(privkey_fd()) != 0)
        err = errno;
    if (err == 0 && sys::fsync(pub_.fd.get()) != 0)
        err = errno;
    if (err == 0) {
        file_move moves[2] = {{priv_.path, &priv_.present, key_privkey_path},
                              {pub_.path, &pub_.present, key_pubkey_path}};
        removal later;
        {
            mutex_guard guard(&commit_lock);
            err = replace_pair(moves, pub_.fd.get(), &rec_, &later);
        }
        // A failed replacement leaves its removals to nobody: the action
        // ends here.
        remove_after_reply(later, err == 0 ? removals : nullptr);
    }
    if (err != 0) {
        CF_ERR("Failed to write to \"%s\" (%s).", key_privkey_path, strerror(err));
        return SR_ERR_IO;
    }
    return SR_ERR_OK;
}

} // namespace cf
