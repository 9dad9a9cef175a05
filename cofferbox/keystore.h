// The key store: the key directory, the key-name rule, the two files of a
// key, and runs of the key tool (the openssl program).
#pragma once

#include <limits.h>
#include <stddef.h>
#include <stdio.h>

#include "cofferbox/util.h"

#ifndef COFFERBOX_KEY_DIR
#error "COFFERBOX_KEY_DIR must be set by the build"
#endif
#ifndef COFFERBOX_KEY_TOOL
#error "COFFERBOX_KEY_TOOL must be set by the build"
#endif

namespace cf {
constexpr char key_dir[] = COFFERBOX_KEY_DIR;
constexpr size_t key_dir_len = sizeof(key_dir) - 1;
constexpr char key_tool_path[] = COFFERBOX_KEY_TOOL;

// Sizes of the two path buffers for a key name of n bytes: the directory,
// "/", the ending and the terminating zero byte.
constexpr size_t privkey_path_size(size_t n) { return n + key_dir_len + sizeof("/.pem"); }
constexpr size_t pubkey_path_size(size_t n) { return n + key_dir_len + sizeof("/.pub.pem"); }

// The plug-in's lock file in the key directory, held from the start to the
// stop: one process at a time works in the directory.
constexpr char lock_file_name[] = ".cf-lock";

// A derive-public-key run takes milliseconds; one that has not ended after
// this is killed. The generation has no limit (a 16384-bit key takes hours).
constexpr int derive_time_limit_s = 60;
// How long the stop waits for key tools to end after SIGTERM before it
// sends SIGKILL.
constexpr int stop_grace_ms = 2000;
} // namespace cf

// True when none of the `len` bytes of `name` is "/" or "'".
bool cf_key_name_ok(const char *name, size_t len);

// Forms "<key dir>/<name>.pem" and "<key dir>/<name>.pub.pem". Returns 0, or
// SR_ERR_NOMEM after logging, in which case neither output is set.
int cf_privkey_paths(const char *name, cf::unique_cstr *privkey_path, cf::unique_cstr *pubkey_path);

// Runs the key tool with `argv` (sub-command first, null-terminated) and
// waits for it; the tool starts as cofferbox/spawn.h describes. Returns 0
// when the tool exited with status 0; otherwise, after logging,
// SR_ERR_INTERNAL when no process could be made and SR_ERR_IO when the tool
// could not be started, did not succeed, or was ended by the stop.
int cf_key_tool_run(const char *const argv[]);

// The derive-public-key run: "rsa -pubout -in <privkey> -out <pubkey>",
// killed (SR_ERR_IO, after logging) when it runs longer than
// cf::derive_time_limit_s.
int cf_pubkey_derive(const char *privkey_path, const char *pubkey_path);

// Puts the key directory right after a crash: finishes or undoes every
// replacement whose commit record is there, then removes the staging files
// left behind. Failures are logged; a record that could not be finished
// stays, with the staging files, for the next start. Only to be called with
// the key directory's lock held (cf::key_dir_start, cf::key_store_ready).
void cf_key_dir_recover();

namespace cf {

// Names that an action may create a key under, beyond cf_key_name_ok: no
// control byte (a line feed, carriage return or escape in a name would
// forge log lines), and no ending ".pub" (key "x.pub" would share the file
// x.pub.pem with the public key of key "x").
bool key_name_creatable(const char *name, size_t len);
// Whether both key files of a name of `len` bytes can exist: the longer
// one, "<name>.pub.pem", within the file-name limit.
constexpr bool key_files_fit(size_t len) { return len <= NAME_MAX - (sizeof ".pub.pem" - 1); }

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

// A replacement's commit record and the previous files' second names are
// removed after the action has answered (a removal can wait for the
// storage), by the work that key_stage::commit() leaves. Returns once every
// such work left so far has run.
void key_removals_wait();

// The stop's part for key tools: no tool starts any more, running ones get
// SIGTERM and, still running after cf::stop_grace_ms, SIGKILL; their runs
// fail. key_tools_resume() lets tools start again (for a later start).
void key_tools_terminate();
void key_tools_resume();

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
    bool had[2] = {};    // the key's private, public key file existed
    unique_fd dir;       // the key directory, for the commit's syncs
    bool synced = false; // the private staging file is on disk
    int err = 0;         // its sync failed with this error
    bool made = false;   // the record is complete and on disk
};

