#include "cofferbox/privkey.h"

#include <errno.h>
#include <string.h>

#include "cofferbox/host.h"
#include "cofferbox/log.h"
#include "cofferbox/pem.h"
#include "cofferbox/sys.h"

namespace {

constexpr char pkcs1_header[] = "-----BEGIN RSA PRIVATE KEY-----\n";
constexpr char pkcs1_footer[] = "-----END RSA PRIVATE KEY-----\n";
constexpr char pkcs8_header[] = "-----BEGIN PRIVATE KEY-----\n";
constexpr char pkcs8_footer[] = "-----END PRIVATE KEY-----\n";

constexpr size_t line_chars = 64;

// Key material on the stack, wiped when it goes.
template <size_t N> struct wiped {
    unsigned char bytes[N];
    ~wiped() { explicit_bzero(bytes, sizeof bytes); }
};

// PrivateKeyInfo is SEQUENCE { INTEGER version, SEQUENCE algorithm, ... },
// RSAPrivateKey SEQUENCE { INTEGER version, INTEGER modulus, ... }: the
// element after the version tells them apart. The header of the outer
// SEQUENCE takes at most 6 bytes and a version 3.
bool is_pkcs8(const char *body, size_t len)
{
    wiped<16> head;
    const size_t n = cf::pem::base64_decode(body, len, head.bytes, sizeof head.bytes);
    cf::der::span in{head.bytes, n}, version;
    size_t outer_len = 0;
    return cf::der::header(&in, cf::der::sequence, &outer_len) &&
           cf::der::take(&in, cf::der::integer, &version) && in.n > 0 &&
           in.p[0] == cf::der::sequence;
}

// One write into the private key file; false after logging why it fell short.
bool write_piece(FILE *stream, const char *path, const char *data, size_t len)
{
    const size_t written = cf::sys::fwrite(data, 1, len, stream);
    if (written == len)
        return true;
    if (ferror(stream))
        CF_ERR("Failed to write to \"%s\" (%s).", path, strerror(errno));
    else
        // "witten": the text that callers match, misspelling included.
        CF_ERR("Failed to write to \"%s\" (witten %d instead %d).", path, static_cast<int>(written),
               static_cast<int>(len));
    return false;
}

} // namespace

namespace cf {

int privkey_pem_of(const char *name, const char *body, privkey_pem *out)
{
    const size_t len = strnlen(body, privkey_body_max + 1);
    if (len > privkey_body_max) {
        CF_ERR("Private key \"%s\" not loaded: its text is over %zu bytes.", name,
               privkey_body_max);
        return SR_ERR_IO;
    }
    size_t chars = 0, bad_at = 0;
    if (!pem::base64_check(body, len, &chars, &bad_at)) {
        CF_ERR("Private key \"%s\" not loaded: not base64 text at byte %zu.", name, bad_at);
        return SR_ERR_IO;
    }
    const bool pkcs8 = is_pkcs8(body, len);
    privkey_pem pem{};
    pem.header = pkcs8 ? pkcs8_header : pkcs1_header;
    pem.footer = pkcs8 ? pkcs8_footer : pkcs1_footer;
    pem.header_len = strlen(pem.header);
    pem.footer_len = strlen(pem.footer);
    pem.body_len = len;
    pem.file_size = pem.header_len + chars + (chars + line_chars - 1) / line_chars + pem.footer_len;
    *out = pem;
    return SR_ERR_OK;
}

bool privkey_pem_write(FILE *stream, const char *path, const char *body, const privkey_pem &pem)
{
    if (!write_piece(stream, path, pem.header, pem.header_len))
        return false;
    wiped<line_chars + 1> line;
    char *const text = reinterpret_cast<char *>(line.bytes);
    size_t fill = 0;
    for (size_t i = 0; i < pem.body_len; ++i) {
        if (body[i] == '\n' || body[i] == '\r')
            continue;
        text[fill++] = body[i];
        if (fill == line_chars) {
            text[fill] = '\n';
            if (!write_piece(stream, path, text, fill + 1))
                return false;
            fill = 0;
        }
    }
    if (fill > 0) {
        text[fill] = '\n';
        if (!write_piece(stream, path, text, fill + 1))
            return false;
    }
    return write_piece(stream, path, pem.footer, pem.footer_len);
}

} // namespace cf
