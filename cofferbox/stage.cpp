#include "cofferbox/stage.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include "cofferbox/host.h"
#include "cofferbox/keytool.h"
#include "cofferbox/log.h"

namespace cf {

namespace {

// The key name of a key file path "<key dir>/<name>.pem".
const char *key_name_of(const char *key_privkey_path, size_t *len)
{
    *len = strlen(key_privkey_path) - key_dir_len - sizeof "/.pem" + 1;
    return key_privkey_path + key_dir_len + 1;
}

} // namespace

key_stage::~key_stage()
{
    if (rec_.staged)
        cf::dir_unlink(rec_.path);
    if (reg_.staged)
        cf::dir_unlink(reg_.staged_path); // a committed key keeps its placed record
    priv_stream_.reset();
    priv_buffer_.reset();
    for (staged *s : {&priv_, &pub_}) {
        s->fd.reset();
        if (s->present)
            cf::dir_unlink(s->path);
    }
}

namespace {

// The inode number of the file open as `fd`: 0 or the error number.
int ino_of(int fd, ino_t *ino)
{
    struct stat st;
    if (sys::fstat(fd, &st) != 0)
        return errno;
    *ino = st.st_ino;
    return 0;
}

} // namespace

int key_stage::create()
{
    for (staged *s : {&priv_, &pub_}) {
        if (const int err = create_staged(s->path, &s->fd); err != 0)
            return err;
        s->present = true;
        if (const int err = ino_of(s->fd.get(), &s->ino); err != 0)
            return err;
    }
    return 0;
}

int key_stage::adopt_privkey(const char *path, unique_fd fd)
{
    if (!priv_.present || priv_stream_)
        return EINVAL;
    ino_t ino = 0;
    if (const int err = ino_of(fd.get(), &ino); err != 0)
        return err;
    // Over the private staging file: the name is ours from its creation.
    if (cf::dir_rename(path, priv_.path) != 0)
        return errno;
    adopted_ = true;
    priv_.fd = std::move(fd);
    priv_.ino = ino;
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
        rec_.had[i] = cf::dir_lstat(keys[i], &st) == 0;
        rec_.prev[i] = rec_.had[i] ? st.st_ino : 0;
        snprintf(rec_.backup[i], sizeof rec_.backup[i], "%s/%s%08x", key_dir, stage_prefix,
                 static_cast<unsigned>(name_bits()));
    }
    // Whatever fails from here on, commit() writes the record itself.
    unique_fd fd;
    if (create_staged(rec_.path, &fd) != 0)
        return;
    rec_.staged = true;
    const ino_text inos[4] = {ino_text(priv_.ino), ino_text(pub_.ino), ino_text(rec_.prev[0]),
                              ino_text(rec_.prev[1])};
    const record_text paths = {priv_.path,
                               key_privkey_path,
                               pub_.path,
                               key_pubkey_path,
                               rec_.had[0] ? rec_.backup[0] : "",
                               rec_.had[1] ? rec_.backup[1] : "",
                               inos[0].text,
                               inos[1].text,
                               inos[2].text,
                               inos[3].text};
    int err = 0;
    for (const char *p : paths)
        if (err == 0)
            err = write_full(fd.get(), p, strlen(p) + 1);
    if (err != 0 || sys::fsync(fd.get()) != 0)
        return;
    fd.reset();
    rec_.made = true;
}

int key_stage::derive(const char *key_privkey_path, const char *key_pubkey_path, bool quiet)
{
    // Again, for a private staging file that has changed since: what the
    // run before prepared is of no use.
    if (rec_.staged)
        cf::dir_unlink(rec_.path);
    rec_ = prepared_record{};
    pending_discard(&reg_);
    reg_ = pending_record{};
    struct job {
        key_stage *stage;
        const char *priv, *pub;
    } j{this, key_privkey_path, key_pubkey_path};
    // The key tool runs in the key directory: names relative to it.
    return derive_run(
        name_in_key_dir(priv_.path), name_in_key_dir(pub_.path),
        [](void *arg) {
            const job *jb = static_cast<job *>(arg);
            jb->stage->prepare(jb->priv, jb->pub);
            // The pending registration's record too; commit() writes it
            // when this fails.
            if (jb->stage->registers_) {
                size_t len = 0;
                const char *name = key_name_of(jb->priv, &len);
                pending_prepare(&jb->stage->reg_, name, len);
            }
        },
        &j, quiet);
}

void key_stage::close_files() noexcept
{
    priv_stream_.reset();
    // The key material in the stream's buffer goes with the stream.
    priv_buffer_.wipe();
    priv_.fd.reset();
    pub_.fd.reset();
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
    // Pages of their own, so that the key's text stays out of core dumps.
    bool in_dumps = false;
    if (const int err = priv_buffer_.make(bytes, &in_dumps); err != 0) {
        errno = err;
        return nullptr;
    }
    if (in_dumps)
        CF_DBG("The private key's buffer may show in core dumps (%s).", strerror(errno));
    FILE *stream = sys::fdopen(priv_.fd.get(), "w");
    if (!stream) {
        const int err = errno;
        priv_buffer_.reset();
        errno = err;
        return nullptr;
    }
    // Before any write, so that stdio never allocates a buffer of its own.
    setvbuf(stream, priv_buffer_.get(), _IOFBF, bytes);
    priv_.fd.release();
    priv_stream_.reset(stream);
    return stream;
}

int key_stage::commit(const char *key_privkey_path, const char *key_pubkey_path, deferred *removals)
{
    int err = rec_.err;
    if (err == 0 && !rec_.synced && sys::fsync(privkey_fd()) != 0)
        err = errno;
    // The public key file's own mode before it is in place, and on disk
    // with its content: a cut after the renames leaves it readable.
    if (err == 0 && sys::fchmod(pub_.fd.get(), 0644) != 0)
        err = errno;
    if (err == 0 && sys::fsync(pub_.fd.get()) != 0)
        err = errno;
    if (err == 0 && registers_ && !reg_.staged) {
        size_t len = 0;
        const char *name = key_name_of(key_privkey_path, &len);
        err = pending_prepare(&reg_, name, len);
    }
    if (err == 0) {
        file_move moves[2] = {{priv_.path, &priv_.present, key_privkey_path, priv_.ino},
                              {pub_.path, &pub_.present, key_pubkey_path, pub_.ino}};
        removal later;
        {
            mutex_guard guard(&commit_lock);
            rec_.adopted = adopted_;
            err = replace_pair(moves, &rec_, registers_ ? &reg_ : nullptr, &later);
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
