// The plug-in log: every line goes to standard error and then to syslog, each
// gated by the host's level byte for that sink, read anew for every line.
// The tag is joined to the message at compile time, so a line needs no
// buffer of ours and can be of any length.
#pragma once

#include <stdint.h>

namespace cf {

// A line's level is the lowest host level byte that lets it through.
enum class level : uint8_t { err = 1, inf = 3, dbg = 4 };

void log(level lvl, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

} // namespace cf

#define CF_ERR(fmt, ...) ::cf::log(::cf::level::err, "[ERR] " fmt __VA_OPT__(, ) __VA_ARGS__)
#define CF_INF(fmt, ...) ::cf::log(::cf::level::inf, "[INF] " fmt __VA_OPT__(, ) __VA_ARGS__)
#define CF_DBG(fmt, ...) ::cf::log(::cf::level::dbg, "[DBG] " fmt __VA_OPT__(, ) __VA_ARGS__)

// For messages ending in "(%s:%d)": the source file's base name and the line.
#define CF_HERE __FILE_NAME__, __LINE__
