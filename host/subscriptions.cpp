// Subscriptions of sysrepo 0.7: change, data-provider and action
// subscribers with their handles, the subtrees of running that they enable
// (running rebuilt from startup for a new one), and their removal, which
// waits for their running callbacks.
#include "host/errors.h"
#include "host/export.h"
#include "host/log.h"
#include "host/records.h"
#include "host/store.h"

#include <algorithm>
#include <cstring>

namespace srh {

namespace {

// Registers callbacks on schema paths and takes them away again. The three exported subscribe
// calls pass through subscribe, which resolves the path, may rebuild running, and puts one shared
// entry into both the connection's list and the handle's list. The connection's list and the
// counts of running callbacks change under sub_m. call_sub raises the count around a callback and
// remove_subs waits for it to fall, so that a handle is deleted only after the callbacks of its
// removed entries have ended on other threads.
std::string module_of(const char *xpath)
{
    const char *start = xpath[0] == '/' ? xpath + 1 : xpath;
    const char *colon = strchr(start, ':');
    const char *slash = strchr(start, '/');
    if (!colon || (slash && slash < colon))
        return {};
    return std::string(start, colon);
}

} // namespace

// On success snode is the node that the path names. A failed lookup is then split in two by the
// first module prefix: "/m:a/b" gives "m", and if that module is implemented the fault lies in the
// rest of the path. A path such as "/a/m:b" has a slash before its first colon, yields no module
// name, and ends as an unknown model.
int find_schema(const ly_ctx *ctx, const char *xpath, const lysc_node *&snode)
{
    snode = lys_find_path(ctx, nullptr, xpath, 0);
    if (snode)
        return SR_ERR_OK;
    const std::string module = module_of(xpath);
    if (module.empty() || !ly_ctx_get_module_implemented(ctx, module.c_str()))
        return fail(SR_ERR_UNKNOWN_MODEL,
                    std::string("no module of the path \"") + xpath + "\" is installed");
    return fail(SR_ERR_BAD_ELEMENT,
                std::string("the path \"") + xpath + "\" names no node of the schema");
}

// Overlap counts in both directions: a subscriber of a container enables the leaf below it, and a
// subscriber of the leaf makes the container count as enabled too. Passive change subscriptions,
// providers and actions enable nothing. Takes sub_m itself, so the caller must not hold it.
bool running_enabled(sr_conn_ctx_t *conn, const lysc_node *snode)
{
    std::lock_guard lock(conn->sub_m);
    for (const auto &sub : conn->subs)
        if (sub->kind == sub_kind::change && !(sub->opts & SR_SUBSCR_PASSIVE) &&
            (schema_covers(sub->snode, snode) || schema_covers(snode, sub->snode)))
            return true;
    return false;
}

// Runs fn as a callback of the subscription, or returns false without running it if the
// subscription was removed. The shared pointer keeps the entry alive even when both lists have
// dropped it meanwhile.
bool call_sub(sr_conn_ctx_t *conn, const sub_ptr &sub, const std::function<void()> &fn)
{
    const auto me = std::this_thread::get_id();
    {
        std::lock_guard lock(conn->sub_m);
        // The check and the count share one lock. A remover therefore either sees this call in
        // in_flight and waits for it, or has set removed first and the call never starts.
        if (sub->removed)
            return false;
        ++sub->in_flight;
        sub->running_on.push_back(me);
    }
    // No lock of this function is held here, so the callback can subscribe or unsubscribe, which
    // takes sub_m again.
    fn();
    {
        std::lock_guard lock(conn->sub_m);
        --sub->in_flight;
        // Takes out one entry only: a thread that is inside nested callbacks of the same
        // subscription is listed once for each of them.
        sub->running_on.erase(std::find(sub->running_on.begin(), sub->running_on.end(), me));
    }
    conn->sub_cv.notify_all();
    return true;
}

namespace {

// Removes the subscriptions from the connection, ends the request that
// removed them, and waits until none of their callbacks runs, except one on
// this very thread (an unsubscribe from inside its own callback). The wait
// holds no request lock: a running callback may make requests of its own.
void remove_subs(sr_conn_ctx_t *conn, const std::vector<sub_ptr> &gone, request_guard &request)
{
    const auto me = std::this_thread::get_id();
    std::unique_lock lock(conn->sub_m);
    for (const auto &sub : gone) {
        // Calls may still hold a pointer to the entry after it leaves the list; the flag is what
        // turns those away.
        sub->removed = true;
        std::erase(conn->subs, sub);
    }
    // Comes after the entries are marked and unlisted, so whoever gets the request lock next no
    // longer finds them in the connection's list.
    request.unlock();
    conn->sub_cv.wait(lock, [&] {
        for (const auto &sub : gone) {
            const auto mine = std::count(sub->running_on.begin(), sub->running_on.end(), me);
            // The caller's own calls cannot end while it waits here, so they are left out. With
            // two calls in flight and one on this thread, 2 > 1 keeps waiting; once the other
            // returns, 1 > 1 is false and the wait ends.
            if (sub->in_flight > mine)
                return false;
        }
        return true;
    });
}

} // namespace

// Cleans up for a session that goes away with subscriptions still in place; who is the text that
// starts each warning. The entries are collected first, because remove_subs erases from the list
// that is searched here.
void drop_session_subs(sr_session_ctx_t *session, const char *who)
{
    sr_conn_ctx_t *conn = session->conn;
    request_guard request(session);
    std::vector<sub_ptr> left;
    {
        std::lock_guard lock(conn->sub_m);
        for (const auto &sub : conn->subs)
            if (sub->session == session)
                left.push_back(sub);
    }
    if (left.empty())
        return;
    for (const auto &sub : left)
        log(level::wrn, "%s left the subscription of \"%s\" standing; dropped.", who,
            sub->xpath.c_str());
    remove_subs(conn, left, request);
    std::vector<sr_subscription_ctx_t *> handles;
    for (const auto &sub : left) {
        // A handle can hold entries of several sessions through SR_SUBSCR_CTX_REUSE. It loses only
        // those of this session, and is deleted only if none remain.
        std::erase(sub->handle->subs, sub);
        if (sub->handle->subs.empty() &&
            std::find(handles.begin(), handles.end(), sub->handle) == handles.end())
            handles.push_back(sub->handle);
    }
    for (auto *handle : handles)
        delete handle;
}

namespace {

// --- running rebuilt for a new subscriber -----------------------------------

int rebuild_running(sr_conn_ctx_t *conn, const std::string &xpath)
{
    // Held to the end, so that a commit taking the same lock cannot change running between the
    // copy made below and the swap. ds_m is taken only for the short accesses to the trees.
    timed_guard commit(conn->commit_m);
    if (!commit.try_lock_for(conn->commit_timeout()))
        return fail(SR_ERR_TIME_OUT, "the datastores stayed locked by a commit");
    const ly_ctx *ctx = conn->ctx;
    owned_tree next;
    {
        std::lock_guard lock(conn->ds_m);
        next.first = dup_tree(conn->ds[SR_DS_RUNNING]).release();
    }
    {
        owned_set gone;
        // What running holds at the path is cut out of the copy first. Without this, nodes that
        // startup lacks would survive the merge.
        if (next.first && lyd_find_xpath(next.first, xpath.c_str(), gone.out()) == LY_SUCCESS)
            free_nodes(next.first, gone.get());
    }
    owned_set set;
    std::unique_lock startup_lock(conn->ds_m);
    if (conn->ds[SR_DS_STARTUP] &&
        lyd_find_xpath(conn->ds[SR_DS_STARTUP], xpath.c_str(), set.out()) == LY_SUCCESS) {
        for (uint32_t i = 0; i < set->count; ++i) {
            lyd_node *copy = nullptr;
            // Each match is copied with its parents, so that it can be merged from the top level.
            // Two list entries under one container come as two trees that each carry the
            // container, and the merge joins them.
            LY_ERR err = lyd_dup_single(
                set->dnodes[i], nullptr,
                LYD_DUP_RECURSIVE | LYD_DUP_WITH_PARENTS | LYD_DUP_WITH_FLAGS, &copy);
            // LYD_MERGE_DESTRUCT hands the copy over to the merge, so it is not freed here.
            if (err == LY_SUCCESS)
                err = lyd_merge_siblings(&next.first, top_first(copy), LYD_MERGE_DESTRUCT);
            if (err != LY_SUCCESS)
                return ly_fail(ctx, err, "cannot copy startup into running");
        }
    }
    startup_lock.unlock();
    LY_ERR err =
        lyd_validate_all(&next.first, ctx, LYD_VALIDATE_PRESENT | LYD_VALIDATE_NO_STATE, nullptr);
    // Not an error for the subscriber: running stays as it was, the subscription goes on, and next
    // frees the rejected tree.
    if (err != LY_SUCCESS) {
        log(level::wrn, "running not rebuilt from startup for \"%s\": %s", xpath.c_str(),
            ly_detail(ctx).c_str());
        return SR_ERR_OK;
    }
    lyd_node *diff = nullptr;
    {
        std::lock_guard lock(conn->ds_m);
        err = lyd_diff_siblings(conn->ds[SR_DS_RUNNING], next.first, 0, &diff);
    }
    const bool changed = diff != nullptr;
    lyd_free_all(diff);
    if (err != LY_SUCCESS)
        return ly_fail(ctx, err, "cannot compare running with startup");
    // Equal trees give no diff; the file is then not rewritten and nobody is woken.
    if (!changed)
        return SR_ERR_OK;
    // The file goes before the memory. If saving fails, the running tree in memory is still the
    // old one and matches what was there before the call.
    const int rc = store_save(conn, SR_DS_RUNNING, next.first);
    if (rc != SR_ERR_OK)
        return rc;
    {
        std::lock_guard lock(conn->ds_m);
        lyd_free_all(conn->ds[SR_DS_RUNNING]);
        conn->ds[SR_DS_RUNNING] = next.release();
    }
    conn->ds_cv.notify_all();
    return SR_ERR_OK;
}

// Shared body of the exported subscribe calls. callback arrives as a plain pointer, and kind alone
// decides which function type it is cast back to, so the two must agree. All checks on the path
// come before anything is changed.
int subscribe(sr_session_ctx_t *session, const char *xpath, sub_kind kind, void *callback,
              void *private_ctx, uint32_t priority, sr_subscr_options_t opts,
              sr_subscription_ctx_t **subscription)
{
    if (!session || !xpath || !callback || !subscription)
        return fail(SR_ERR_INVAL_ARG, "a subscription needs a session, a path, a callback "
                                      "and a place for the handle");
    request_guard request(session);
    sr_conn_ctx_t *conn = session->conn;
    const lysc_node *snode = nullptr;
    int rc = find_schema(conn->ctx, xpath, snode);
    if (rc != SR_ERR_OK)
        return rc;
    const bool is_op = snode->nodetype & (LYS_ACTION | LYS_RPC);
    if (kind == sub_kind::action && !is_op)
        return fail(SR_ERR_INVAL_ARG, std::string("\"") + xpath + "\" is not an action");
    if (kind != sub_kind::action && (is_op || (snode->nodetype & LYS_NOTIF)))
        return fail(SR_ERR_INVAL_ARG, std::string("\"") + xpath + "\" is not a data node");
    if (kind == sub_kind::action) {
        std::lock_guard lock(conn->sub_m);
        // Compared by schema node, not by text, so two spellings of one path still count as the
        // same action. Change subscribers and providers may share a node.
        for (const auto &sub : conn->subs)
            if (sub->kind == sub_kind::action && sub->snode == snode)
                return fail(SR_ERR_DATA_EXISTS,
                            std::string("the action \"") + xpath + "\" has a subscriber");
    }

    // A subscriber that enables a subtree of running gets it from startup.
    if (kind == sub_kind::change && !(opts & SR_SUBSCR_PASSIVE) && !running_enabled(conn, snode)) {
        // Must run before the new entry is listed, because running_enabled would find that entry
        // and skip the rebuild. A failure here leaves no subscription behind.
        rc = rebuild_running(conn, xpath);
        if (rc != SR_ERR_OK)
            return rc;
    }

    auto sub = std::make_shared<sub_entry>();
    sub->kind = kind;
    sub->xpath = xpath;
    sub->snode = snode;
    switch (kind) {
    case sub_kind::change:
        sub->cb.change = reinterpret_cast<sr_subtree_change_cb>(callback);
        break;
    case sub_kind::provider:
        sub->cb.provider = reinterpret_cast<sr_dp_get_items_cb>(callback);
        break;
    case sub_kind::action:
        sub->cb.action = reinterpret_cast<sr_action_tree_cb>(callback);
        break;
    }
    sub->private_ctx = private_ctx;
    sub->priority = priority;
    sub->opts = opts;
    sub->session = session;

    std::lock_guard lock(conn->sub_m);
    sr_subscription_ctx_t *handle = nullptr;
    std::unique_ptr<sr_subscription_ctx_t> fresh; // until it is handed out
    // The reuse flag with a null handle makes a new one, so a caller can pass the same flags from
    // its first subscription on.
    if ((opts & SR_SUBSCR_CTX_REUSE) && *subscription) {
        handle = *subscription;
        if (handle->conn != conn)
            return fail(SR_ERR_INVAL_ARG, "the subscription handle is of another connection");
    } else {
        fresh = std::make_unique<sr_subscription_ctx_t>();
        fresh->conn = conn;
        // Kept so that sr_unsubscribe can open a request when it is given no session.
        fresh->made_on = session->started_on;
        handle = fresh.get();
    }
    // Room first: the entry is in both lists or in none.
    handle->subs.reserve(handle->subs.size() + 1);
    conn->subs.reserve(conn->subs.size() + 1);
    sub->handle = handle;
    handle->subs.push_back(sub);
    conn->subs.push_back(sub);
    *subscription = fresh ? fresh.release() : handle;
    return SR_ERR_OK;
}

} // namespace

} // namespace srh

