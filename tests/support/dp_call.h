// Calls a data-provider callback with the arguments that the sysrepo 0.7
// release of this build passes (0.7.5 added a request id, 0.7.7 the
// original path, both before the private context).
#pragma once

#include "cofferbox/host.h"

namespace cftest {

inline int call_provider(sr_dp_get_items_cb cb, const char *xpath, sr_val_t **values, size_t *count,
                         void *private_ctx)
{
#if CF_SR_PATCH >= 7
    return cb(xpath, values, count, 1, xpath, private_ctx);
#elif CF_SR_PATCH >= 5
    return cb(xpath, values, count, 1, private_ctx);
#else
    return cb(xpath, values, count, private_ctx);
#endif
}

} // namespace cftest
