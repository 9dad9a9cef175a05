// The replacement of a key's pair: its commit record, the second names of
// the key's previous files, the renames of the staging files over the
// key's files and the syncs that make each step durable, the putting back
// of the previous files when a step fails, and the removals that a
// replacement leaves for after the action's reply.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>

#include "cofferbox/keyname.h"
#include "cofferbox/ownfiles.h"
#include "cofferbox/pending.h"
#include "cofferbox/util.h"

namespace cf {

// Two actions for the same key must not mix their pairs: one replacement
// at a time in the whole process (the recovery takes it too).
extern pthread_mutex_t commit_lock;

// A replacement that could not be finished nor undone (its record and the
// previous files stay on disk for the next start); no action until then.
extern bool replacement_unfinished; // __atomic access

// A commit record: the staging path and the key file path of each move,
// then the second name of each key file's previous version ("" when it had
// none), then, in decimal, the inode number of each move's new file (its
// staging file) and of each key file's previous version (0 when it had
// none), each ending in a zero byte. The recovery acts only on files whose
// inode numbers are these. Records of six paths (without the inode numbers)
// and of four (without the second names either) come from earlier versions.
constexpr int record_paths = 6;
constexpr int old_record_paths = 4;
constexpr int record_fields = 10;
using record_text = const char *[record_fields];
// An inode number as a record's field: its decimal digits and a zero byte.
struct ino_text {
    char text[24];
    explicit ino_text(ino_t ino)
    {
        snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(ino));
    }
};

// What key_stage::derive() prepared for the commit while the derive run ran:
// the commit record, complete and on disk under a staging name (so that the
// recovery takes it for a leftover until it is put in place), naming the
// second names that the key's files will get (none for a file that did not
// exist then). The commit puts it in place under the commit lock when it
// still fits, and writes a record of its own otherwise.
struct prepared_record {
    char path[key_dir_len + sizeof("/.cf-stage-") + 8] = {};
    bool staged = false; // the record is under `path`
    char backup[2][key_dir_len + sizeof("/.cf-stage-") + 8] = {};
    bool had[2] = {};     // the key's private, public key file existed
    ino_t prev[2] = {};   // and their inode numbers then
    bool synced = false;  // the private staging file is on disk
    int err = 0;          // its sync failed with this error
    bool made = false;    // the record is complete and on disk
    bool adopted = false; // the private staging file is a spare renamed over it
};

// What a replacement leaves to remove once it is durable, in this order:
// its commit record, then the second names of the key's previous files.
// Removing a file that has blocks on a disk can wait for the storage (a
// discard of its blocks, for one), so it is left for after the action's
// reply, to the thread that the action starts anyway (its registration's);
// done at once when it can't be left.
struct removal {
    int count = 0;
    char path[3][record_path_size];
    void add(const char *p) { snprintf(path[count++], sizeof path[0], "%s", p); }
};

// Leaves the removals of `r` to `later`; makes them at once without it, or
// when they can't be kept.
void remove_after_reply(const removal &r, deferred *later);

// A replacement's commit record and the previous files' second names are
// removed after the action has answered (a removal can wait for the
// storage), by the work that key_stage::commit() leaves. Returns once every
// such work left so far has run.
void key_removals_wait();

// One staging file going over one of the key's files.
struct file_move {
    const char *from; // staging file
    bool *present;    // the stage's flag for `from`
    const char *to;   // the key's file
    ino_t ino;        // of `from`
    char backup[own_path_size] = {};
    ino_t backup_ino = 0;   // of `backup`, the previous `to`
    bool backed_up = false; // `backup` is a second name of the previous `to`
    bool moved = false;
};

// Backs up both key files, writes the record (or puts the prepared one in
// place), moves both staging files over the key's files and syncs the
// directory; on failure puts everything back. 0 or the error number; what
// is left to remove goes into `later`. The public staging file has its
// final mode 0644 already, synced (the recovery trusts that of a record's
// public staging file). `reg` (if any), the key's staged pending
// registration record, gets its name once the commit record is durable and
// before the first rename, so that the directory's sync makes it durable
// with the pair; it goes again when the replacement fails.
int replace_pair(file_move (&moves)[2], prepared_record *prep, pending_record *reg, removal *later);

} // namespace cf
