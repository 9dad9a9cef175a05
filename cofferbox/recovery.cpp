#include "cofferbox/recovery.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include "cofferbox/keyname.h"
#include "cofferbox/log.h"
#include "cofferbox/ownfiles.h"
#include "cofferbox/replace.h"

namespace {

using cf::distrust;
using cf::in_dir;
using cf::is_own_name;
using cf::old_record_paths;
using cf::open_result;
using cf::open_trusted;
using cf::record_fields;
using cf::record_path_size;
using cf::record_paths;
using cf::record_prefix;
using cf::spare_prefix;
using cf::stage_prefix;
using cf::sync_key_dir;
using cf::unique_dir;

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

// The recovery's tally; `failed` keeps staging files for a later start.
struct recovery {
    int finished = 0, removed = 0;
    bool stage_seen = false, failed = false;
};

[[gnu::cold]] void log_recovery_error(const char *what, const char *path, int err)
{
    CF_ERR("Key directory recovery: %s \"%s\" failed (%s).", what, path, strerror(err));
}

[[gnu::cold]] void log_distrusted(const char *path, const char *why)
{
    CF_ERR("Key directory recovery: ignoring \"%s\" (%s).", path, why);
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
    // Six paths and four numbers: anything longer is no record of ours.
    if (st.st_size > record_fields * 4096)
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

// An inode number as a record's field: decimal digits, no more than fit.
bool ino_field(const char *text, ino_t *ino)
{
    const size_t n = strlen(text);
    if (n == 0 || n > 20 || strspn(text, "0123456789") != n || (n > 1 && text[0] == '0'))
        return false;
    unsigned long long v = 0;
    for (const char *c = text; *c; ++c) {
        const unsigned long long d = static_cast<unsigned long long>(*c - '0');
        if (v > (~0ULL - d) / 10)
            return false;
        v = v * 10 + d;
    }
    *ino = static_cast<ino_t>(v);
    return static_cast<unsigned long long>(*ino) == v;
}

// What a record says: its paths ("" for a second name it does not give)
// and, in a record of today's format, the inode numbers of each move's new
// file and of each key file's previous version (0: none).
struct parsed_record {
    const char *p[record_paths] = {};
    ino_t new_ino[2] = {}, prev_ino[2] = {};
    int count = 0; // of the texts: 4, 6 or 10
};

// Splits a record into its texts: four, six or ten zero-terminated texts
// and nothing after them, each staging path one of ours in the key
// directory, the two key file paths those of one key, and in ten, inode
// numbers that fit the paths (a new file for each move, a previous one
// exactly for each second name). False when it is no such record.
[[gnu::cold]] bool parse_record(char *text, size_t len, parsed_record *r)
{
    const char *t[record_fields] = {};
    int count = 0;
    size_t at = 0;
    while (at < len && count < record_fields) {
        const char *end = static_cast<const char *>(memchr(text + at, '\0', len - at));
        if (!end)
            return false;
        t[count++] = text + at;
        at = static_cast<size_t>(end - text) + 1;
    }
    if (at != len || (count != record_fields && count != record_paths && count != old_record_paths))
        return false;
    r->count = count;
    for (int i = 0; i < record_paths; ++i)
        r->p[i] = i < count ? t[i] : ""; // an earlier version's record: second names unknown
    for (int i = 0; i < 4; i += 2)
        if (!in_key_dir(r->p[i], stage_file_name) || !in_key_dir(r->p[i + 1], key_file_name))
            return false;
    for (int i = 4; i < record_paths; ++i)
        if (*r->p[i] && !in_key_dir(r->p[i], stage_file_name))
            return false;
    if (count == record_fields)
        for (int i = 0; i < 2; ++i)
            if (!ino_field(t[6 + i], &r->new_ino[i]) || !ino_field(t[8 + i], &r->prev_ino[i]) ||
                r->new_ino[i] == 0 || (r->prev_ino[i] != 0) != (*r->p[4 + i] != '\0'))
                return false;
    return same_key(r->p[1], r->p[3]);
}

// One move of a record as the recovery finds it on disk.
struct found_move {
    const char *stage = nullptr, *key = nullptr, *backup = nullptr;
    ino_t new_ino = 0, prev_ino = 0; // from a record of today's format
    cf::unique_fd stage_fd;          // open when the staging file is there
    bool backup_alone = false;       // the previous key file survives only as `backup`
    bool key_there = false;
    cf::unique_fd key_fd; // today's format: the key file, open when it is this move's new file
};

// Looks at the files of one move; false after logging when one is not to
// be trusted or can't be looked at. With inode numbers (`exact`), only the
// files that the record names count: a staging file, a key file or a second
// name of another inode number is as good as not there. `also`: a mode
// that the staging file may have besides 0600.
[[gnu::cold]] bool look_at(found_move *m, bool exact, mode_t also)
{
    struct stat st;
    const open_result opened = open_trusted(m->stage, &m->stage_fd, &st, also);
    if (opened.err != 0 && opened.err != ENOENT) {
        if (opened.why)
            log_distrusted(m->stage, opened.why);
        else
            log_recovery_error("opening", m->stage, opened.err);
        return false;
    }
    if (exact && m->stage_fd && st.st_ino != m->new_ino)
        m->stage_fd.reset();
    if (*m->backup && cf::dir_lstat(m->backup, &st) == 0) {
        if (exact) {
            // The previous file itself; whether it is also still the key's
            // file shows below.
            if (st.st_ino == m->prev_ino) {
                if (const char *not_ours = distrust(st, 0); not_ours && st.st_nlink == 1) {
                    log_distrusted(m->backup, not_ours);
                    return false;
                }
                m->backup_alone = true;
            }
        } else if (st.st_nlink == 1) {
            // A second name of a key file still in place has two links; one
            // whose key file was replaced, one.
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
    if (!exact) {
        if (cf::dir_lstat(m->key, &st) == 0)
            m->key_there = true;
        else if (errno != ENOENT) {
            log_recovery_error("looking at", m->key, errno);
            return false;
        }
        return true;
    }
    // The key file: this move's new file only when its inode number is.
    cf::unique_fd key(cf::dir_open(m->key, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!key) {
        if (errno == ENOENT || errno == ELOOP)
            return true; // none, or a symbolic link: not this move's
        log_recovery_error("opening", m->key, errno);
        return false;
    }
    if (cf::sys::fstat(key.get(), &st) != 0) {
        log_recovery_error("looking at", m->key, errno);
        return false;
    }
    if (S_ISREG(st.st_mode) && st.st_ino == m->new_ino) {
        m->key_there = true;
        m->key_fd = std::move(key);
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
// A record of today's format names the inode numbers of the files: a move
// is made when its key file is its new file, to be made when its staging
// file is there, and the key file of a made move goes (no previous file)
// or gets its previous file back (from a second name of that inode number)
// only when undone; a finished replacement's public key file gets mode
// 0644 (a crash may have come between its rename and its mode). A record of
// an earlier format removes no key file.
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
    parsed_record rec;
    if (!parse_record(buf.get(), len, &rec)) {
        CF_ERR("Key directory recovery: removing the unreadable commit record \"%s\".", path);
    } else {
        bool exact = rec.count == record_fields;
        found_move moves[2];
        const auto look = [&] {
            for (int i = 0; i < 2; ++i) {
                moves[i] = found_move{};
                moves[i].stage = rec.p[2 * i];
                moves[i].key = rec.p[2 * i + 1];
                moves[i].backup = rec.p[4 + i];
                moves[i].new_ino = rec.new_ino[i];
                moves[i].prev_ino = rec.prev_ino[i];
            }
            // The public staging file has its final mode 0644 before the
            // renames (earlier versions set it after).
            for (int i = 0; i < 2; ++i)
                if (!look_at(&moves[i], exact, i == 1 ? 0644 : 0))
                    return false;
            return true;
        };
        if (!look()) {
            r->failed = true;
            return; // the record stays for the next start
        }
        // Not one file with an inode number that the record names: the
        // directory was copied or restored since (new inode numbers). The
        // record is then taken by its names, as one of the earlier format,
        // which removes no key file.
        if (exact && !moves[0].stage_fd && !moves[0].key_there && !moves[0].backup_alone &&
            !moves[1].stage_fd && !moves[1].key_there && !moves[1].backup_alone) {
            exact = false;
            if (!look()) {
                r->failed = true;
                return;
            }
        }
        // An earlier version's record names no second names: it can only
        // be finished.
        bool forward = true;
        if (exact)
            for (const found_move &m : moves)
                forward = forward && (m.stage_fd || m.key_there);
        else if (rec.count >= record_paths) // with second names
            for (const found_move &m : moves)
                forward = forward && (m.stage_fd || (*m.backup ? m.backup_alone : m.key_there));
        if (exact && !forward)
            for (const found_move &m : moves)
                if (m.key_there && m.prev_ino != 0 && !m.backup_alone) {
                    // Its previous file is gone: the commit can be neither
                    // finished nor undone. Everything stays.
                    CF_ERR("Key directory recovery: the commit record \"%s\" can be neither "
                           "finished nor undone (the previous file of \"%s\" is gone); its files "
                           "are left as they are.",
                           path, m.key);
                    r->failed = true;
                    return;
                }
        for (int i = 0; i < 2; ++i) {
            found_move &m = moves[i];
            const char *what = "renaming", *file = nullptr;
            int rc = 0;
            if (forward && m.stage_fd && !(exact && m.key_there)) {
                file = m.stage;
                rc = cf::dir_rename(m.stage, m.key);
                if (rc == 0 && i == 1 && cf::sys::fchmod(m.stage_fd.get(), 0644) == 0)
                    cf::sys::fsync(m.stage_fd.get()); // now the public key file
            } else if (forward && exact && i == 1) {
                // Made: it may have missed its mode.
                if (cf::sys::fchmod(m.key_fd.get(), 0644) == 0)
                    cf::sys::fsync(m.key_fd.get());
            } else if (!forward && m.backup_alone && (!exact || m.key_there)) {
                file = m.backup;
                rc = cf::dir_rename(m.backup, m.key);
            } else if (!forward && exact && m.key_there && m.prev_ino == 0) {
                // Made by this commit (its inode number), for a key that had
                // no such file.
                what = "removing";
                file = m.key;
                rc = cf::dir_unlink(m.key);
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
    if (cf::dir_unlink(path) != 0 && errno != ENOENT) {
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
    unique_dir dir(cf::key_dir_stream());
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
            char path[cf::own_path_size];
            in_dir(path, e->d_name);
            if (cf::dir_unlink(path) == 0)
                ++r->removed;
            else if (errno != ENOENT)
                log_recovery_error("removing", path, errno);
        }
    }
}

} // namespace

[[gnu::cold]] void cf_key_dir_recover()
{
    cf::mutex_guard guard(&cf::commit_lock);
    recovery r;
    recovery_pass(&r, false);
    // A record that could not be finished still needs its staging files.
    if (r.stage_seen && !r.failed) {
        // The records' removal reaches the disk before that of the second
        // names among the staging files, as after a commit.
        if (r.removed != 0)
            sync_key_dir();
        recovery_pass(&r, true);
    }
    if (!r.failed)
        __atomic_store_n(&cf::replacement_unfinished, false, __ATOMIC_RELEASE);
    if (r.removed == 0)
        return;
    if (const int err = sync_key_dir(); err != 0)
        log_recovery_error("syncing", cf::key_dir, err);
    CF_DBG("Recovered the key directory: %d commits finished, %d files removed.", r.finished,
           r.removed);
}
