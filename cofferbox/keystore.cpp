#include "cofferbox/keystore.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "cofferbox/host.h"
#include "cofferbox/log.h"

bool cf_key_name_ok(const char *name, size_t len)
{
    for (size_t i = 0; i < len; ++i)
        if (name[i] == '/' || name[i] == '\'')
            return false;
    return true;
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

int cf_key_tool_run(const char *const argv[])
{
    pid_t pid = 0;
    // posix_spawn takes the vector as char *const[] but does not change it.
    const int err = cf::sys::spawn(&pid, cf::key_tool_path, const_cast<char *const *>(argv));
    if (err != 0) {
        // Only these mean that no process could be made; every other error
        // is the program's start failing in the new process.
        if (err == EAGAIN || err == ENOMEM) {
            CF_ERR("Fork failed (%s).", strerror(err));
            return SR_ERR_INTERNAL;
        }
        CF_ERR("Exec failed (%s).", strerror(err));
        return SR_ERR_IO;
    }

    int status = 0;
    pid_t waited;
    do
        waited = cf::sys::waitpid(pid, &status, 0);
    while (waited < 0 && errno == EINTR);

    char why[32];
    const char *reason = why;
    if (waited < 0)
        reason = strerror(errno); // the outcome is unknown: not a success
    else if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return SR_ERR_OK;
    else if (WIFEXITED(status))
        snprintf(why, sizeof why, "exit status %d", WEXITSTATUS(status));
    else
        snprintf(why, sizeof why, "signal %d", WTERMSIG(status));
    CF_ERR("Key tool \"%s\" failed (%s).", argv[0], reason);
    return SR_ERR_IO;
}

int cf_pubkey_derive(const char *privkey_path, const char *pubkey_path)
{
    const char *const argv[] = {"rsa",  "-pubout",   "-in",  privkey_path,
                                "-out", pubkey_path, nullptr};
    return cf_key_tool_run(argv);
}

namespace {

// Two actions for the same key must not mix their pairs: one replacement
// at a time in the whole process.
pthread_mutex_t commit_lock = PTHREAD_MUTEX_INITIALIZER;

// A taken name is tried again with the next one.
constexpr int name_attempts = 100;

// Writes a fresh name "<key dir>/<prefix>" and eight hex digits into
// `path` (`size` bytes). The counter keeps names of this process apart; the
// library's load address makes those of different runs differ, so that
// leftovers of an earlier run rarely need a retry.
void fresh_name(char *path, size_t size, const char *prefix)
{
    static unsigned counter;
    uint32_t x = __atomic_fetch_add(&counter, 1u, __ATOMIC_RELAXED);
    x ^= static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&counter) >> 4);
    // A bijective mix (murmur3's finaliser): distinct counts, distinct names.
    x ^= x >> 16;
    x *= 0x85ebca6bu;
    x ^= x >> 13;
    x *= 0xc2b2ae35u;
    x ^= x >> 16;
    snprintf(path, size, "%s/%s%08x", cf::key_dir, prefix, static_cast<unsigned>(x));
}

constexpr char stage_prefix[] = ".cf-stage-";
constexpr char record_prefix[] = ".cf-commit-";
// "<key dir>/.cf-commit-" and eight hex digits.
constexpr size_t record_path_size = cf::key_dir_len + sizeof("/.cf-commit-") + 8;

void stage_name(char *path) { fresh_name(path, cf::key_stage::path_size, stage_prefix); }

