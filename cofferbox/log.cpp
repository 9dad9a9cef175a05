#include "cofferbox/log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include "cofferbox/host.h"
#include "cofferbox/sys.h"
#include "cofferbox/util.h"

namespace cf {
namespace {

constexpr char cut_mark[] = "...";
constexpr size_t cut_mark_len = sizeof cut_mark - 1;

// The length of the well-formed UTF-8 character at `p` (of `left` bytes) and
// its code point; 0 when `p` starts none (overlong forms, surrogates and
// code points past U+10FFFF are not well-formed).
size_t utf8_char(const unsigned char *p, size_t left, uint32_t *cp)
{
    const unsigned lead = p[0];
    size_t len;
    uint32_t c;
    unsigned lo = 0x80, hi = 0xbf; // the range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
        len = 2;
        c = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        len = 3;
        c = lead & 0x0f;
        lo = lead == 0xe0 ? 0xa0 : lo;
        hi = lead == 0xed ? 0x9f : hi;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        len = 4;
        c = lead & 0x07;
        lo = lead == 0xf0 ? 0x90 : lo;
        hi = lead == 0xf4 ? 0x8f : hi;
    } else {
        return 0;
    }
    if (left < len)
        return 0;
    for (size_t i = 1; i < len; ++i) {
        const unsigned next = p[i];
        if (next < lo || next > hi)
            return 0;
        lo = 0x80;
        hi = 0xbf;
        c = c << 6 | (next & 0x3f);
    }
    *cp = c;
    return len;
}

// Code points that end a line or change how the text around them reads:
// the C1 controls, the line and paragraph separators, the bidirectional
// marks, embeddings, overrides and isolates.
bool is_hidden(uint32_t cp)
{
    return (cp >= 0x80 && cp <= 0x9f) || cp == 0x61c || cp == 0x200e || cp == 0x200f ||
           (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

// The unit of text at `p`: one byte, or one UTF-8 character. Sets its
// length; true when it is written escaped.
bool next_unit(const unsigned char *p, size_t left, size_t *len)
{
    *len = 1;
    if (p[0] < 0x80)
        return p[0] < 0x20 || p[0] == 0x7f || p[0] == '\\';
    uint32_t cp;
    const size_t n = utf8_char(p, left, &cp);
    if (n == 0)
        return true;
    *len = n;
    return is_hidden(cp);
}

// Writes the escaped form of text[0, len) into `out` unit by unit while
// whole units fit in `room` bytes; with `out` null it only counts. Returns
// the bytes written (or counted).
size_t escape(const char *text, size_t len, char *out, size_t room)
{
    static constexpr char hex[] = "0123456789abcdef";
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    size_t at = 0;
    for (size_t i = 0; i < len;) {
        size_t n;
        const bool escaped = next_unit(p + i, len - i, &n);
        const size_t need = escaped ? 4 * n : n;
        if (need > room - at)
            break;
        if (out && escaped) {
            for (size_t k = 0; k < n; ++k) {
                char *const e = out + at + 4 * k;
                e[0] = '\\';
                e[1] = 'x';
                e[2] = hex[p[i + k] >> 4];
                e[3] = hex[p[i + k] & 0xf];
            }
        } else if (out) {
            memcpy(out + at, p + i, n);
        }
        at += need;
        i += n;
    }
    return at;
}

// Hands one finished line to the sinks that take it.
__attribute__((format(printf, 4, 5))) void to_sinks(bool to_stderr, bool to_syslog, int priority,
                                                    const char *fmt, ...)
{
    va_list args;
    if (to_stderr) {
        va_start(args, fmt);
        sys::log_stderr(fmt, args);
        va_end(args);
    }
    if (to_syslog) {
        va_start(args, fmt);
        sys::log_syslog(priority, fmt, args);
        va_end(args);
    }
}

} // namespace

void log(level lvl, const char *fmt, ...)
{
    const auto threshold = static_cast<uint8_t>(lvl);
    const bool to_stderr = sr_ll_stderr >= threshold;
    const bool to_syslog = sr_ll_syslog >= threshold;
    if (!to_stderr && !to_syslog)
        return;
    const int priority = lvl == level::err ? LOG_ERR : lvl == level::inf ? LOG_INFO : LOG_DEBUG;

    // The line as formatted: on the stack, or on the heap when longer.
    char raw_stack[log_stack_line];
    va_list args;
    va_start(args, fmt);
    const int formatted = vsnprintf(raw_stack, sizeof raw_stack, fmt, args);
    va_end(args);
    const char *raw = raw_stack;
    size_t raw_len;
    bool cut;
    unique_cstr raw_heap;
    if (formatted < 0) { // not seen with the plug-in's formats: the format itself
        raw = fmt;
        raw_len = strlen(fmt);
        cut = true;
    } else if (static_cast<size_t>(formatted) < sizeof raw_stack) {
        raw_len = static_cast<size_t>(formatted);
        cut = false;
    } else {
        // Escaping never shortens a line: more than its longest is of no use.
        const auto length = static_cast<size_t>(formatted);
        const size_t want = length < log_line_max ? length : log_line_max - 1;
        raw_heap.reset(static_cast<char *>(sys::log_malloc(want + 1)));
        raw_len = sizeof raw_stack - 1;
        if (raw_heap) {
            va_start(args, fmt);
            vsnprintf(raw_heap.get(), want + 1, fmt, args);
            va_end(args);
            raw = raw_heap.get();
            raw_len = want;
        }
        cut = raw_len < length;
    }

    const size_t escaped_len = escape(raw, raw_len, nullptr, SIZE_MAX);
    if (!cut && escaped_len == raw_len) {
        to_sinks(to_stderr, to_syslog, priority, "%s", raw);
        return;
    }

    // The escaped line, on the stack when it fits there.
    const size_t whole = escaped_len + (cut ? cut_mark_len : 0) + 1;
    size_t size = whole < log_line_max ? whole : log_line_max;
    char out_stack[log_stack_line];
    char *out = out_stack;
    unique_cstr out_heap;
    if (size > sizeof out_stack) {
        out_heap.reset(static_cast<char *>(sys::log_malloc(size)));
        if (out_heap)
            out = out_heap.get();
        else
            size = sizeof out_stack;
    }
    cut = cut || whole > size;
    size_t at = escape(raw, raw_len, out, size - 1 - (cut ? cut_mark_len : 0));
    if (cut) {
        memcpy(out + at, cut_mark, cut_mark_len);
        at += cut_mark_len;
    }
    out[at] = '\0';
    to_sinks(to_stderr, to_syslog, priority, "%s", out);
}

} // namespace cf
