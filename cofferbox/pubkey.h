// The public key file of a key, as the state provider reads it: the PEM
// armour of label PUBLIC KEY around a base64 body.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cofferbox/util.h"

namespace cf {

// Opens the public key file for reading without blocking: a named pipe in
// its place must not wait for a writer. The descriptor, or -1 with errno.
int pubkey_open(const char *path);
// The same for the file `name` in the directory open as `dir`.
int pubkey_open_at(int dir, const char *name);

// The body of the public key file at `path`: the text between the PEM
// armour lines less the line feed that ends its last line, with the line
// feeds between the base64 lines kept. Gives a malloc'd text, or nullptr
// after logging why with *rc set: SR_ERR_NOMEM when the buffer could not
// be allocated (errno then holds that error), SR_ERR_IO for a file that
// can't be opened or read or is not a public key in PEM form.
char *pubkey_read(const char *path, int *rc);

// The same for the file that pubkey_open() gave as `fd`, which it closes.
char *pubkey_read_open(unique_fd fd, const char *path, int *rc);

// The length in bits of the RSA modulus of the public key in the file that
// pubkey_open() gave as `fd`, which it closes: the body's DER must be one
// SubjectPublicKeyInfo of an RSA key (rsaEncryption or RSASSA-PSS). 0 with
// *bits set; otherwise, after logging why, SR_ERR_NOMEM (errno then holds
// the error) or SR_ERR_IO for a file that can't be read, is not a public
// key in PEM form (its body not base64 included) or holds no RSA public key.
int pubkey_bits(unique_fd fd, const char *path, uint32_t *bits);

// The walk behind pubkey_bits(), over `len` bytes of DER and never past
// them: true with *bits set when they are exactly one SubjectPublicKeyInfo
// of rsaEncryption (parameters NULL or absent) or of id-RSASSA-PSS
// (parameters absent or an RSASSA-PSS-params SEQUENCE of the optional fields
// [0] to [3] in order, [0] and [1] each around one SEQUENCE, [2] and [3]
// each around one non-empty INTEGER) whose key is an RSAPublicKey of a
// positive modulus and exponent, all in DER's shortest length forms and
// integers.
bool rsa_pubkey_bits(const uint8_t *der, size_t len, uint32_t *bits);

} // namespace cf
