// The public key file of a key, as the state provider reads it: the PEM
// armour of label PUBLIC KEY around a base64 body.
#pragma once

#include <stddef.h>

#include "cofferbox/util.h"

namespace cf {

// Opens the public key file for reading without blocking: a named pipe in
// its place must not wait for a writer. The descriptor, or -1 with errno.
int pubkey_open(const char *path);

// The body of the public key file at `path`: the text between the PEM
// armour lines less the line feed that ends its last line, with the line
// feeds between the base64 lines kept. Gives a malloc'd text, or nullptr
// after logging why with *rc set: SR_ERR_NOMEM when the buffer could not
// be allocated (errno then holds that error), SR_ERR_IO for a file that
// can't be opened or read or is not a public key in PEM form.
char *pubkey_read(const char *path, int *rc);

// The same for the file that pubkey_open() gave as `fd`, which it closes.
char *pubkey_read_open(unique_fd fd, const char *path, int *rc);

} // namespace cf