// Creates a file of our own under a fresh staging name: 0 or the error.
int create_unique(char *path, mode_t mode, cf::unique_fd *fd)
{
    for (int i = 0; i < name_attempts; ++i) {
        stage_name(path);
        const int raw =
            cf::sys::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (raw >= 0) {
            fd->reset(raw);
            return 0;
        }
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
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

// One staging file going over one of the key's files.
struct file_move {
    const char *from; // staging file
    bool *present;    // the stage's flag for `from`
    const char *to;   // the key's file
    char backup[cf::key_stage::path_size] = {};
    bool backed_up = false; // `backup` is a second name of the previous `to`
    bool moved = false;
    bool stranded = false; // the previous file survives only as `backup`
};

// Gives the key's current file a second name, so that it can be put back.
// 0 also when there is no current file.
int back_up(file_move *m)
{
    for (int i = 0; i < name_attempts; ++i) {
        stage_name(m->backup);
        if (cf::sys::link(m->to, m->backup) == 0) {
            m->backed_up = true;
            return 0;
        }
        if (errno == ENOENT)
            return 0;
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

// Undoes the moves made so far: each key file is again what it was before.
void put_back(file_move (&moves)[2])
{
    for (int i = 1; i >= 0; --i) {
        file_move &m = moves[i];
        if (!m.moved)
            continue;
        if (!m.backed_up)
            cf::sys::unlink(m.to); // there was no file of that name
        else if (cf::sys::rename(m.backup, m.to) == 0)
            m.backed_up = false;
        else
            m.stranded = true; // never remove the only copy of a key
    }
    sync_key_dir();
}

// Backs up both key files, moves both staging files over them, syncs the
// directory; on failure puts everything back. 0 or the error number.
int replace_pair(file_move (&moves)[2])
{
    int err = 0;
    for (file_move &m : moves)
        if ((err = back_up(&m)) != 0)
            break;
    if (err == 0)
        for (file_move &m : moves) {
            if (cf::sys::rename(m.from, m.to) != 0) {
                err = errno;
                break;
            }
            m.moved = true;
            *m.present = false;
        }
    if (err == 0)
        err = sync_key_dir();
    if (err != 0) {
        // Without its staging files the commit record moves nothing at
        // the next start, whatever the put-back gets done.
        for (file_move &m : moves)
            if (*m.present && cf::sys::unlink(m.from) == 0)
                *m.present = false;
        put_back(moves);
    }
    for (file_move &m : moves)
        if (m.backed_up && !m.stranded)
            cf::sys::unlink(m.backup);
    return err;
}

int write_all(int fd, const char *text, size_t len)
{
    while (len > 0) {
        const ssize_t n = cf::sys::write(fd, text, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        text += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

// Writes the commit record of `moves` under a fresh name into `path`
// (record_path_size bytes): the staging and key file path of each move,
// each ending in a zero byte, on disk with its directory entry before
// anything is renamed. 0 or the error number; no record is left then.
int write_record(char *path, const file_move (&moves)[2])
{
    cf::unique_fd fd;
    int err = EEXIST;
    for (int i = 0; i < name_attempts && err == EEXIST; ++i) {
        fresh_name(path, record_path_size, record_prefix);
        fd.reset(cf::sys::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        err = fd ? 0 : errno;
    }
    if (err != 0)
        return err;
    for (const file_move &m : moves)
        for (const char *p : {m.from, m.to})
            if (err == 0)
                err = write_all(fd.get(), p, strlen(p) + 1);
    if (err == 0 && cf::sys::fsync(fd.get()) != 0)
        err = errno;
    fd.reset();
    if (err == 0)
        err = sync_key_dir();
    if (err != 0)
        cf::sys::unlink(path);
    return err;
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

// `path` is "<key dir>/" and a file name for which `ok` holds.
bool in_key_dir(const char *path, bool (*ok)(const char *))
{
    return strncmp(path, cf::key_dir, cf::key_dir_len) == 0 && path[cf::key_dir_len] == '/' &&
           ok(path + cf::key_dir_len + 1);
}
bool stage_file_name(const char *name) { return is_own_name(name, stage_prefix); }
bool key_file_name(const char *name)
{
    const size_t n = strlen(name);
    return n > 4 && !strchr(name, '/') && strcmp(name + n - 4, ".pem") == 0;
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

void log_recovery_error(const char *what, const char *path, int err)
{
    CF_ERR("Key directory recovery: %s \"%s\" failed (%s).", what, path, strerror(err));
}

// Reads the whole record at `path` into `buf`: its length, or -1 (errno).
ssize_t read_record(const char *path, cf::unique_cstr *buf)
{
    cf::unique_fd fd(cf::sys::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0));
    struct stat st;
    if (!fd || cf::sys::fstat(fd.get(), &st) != 0)
        return -1;
    // Four paths: anything longer is no record of ours.
    if (!S_ISREG(st.st_mode) || st.st_size > 4 * 4096) {
        errno = EINVAL;
        return -1;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    buf->reset(static_cast<char *>(cf::sys::malloc(size + 1)));
    if (!*buf)
        return -1;
    size_t got = 0;
    while (got < size) {
        const ssize_t n = cf::sys::read(fd.get(), buf->get() + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    buf->get()[got] = '\0';
    return static_cast<ssize_t>(got);
}

// Finishes the commit that the record `name` describes: each staging file
// still there goes over its key file; then the record goes.
void finish_record(const char *name, recovery *r)
{
    char path[record_path_size];
    in_dir(path, name);
    cf::unique_cstr buf;
    const ssize_t len = read_record(path, &buf);
    if (len < 0) {
        log_recovery_error("reading", path, errno);
        r->failed = true;
        return;
    }
    // Four zero-terminated paths, nothing after them.
    const char *p[4] = {};
    size_t at = 0;
    bool ok = true;
    for (const char *&s : p) {
        const char *end = at < static_cast<size_t>(len)
                              ? static_cast<const char *>(memchr(buf.get() + at, '\0', len - at))
                              : nullptr;
        if (!end) {
            ok = false;
            break;
        }
        s = buf.get() + at;
        at = static_cast<size_t>(end - buf.get()) + 1;
    }
    ok = ok && at == static_cast<size_t>(len);
    for (int i = 0; ok && i < 4; i += 2)
        ok = in_key_dir(p[i], stage_file_name) && in_key_dir(p[i + 1], key_file_name);
    if (!ok) {
        CF_ERR("Key directory recovery: removing the unreadable commit record \"%s\".", path);
    } else {
        for (int i = 0; i < 4; i += 2)
            if (cf::sys::rename(p[i], p[i + 1]) != 0 && errno != ENOENT) {
                log_recovery_error("renaming", p[i], errno);
                r->failed = true;
                return; // the record stays for the next start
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
void recovery_pass(recovery *r, bool stage)
{
    unique_dir dir(cf::sys::opendir(cf::key_dir));
    if (!dir) {
        if (errno != ENOENT) // no key yet, nothing to recover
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
        } else if (is_own_name(e->d_name, stage_prefix)) {
            r->stage_seen = true;
            if (!stage)
                continue;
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

void cf_key_dir_recover()
{
    cf::mutex_guard guard(&commit_lock);
    recovery r;
    recovery_pass(&r, false);
    // A record that could not be finished still needs its staging files.
    if (r.stage_seen && !r.failed)
        recovery_pass(&r, true);
    if (r.removed == 0)
        return;
    if (const int err = sync_key_dir(); err != 0)
        log_recovery_error("syncing", cf::key_dir, err);
    CF_DBG("Recovered the key directory: %d commits finished, %d files removed.", r.finished,
           r.removed);
}

namespace cf {

key_stage::~key_stage()
{
    priv_stream_.reset();
    for (staged *s : {&priv_, &pub_}) {
        s->fd.reset();
        if (s->present)
            sys::unlink(s->path);
    }
}

int key_stage::create()
{
    if (const int err = create_unique(priv_.path, 0600, &priv_.fd); err != 0)
        return err;
    priv_.present = true;
    // The creation mode is cut by the umask; the private key's is exactly 0600.
    if (sys::fchmod(priv_.fd.get(), 0600) != 0)
        return errno;
    // The public key file gets the mode of any new file, as when the key
    // tool creates it.
    if (const int err = create_unique(pub_.path, 0666, &pub_.fd); err != 0)
        return err;
    pub_.present = true;
    return 0;
}

int key_stage::privkey_fd() const noexcept
{
    return priv_stream_ ? fileno(priv_stream_.get()) : priv_.fd.get();
}

FILE *key_stage::privkey_stream()
{
    FILE *stream = sys::fdopen(priv_.fd.get(), "w");
    if (!stream)
        return nullptr;
    priv_.fd.release();
    priv_stream_.reset(stream);
    return stream;
}

int key_stage::commit(const char *key_privkey_path, const char *key_pubkey_path)
{
    int err = 0;
    if (sys::fsync(privkey_fd()) != 0 || sys::fsync(pub_.fd.get()) != 0) {
        err = errno;
    } else {
        file_move moves[2] = {{priv_.path, &priv_.present, key_privkey_path},
                              {pub_.path, &pub_.present, key_pubkey_path}};
        mutex_guard guard(&commit_lock);
        // The record lets the next start finish a replacement cut short.
        char record[record_path_size];
        err = write_record(record, moves);
        if (err == 0) {
            err = replace_pair(moves);
            sys::unlink(record);
        }
    }
    if (err != 0) {
        CF_ERR("Failed to write to \"%s\" (%s).", key_privkey_path, strerror(err));
        return SR_ERR_IO;
    }
    return SR_ERR_OK;
}

} // namespace cf