using namespace srh;

SRH_EXPORT int sr_subtree_change_subscribe(sr_session_ctx_t *session, const char *xpath,
                                           sr_subtree_change_cb callback, void *private_ctx,
                                           uint32_t priority, sr_subscr_options_t opts,
                                           sr_subscription_ctx_t **subscription)
{
    return guarded([&]() -> int {
        return subscribe(session, xpath, sub_kind::change, reinterpret_cast<void *>(callback),
                         private_ctx, priority, opts, subscription);
    });
}

// Providers have no priority argument; the entry gets 0. The action call below does the same.
SRH_EXPORT int sr_dp_get_items_subscribe(sr_session_ctx_t *session, const char *xpath,
                                         sr_dp_get_items_cb callback, void *private_ctx,
                                         sr_subscr_options_t opts,
                                         sr_subscription_ctx_t **subscription)
{
    return guarded([&]() -> int {
        return subscribe(session, xpath, sub_kind::provider, reinterpret_cast<void *>(callback),
                         private_ctx, 0, opts, subscription);
    });
}

SRH_EXPORT int sr_action_subscribe_tree(sr_session_ctx_t *session, const char *xpath,
                                        sr_action_tree_cb callback, void *private_ctx,
                                        sr_subscr_options_t opts,
                                        sr_subscription_ctx_t **subscription)
{
    return guarded([&]() -> int {
        return subscribe(session, xpath, sub_kind::action, reinterpret_cast<void *>(callback),
                         private_ctx, 0, opts, subscription);
    });
}

// A request of the given session's connection, or without one (as 0.7
// allows) of the connection whose session made the handle.
SRH_EXPORT int sr_unsubscribe(sr_session_ctx_t *session, sr_subscription_ctx_t *subscription)
{
    return guarded([&]() -> int {
        if (!subscription)
            return fail(SR_ERR_INVAL_ARG, "no subscription handle");
        request_guard request =
            session ? request_guard(session) : request_guard(subscription->made_on);
        // Works directly on the handle's own list, which remove_subs reads until its wait ends, so
        // the handle can be deleted only afterwards.
        remove_subs(subscription->conn, subscription->subs, request);
        delete subscription;
        return SR_ERR_OK;
    });
}
