// The private key file that a load writes: the client's base64 body as a
// standard PEM file (RFC 7468), in lines of 64 characters, under the label
// that the body's DER calls for.
#pragma once

#include <stddef.h>
#include <stdio.h>

namespace cf {

// The longest body a load takes, in bytes: a 16384-bit key is about
// 12.5 KB of base64 text.
constexpr size_t privkey_body_max = 64 * 1024;

// The file that a load writes for one body.
struct privkey_pem {
    const char *header, *footer; // the label's armour lines, each with its line feed
    size_t header_len, footer_len;
    size_t body_len;  // the body's bytes, line breaks included
    size_t file_size; // the bytes of the file written for it
};

// Checks the body of a load of the key `name` and chooses its armour,
// before anything is written: the body must be at most privkey_body_max
// bytes of base64 text, in lines or not (see pem::base64_check). A PKCS #8
// PrivateKeyInfo gets the label PRIVATE KEY; a PKCS #1 RSAPrivateKey, and
// any other body, which the key tool then judges, keeps RSA PRIVATE KEY.
// Only the first 16 bytes of the DER are looked at. 0 with *out set, or
// SR_ERR_IO after logging why the body is refused.
int privkey_pem_of(const char *name, const char *body, privkey_pem *out);

// Writes the private key file of `body` through `stream`: the header, the
// base64 characters in lines of 64 (the last one shorter), each ended by a
// line feed whatever line breaks the body had, and the footer: pem.file_size
// bytes. One fwrite for each of these lines; false after logging a failed or
// short write with `path`.
bool privkey_pem_write(FILE *stream, const char *path, const char *body, const privkey_pem &pem);

} // namespace cf
