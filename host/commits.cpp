// A session's pending edits (sr_set_item, the datastore switch, the
// discard) and their commit: the edit applied and validated, change events
// for the subscribers with the verifiers' answers waited for, the datastore
// stored.
#include "host/errors.h"
#include "host/export.h"
#include "host/log.h"
#include "host/records.h"
#include "host/store.h"
#include "host/values.h"

#include <algorithm>
#include <cstring>

namespace srh {

namespace {

// The path of a node's parent: the text before the last '/' that is outside
// predicates and quotes ("" for a top-level node).
std::string parent_xpath(const std::string &xpath)
{
    // A slash inside a quoted key value or a predicate is no path separator. For
    // "/m:a/b[name='x/y']/c" the loop skips the slash in 'x/y' and `last` ends at the one before
    // "c", which gives "/m:a/b[name='x/y']".
    size_t last = std::string::npos;
    int depth = 0;
    char quote = 0;
    for (size_t i = 0; i < xpath.size(); ++i) {
        const char c = xpath[i];
        // Inside quotes only the same quote character counts, so a ], / or the other kind of quote
        // in a key value changes neither `depth` nor `last`.
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '[') {
            ++depth;
        } else if (c == ']') {
            --depth;
        } else if (c == '/' && depth == 0) {
            last = i;
        }
    }
    // For "/m:top" the last slash is at index 0, so the result is "" just as for a path without a
    // slash; apply_op takes "" to mean that there is no parent to look for.
    return last == std::string::npos ? std::string() : xpath.substr(0, last);
}

// --- edits ---------------------------------------------------------------------

int apply_op(const ly_ctx *ctx, lyd_node *&first, const edit_op &op)
{
    // Each operation runs through here at least twice: when session_add_op tries it on the
    // session's copy, and when commit() replays it on the datastore's state at that time. It must
    // therefore leave `op` unchanged, and its checks can pass the first time and fail the second.
    // `first` is null for an empty tree and may point to another node afterwards.
    switch (op.kind) {
    case edit_op::set: {
        lyd_node *found = nullptr;
        const bool exists =
            first && lyd_find_path(first, op.xpath.c_str(), 0, &found) == LY_SUCCESS;
        if ((op.opts & SR_EDIT_STRICT) && exists)
            return fail(SR_ERR_DATA_EXISTS, "\"" + op.xpath + "\" exists already");
        // Without this option lyd_new_path2 creates missing parents itself. A top-level node has
        // no parent and passes.
        if ((op.opts & SR_EDIT_NON_RECURSIVE) && !exists) {
            const std::string parent = parent_xpath(op.xpath);
            if (!parent.empty() &&
                !(first && lyd_find_path(first, parent.c_str(), 0, &found) == LY_SUCCESS))
                return fail(SR_ERR_DATA_MISSING, "the parent of \"" + op.xpath + "\" is missing");
        }
        lyd_node *created = nullptr;
        // An empty tree gives libyang no node to take the context from, so `ctx` is passed only
        // then. LYD_NEW_PATH_UPDATE lets a set on an existing leaf change its value instead of
        // failing.
        const LY_ERR err = lyd_new_path2(
            first, first ? nullptr : ctx, op.xpath.c_str(), op.value ? op.value->c_str() : nullptr,
            0, LYD_ANYDATA_STRING, LYD_NEW_PATH_UPDATE, &created, nullptr);
        if (err != LY_SUCCESS)
            return ly_fail(ctx, err, "cannot set \"" + op.xpath + "\"");
        // In an empty tree `created`, the topmost new node, is the only way in. In a filled one a
        // new top-level node may be placed before the old first sibling, so the start of the tree
        // is looked up again.
        first = top_first(first ? first : created);
        return SR_ERR_OK;
    }
    case edit_op::merge: {
        // Without the destructive merge option libyang copies from op.data and leaves it intact,
        // which the later replay in commit() relies on.
        const LY_ERR err = lyd_merge_siblings(&first, op.data.get(), 0);
        if (err != LY_SUCCESS)
            return ly_fail(ctx, err, "cannot merge the edit");
        return SR_ERR_OK;
    }
    case edit_op::remove: {
        owned_set set;
        if (first && lyd_find_xpath(first, op.xpath.c_str(), set.out()) != LY_SUCCESS)
            return ly_fail(ctx, ly_errcode(ctx), "cannot select \"" + op.xpath + "\"");
        // An empty tree leaves the set unfilled; that counts as selecting nothing, as does a set
        // with no nodes.
        const bool none = !set || set->count == 0;
        if (set)
            free_nodes(first, set.get());
        // Removing what is not there succeeds unless the operation is strict; delete_item sets
        // that flag when the target must exist.
        if (none && (op.opts & SR_EDIT_STRICT))
            return fail(SR_ERR_DATA_MISSING, "\"" + op.xpath + "\" does not exist");
        return SR_ERR_OK;
    }
    }
    return SR_ERR_INTERNAL;
}

} // namespace

