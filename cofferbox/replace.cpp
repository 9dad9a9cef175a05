#include "cofferbox/replace.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include "cofferbox/log.h"

namespace cf {

pthread_mutex_t commit_lock = PTHREAD_MUTEX_INITIALIZER;
bool replacement_unfinished = false;

namespace {

pthread_mutex_t removals_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t removals_ended = PTHREAD_COND_INITIALIZER;
int removals_running = 0; // under removals_lock

// Results are not looked at: the key is in place either way, and the next
// start removes what is left.
void remove_files(const removal &r)
{
    // The record's removal reaches the disk before a second name's: a
    // record that outlived one of them would undo half of a finished
    // commit at the next start. A record that stays keeps them: the next
    // start finishes the commit with them.
    if (r.count == 0 || cf::dir_unlink(r.path[0]) != 0)
        return;
    if (r.count > 1)
        sync_key_dir();
    for (int i = 1; i < r.count; ++i)
        cf::dir_unlink(r.path[i]);
}

void removal_ended()
{
    cf::mutex_guard guard(&removals_lock);
    if (--removals_running == 0)
        pthread_cond_broadcast(&removals_ended);
}

// The removals left to `later`, for cf::deferred's one run.
void run_removal(void *arg)
{
    {
        const cf::unique_malloc<removal> r(static_cast<removal *>(arg));
        remove_files(*r);
    }
    removal_ended(); // last: the stop may go on as soon as this is seen
}

} // namespace

void remove_after_reply(const removal &r, cf::deferred *later)
{
    if (r.count == 0)
        return;
    cf::unique_malloc<removal> kept(later ? static_cast<removal *>(cf::sys::malloc(sizeof(removal)))
                                          : nullptr);
    if (!kept) {
        remove_files(r);
        return;
    }
    *kept = r;
    {
        cf::mutex_guard guard(&removals_lock);
        ++removals_running;
    }
    *later = {run_removal, kept.release()};
}

void key_removals_wait()
{
    mutex_guard guard(&removals_lock);
    while (removals_running != 0)
        pthread_cond_wait(&removals_ended, &removals_lock);
}

namespace {

// The inode number of the second name `m->backup` just made: 0 or the
// error number.
int note_backup(file_move *m)
{
    struct stat st;
    if (cf::dir_lstat(m->backup, &st) != 0)
        return errno;
    m->backup_ino = st.st_ino;
    return 0;
}

// Gives the key's current file a second name, so that it can be put back.
// 0 also when there is no current file.
// A second name `to` for the key file `from`: 0 or -1 with errno. A file
// system without hard links (FAT, some FUSE ones) refuses it with EPERM:
// then a key that has files can't be replaced there, which its own line says.
int link_aside(const char *from, const char *to)
{
    if (cf::dir_link(from, to) == 0)
        return 0;
    if (errno == EPERM) {
        CF_ERR("Key directory \"%s\" is on a file system without hard links: a key's files "
               "can't be kept aside there, so a key that has files can't be replaced.",
               cf::key_dir);
        errno = EPERM;
    }
    return -1;
}

int back_up(file_move *m)
{
    const int err = with_fresh_name(m->backup, sizeof m->backup, stage_prefix, [&](const char *p) {
        return link_aside(m->to, p) == 0 ? 0 : errno;
    });
    if (err == ENOENT)
        return 0;
    m->backed_up = err == 0;
    return err == 0 ? note_backup(m) : err;
}

void remove_backups(file_move (&moves)[2])
{
    for (file_move &m : moves)
        if (m.backed_up && cf::dir_unlink(m.backup) == 0)
            m.backed_up = false;
}

// Undoes the moves made so far: each key file is again what it was before.
// False when a previous file could not be put back: it then survives only
// under its second name.
[[gnu::cold]] bool put_back(file_move (&moves)[2])
{
    bool all = true;
    for (int i = 1; i >= 0; --i) {
        file_move &m = moves[i];
        if (!m.moved)
            continue;
        if (!m.backed_up)
            cf::dir_unlink(m.to); // there was no file of that name
        else if (cf::dir_rename(m.backup, m.to) == 0)
            m.backed_up = false;
        else
            all = false;
    }
    sync_key_dir();
    return all;
}

// Writes the record under a fresh name, which goes into `path`
// (record_path_size bytes): of mode 0600 whatever the umask, on disk with
// its directory entry before anything is renamed. 0 or the error number; no
// record is left then, and `path` is not set.
int write_record(char *path, const record_text &paths)
{
    char made_path[record_path_size];
    cf::unique_fd fd;
    int err = with_fresh_name(made_path, sizeof made_path, record_prefix, [&](const char *p) {
        fd.reset(cf::dir_open(p, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        return fd ? 0 : errno;
    });
    if (err != 0)
        return err;
    if (cf::sys::fchmod(fd.get(), 0600) != 0)
        err = errno;
    for (const char *p : paths)
        if (err == 0)
            err = cf::write_full(fd.get(), p, strlen(p) + 1);
    if (err == 0 && cf::sys::fsync(fd.get()) != 0)
        err = errno;
    fd.reset();
    if (err == 0)
        err = sync_key_dir();
    if (err != 0) {
        cf::dir_unlink(made_path);
        return err;
    }
    memcpy(path, made_path, sizeof made_path);
    return 0;
}

// Puts the record that the derive run's time made (see key_stage::prepare)
// in place, when it still fits: the key's files get their second names
// under the names it gives (no second name where it gives none), then it
// goes from its staging name to its record name, synced with the
// directory. True when done: its path is in `record`. False when it no
// longer fits (a key file came or went, a name is taken), with the second
// names made so far in `moves`, or when something failed (*err).
bool place_prepared(file_move (&moves)[2], cf::prepared_record *prep, char *record, int *err)
{
    bool fits = true;
    for (int i = 0; i < 2 && *err == 0; ++i) {
        file_move &m = moves[i];
        if (!fits) {
            *err = back_up(&m);
        } else if (link_aside(m.to, prep->backup[i]) == 0) {
            memcpy(m.backup, prep->backup[i], sizeof m.backup);
            m.backed_up = true;
            // The file that the record names, or another one since.
            *err = note_backup(&m);
            fits = prep->had[i] && m.backup_ino == prep->prev[i];
        } else if (errno == ENOENT) {
            fits = !prep->had[i];
        } else if (errno == EEXIST) {
            fits = false;
            *err = back_up(&m);
        } else {
            *err = errno;
        }
    }
    if (*err != 0 || !fits)
        return false;
    // What the record names must be on disk before the record is: the
    // second names' links and an adopted spare's rename are directory
    // changes that could otherwise reach it later than the record's name.
    if ((moves[0].backed_up || moves[1].backed_up || prep->adopted) && (*err = sync_key_dir()) != 0)
        return false;
    // The record's name has the staging name's digits. Every record is made
    // under the commit lock (and by no other process: the directory's
    // lock), so a name found free here stays free.
    snprintf(record, record_path_size, "%s/%s%s", cf::key_dir, record_prefix,
             prep->path + cf::key_dir_len + sizeof stage_prefix);
    struct stat st;
    if (cf::dir_lstat(record, &st) == 0)
        return false;
    if (errno != ENOENT || cf::dir_rename(prep->path, record) != 0) {
        *err = errno;
        return false;
    }
    prep->staged = false;
    if (const int sync_err = sync_key_dir(); sync_err != 0) {
        *err = sync_err;
        cf::dir_unlink(record);
        return false;
    }
    return true;
}

} // namespace

int replace_pair(file_move (&moves)[2], cf::prepared_record *prep, pending_record *reg,
                 removal *later)
{
    int err = 0;
    char record[record_path_size];
    const bool placed = prep->made && place_prepared(moves, prep, record, &err);
    for (file_move &m : moves)
        if (!placed && err == 0 && !m.backed_up && (err = back_up(&m)) != 0)
            break;
    // As in place_prepared: the second names on disk before the record.
    if (err == 0 && !placed && (moves[0].backed_up || moves[1].backed_up || prep->adopted))
        err = sync_key_dir();
    if (err == 0 && !placed) {
        const ino_text inos[4] = {ino_text(moves[0].ino), ino_text(moves[1].ino),
                                  ino_text(moves[0].backed_up ? moves[0].backup_ino : 0),
                                  ino_text(moves[1].backed_up ? moves[1].backup_ino : 0)};
        const record_text paths = {moves[0].from,
                                   moves[0].to,
                                   moves[1].from,
                                   moves[1].to,
                                   moves[0].backed_up ? moves[0].backup : "",
                                   moves[1].backed_up ? moves[1].backup : "",
                                   inos[0].text,
                                   inos[1].text,
                                   inos[2].text,
                                   inos[3].text};
        err = write_record(record, paths);
    }
    if (err != 0) {
        remove_backups(moves); // nothing was moved
        return err;
    }
    err = reg ? pending_place(reg) : 0;
    for (file_move &m : moves) {
        if (err != 0)
            break;
        if (cf::dir_rename(m.from, m.to) != 0) {
            err = errno;
            break;
        }
        m.moved = true;
        *m.present = false;
    }
    if (err == 0)
        err = sync_key_dir();
    if (err != 0) {
        // Without its staging files the record can only undo the moves,
        // whatever the put-back gets done.
        for (file_move &m : moves)
            if (*m.present && cf::dir_unlink(m.from) == 0)
                *m.present = false;
        if (reg)
            pending_discard(reg);
        if (!put_back(moves)) {
            // The record and every second name stay: the next start puts
            // the previous files back. Until then no replacement may
            // change this key.
            __atomic_store_n(&replacement_unfinished, true, __ATOMIC_RELEASE);
            CF_ERR("Key directory \"%s\": the previous files of \"%s\" could not be put back; "
                   "the next start restores them (commit record \"%s\").",
                   cf::key_dir, moves[0].to, record);
            return err;
        }
    }
    // The record first: without it the second names are plain leftovers.
    later->add(record);
    for (file_move &m : moves)
        if (m.backed_up) {
            later->add(m.backup);
            m.backed_up = false;
        }
    return err;
}

} // namespace cf
