// The key store: the key directory, the key-name rule, the two files of a
// key, and runs of the key tool (the openssl program).
#pragma once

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
} // namespace cf

// True when none of the `len` bytes of `name` is "/" or "'".
bool cf_key_name_ok(const char *name, size_t len);

// Forms "<key dir>/<name>.pem" and "<key dir>/<name>.pub.pem". Returns 0, or
// SR_ERR_NOMEM after logging, in which case neither output is set.
int cf_privkey_paths(const char *name, cf::unique_cstr *privkey_path, cf::unique_cstr *pubkey_path);

// Runs the key tool with `argv` (sub-command first, null-terminated), with the
// host's environment and standard streams, and waits for it. Returns 0 when
// the tool exited with status 0; otherwise, after logging, SR_ERR_INTERNAL
// when no process could be made and SR_ERR_IO when the tool could not be
// started or did not succeed.
int cf_key_tool_run(const char *const argv[]);

// The derive-public-key run: "rsa -pubout -in <privkey> -out <pubkey>".
int cf_pubkey_derive(const char *privkey_path, const char *pubkey_path);

// Puts the key directory right after a crash: finishes every replacement
// whose commit record is there, then removes the staging files left behind.
// Failures are logged; a record that could not be finished stays, with the
// staging files, for the next start.
void cf_key_dir_recover();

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

    // Creates both staging files, empty: the private one of mode 0600
    // whatever the umask, the public one of mode 0666 less the umask.
    // Returns 0 or the error number; logs nothing.
    int create();

    // The staging files' paths, for the key tool.
    const char *privkey_path() const noexcept { return priv_.path; }
    const char *pubkey_path() const noexcept { return pub_.path; }
    // The private staging file's descriptor (open for writing).
    int privkey_fd() const noexcept;

    // A stream for writing the private staging file; it takes over the
    // descriptor and stays owned by the stage. Null (errno set) when it
    // can't be made, and the descriptor stays with the stage.
    FILE *privkey_stream();

    // Flushes both staging files to disk, writes a commit record (see
    // cf_key_dir_recover) and renames them over the key's private key
    // file, then its public key file, then syncs the directory. On failure, logs ERR "Failed to
    // write to ..." with the key's private key file path, puts back the key's previous files and
    // returns SR_ERR_IO.
    int commit(const char *key_privkey_path, const char *key_pubkey_path);

    // "<key dir>/.cf-stage-" and eight hex digits: never a key's file name.
    static constexpr size_t path_size = key_dir_len + sizeof("/.cf-stage-") + 8;

  private:
    struct staged {
        char path[path_size] = {};
        unique_fd fd;
        bool present = false; // the staging file exists under `path`
    };
    staged priv_, pub_;
    unique_file priv_stream_; // owns priv_'s descriptor once made
};

} // namespace cf
