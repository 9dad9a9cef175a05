// How the host library reports a failure: the detail for srh_last_error(),
// and the guard that keeps every exception inside the library.
#pragma once

#include <libyang/libyang.h>

#include <new>
#include <string>

#include <sysrepo.h>

namespace srh {

// Records the detail of a failure for srh_last_error() and returns `rc`.
int fail(int rc, std::string detail);
void clear_error();
const std::string &last_error_text();

// Runs the body of an exported function; no exception crosses the C
// boundary.
template <class F> int guarded(F &&body)
{
    try {
        clear_error();
        return body();
    } catch (const std::bad_alloc &) {
        return fail(SR_ERR_NOMEM, "out of memory");
    } catch (...) {
        return fail(SR_ERR_INTERNAL, "unexpected failure inside the host library");
    }
}
// The calling thread's last libyang error of `ctx`, with its data path.
std::string ly_detail(const ly_ctx *ctx);
// A libyang failure as the sysrepo code that fits it, detail recorded.
int ly_fail(const ly_ctx *ctx, LY_ERR err, const std::string &what);

} // namespace srh