// A new key pair made under staging names in the key directory, so that a
// key's two files change only together and only once the new pair is
// complete. The staging files are created by create(), filled by the
// caller (and the key tool), and commit() moves them over the key's files.
// Whatever is not committed is removed when the stage goes away; the key's
// files are then exactly as they were.
class key_stage {
  public:
    key_stage() noexcept = default;
    ~key_stage();
    key_stage(const key_stage &) = delete;
    key_stage &operator=(const key_stage &) = delete;

    // Creates both staging files, empty and of mode 0600 whatever the umask
    // (the recovery trusts no other). Returns 0 or the error number; logs
    // nothing.
    int create();

    // The staging files' paths, for the key tool.
    const char *privkey_path() const noexcept { return priv_.path; }
    const char *pubkey_path() const noexcept { return pub_.path; }
    // The private staging file's descriptor (open for writing).
    int privkey_fd() const noexcept;

    // Makes the file at `path` in the key directory (a spare key, `fd` open
    // on it) the private staging file: renamed over it, so that the stage
    // owns it from then on. Before privkey_stream(). 0 or the error number;
    // on failure the file stays at `path` and the stage as it was.
    int adopt_privkey(const char *path, unique_fd fd);

    // A stream for writing the private staging file, `bytes` long: it
    // buffers the whole file in memory of the stage's own, wiped when the
    // stage goes (no stdio buffer ever holds key material), so that the file
    // takes one write however many pieces make it. It takes over the
    // descriptor and stays owned by the stage. Null (errno set) when it
    // can't be made, and the descriptor stays with the stage.
    FILE *privkey_stream(size_t bytes);

    // Flushes both staging files to disk, gives the key's current files
    // second (staging) names, writes a commit record naming all of them (see
    // cf_key_dir_recover) and renames the staging files over the key's
    // private key file, then its public key file (which then gets mode
    // 0644), then syncs the directory. On failure, logs ERR "Failed to write
    // to ..." with the key's private key file path, puts back the key's
    // previous files and returns SR_ERR_IO. When even that fails, the record
    // and the previous files stay for the next start, which restores them,
    // and actions are refused until then. The removal of the record and of
    // the previous files' second names, once all is in place, is left in
    // `*removals`, to be run after the reply; without `removals` (or when the
    // work can't be kept) it is done before commit() returns.
    int commit(const char *key_privkey_path, const char *key_pubkey_path,
               deferred *removals = nullptr);

    // The derive-public-key run (cf_pubkey_derive) from the private staging
    // file into the public one. While it runs, the stage does what commit()
    // needs that does not depend on its result: it syncs the private staging
    // file to disk and writes and syncs the commit record for the key's files
    // under a staging name (see prepared_record). Returns what the run gave;
    // `quiet` logs nothing (for a spare key, whose failed derive only means
    // that the generation runs the key tool after all). May be called again
    // once the private staging file has changed.
    int derive(const char *key_privkey_path, const char *key_pubkey_path, bool quiet = false);

    // "<key dir>/.cf-stage-" and eight hex digits: never a key's file name.
    static constexpr size_t path_size = key_dir_len + sizeof("/.cf-stage-") + 8;

  private:
    struct staged {
        char path[path_size] = {};
        unique_fd fd;
        bool present = false; // the staging file exists under `path`
    };
    staged priv_, pub_;
    unique_malloc<char> priv_buffer_; // the stream's buffer, priv_buffer_size_ bytes
    size_t priv_buffer_size_ = 0;
    unique_file priv_stream_; // owns priv_'s descriptor once made
    prepared_record rec_;
    void prepare(const char *key_privkey_path, const char *key_pubkey_path);
};

// Creates an empty file for a spare key under a fresh hidden name
// ("<key dir>/.cf-spare-" and eight hex digits, as long as a staging path),
// of mode 0600 whatever the umask. The start's recovery removes every such
// file it finds. 0 or the error number; `path` and `fd` are set only on
// success.
int create_spare(char (&path)[key_stage::path_size], unique_fd *fd);

} // namespace cf
