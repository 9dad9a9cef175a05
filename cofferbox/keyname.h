// Key names and the paths of a key's two files: the key directory fixed by
// the build, the rule every key name obeys (no "/" nor "'": a name is a
// file-name component and stands between apostrophes in an entry path), the
// stricter rule for names that an action may create a key under, and the
// forming of "<key dir>/<name>.pem" and "<key dir>/<name>.pub.pem".
#pragma once

#include <limits.h>
#include <stddef.h>

#include "cofferbox/util.h"

#ifndef COFFERBOX_KEY_DIR
#error "COFFERBOX_KEY_DIR must be set by the build"
#endif

namespace cf {
constexpr char key_dir[] = COFFERBOX_KEY_DIR;
constexpr size_t key_dir_len = sizeof(key_dir) - 1;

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

namespace cf {

// Names that an action may create a key under, beyond cf_key_name_ok: no
// control byte (a line feed, carriage return or escape in a name would
// forge log lines), and no ending ".pub" (key "x.pub" would share the file
// x.pub.pem with the public key of key "x").
bool key_name_creatable(const char *name, size_t len);
// Whether both key files of a name of `len` bytes can exist: the longer
// one, "<name>.pub.pem", within the file-name limit.
constexpr bool key_files_fit(size_t len) { return len <= NAME_MAX - (sizeof ".pub.pem" - 1); }

} // namespace cf
