// A line as the plug-in log shows it, worked out on its own terms (for the
// fuzz targets, whose lines carry names of every kind): bytes escaped as
// "\xNN", and a line past the log's limit cut with "...".
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "cofferbox/log.h"

namespace cftest {

// The length of the well-formed UTF-8 sequence at `at` (0: none) and its
// code point; the byte ranges of the Unicode standard's table 3-7.
inline size_t utf8_sequence(const std::string &s, size_t at, uint32_t *cp)
{
    struct form {
        unsigned char lead_lo, lead_hi, second_lo, second_hi;
        size_t len;
    };
    static const form forms[] = {
        {0xc2, 0xdf, 0x80, 0xbf, 2}, {0xe0, 0xe0, 0xa0, 0xbf, 3}, {0xe1, 0xec, 0x80, 0xbf, 3},
        {0xed, 0xed, 0x80, 0x9f, 3}, {0xee, 0xef, 0x80, 0xbf, 3}, {0xf0, 0xf0, 0x90, 0xbf, 4},
        {0xf1, 0xf3, 0x80, 0xbf, 4}, {0xf4, 0xf4, 0x80, 0x8f, 4},
    };
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[at + i]); };
    for (const auto &f : forms) {
        if (byte(0) < f.lead_lo || byte(0) > f.lead_hi || s.size() - at < f.len)
            continue;
        if (byte(1) < f.second_lo || byte(1) > f.second_hi)
            return 0;
        uint32_t c = byte(0) & (0x7f >> f.len);
        for (size_t i = 1; i < f.len; ++i) {
            if ((byte(i) & 0xc0) != 0x80)
                return 0;
            c = c << 6 | (byte(i) & 0x3f);
        }
        *cp = c;
        return f.len;
    }
    return 0;
}

// `text` as the log shows it, unit by unit: a byte below 0x80 or a UTF-8
// character as it is, or escaped; a byte that is not part of well-formed
// UTF-8 escaped on its own. A cut line ends between two units.
inline std::vector<std::string> log_units(const std::string &text)
{
    static const uint32_t hidden[][2] = {
        {0x80, 0x9f}, {0x61c, 0x61c}, {0x200e, 0x200f}, {0x2028, 0x202e}, {0x2066, 0x2069}};
    std::vector<std::string> units;
    const auto escaped = [&](size_t at, size_t len) {
        static const char hex[] = "0123456789abcdef";
        std::string unit;
        for (size_t i = at; i < at + len; ++i) {
            const auto b = static_cast<unsigned char>(text[i]);
            unit += {'\\', 'x', hex[b >> 4], hex[b & 15]};
        }
        return unit;
    };
    for (size_t at = 0; at < text.size();) {
        const auto b = static_cast<unsigned char>(text[at]);
        if (b < 0x80) {
            const bool escape = b < 0x20 || b == 0x7f || b == '\\';
            units.push_back(escape ? escaped(at, 1) : text.substr(at, 1));
            ++at;
            continue;
        }
        uint32_t cp = 0;
        const size_t len = utf8_sequence(text, at, &cp);
        if (len == 0) {
            units.push_back(escaped(at, 1));
            ++at;
            continue;
        }
        bool is_hidden = false;
        for (const auto &range : hidden)
            is_hidden = is_hidden || (cp >= range[0] && cp <= range[1]);
        units.push_back(is_hidden ? escaped(at, len) : text.substr(at, len));
        at += len;
    }
    return units;
}

// The units of a line as logged when at most `max` bytes of it fit:
// whole, or as many whole units as leave room for "...".
inline std::string log_fitted(const std::vector<std::string> &units, size_t max)
{
    std::string whole;
    for (const auto &u : units)
        whole += u;
    if (whole.size() <= max)
        return whole;
    std::string cut;
    for (const auto &u : units) {
        if (cut.size() + u.size() > max - 3)
            break;
        cut += u;
    }
    return cut + "...";
}

// The line `line` (tag and message) as logged, memory for it given.
inline std::string as_logged(const std::string &line)
{
    return log_fitted(log_units(line), cf::log_line_max - 1);
}

} // namespace cftest
