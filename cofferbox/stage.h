// The stage that both actions use: a new key pair made under staging names
// in the key directory, derived, and committed over the key's files as one
// replacement (cofferbox/replace.h).
#pragma once

#include <stddef.h>
#include <stdio.h>

#include "cofferbox/ownfiles.h"
#include "cofferbox/pending.h"
#include "cofferbox/replace.h"
#include "cofferbox/util.h"

namespace cf {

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
    // work can't be kept) it is done before commit() returns. The key's
    // pending registration record (cofferbox/pending.h) is in place with the
    // pair: pending_path() names it from then on.
    int commit(const char *key_privkey_path, const char *key_pubkey_path,
               deferred *removals = nullptr);
    // The commit leaves a pending registration record for the key
    // (cofferbox/pending.h), prepared while the derive run runs: for an
    // action, whose key is registered after its reply.
    void registers() noexcept { registers_ = true; }
    // Closes the stage's descriptors (after a commit: the files stay).
    void close_files() noexcept;
    // The committed key's pending registration record, or null.
    const char *pending_path() const noexcept { return reg_.placed ? reg_.path : nullptr; }

    // The derive-public-key run (cf_pubkey_derive) from the private staging
    // file into the public one. While it runs, the stage does what commit()
    // needs that does not depend on its result: it syncs the private staging
    // file to disk and writes and syncs the commit record for the key's files
    // and the key's pending registration record under staging names (see
    // prepared_record, pending_record). Returns what the run gave;
    // `quiet` logs nothing (for a spare key, whose failed derive only means
    // that the generation runs the key tool after all). May be called again
    // once the private staging file has changed.
    int derive(const char *key_privkey_path, const char *key_pubkey_path, bool quiet = false);

    // "<key dir>/.cf-stage-" and eight hex digits: never a key's file name.
    static constexpr size_t path_size = own_path_size;

  private:
    struct staged {
        char path[path_size] = {};
        unique_fd fd;
        bool present = false; // the staging file exists under `path`
        ino_t ino = 0;        // its inode number, for the commit record
    };
    staged priv_, pub_;
    secret_pages priv_buffer_; // the stream's buffer
    unique_file priv_stream_;  // owns priv_'s descriptor once made
    prepared_record rec_;
    bool registers_ = false;
    bool adopted_ = false; // the private staging file is a spare (adopt_privkey)
    pending_record reg_;   // the key's pending registration, when registers_
    void prepare(const char *key_privkey_path, const char *key_pubkey_path);
};

} // namespace cf
