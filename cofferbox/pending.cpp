#include "cofferbox/pending.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>

#include "cofferbox/host.h"
#include "cofferbox/keyname.h"
#include "cofferbox/log.h"

namespace cf {

namespace {

// The key name and its zero byte: no more than a file name.
constexpr size_t record_max = NAME_MAX + 1;

// The key name a record's text holds, or null: one zero byte, at its end,
// after a name that an action could have created a key under.
const char *record_name(const char *text, size_t len)
{
    if (len == 0 || memchr(text, '\0', len) != text + len - 1)
        return nullptr;
    const size_t n = len - 1;
    return cf_key_name_ok(text, n) && key_name_creatable(text, n) && key_files_fit(n) ? text
                                                                                      : nullptr;
}

// Both files of the key are there.
bool pair_in_place(const char *name)
{
    unique_cstr priv, pub;
    if (cf_privkey_paths(name, &priv, &pub) != SR_ERR_OK)
        return true; // can't tell: registering a key that is there is harmless
    struct stat st;
    return cf::dir_lstat(priv.get(), &st) == 0 && cf::dir_lstat(pub.get(), &st) == 0;
}

enum class scanned { resumed, removed, left };

// One record found by the scan.
[[gnu::cold]] scanned scan_one(const char *path, void (*resume)(const char *, const char *, void *),
                               void *arg)
{
    unique_fd fd;
    const open_result opened = open_trusted(path, &fd);
    if (opened.err == ENOENT)
        return scanned::left;
    if (opened.err != 0) {
        if (opened.why)
            CF_ERR("Key directory recovery: ignoring \"%s\" (%s).", path, opened.why);
        else
            CF_ERR("Key directory recovery: opening \"%s\" failed (%s).", path,
                   strerror(opened.err));
        return scanned::left;
    }
    char text[record_max + 1];
    size_t got = 0;
    // One byte more than a record can have tells a longer file.
    const int err = read_full(fd.get(), text, sizeof text, &got);
    fd.reset();
    if (err != 0) {
        CF_ERR("Key directory recovery: reading \"%s\" failed (%s).", path, strerror(err));
        return scanned::left;
    }
    const char *name = got <= record_max ? record_name(text, got) : nullptr;
    if (!name) {
        CF_ERR("Key directory recovery: removing the unreadable pending registration \"%s\".",
               path);
    } else if (!pair_in_place(name)) {
        CF_ERR("Key \"%s\" not registered: its key files are gone (pending registration \"%s\" "
               "removed).",
               name, path);
    } else {
        CF_INF("Registration of key \"%s\" resumed (pending registration \"%s\").", name, path);
        resume(name, path, arg);
        return scanned::resumed;
    }
    return cf::dir_unlink(path) == 0 ? scanned::removed : scanned::left;
}

} // namespace

int pending_prepare(pending_record *rec, const char *name, size_t len)
{
    char text[record_max];
    if (len + 1 > sizeof text)
        return ENAMETOOLONG;
    memcpy(text, name, len);
    text[len] = '\0';
    unique_fd fd;
    if (const int err = create_staged(rec->staged_path, &fd); err != 0)
        return err;
    int err = write_full(fd.get(), text, len + 1);
    if (err == 0 && sys::fsync(fd.get()) != 0)
        err = errno;
    if (err != 0) {
        cf::dir_unlink(rec->staged_path);
        return err;
    }
    rec->staged = true;
    return 0;
}

int pending_place(pending_record *rec)
{
    // Renamed only onto a name that is free: another record must stay.
    const int err =
        with_fresh_name(rec->path, sizeof rec->path, pending_prefix, [&](const char *p) {
            struct stat st;
            if (cf::dir_lstat(p, &st) == 0)
                return EEXIST;
            if (errno != ENOENT)
                return errno;
            return cf::dir_rename(rec->staged_path, p) == 0 ? 0 : errno;
        });
    if (err != 0)
        return err;
    rec->staged = false;
    rec->placed = true;
    return 0;
}

void pending_discard(pending_record *rec)
{
    if (rec->staged && cf::dir_unlink(rec->staged_path) == 0)
        rec->staged = false;
    if (rec->placed && cf::dir_unlink(rec->path) == 0)
        rec->placed = false;
}

void pending_remove(const char *path)
{
    if (cf::dir_unlink(path) == 0)
        sync_key_dir();
}

[[gnu::cold]] void pending_scan(void (*resume)(const char *, const char *, void *), void *arg)
{
    unique_dir dir(key_dir_stream());
    if (!dir) {
        CF_ERR("Key directory recovery: opening \"%s\" failed (%s).", key_dir, strerror(errno));
        return;
    }
    bool removed = false;
    for (;;) {
        errno = 0;
        const dirent *e = sys::readdir(dir.get());
        if (!e) {
            if (errno != 0)
                CF_ERR("Key directory recovery: reading \"%s\" failed (%s).", key_dir,
                       strerror(errno));
            break;
        }
        if (!is_own_name(e->d_name, pending_prefix))
            continue;
        char path[pending_path_size];
        in_dir(path, e->d_name);
        removed = scan_one(path, resume, arg) == scanned::removed || removed;
    }
    if (removed)
        sync_key_dir();
}

} // namespace cf
