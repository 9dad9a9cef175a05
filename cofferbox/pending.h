// Pending registrations: a key that an action answered 0 for must reach
// running and startup even if the process dies before its registration
// ends. Before the action answers, a record naming the key is on disk in
// the key directory (".cf-reg-" and eight hex digits: the key name and a
// zero byte, mode 0600); the registration removes it once startup holds
// the entry. Every start registers again the key of each record it finds
// whose pair is in place, and drops, with a line, a record whose pair is
// gone. A registration given up at a stop keeps its record for the next
// start. Records are trusted like commit records: regular, of this
// process's user, mode 0600, one link, opened without following a link or
// waiting for a writer, and small.
#pragma once

#include <stddef.h>

#include "cofferbox/ownfiles.h"

namespace cf {

constexpr char pending_prefix[] = ".cf-reg-";
// "<key dir>/.cf-reg-" and eight hex digits.
constexpr size_t pending_path_size = key_dir_len + sizeof("/.cf-reg-") + 8;

// A record on its way: written and synced under a staging name while the
// key's pair is made, given its own name just before the pair goes in place
// (the replacement's directory sync makes that name durable with the pair).
struct pending_record {
    char staged_path[own_path_size] = {};
    bool staged = false; // a complete, synced record is under staged_path
    char path[pending_path_size] = {};
    bool placed = false; // the record is under path
};

// Writes and syncs a record for the key `name` (`len` bytes) under a fresh
// staging name. 0 or the error number; nothing is left on failure.
int pending_prepare(pending_record *rec, const char *name, size_t len);

// Gives the staged record its pending name: 0 or the error number (the
// record then stays staged).
int pending_place(pending_record *rec);

// Removes the record, staged or placed, without a sync (a staged one left
// behind goes with the staging files; a placed one registers a key that is
// in place again, or is dropped).
void pending_discard(pending_record *rec);

// Removes the placed record at `path` once its key is in startup, and syncs
// the directory, so that a later removal of the entry stays removed.
void pending_remove(const char *path);

// The start's part, with the key directory's lock held and after the
// recovery: `resume(name, path, arg)` for each pending record whose key's
// two files are there; each other record is removed with a line.
void pending_scan(void (*resume)(const char *name, const char *path, void *arg), void *arg);

} // namespace cf
