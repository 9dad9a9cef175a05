// The key store: the key directory, the key-name rule, the two files of a
// key, and runs of the key tool (the openssl program).
#pragma once

#include <stddef.h>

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
