// The key directory's rule and its lock: before an action touches
// anything, the directory must be a real directory of this process's user
// that its group and others can't write (the rule OpenSSH applies to its
// key files), reached from "/" only through folders and symbolic links that
// no other user can change, and this process must hold the lock file in
// it, taken at the start (or by the first action after a start that could
// not) together with the recovery and the spare-key pool's start. The
// directory is opened once, on that walk; every later file operation is
// made relative to its descriptor (key_dir_fd()), so no path is looked up
// again from "/".
#pragma once

#include <sys/types.h>

#include "cofferbox/util.h"

namespace cf {

// The plug-in's lock file in the key directory, held from the start to the
// stop: one process at a time works in the directory.
constexpr char lock_file_name[] = ".cf-lock";

// Symbolic links followed on the way to the key directory, at most.
constexpr int key_dir_max_links = 40;

// What keeps a key directory from being used, for its one log line.
struct dir_verdict {
    enum kind {
        ok,
        unusable,        // a step failed with `err`
        symlink,         // the directory itself is a symbolic link
        not_dir,         // the directory itself is no directory
        owner,           // the directory is not of this process's user
        writable,        // the directory is writable by its group or others
        folder_owner,    // `where`, a folder on the way, is of another user
        folder_writable, // `where` is writable by group or others, not sticky
        link_owner,      // `where`, a symbolic link on the way, is of another user
        too_many_links,  // more than key_dir_max_links on the way
        changed,         // the path no longer leads to the directory held
        lock_changed,    // the lock file is no longer the one held
        busy,            // another process holds the lock
        no_lock,         // the lock could not be taken (`err`, or `why`)
    } what = ok;
    int err = 0;
    const char *why = nullptr;
    unsigned uid = 0, euid = 0, mode = 0;
    char where[4096] = {};
};

// The path rule, walked component by component from "/" without following
// any symbolic link by name: every folder on the way owned by root or this
// process's effective user and not writable by its group or others, unless
// it is sticky (such as /tmp: then the entry below it, owned as every entry
// on the way must be, can be renamed or removed by nobody else); a symbolic
// link on the way followed only when it is owned by root or this process's
// user, its target walked by the same rule, at most key_dir_max_links of
// them; the last component a directory (not a link) of this process's user
// that group and others can't write. On success the directory is open
// (read-only, O_DIRECTORY) in `*fd`; otherwise the verdict says why.
dir_verdict open_key_dir(const char *path, unique_fd *fd);

// The key directory's descriptor while this process holds its lock, else
// -1. Every file of the plug-in is reached relative to it.
int key_dir_fd();

// Before an action touches anything: key tools can be waited for (the host
// does not ignore SIGCHLD), the key directory obeys its rule (a real
// directory, owned by this process's effective user, not writable by its
// group or others), this process holds its lock (taken now, with the
// recovery, when the start could not), the directory's path still leads to
// the directory held and its lock file is still the one held, and no
// replacement is left unfinished. 0, or SR_ERR_IO after one ERR line that
// says why.
int key_store_ready();

// The start's part: walks the path rule, opens the directory, takes the
// lock and recovers the key directory. What prevents it is logged in one
// ERR line ("recovery skipped"); actions are then refused until a later
// action finds the directory usable.
void key_dir_start();
// The stop's part: waits for the removals still running (key_removals_wait),
// then drops the lock and the directory.
void key_dir_release();

// What to do once this process holds the key directory's lock and has
// recovered it: `scan(found, arg)` now when the lock is held, and again
// whenever an action takes the lock later (when the start could not).
// Given by the start once the plug-in is subscribed (registrations need
// that); null, or key_dir_release(), forgets it.
using lock_scan = void (*)(void (*found)(const char *, const char *, void *), void *);
void key_dir_on_lock(lock_scan scan, void (*found)(const char *, const char *, void *), void *arg);

} // namespace cf
