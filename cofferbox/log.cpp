#include "cofferbox/log.h"

#include <syslog.h>

#include "cofferbox/host.h"
#include "cofferbox/sys.h"

namespace cf {

void log(level lvl, const char *fmt, ...)
{
    const auto threshold = static_cast<uint8_t>(lvl);
    if (sr_ll_stderr >= threshold) {
        va_list args;
        va_start(args, fmt);
        sys::log_stderr(fmt, args);
        va_end(args);
    }
    if (sr_ll_syslog >= threshold) {
        const int priority = lvl == level::err ? LOG_ERR : lvl == level::inf ? LOG_INFO : LOG_DEBUG;
        va_list args;
        va_start(args, fmt);
        sys::log_syslog(priority, fmt, args);
        va_end(args);
    }
}

} // namespace cf
