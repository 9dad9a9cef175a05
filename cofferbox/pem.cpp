#include "cofferbox/pem.h"

namespace {

// The value of a base64 character, or -1.
int sextet(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

namespace cf::pem {

bool base64_check(const char *text, size_t len, size_t *chars, size_t *bad_at)
{
    size_t count = 0;
    bool padded = false;
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        bool ok;
        if (c == '\n')
            continue;
        if (c == '\r') {
            ok = i + 1 < len && text[i + 1] == '\n';
        } else if (c == '=') {
            // The third or fourth character of a group, and only "=" after it.
            ok = count % 4 >= 2 && (!padded || count % 4 == 3);
            padded = true;
        } else {
            ok = !padded && sextet(c) >= 0;
        }
        if (!ok) {
            *bad_at = i;
            return false;
        }
        if (c != '\r')
            ++count;
    }
    if (count % 4 != 0) {
        *bad_at = len;
        return false;
    }
    *chars = count;
    return true;
}

size_t base64_decode(const char *text, size_t len, uint8_t *out, size_t cap)
{
    size_t written = 0;
    uint32_t group = 0;
    int have = 0;
    for (size_t i = 0; i < len && written < cap; ++i) {
        const int v = sextet(static_cast<unsigned char>(text[i]));
        if (v < 0)
            continue; // line breaks, and the padding that ends the text
        group = group << 6 | static_cast<uint32_t>(v);
        if (++have < 4)
            continue;
        for (int shift = 16; shift >= 0 && written < cap; shift -= 8)
            out[written++] = static_cast<uint8_t>(group >> shift);
        group = 0;
        have = 0;
    }
    // A padded last group: two or three characters give one or two bytes.
    for (int k = 0; k < have - 1 && written < cap; ++k)
        out[written++] = static_cast<uint8_t>(group >> (6 * have - 8 * (k + 1)));
    return written;
}

} // namespace cf::pem

namespace cf::der {

bool header(span *in, uint8_t tag, size_t *len)
{
    if (in->n < 2 || in->p[0] != tag)
        return false;
    const uint8_t first = in->p[1];
    if (first < 0x80) {
        *len = first;
        in->p += 2;
        in->n -= 2;
        return true;
    }
    // Long form: 1 to 4 length bytes, no leading zero, and only for lengths
    // that the short form can't hold. 0x80 (indefinite) is not DER.
    const size_t k = first & 0x7fu;
    if (k == 0 || k > 4 || in->n - 2 < k || in->p[2] == 0)
        return false;
    size_t value = 0;
    for (size_t i = 0; i < k; ++i)
        value = value << 8 | in->p[2 + i];
    if (value < 0x80)
        return false;
    *len = value;
    in->p += 2 + k;
    in->n -= 2 + k;
    return true;
}

bool take(span *in, uint8_t tag, span *content)
{
    span rest = *in;
    size_t len = 0;
    if (!header(&rest, tag, &len) || len > rest.n)
        return false;
    *content = {rest.p, len};
    in->p = rest.p + len;
    in->n = rest.n - len;
    return true;
}

} // namespace cf::der
