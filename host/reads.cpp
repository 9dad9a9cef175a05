// A client's reads: a get of running (with the data providers' state) or
// startup, the export of a whole datastore, and the wait for a path to
// appear in one.
#include "host/errors.h"
#include "host/export.h"
#include "host/records.h"
#include "host/state.h"

#include <unordered_set>

namespace srh {

namespace {

bool only_leaves(const ly_set *targets)
{
    for (uint32_t i = 0; i < targets->count; ++i)
        if (!(targets->snodes[i]->nodetype & (LYS_LEAF | LYS_LEAFLIST)))
            return false;
    return targets->count > 0;
}

using node_set = std::unordered_set<const lyd_node *>;

// Frees every sibling from `first` on that is neither selected nor above a
// selected node, and does the same below those above one, where a list
// instance keeps its keys. A selected node keeps everything below it.
// Gives a sibling that stays, or null.
lyd_node *keep_siblings(lyd_node *first, const node_set &selected, const node_set &above)
{
    lyd_node *kept = nullptr;
    for (lyd_node *n = first, *next; n; n = next) {
        next = n->next;
        // Only the siblings below a node above a selected one are ever
        // looked at after the top: a key among them is its list's.
        if (selected.count(n) || lysc_is_key(n->schema)) {
            kept = n;
        } else if (above.count(n)) {
            keep_siblings(lyd_child(n), selected, above);
            kept = n;
        } else {
            lyd_free_tree(n);
        }
    }
    return kept;
}

// Turns the read's own copy of the data into its result: the nodes that
// `set` selects, each with its ancestors and everything below it. No copy
// is made; what the read does not ask for is freed.
void keep_selected(owned_tree &data, const ly_set *set)
{
    const node_set selected(set->dnodes, set->dnodes + set->count);
    node_set above;
    for (const lyd_node *n : selected)
        for (const lyd_node *up = lyd_parent(n); up && above.insert(up).second;
             up = lyd_parent(up)) {
        }
    lyd_node *kept = keep_siblings(data.first, selected, above);
    data.first = kept ? top_first(kept) : nullptr;
}

int get(sr_session_ctx_t *session, const char *xpath, srh_format_t format, char **text)
{
    if (!session || !xpath || !text)
        return fail(SR_ERR_INVAL_ARG, "a read needs a session, a path and a place for the text");
    request_guard request(session);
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

    if (data.first) {
        owned_set set;
        if (lyd_find_xpath(data.first, xpath, set.out()) != LY_SUCCESS)
            return fail(SR_ERR_INVAL_ARG,
                        std::string("bad path \"") + xpath + "\": " + ly_detail(ctx));
        keep_selected(data, set.get());
    }
    // As sr_get_item in 0.7: a read of leaves that finds no value at all
    // is "not found", not an empty answer.
    if (!data.first && only_leaves(targets.get()))
        return fail(SR_ERR_NOT_FOUND, std::string("no value at \"") + xpath + "\"");
    return print_tree(ctx, data.first, format, text);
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
