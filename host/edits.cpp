// A client's edits of a session's datastore: data merged in, and what a
// path selects deleted; both wait in the session for its commit.
#include "host/errors.h"
#include "host/export.h"
#include "host/records.h"

namespace srh {

namespace {

// Walks the siblings and everything below them, and stops at the first node that is not enabled,
// so the error names that one's path.
int check_enabled(sr_session_ctx_t *session, const lyd_node *first)
{
    for (const lyd_node *n = first; n; n = n->next) {
        if (!running_enabled(session->conn, n->schema))
            return fail(SR_ERR_INVAL_ARG,
                        "The node is not enabled in running datastore: " + instance_path(n));
        const int rc = check_enabled(session, lyd_child(n));
        if (rc != SR_ERR_OK)
            return rc;
    }
    return SR_ERR_OK;
}

int edit(sr_session_ctx_t *session, const char *data)
{
    if (!session || !data)
        return fail(SR_ERR_INVAL_ARG, "an edit needs a session and its data");
    request_guard request(session);
    std::lock_guard lock(session->m);
    if (session->read_only)
        return fail(SR_ERR_UNSUPPORTED, "a callback's session accepts read operations only");
    const ly_ctx *ctx = session->conn->ctx;
    LYD_FORMAT in_format;
    int rc = data_format(data, in_format);
    if (rc != SR_ERR_OK)
        return rc;
    lyd_node *raw = nullptr;
    // Parsed without validation, because the data may be a fragment that is valid only together
    // with what the datastore holds; commit() validates the merged result. Unknown nodes and state
    // data are rejected here already.
    const LY_ERR err = lyd_parse_data_mem(
        ctx, data, in_format, LYD_PARSE_ONLY | LYD_PARSE_STRICT | LYD_PARSE_NO_STATE, 0, &raw);
    tree parsed(raw);
    if (err != LY_SUCCESS)
        return ly_fail(ctx, err, "bad edit data");
    // Data without any nodes is accepted and adds no operation.
    if (!parsed)
        return SR_ERR_OK;
    if (session->ds == SR_DS_RUNNING) {
        rc = check_enabled(session, parsed.get());
        if (rc != SR_ERR_OK)
            return rc;
    }
    // The operation takes over the parsed tree and keeps it for the replay at commit.
    return session_add_op(session, edit_op{edit_op::merge, "", std::nullopt, 0, std::move(parsed)});
}

int delete_item(sr_session_ctx_t *session, const char *xpath, bool must_exist)
{
    if (!session || !xpath)
        return fail(SR_ERR_INVAL_ARG, "a delete needs a session and a path");
    request_guard request(session);
    std::lock_guard lock(session->m);
    if (session->read_only)
        return fail(SR_ERR_UNSUPPORTED, "a callback's session accepts read operations only");
    const ly_ctx *ctx = session->conn->ctx;
    owned_set targets;
    // Resolves the path against the schema, not the data, so a malformed path is reported as such,
    // and the nodes it could select are known even if the datastore is empty.
    if (lys_find_xpath(ctx, nullptr, xpath, 0, targets.out()) != LY_SUCCESS)
        return fail(SR_ERR_INVAL_ARG, std::string("bad path \"") + xpath + "\": " + ly_detail(ctx));
    if (session->ds == SR_DS_RUNNING)
        for (uint32_t i = 0; i < targets->count; ++i)
            if (!running_enabled(session->conn, targets->snodes[i]))
                return fail(SR_ERR_INVAL_ARG, "The node is not enabled in running datastore");
    // The strict flag is what makes apply_op report an empty selection as an error.
    const int rc =
        session_add_op(session, edit_op{edit_op::remove, xpath, std::nullopt,
                                        must_exist ? uint32_t{SR_EDIT_STRICT} : 0u, nullptr});
    // The selection was made in the session's edited copy. An entry set earlier in the same edit
    // can thus be deleted, and deleting an existing entry twice fails the second time if it must
    // exist.
    if (rc == SR_ERR_DATA_MISSING)
        return fail(SR_ERR_NOT_FOUND, std::string("\"") + xpath + "\" selects nothing in " +
                                          (session->ds == SR_DS_RUNNING ? "running" : "startup"));
    return rc;
}

} // namespace

} // namespace srh

using namespace srh;

SRH_EXPORT int srh_edit(sr_session_ctx_t *session, const char *data)
{
    return guarded([&]() -> int { return edit(session, data); });
}

SRH_EXPORT int srh_delete_item(sr_session_ctx_t *session, const char *xpath)
{
    return guarded([&]() -> int { return delete_item(session, xpath, false); });
}

// The existence check is repeated at commit, so if another session has removed the target by then,
// sr_commit fails with SR_ERR_DATA_MISSING.
SRH_EXPORT int srh_delete_existing(sr_session_ctx_t *session, const char *xpath)
{
    return guarded([&]() -> int { return delete_item(session, xpath, true); });
}
