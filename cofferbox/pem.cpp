#include "cofferbox/pem.h"

namespace {

// The value of each byte as a base64 character, or -1.
struct sextets {
    signed char value[256];
    constexpr sextets() : value()
    {
        constexpr char alphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (signed char &v : value)
            v = -1;
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    }
};
constexpr sextets table;

int sextet(char c) { return table.value[static_cast<unsigned char>(c)]; }

} // namespace

namespace cf::pem {

bool base64_check(const char *text, size_t len, size_t *chars, size_t *bad_at)
{
    size_t count = 0;
    size_t i = 0;
    // The characters before any padding, then the padding and what follows.
    for (; i < len; ++i) {
        if (sextet(text[i]) >= 0)
            ++count;
        else if (text[i] != '\n' && !(text[i] == '\r' && i + 1 < len && text[i + 1] == '\n'))
            break;
    }
    // "=" as a group's third character (then one more), or as its fourth.
    size_t pad = 0;
    for (; i < len; ++i) {
        const char c = text[i];
        if (c == '\n' || (c == '\r' && i + 1 < len && text[i + 1] == '\n'))
            continue;
        if (c != '=' || (count + pad) % 4 < 2 || (pad == 1 && (count + pad) % 4 != 3) || pad == 2)
            break;
        ++pad;
    }
    if (i < len || (count + pad) % 4 != 0) {
        *bad_at = i;
        return false;
    }
    *chars = count + pad;
    return true;
}

size_t base64_decode(const char *text, size_t len, uint8_t *out, size_t cap)
{
    size_t written = 0;
    uint32_t group = 0;
    int have = 0;
    for (size_t i = 0; i < len; ++i) {
        const int v = sextet(text[i]);
        if (v < 0)
            continue; // line breaks, and the padding that ends the text
        group = group << 6 | static_cast<uint32_t>(v);
        if (++have < 4)
            continue;
        if (cap - written < 3) {
            have = 4; // the group is cut by the cap below
            break;
        }
        out[written] = static_cast<uint8_t>(group >> 16);
        out[written + 1] = static_cast<uint8_t>(group >> 8);
        out[written + 2] = static_cast<uint8_t>(group);
        written += 3;
        have = 0;
        group = 0;
    }
    // A last group of two, three (padded) or four (cut) characters gives
    // its first one, two or three bytes, as far as the cap allows.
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