// Tries the operation on a copy of the session's edited tree and keeps it only if it succeeds, so
// a failing operation leaves the earlier edits as they were. The callers hold session->m, which
// guards `work`, `ops` and `has_work`.
int session_add_op(sr_session_ctx_t *session, edit_op op)
{
    sr_conn_ctx_t *conn = session->conn;
    const sr_datastore_t ds = session->ds;
    // The first edit takes a copy of the datastore, and later ones build on it. Commits of other
    // sessions do not show up in this copy; commit() allows for that by replaying the operations
    // on a fresh one.
    if (!session->has_work[ds]) {
        std::lock_guard lock(conn->ds_m);
        session->work[ds] = dup_tree(conn->ds[ds]);
        session->has_work[ds] = true;
    }
    owned_tree trial(dup_tree(session->work[ds].get()).release());
    const int rc = apply_op(conn->ctx, trial.first, op);
    if (rc != SR_ERR_OK)
        return rc;
    // `work` and `ops` change together: the tree is what the next operation is tried on, the list
    // is what commit() replays.
    session->work[ds].reset(trial.release());
    session->ops[ds].push_back(std::move(op));
    return SR_ERR_OK;
}

namespace {

// Forgets the pending edit of one datastore; that of the other stays. With has_work cleared, the
// next edit starts from a new copy of the datastore. The caller holds session->m.
void drop_edit(sr_session_ctx_t *session, sr_datastore_t ds)
{
    session->ops[ds].clear();
    session->work[ds].reset();
    session->has_work[ds] = false;
}

// --- change events -------------------------------------------------------------

void collect_changed(const lyd_node *first, bool inherited, std::vector<const lysc_node *> &out)
{
    // Gathers the schema nodes that the diff marks as changed. A node with the operation "none" is
    // there only to lead to a change below it: if a container has "none" and one leaf in it
    // "replace", only the leaf is collected. Below a changed node everything counts as changed
    // through `inherited`, whether or not it carries an operation itself.
    for (const lyd_node *n = first; n; n = n->next) {
        // Implicit nodes (empty containers, defaults) that a created parent
        // carries are no change of their own.
        if (n->flags & LYD_DEFAULT)
            continue;
        bool changed = inherited;
        if (!changed) {
            const lyd_meta *meta = lyd_find_meta(n->meta, nullptr, "yang:operation");
            changed = meta && strcmp(lyd_get_meta_value(meta), "none") != 0;
        }
        if (changed)
            out.push_back(n->schema);
        collect_changed(lyd_child(n), changed, out);
    }
}

// Returns shared pointers, so the list stays usable after sub_m is released, when the callbacks
// run.
std::vector<sub_ptr> subs_to_notify(sr_conn_ctx_t *conn, const lyd_node *diff)
{
    std::vector<const lysc_node *> changed;
    collect_changed(diff, false, changed);
    std::vector<sub_ptr> out;
    std::lock_guard lock(conn->sub_m);
    for (const auto &sub : conn->subs) {
        if (sub->kind != sub_kind::change)
            continue;
        for (const lysc_node *c : changed)
            if (schema_covers(sub->snode, c)) {
                out.push_back(sub);
                // One match is enough: a subscriber is listed once however many of its nodes
                // changed.
                break;
            }
    }
    // Higher priorities come first, and equal ones keep their order in conn->subs: priorities 0,
    // 10, 0 are called as second, first, third.
    std::stable_sort(out.begin(), out.end(),
                     [](const sub_ptr &a, const sub_ptr &b) { return a->priority > b->priority; });
    return out;
}

const char *event_name(sr_notif_event_t event)
{
    switch (event) {
    case SR_EV_VERIFY:
        return "verify";
    case SR_EV_APPLY:
        return "apply";
    case SR_EV_ABORT:
        return "abort";
    default:
        return "enabled";
    }
}

// Passes on the callback's return code, which verify() takes as the verdict and post_event
// ignores. The callback gets the connection's read-only event session, so edits and commits
// through it are refused.
int deliver(sr_conn_ctx_t *conn, const sub_ptr &sub, sr_notif_event_t event)
{
    log(level::dbg, "Change event %s for \"%s\".", event_name(event), sub->xpath.c_str());
    return sub->cb.change(conn->event_session.get(), sub->xpath.c_str(), event, sub->private_ctx);
}

// Queues the event for the event thread and does not wait for it. The closure owns the list, as
// the caller may have returned by the time it runs.
void post_event(sr_conn_ctx_t *conn, std::vector<sub_ptr> subs, sr_notif_event_t event)
{
    if (subs.empty())
        return;
    conn->events->post([conn, subs = std::move(subs), event] {
        for (const auto &sub : subs)
            call_sub(conn, sub, [&] { deliver(conn, sub, event); });
    });
}

// What one verify round yields. `refused_by` has a meaning only if `rc` is an error; `verified`
// lists those that accepted before the round ended, who must hear of an abort if the commit fails
// later.
struct verdicts {
    int rc = SR_ERR_OK;
    std::string refused_by;
    std::vector<sub_ptr> verified;
};

// Delivers SR_EV_VERIFY on the event thread and waits for the verdicts, at
// most the commit timeout for all of them together.
int verify(sr_conn_ctx_t *conn, const std::vector<sub_ptr> &subs, std::vector<sub_ptr> &verified)
{
    // Shared ownership, and the copy of `subs` in the closure, keep the round independent of this
    // function's locals if the wait times out first.
    auto h = std::make_shared<handoff<verdicts>>();
    std::unique_lock<std::mutex> lock;
    const bool done = run_on(
        *conn->events, h,
        [conn, subs](handoff<verdicts> &state) {
            verdicts got;
            for (const auto &sub : subs) {
                // Asked before each subscriber, so a round whose result nobody wants any more
                // calls no further callbacks.
                if (!state.wanted())
                    return;
                // Such a subscriber has no say and is not added to `verified`, so it gets no abort
                // either; it is still in the list that receives SR_EV_APPLY.
                if (sub->opts & SR_SUBSCR_APPLY_ONLY)
                    continue;
                int rc = SR_ERR_OK;
                // If call_sub does not make the call, the subscriber counts neither as accepting
                // nor as refusing.
                if (!call_sub(conn, sub, [&] { rc = deliver(conn, sub, SR_EV_VERIFY); }))
                    continue;
                // The first refusal ends the round. If A accepts and B refuses, C is never asked,
                // and only A is in `verified`: B gets no abort for a change it turned down itself.
                if (rc != SR_ERR_OK) {
                    got.rc = rc;
                    got.refused_by = sub->xpath;
                    break;
                }
                got.verified.push_back(sub);
            }
            std::lock_guard result_lock(state.m);
            state.result = std::move(got);
        },
        conn->commit_timeout(), lock);
    if (!done)
        return fail(SR_ERR_TIME_OUT, "the change subscribers did not answer within " +
                                         seconds_text(conn->commit_timeout()));
    // Copied before the verdict is looked at, because the caller needs the list after a refusal
    // too, to send the aborts.
    verified = h->result.verified;
    if (h->result.rc != SR_ERR_OK)
        return fail(SR_ERR_OPERATION_FAILED, "the subscriber of \"" + h->result.refused_by +
                                                 "\" refused the change (" +
                                                 sr_strerror(h->result.rc) + ")");
    return SR_ERR_OK;
}

// Replays the edit, validates it, has it verified, stores it and only then swaps it in. A failure
// on the way leaves the datastore in memory and the session's pending edit as they were, so the
// client can commit again or discard. The caller holds session->m.
int commit(sr_session_ctx_t *session)
{
    sr_conn_ctx_t *conn = session->conn;
    const ly_ctx *ctx = conn->ctx;
    const sr_datastore_t ds = session->ds;
    if (session->ops[ds].empty())
        return SR_ERR_OK;

    // Held until the function returns, so the tree that is copied, compared and finally replaced
    // stays the same throughout. This wait and the one in verify() each get the full commit
    // timeout.
    timed_guard commit_lock(conn->commit_m);
    if (!commit_lock.try_lock_for(conn->commit_timeout()))
        return fail(SR_ERR_TIME_OUT, "the datastores stayed locked by another commit");

    // Only commits change the trees, but readers walk them under the
    // datastore lock at the same time, and libyang does not promise that
    // two walks of one tree may overlap: every read of them takes the lock.
    owned_tree next;
    {
        // Starts from the datastore as it is now, not from session->work, which may be older. If
        // another session has committed /m:b since this one set /m:a, the result holds both.
        std::lock_guard lock(conn->ds_m);
        next.first = dup_tree(conn->ds[ds]).release();
    }
    for (const auto &op : session->ops[ds]) {
        const int rc = apply_op(ctx, next.first, op);
        if (rc != SR_ERR_OK)
            return rc;
    }
    // Takes the address of the tree's start because validation can add default nodes. Only modules
    // that have data in the tree are validated, and state data is rejected.
    LY_ERR err =
        lyd_validate_all(&next.first, ctx, LYD_VALIDATE_PRESENT | LYD_VALIDATE_NO_STATE, nullptr);
    if (err != LY_SUCCESS)
        return fail(SR_ERR_VALIDATION_FAILED, "the edit is not valid: " + ly_detail(ctx));

    lyd_node *raw_diff = nullptr;
    {
        std::lock_guard lock(conn->ds_m);
        err = lyd_diff_siblings(conn->ds[ds], next.first, 0, &raw_diff);
    }
    // Takes ownership before `err` is checked, so the diff is freed on every way out.
    tree diff(raw_diff);
    if (err != LY_SUCCESS)
        return ly_fail(ctx, err, "cannot compare the edit with the datastore");
    // Reached, for example, when a leaf was set to the value it already has.
    if (!diff) {
        drop_edit(session, ds); // no change: nobody is told, nothing stored
        return SR_ERR_OK;
    }

    // Only changes of running are announced. For startup the list stays empty, which skips the
    // verify round and makes the post_event calls below do nothing.
    std::vector<sub_ptr> notify;
    if (ds == SR_DS_RUNNING)
        notify = subs_to_notify(conn, diff.get());
    std::vector<sub_ptr> verified;
    if (!notify.empty()) {
        if (in_callback()) {
            // As in 0.7: the commit waits for this process's own verify
            // callback, which can't run while a callback of it runs.
            std::unique_lock life(conn->life_m);
            // destroy() sets `closing` and signals life_cv, which ends this wait early, so that a
            // disconnect is not held up for the whole commit timeout. The commit fails either way.
            conn->life_cv.wait_for(life, conn->commit_timeout(), [&] { return conn->closing; });
            return fail(SR_ERR_TIME_OUT, "a commit from inside a callback can't be verified");
        }
        const int rc = verify(conn, notify, verified);
        if (rc != SR_ERR_OK) {
            post_event(conn, verified, SR_EV_ABORT);
            return rc;
        }
    }
    // Stored before the swap: if saving fails, readers still see the old data and no change that
    // was never saved.
    const int rc = store_save(conn, ds, next.first);
    if (rc != SR_ERR_OK) {
        post_event(conn, verified, SR_EV_ABORT);
        return rc;
    }
    {
        std::lock_guard lock(conn->ds_m);
        // Readers walk this tree under ds_m, so freeing the old one and putting in the new one
        // must happen under one hold of the lock.
        lyd_free_all(conn->ds[ds]);
        conn->ds[ds] = next.release();
    }
    conn->ds_cv.notify_all();
    drop_edit(session, ds);
    // Goes to the whole list, including the subscribers that were not asked to verify. The new
    // tree is already in place, so a callback reads the new data; commit_m is still held, so
    // events are posted in the order of the commits.
    post_event(conn, std::move(notify), SR_EV_APPLY);
    return SR_ERR_OK;
}

} // namespace

} // namespace srh

