// The detail of a failure, kept per thread for srh_last_error(),
// libyang's failures as sysrepo codes, and sr_strerror's texts.
#include "host/errors.h"

#include "host/export.h"
#include "interface/sr07_impl.h"

namespace srh {

namespace {
// Every thread writes only its own copy, so no lock is needed; guarded() empties it before running
// a body.
thread_local std::string last_error;
} // namespace

int fail(int rc, std::string detail)
{
    last_error = std::move(detail);
    return rc;
}

void clear_error() { last_error.clear(); }

const std::string &last_error_text() { return last_error; }

std::string ly_detail(const ly_ctx *ctx)
{
    const char *msg = ly_errmsg(ctx);
    // ly_errmsg() gives null when no error is recorded, and a std::string can't be built from
    // null.
    std::string text = msg ? msg : "unknown libyang error";
    const char *path = ly_errpath(ctx);
    if (path && *path)
        text += std::string(" (") + path + ")";
    return text;
}

int ly_fail(const ly_ctx *ctx, LY_ERR err, const std::string &what)
{
    int rc;
    switch (err) {
    case LY_EMEM:
        rc = SR_ERR_NOMEM;
        break;
    case LY_EVALID:
        // The validation code tells a faulty XPath from data that breaks the schema.
        rc = ly_vecode(ctx) == LYVE_XPATH ? SR_ERR_BAD_ELEMENT : SR_ERR_VALIDATION_FAILED;
        break;
    case LY_ENOTFOUND:
        rc = SR_ERR_BAD_ELEMENT;
        break;
    case LY_EEXIST:
        rc = SR_ERR_DATA_EXISTS;
        break;
    case LY_EINVAL:
        rc = SR_ERR_INVAL_ARG;
        break;
    default:
        rc = SR_ERR_INTERNAL;
        break;
    }
    // Reads the context's latest error, so call this before another libyang call on this thread
    // replaces it.
    return fail(rc, what + ": " + ly_detail(ctx));
}

} // namespace srh

// The pointer goes stale at this thread's next fail() or clear_error(); without a failure the text
// is empty, not null.
SRH_EXPORT const char *srh_last_error(void) { return srh::last_error_text().c_str(); }

SRH_EXPORT const char *sr_strerror(int err_code) { return sr07_error_text(err_code); }
