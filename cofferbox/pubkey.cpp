#include "cofferbox/pubkey.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

#include "cofferbox/host.h"
#include "cofferbox/log.h"
#include "cofferbox/pem.h"
#include "cofferbox/sys.h"

namespace {

constexpr char pem_header[] = "-----BEGIN PUBLIC KEY-----\n";
constexpr char pem_footer[] = "-----END PUBLIC KEY-----";
constexpr size_t pem_header_len = sizeof(pem_header) - 1;
constexpr size_t pem_footer_len = sizeof(pem_footer) - 1;
// The smallest file taken for a public key: header line, a two-byte body
// line, footer and final line feed. Anything shorter is refused unread.
constexpr size_t pem_min_size = 55;
// The largest: a 16384-bit key's public key file is under 3 KiB. A bigger
// file is refused before anything is allocated for it.
constexpr size_t pem_max_size = 64 * 1024;

void log_not_pem(const char *path)
{
    CF_ERR("File \"%s\" is not a public key in PEM format.", path);
}

// Fills exactly `count` bytes from `fd`, across short reads. False with
// errno set when a read fails, or with ENODATA when the file ends first
// (it is shorter than its size said: it changed after the size was taken).
bool read_exact(int fd, char *buf, size_t count)
{
    size_t got = 0;
    if (const int err = cf::read_full(fd, buf, count, &got); err != 0) {
        errno = err;
        return false;
    }
    if (got < count) {
        errno = ENODATA;
        return false;
    }
    return true;
}

// The body of the public key file opened as `opened`, as pubkey_read_open()
// gives it, and in *len the number of bytes before the NUL put at its end
// (the file's own bytes may hold an earlier one).
char *read_body(cf::unique_fd opened, const char *path, int *rc, size_t *len)
{
    *rc = SR_ERR_IO;
    cf::unique_cstr buf; // outlives the descriptor: closed first, then released
    cf::unique_fd fd(std::move(opened));
    struct stat st;
    if (cf::sys::fstat(fd.get(), &st) != 0) {
        CF_ERR("Reading from \"%s\" failed (%s).", path, strerror(errno));
        return nullptr;
    }
    // Only a regular file has a size to go by; pipes, devices and folders
    // are never read.
    if (!S_ISREG(st.st_mode) || static_cast<uintmax_t>(st.st_size) > pem_max_size) {
        log_not_pem(path);
        return nullptr;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    buf.reset(static_cast<char *>(cf::sys::malloc(size + 1)));
    if (!buf) {
        const int err = errno;
        CF_ERR("Memory allocation error (%s).", strerror(err));
        errno = err;
        *rc = SR_ERR_NOMEM;
        return nullptr;
    }
    char *const b = buf.get();
    if (size < pem_min_size) {
        log_not_pem(path);
        return nullptr;
    }
    if (!read_exact(fd.get(), b, pem_header_len)) {
        CF_ERR("Reading from \"%s\" failed (%s).", path, strerror(errno));
        return nullptr;
    }
    if (memcmp(b, pem_header, pem_header_len) != 0) {
        log_not_pem(path);
        return nullptr;
    }
    // The rest goes over the header, so that the buffer itself becomes the
    // value text: b[k] holds file byte 27 + k.
    size_t end = size - pem_header_len;
    if (!read_exact(fd.get(), b, end)) {
        CF_ERR("Reading from \"%s\" failed (%s).", path, strerror(errno));
        return nullptr;
    }
    if (b[end - 1] == '\n')
        --end; // one final line feed after the footer
    // end >= 27 here: the footer starts at 3 or later, the cut at 2 or later.
    if (memcmp(b + end - pem_footer_len, pem_footer, pem_footer_len) != 0) {
        log_not_pem(path);
        return nullptr;
    }
    const size_t footer = end - pem_footer_len;
    const size_t cut = b[footer - 1] == '\n' ? footer - 1 : footer;
    b[cut] = '\0';
    fd.reset();
    *rc = SR_ERR_OK;
    *len = cut;
    return buf.release();
}

} // namespace

namespace cf {

int pubkey_open(const char *path) { return sys::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0); }
int pubkey_open_at(int dir, const char *name)
{
    return sys::openat(dir, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
}

char *pubkey_read_open(unique_fd fd, const char *path, int *rc)
{
    size_t len = 0;
    return read_body(std::move(fd), path, rc, &len);
}

char *pubkey_read(const char *path, int *rc)
{
    unique_fd fd(pubkey_open(path));
    if (!fd) {
        CF_ERR("Opening the file \"%s\" failed (%s).", path, strerror(errno));
        *rc = SR_ERR_IO;
        return nullptr;
    }
    return pubkey_read_open(std::move(fd), path, rc);
}

namespace {

// rsaEncryption, 1.2.840.113549.1.1.1, and id-RSASSA-PSS,
// 1.2.840.113549.1.1.10: an RSA key that is only for PSS signatures (what
// "openssl genpkey -algorithm RSA-PSS" makes), of the same RSAPublicKey.
constexpr uint8_t rsa_encryption[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
constexpr uint8_t rsassa_pss[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0a};

template <size_t N> bool is_oid(cf::der::span oid, const uint8_t (&want)[N])
{
    return oid.n == N && memcmp(oid.p, want, N) == 0;
}

// The content of an RSASSA-PSS-params SEQUENCE (RFC 4055) in its shape: the
// optional fields [0] hashAlgorithm and [1] maskGenAlgorithm, each around
// one AlgorithmIdentifier SEQUENCE, [2] saltLength and [3] trailerField,
// each around one INTEGER, in this order. What they hold restricts the
// signatures made with the key, not its length.
bool pss_params(cf::der::span params)
{
    using namespace cf::der;
    for (uint8_t field = 0; field < 4; ++field) {
        const auto tag = static_cast<uint8_t>(0xa0 | field);
        if (params.n == 0 || params.p[0] != tag)
            continue; // absent: its default
        span wrapped, inner;
        if (!take(&params, tag, &wrapped) ||
            !take(&wrapped, field < 2 ? sequence : integer, &inner) || wrapped.n != 0 ||
            (field >= 2 && inner.n == 0))
            return false;
    }
    return params.n == 0;
}

// The magnitude of a positive INTEGER's content in its shortest form: the
// content less the zero byte that keeps a high first bit positive.
bool positive(cf::der::span value, cf::der::span *magnitude)
{
    if (value.n == 0 || (value.p[0] & 0x80))
        return false; // empty, or negative
    if (value.p[0] == 0) {
        // Zero itself, or a zero byte the value does not need.
        if (value.n == 1 || !(value.p[1] & 0x80))
            return false;
        ++value.p;
        --value.n;
    }
    *magnitude = value;
    return true;
}

} // namespace

bool rsa_pubkey_bits(const uint8_t *der, size_t len, uint32_t *bits)
{
    using namespace der;
    span all{der, len}, info, algorithm, oid, key_bits, key, rsa, modulus, exponent, magnitude;
    if (!take(&all, sequence, &info) || all.n != 0)
        return false;
    if (!take(&info, sequence, &algorithm) || !take(&info, bit_string, &key_bits) || info.n != 0)
        return false;
    if (!take(&algorithm, object_id, &oid))
        return false;
    const bool pss = is_oid(oid, rsassa_pss);
    if (!pss && !is_oid(oid, rsa_encryption))
        return false;
    // Its parameters: for rsaEncryption NULL or none at all, for PSS
    // RSASSA-PSS-params or none at all.
    span params;
    if (algorithm.n != 0) {
        if (pss ? !take(&algorithm, sequence, &params) || !pss_params(params)
                : !take(&algorithm, null, &params) || params.n != 0)
            return false;
        if (algorithm.n != 0)
            return false;
    }
    // The key is the bit string's whole content after its count of unused
    // bits, which must be 0: an RSAPublicKey, modulus and public exponent.
    if (key_bits.n == 0 || key_bits.p[0] != 0)
        return false;
    key = {key_bits.p + 1, key_bits.n - 1};
    if (!take(&key, sequence, &rsa) || key.n != 0)
        return false;
    if (!take(&rsa, integer, &modulus) || !take(&rsa, integer, &exponent) || rsa.n != 0)
        return false;
    span unused;
    if (!positive(exponent, &unused) || !positive(modulus, &magnitude))
        return false;
    uint32_t top = 0;
    for (uint8_t b = magnitude.p[0]; b; b >>= 1)
        ++top;
    // The public key file is at most 64 KiB: the count fits.
    *bits = static_cast<uint32_t>((magnitude.n - 1) * 8) + top;
    return true;
}

int pubkey_bits(unique_fd fd, const char *path, uint32_t *bits)
{
    int rc = SR_ERR_IO;
    size_t len = 0;
    unique_cstr body(read_body(std::move(fd), path, &rc, &len));
    if (!body)
        return rc;
    size_t chars = 0, bad_at = 0;
    if (!pem::base64_check(body.get(), len, &chars, &bad_at)) {
        log_not_pem(path);
        return SR_ERR_IO;
    }
    // Decoded over the text it comes from.
    uint8_t *der = reinterpret_cast<uint8_t *>(body.get());
    const size_t der_len = pem::base64_decode(body.get(), len, der, len);
    uint32_t b = 0;
    if (!rsa_pubkey_bits(der, der_len, &b)) {
        CF_ERR("File \"%s\" does not hold an RSA public key.", path);
        return SR_ERR_IO;
    }
    *bits = b;
    return SR_ERR_OK;
}

} // namespace cf
