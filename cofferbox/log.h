// The plug-in log: every line goes to standard error and then to syslog, each
// gated by the host's level byte for that sink, read anew for every line.
// The tag is joined to the message at compile time.
//
// A line is formatted into a buffer of ours and escaped before either sink
// sees it, so that no name or path in it can start a line of its own or
// change how a line reads: a control byte (0x00-0x1f), DEL, the backslash,
// a C1 control (U+0080-U+009F), a line or paragraph separator (U+2028,
// U+2029), a bidirectional control (U+061C, U+200E, U+200F, U+202A-U+202E,
// U+2066-U+2069) and every byte that is not part of well-formed UTF-8 are
// written as "\xNN", one for each byte (so a backslash reads "\x5c").
// Everything else, UTF-8 text included, stays as it is.
//
// A line of up to log_stack_line bytes (its NUL included) takes no memory
// but the stack; a longer one is formatted on the heap, and one past
// log_line_max is cut to it. A line cut short, by that limit or because no
// memory could be had for it (then to what fits on the stack), ends in
// "...".
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace cf {

// A line's level is the lowest host level byte that lets it through.
enum class level : uint8_t { err = 1, inf = 3, dbg = 4 };

inline constexpr size_t log_stack_line = 512;
inline constexpr size_t log_line_max = 8192;

void log(level lvl, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

} // namespace cf

#define CF_ERR(fmt, ...) ::cf::log(::cf::level::err, "[ERR] " fmt __VA_OPT__(, ) __VA_ARGS__)
#define CF_INF(fmt, ...) ::cf::log(::cf::level::inf, "[INF] " fmt __VA_OPT__(, ) __VA_ARGS__)
#define CF_DBG(fmt, ...) ::cf::log(::cf::level::dbg, "[DBG] " fmt __VA_OPT__(, ) __VA_ARGS__)

// For messages ending in "(%s:%d)": the source file's base name and the line.
#define CF_HERE __FILE_NAME__, __LINE__
