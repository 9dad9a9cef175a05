// The host library's own log lines, on standard error and syslog at the
// levels of the two bytes that the interface exports.
#include "host/log.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <syslog.h>

#include <sysrepo/plugins.h>

#include "host/export.h"

extern "C" {
__attribute__((visibility("default"))) volatile uint8_t sr_ll_stderr = 0;
__attribute__((visibility("default"))) volatile uint8_t sr_ll_syslog = 0;
}

namespace srh {

void log(level lvl, const char *fmt, ...)
{
    const auto threshold = static_cast<uint8_t>(lvl);
    if (sr_ll_stderr < threshold && sr_ll_syslog < threshold)
        return;
    static const char *const tags[] = {"", "ERR", "WRN", "INF", "DBG"};
    char msg[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(msg, sizeof msg, fmt, args);
    va_end(args);
    if (sr_ll_stderr >= threshold)
        fprintf(stderr, "[%s] host: %s\n", tags[threshold], msg);
    if (sr_ll_syslog >= threshold) {
        static const int priorities[] = {0, LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG};
        syslog(priorities[threshold], "[%s] host: %s", tags[threshold], msg);
    }
}

} // namespace srh

SRH_EXPORT void sr_log_stderr(sr_log_level_t log_level) { sr_ll_stderr = log_level; }

SRH_EXPORT void sr_log_syslog(sr_log_level_t log_level) { sr_ll_syslog = log_level; }
