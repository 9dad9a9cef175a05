// The host library's own log lines, on the sinks and levels that
// sr_log_stderr and sr_log_syslog set.
#pragma once

namespace srh {

enum class level { err = 1, wrn = 2, inf = 3, dbg = 4 };
void log(level lvl, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

} // namespace srh