using namespace srh;

SRH_EXPORT int sr_session_switch_ds(sr_session_ctx_t *session, sr_datastore_t ds)
{
    return guarded([&]() -> int {
        if (!session)
            return fail(SR_ERR_INVAL_ARG, "no session");
        if (ds == SR_DS_CANDIDATE)
            return fail(SR_ERR_UNSUPPORTED, "this host has no candidate datastore");
        // The value is used as an index into the per-datastore arrays, so any other number must
        // stop here.
        if (ds != SR_DS_STARTUP && ds != SR_DS_RUNNING)
            return fail(SR_ERR_INVAL_ARG, "no datastore " + std::to_string(ds));
        request_guard request(session);
        std::lock_guard lock(session->m);
        // Pending edits are kept per datastore: switching neither commits nor drops them, and they
        // are there again after switching back.
        session->ds = ds;
        log(level::dbg, "Session %p switched to %s.", static_cast<void *>(session),
            ds == SR_DS_RUNNING ? "running" : "startup");
        return SR_ERR_OK;
    });
}

SRH_EXPORT int sr_set_item(sr_session_ctx_t *session, const char *xpath, const sr_val_t *value,
                           const sr_edit_options_t opts)
{
    return guarded([&]() -> int {
        if (!session || !xpath)
            return fail(SR_ERR_INVAL_ARG, "sr_set_item needs a session and a path");
        request_guard request(session);
        std::lock_guard lock(session->m);
        if (session->read_only)
            return fail(SR_ERR_UNSUPPORTED, "a callback's session accepts read operations only");
        if (!yang_text_ok(xpath))
            return fail(SR_ERR_INVAL_ARG, "the path holds a byte sequence that is not a YANG "
                                          "character");
        const lysc_node *snode = nullptr;
        int rc = find_schema(session->conn->ctx, xpath, snode);
        if (rc != SR_ERR_OK)
            return rc;
        // Startup takes any node of the schema; running takes only those that running_enabled
        // accepts.
        if (session->ds == SR_DS_RUNNING && !running_enabled(session->conn, snode))
            return fail(SR_ERR_INVAL_ARG, "The node is not enabled in running datastore");
        edit_op op{edit_op::set, xpath, std::nullopt, opts, nullptr};
        rc = value_text(value, snode, op.value);
        if (rc != SR_ERR_OK)
            return rc;
        // An operation without a value has no text to check.
        if (op.value && !yang_text_ok(op.value->c_str()))
            return fail(SR_ERR_INVAL_ARG, "the value holds a byte sequence that is not a YANG "
                                          "character");
        rc = session_add_op(session, std::move(op));
        log(level::dbg, "Session %p set \"%s\" (%d).", static_cast<void *>(session), xpath, rc);
        return rc;
    });
}

