// A client's reads: a get of running (with the data providers' state) or
// startup, the export of a whole datastore, and the wait for a path to
// appear in one.
#include "host/errors.h"
#include "host/export.h"
#include "host/records.h"
#include "host/state.h"

namespace srh {

namespace {

bool only_leaves(const ly_set *targets)
{
    for (uint32_t i = 0; i < targets->count; ++i)
        if (!(targets->snodes[i]->nodetype & (LYS_LEAF | LYS_LEAFLIST)))
            return false;
    return targets->count > 0;
}

int get(sr_session_ctx_t *session, const char *xpath, srh_format_t format, char **text)
{
    if (!session || !xpath || !text)
        return fail(SR_ERR_INVAL_ARG, "a read needs a session, a path and a place for the text");
    sr_conn_ctx_t *conn = session->conn;
    const ly_ctx *ctx = conn->ctx;
    sr_datastore_t ds;
    {
        std::lock_guard lock(session->m);
        ds = session->ds;
    }
    owned_set targets;
    if (lys_find_xpath(ctx, nullptr, xpath, 0, targets.out()) != LY_SUCCESS)
        return fail(SR_ERR_INVAL_ARG, std::string("bad path \"") + xpath + "\": " + ly_detail(ctx));
    owned_tree data;
    {
        std::lock_guard lock(conn->ds_m);
        data.first = dup_tree(conn->ds[ds]).release();
    }
    if (ds == SR_DS_RUNNING)
        add_state(conn, data, targets.get(), xpath);

    owned_tree result;
    if (data.first) {
        owned_set set;
        if (lyd_find_xpath(data.first, xpath, set.out()) != LY_SUCCESS)
            return fail(SR_ERR_INVAL_ARG,
                        std::string("bad path \"") + xpath + "\": " + ly_detail(ctx));
        for (uint32_t i = 0; i < set->count; ++i) {
            bool inside = false; // printed with a selected ancestor anyway
            for (lyd_node *up = lyd_parent(set->dnodes[i]); up && !inside; up = lyd_parent(up))
                inside = ly_set_contains(set.get(), up, nullptr);
            if (inside)
                continue;
            lyd_node *copy = nullptr;
            LY_ERR err = lyd_dup_single(
                set->dnodes[i], nullptr,
                LYD_DUP_RECURSIVE | LYD_DUP_WITH_PARENTS | LYD_DUP_WITH_FLAGS, &copy);
            if (err == LY_SUCCESS)
                err = lyd_merge_siblings(&result.first, top_first(copy), LYD_MERGE_DESTRUCT);
            if (err != LY_SUCCESS)
                return ly_fail(ctx, err, "cannot collect the result");
        }
    }
    // As sr_get_item in 0.7: a read of leaves that finds no value at all
    // is "not found", not an empty answer.
    if (!result.first && only_leaves(targets.get()))
        return fail(SR_ERR_NOT_FOUND, std::string("no value at \"") + xpath + "\"");
    return print_tree(ctx, result.first, format, text);
}

int await(sr_conn_ctx_t *conn, sr_datastore_t ds, const char *xpath, unsigned timeout_ms)
{
    if (!conn || !xpath || (ds != SR_DS_STARTUP && ds != SR_DS_RUNNING))
        return fail(SR_ERR_INVAL_ARG, "a wait needs a connection, a datastore and a path");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock lock(conn->ds_m);
    for (;;) {
        if (conn->ds[ds]) {
            owned_set set;
            if (lyd_find_xpath(conn->ds[ds], xpath, set.out()) != LY_SUCCESS)
                return fail(SR_ERR_INVAL_ARG,
                            std::string("bad path \"") + xpath + "\": " + ly_detail(conn->ctx));
            if (set->count > 0)
                return SR_ERR_OK;
        }
        if (conn->ds_cv.wait_until(lock, deadline) == std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline)
            return fail(SR_ERR_TIME_OUT, std::string("\"") + xpath + "\" did not appear in " +
                                             std::to_string(timeout_ms) + " ms");
    }
}

} // namespace

} // namespace srh

using namespace srh;

SRH_EXPORT int srh_get(sr_session_ctx_t *session, const char *xpath, srh_format_t format,
                       char **text)
{
    return guarded([&]() -> int { return get(session, xpath, format, text); });
}

SRH_EXPORT int srh_export(sr_conn_ctx_t *conn, sr_datastore_t ds, srh_format_t format, char **text)
{
    return guarded([&]() -> int {
        if (!conn || !text || (ds != SR_DS_STARTUP && ds != SR_DS_RUNNING))
            return fail(SR_ERR_INVAL_ARG, "an export needs a connection and a datastore");
        std::lock_guard lock(conn->ds_m);
        return print_tree(conn->ctx, conn->ds[ds], format, text);
    });
}

SRH_EXPORT int srh_await(sr_conn_ctx_t *conn, sr_datastore_t ds, const char *xpath,
                         unsigned timeout_ms)
{
    return guarded([&]() -> int { return await(conn, ds, xpath, timeout_ms); });
}
