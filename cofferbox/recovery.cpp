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
[[gnu::cold]] bool look_at(found_move *m, mode_t also)
{
    const open_result opened = open_trusted(m->stage, &m->stage_fd, also);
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
        // The public staging file has its final mode 0644 before the
        // renames (earlier versions set it after).
        for (int i = 0; i < 2; ++i)
            if (!look_at(&moves[i], i == 1 ? 0644 : 0)) {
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
                if (rc == 0 && i == 1 && cf::sys::fchmod(m.stage_fd.get(), 0644) == 0)
                    cf::sys::fsync(m.stage_fd.get()); // now the public key file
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
            char path[cf::own_path_size];
            in_dir(path, e->d_name);
            if (cf::sys::unlink(path) == 0)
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
