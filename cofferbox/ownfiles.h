// Files of our own in the key directory, beside the keys: staging files
// (also the second names of a key's previous files), commit records and
// spare keys, each under a hidden name, a prefix and eight hex digits,
// that no key file can have. Fresh names, the creation of such a file of
// mode 0600, and the directory's sync.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "cofferbox/keyname.h"
#include "cofferbox/util.h"

namespace cf {

constexpr char stage_prefix[] = ".cf-stage-";
constexpr char record_prefix[] = ".cf-commit-";
// Spare keys of the pool (cofferbox/keypool.h): names as long as staging
// names, never kept from one process to the next.
constexpr char spare_prefix[] = ".cf-spare-";
static_assert(sizeof spare_prefix == sizeof stage_prefix);
// "<key dir>/.cf-stage-" (or ".cf-spare-") and eight hex digits.
constexpr size_t own_path_size = key_dir_len + sizeof("/.cf-stage-") + 8;
// "<key dir>/.cf-commit-" and eight hex digits.
constexpr size_t record_path_size = key_dir_len + sizeof("/.cf-commit-") + 8;

// The name of `path`, "<key dir>/<name>", in the key directory.
inline const char *name_in_key_dir(const char *path) { return path + key_dir_len + 1; }

// File operations on paths "<key dir>/<name>": made on the name, relative
// to the key directory's descriptor (cf::key_dir_fd), never through the
// path. A symbolic link is never followed by dir_lstat (fstatat).
int dir_open(const char *path, int flags, mode_t mode = 0);
int dir_lstat(const char *path, struct stat *st);
int dir_rename(const char *from, const char *to);
int dir_link(const char *from, const char *to);
int dir_unlink(const char *path);

// Removes the file at `path` ("<key dir>/<name>") when it goes, unless it
// is kept.
struct file_remover {
    const char *path;
    bool keep = false;
    ~file_remover()
    {
        if (!keep)
            dir_unlink(path);
    }
};

// 32 bits for a fresh name: from the system's random source; when it has
// none yet (early at boot) or none at all (before Linux 3.17), a count
// mixed with the library's load address. Creation with O_EXCL or link()
// makes even a repeated name safe; random ones just rarely repeat.
uint32_t name_bits();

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
// `path` (own_path_size bytes) and `fd` are set only on success.
int create_staged(char *path, unique_fd *fd, const char *prefix = stage_prefix);

// Syncs the key directory (its descriptor): 0 or the error number.
int sync_key_dir();

// Creates an empty file for a spare key under a fresh hidden name
// ("<key dir>/.cf-spare-" and eight hex digits, as long as a staging path),
// of mode 0600 whatever the umask. The start's recovery removes every such
// file it finds. 0 or the error number; `path` and `fd` are set only on
// success.
int create_spare(char (&path)[own_path_size], unique_fd *fd);

// True when `name` is `prefix` and eight lower-case hex digits.
bool is_own_name(const char *name, const char *prefix);

// "<key dir>/<name>" into `path`, which holds it: `name` is one of ours.
template <size_t N> void in_dir(char (&path)[N], const char *name)
{
    const size_t n = strlen(name);
    if (key_dir_len + n + 2 > N) {
        path[0] = '\0';
        return;
    }
    memcpy(path, key_dir, key_dir_len);
    path[key_dir_len] = '/';
    memcpy(path + key_dir_len + 1, name, n + 1);
}

struct dir_closer {
    void operator()(DIR *d) const noexcept { sys::closedir(d); }
};
using unique_dir = unique_owner<DIR, dir_closer>;

// A stream over the key directory's entries, from a descriptor of its own
// (opened from the held one, no path looked up): null with errno on failure.
DIR *key_dir_stream();

// Why the file `st` describes is not one of ours that the recovery may act
// on, or null: a regular file of this process's user, one link, and of mode
// `mode` exactly, or `also` when given (or, with `mode` 0, not writable by
// group or others).
const char *distrust(const struct stat &st, mode_t mode, mode_t also = 0);

// What became of opening a record or staging file: err 0 (trusted), ENOENT
// (none there), EPERM with `why` (there, but not to be trusted), or another
// error number.
struct open_result {
    int err = 0;
    const char *why = nullptr;
};

// Opens a record or staging file without following a symbolic link and
// without waiting for a writer (a named pipe), and checks it: of mode 0600,
// or `also` when given; `fd` (and `st`, if given) is set only when it is
// to be trusted.
open_result open_trusted(const char *path, unique_fd *fd, struct stat *st = nullptr,
                         mode_t also = 0);

} // namespace cf