SRH_EXPORT int sr_commit(sr_session_ctx_t *session)
{
    return guarded([&]() -> int {
        if (!session)
            return fail(SR_ERR_INVAL_ARG, "no session");
        request_guard request(session);
        std::lock_guard lock(session->m);
        if (session->read_only)
            return fail(SR_ERR_UNSUPPORTED, "a callback's session accepts read operations only");
        // session->m stays locked for the whole commit, including the wait for the verifiers, so
        // no other thread can add to or discard the edit meanwhile.
        const int rc = commit(session);
        log(level::dbg, "Session %p committed %s (%d).", static_cast<void *>(session),
            session->ds == SR_DS_RUNNING ? "running" : "startup", rc);
        return rc;
    });
}

SRH_EXPORT int sr_discard_changes(sr_session_ctx_t *session)
{
    return guarded([&]() -> int {
        if (!session)
            return fail(SR_ERR_INVAL_ARG, "no session");
        request_guard request(session);
        std::lock_guard lock(session->m);
        // Drops only the edit of the datastore the session is on; one waiting for the other
        // datastore survives.
        drop_edit(session, session->ds);
        log(level::dbg, "Session %p discarded its %s edit.", static_cast<void *>(session),
            session->ds == SR_DS_RUNNING ? "running" : "startup");
        return SR_ERR_OK;
    });
}
