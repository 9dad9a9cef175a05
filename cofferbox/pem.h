// The two encodings inside a key file: the base64 text of its PEM body and
// the DER that the text decodes to. Everything here works only within the
// bytes it is given and logs nothing.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace cf::pem {

// Whether `text` (`len` bytes) is base64 text in lines: characters of the
// base64 alphabet in whole groups of four, "=" padding only at the end of
// the last group, and line breaks (a line feed, or a carriage return right
// before one) anywhere. True with *chars set to the number of characters
// without the line breaks, padding included; false with *bad_at set to the
// offset of the first byte that breaks the rule (`len` when the text ends
// inside a group).
bool base64_check(const char *text, size_t len, size_t *chars, size_t *bad_at);

// Decodes text that base64_check() took into `out`, at most `cap` bytes,
// and returns how many it wrote. `out` may be `text` itself: no byte is
// written before the characters it comes from have been read.
size_t base64_decode(const char *text, size_t len, uint8_t *out, size_t cap);

} // namespace cf::pem

namespace cf::der {

// A stretch of DER bytes.
struct span {
    const uint8_t *p;
    size_t n;
};

// Tag numbers of the universal types the key files use.
constexpr uint8_t integer = 0x02, bit_string = 0x03, octet_string = 0x04, null = 0x05,
                  object_id = 0x06, sequence = 0x30;

// Reads the identifier and length at the start of `in`: true when the tag
// is `tag` and the length is definite and in its shortest form, with *len
// set to the length and `in` moved past the two (the content may lie beyond
// `in`). False, with nothing changed, otherwise.
bool header(span *in, uint8_t tag, size_t *len);

// The element of tag `tag` at the start of `in`, its content within `in`:
// true with *content set and `in` moved past the element. False, with
// nothing changed, otherwise.
bool take(span *in, uint8_t tag, span *content);

} // namespace cf::der
