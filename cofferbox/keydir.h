// The key directory's rule and its lock: before an action touches
// anything, the directory must be a real directory of this process's user
// that its group and others can't write (the rule OpenSSH applies to its
// key files), and this process must hold the lock file in it, taken at the
// start (or by the first action after a start that could not) together
// with the recovery and the spare-key pool's start.
#pragma once

namespace cf {

// The plug-in's lock file in the key directory, held from the start to the
// stop: one process at a time works in the directory.
constexpr char lock_file_name[] = ".cf-lock";

// Before an action touches anything: key tools can be waited for (the host
// does not ignore SIGCHLD), the key directory obeys its rule (a real
// directory, owned by this process's effective user, not writable by its
// group or others), this process holds its lock (taken now, with the
// recovery, when the start could not), and no replacement is left
// unfinished. 0, or SR_ERR_IO after one ERR line that says why.
int key_store_ready();

// The start's part: checks the rule, takes the lock and recovers the key
// directory. What prevents it is logged in one ERR line ("recovery
// skipped"); actions are then refused until a later action finds the
// directory usable.
void key_dir_start();
// The stop's part: waits for the removals still running (key_removals_wait),
// then drops the lock.
void key_dir_release();

// What to do once this process holds the key directory's lock and has
// recovered it: `scan(found, arg)` now when the lock is held, and again
// whenever an action takes the lock later (when the start could not).
// Given by the start once the plug-in is subscribed (registrations need
// that); null, or key_dir_release(), forgets it.
using lock_scan = void (*)(void (*found)(const char *, const char *, void *), void *);
void key_dir_on_lock(lock_scan scan, void (*found)(const char *, const char *, void *), void *arg);

} // namespace cf
