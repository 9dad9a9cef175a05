#include "cofferbox/keystore.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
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

// Writes a fresh staging name into `path` (key_stage::path_size bytes). The
// counter keeps names of this process apart; the library's load address
// makes those of different runs differ, so that leftovers of an earlier run
// rarely need a retry.
void stage_name(char *path)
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
    snprintf(path, cf::key_stage::path_size, "%s/.cf-stage-%08x", cf::key_dir,
             static_cast<unsigned>(x));
}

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
    if (err != 0)
        put_back(moves);
    for (file_move &m : moves)
        if (m.backed_up && !m.stranded)
            cf::sys::unlink(m.backup);
    return err;
}

} // namespace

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
        err = replace_pair(moves);
    }
    if (err != 0) {
        CF_ERR("Failed to write to \"%s\" (%s).", key_privkey_path, strerror(err));
        return SR_ERR_IO;
    }
    return SR_ERR_OK;
}

} // namespace cf
