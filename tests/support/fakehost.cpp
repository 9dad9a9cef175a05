#include "fakehost.h"
#include "dp_call.h"

#include "interface/sr07_impl.h"

#include <stdlib.h>

#include <algorithm>
#include <map>
#include <mutex>

extern "C" {
volatile uint8_t sr_ll_stderr = 0;
volatile uint8_t sr_ll_syslog = 0;
}

// Edits stay pending per datastore until a commit of that datastore stores
// them or sr_discard_changes drops them, as in 0.7: a failed commit keeps
// them for the next one.
struct sr_session_ctx_s {
    sr_datastore_t ds = SR_DS_STARTUP;
    // Keyed by datastore; only the xpaths of the edits are kept, in the order they were set.
    std::map<int, std::vector<std::string>> pending;
    sr_conn_ctx_t *conn = nullptr; // null for the test's session
};
struct sr_conn_ctx_s {
    std::string app_name;
};
struct sr_subscription_ctx_s {
    int id;
};

namespace fakehost {
namespace {

// Guards all the state below. It is not held while hooks or plug-in callbacks run, so these may
// call back into the API, also from other threads.
std::recursive_mutex lock;
sr_session_ctx_s the_session;
std::vector<call> recorded;
std::map<std::string, int> counts;
// The key is the call's name and its number since the last reset, counted from 1.
std::map<std::pair<std::string, int>, int> scripted;
std::map<std::string, std::function<void()>> hooks;
// Entries are only appended or marked inactive until reset() clears the list, so ended
// subscriptions stay visible to tests.
std::vector<subscription> subs;
// Owns the handles given out; each is freed by sr_unsubscribe or by reset().
std::vector<sr_subscription_ctx_s *> handles;
std::map<int, std::vector<std::string>> stored;
std::vector<sr_conn_ctx_s *> connections;
// Holds only sessions made by sr_session_start. the_session is never in here, so it is never
// deleted.
std::vector<sr_session_ctx_s *> sessions;

// The caller holds the lock and passes a session that is in the list, since it is deleted here.
void end_session(sr_session_ctx_s *s)
{
    std::erase(sessions, s);
    delete s;
}

std::string ptr(const void *p)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%p", p);
    return buf;
}
// Building a std::string from a null pointer is undefined, and plug-in arguments may be null.
std::string str(const char *s) { return s ? s : "(null)"; }

// Records the call and returns its scripted result (0 when none).
int record(const std::string &op, std::vector<std::string> args)
{
    // The hook is copied under the lock and run after its release. It can therefore replace itself
    // through on_call() without destroying the function being executed.
    std::function<void()> hook;
    int rc = SR_ERR_OK;
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        recorded.push_back({op, std::move(args)});
        const int n = ++counts[op];
        if (auto it = scripted.find({op, n}); it != scripted.end())
            rc = it->second;
        if (auto it = hooks.find(op); it != hooks.end())
            hook = it->second;
    }
    // The result is already chosen here, but the caller has not yet changed any state: a hook on
    // sr_commit still finds the edits pending. A hook that makes the same call runs itself again.
    if (hook)
        hook();
    return rc;
}

int subscribe(const std::string &op, sr_session_ctx_t *session, const char *xpath, void *cb,
              void *ctx, uint32_t priority, sr_subscr_options_t opts,
              sr_subscription_ctx_t **subscription)
{
    const int rc = record(op, {ptr(session), str(xpath), ptr(cb), ptr(ctx),
                               std::to_string(priority), std::to_string(opts), ptr(subscription)});
    if (rc != SR_ERR_OK)
        return rc;
    std::lock_guard<std::recursive_mutex> guard(lock);
    // With SR_SUBSCR_CTX_REUSE and an existing handle the new entry joins that handle, so a single
    // sr_unsubscribe ends them all. Otherwise the caller's pointer is overwritten with a new
    // handle.
    if (!(opts & SR_SUBSCR_CTX_REUSE) || !*subscription) {
        auto *h = new sr_subscription_ctx_s{static_cast<int>(handles.size())};
        handles.push_back(h);
        *subscription = h;
    }
    subs.push_back({op, xpath, cb, ctx, priority, opts, *subscription, true});
    return SR_ERR_OK;
}

} // namespace

void reset()
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    // Assigned in place, so the pointer that session() returned stays valid; the session is back
    // on the startup datastore.
    the_session = sr_session_ctx_s{};
    recorded.clear();
    counts.clear();
    scripted.clear();
    hooks.clear();
    subs.clear();
    for (auto *h : handles)
        delete h;
    handles.clear();
    stored.clear();
    // A plug-in that a test started keeps its connection and session
    // across a reset (tests reset between its actions): they stay open,
    // with nothing pending, until the plug-in ends them.
    for (auto *s : sessions) {
        s->ds = SR_DS_RUNNING;
        s->pending.clear();
    }
    sr_ll_stderr = 0;
    sr_ll_syslog = 0;
}

sr_session_ctx_t *session() { return &the_session; }
sr_datastore_t current_ds()
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    return the_session.ds;
}

std::vector<sr_conn_ctx_t *> open_connections()
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    return {connections.begin(), connections.end()};
}

std::vector<sr_session_ctx_t *> open_sessions()
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    return {sessions.begin(), sessions.end()};
}

sr_datastore_t ds_of(sr_session_ctx_t *session)
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    return session->ds;
}

std::vector<call> calls()
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    return recorded;
}

std::vector<std::string> ops()
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    std::vector<std::string> out;
    for (const auto &c : recorded)
        out.push_back(c.op);
    return out;
}

// The count includes calls already made: after three commits since the reset, nth 4 is the next
// one. The entry stays until reset().
void script(const std::string &op, int nth, int rc)
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    scripted[{op, nth}] = rc;
}

// One hook per call name, run at every such call; setting another replaces it, and an empty
// function turns it off.
void on_call(const std::string &op, std::function<void()> hook)
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    hooks[op] = std::move(hook);
}

std::vector<subscription> subscriptions()
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    return subs;
}

// Returns the first active match by exact path text. The pointer leads into subs and can dangle
// once another subscription is added or reset() runs, which is why the callers below copy the
// entry.
const subscription *find(const std::string &op, const std::string &path)
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    for (const auto &s : subs)
        if (s.active && s.op == op && s.path == path)
            return &s;
    return nullptr;
}

std::vector<std::string> committed(sr_datastore_t ds)
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    return stored[ds];
}

std::vector<std::string> committed_names(sr_datastore_t ds)
{
    const std::string head = "/ietf-keystore:keystore/private-keys/private-key[name='";
    std::vector<std::string> names;
    // Every stored entry must be the head, a name and the closing two characters. For a path
    // ending in [name='k1'] four characters follow the head, and dropping two leaves k1. An entry
    // shorter than the head makes substr throw.
    for (const auto &e : committed(ds))
        names.push_back(e.substr(head.size(), e.size() - head.size() - 2));
    return names;
}

// The provider is looked up by the fixed list path, while `path` is what it gets asked for, so a
// test can request something other than the subscribed path.
int get_items(const std::string &path, sr_val_t **values, size_t *count)
{
    const subscription *found =
        find("sr_dp_get_items_subscribe", "/ietf-keystore:keystore/private-keys/private-key");
    if (!found)
        return SR_ERR_NOT_FOUND;
    const subscription copy = *found, *s = &copy;
    // The callback was stored as void *, so it must be cast back to its own type; the call name
    // given to find() ensures that it is of this kind.
    auto cb = reinterpret_cast<sr_dp_get_items_cb>(s->callback);
    return cftest::call_provider(cb, path.c_str(), values, count, s->private_ctx);
}

int action(const std::string &path, const sr_node_t *input, size_t input_cnt)
{
    const subscription *found = find("sr_action_subscribe_tree", path);
    if (!found)
        return SR_ERR_NOT_FOUND;
    const subscription copy = *found, *s = &copy;
    auto cb = reinterpret_cast<sr_action_tree_cb>(s->callback);
    sr_node_t *output = nullptr;
    size_t output_cnt = 0;
    return cb(path.c_str(), input, input_cnt, &output, &output_cnt, s->private_ctx);
}

int change(const std::string &path, sr_notif_event_t event)
{
    const subscription *found = find("sr_subtree_change_subscribe", path);
    if (!found)
        return SR_ERR_NOT_FOUND;
    const subscription copy = *found, *s = &copy;
    auto cb = reinterpret_cast<sr_subtree_change_cb>(s->callback);
    // The callback receives the test's session, not one the plug-in started, so edits it makes
    // through that argument gather in the_session.
    return cb(session(), path.c_str(), event, s->private_ctx);
}

} // namespace fakehost

using namespace fakehost;

extern "C" {

int sr_connect(const char *app_name, const sr_conn_options_t opts, sr_conn_ctx_t **conn_ctx)
{
    const int rc = record("sr_connect", {str(app_name), std::to_string(opts), ptr(conn_ctx)});
    if (rc != SR_ERR_OK)
        return rc;
    // Checked after recording, so a bad call is still logged and a scripted error wins over this
    // one. It must precede the construction below, which needs a non-null name.
    if (!app_name || !conn_ctx)
        return SR_ERR_INVAL_ARG;
    std::lock_guard<std::recursive_mutex> guard(fakehost::lock);
    auto *conn = new sr_conn_ctx_s{app_name};
    fakehost::connections.push_back(conn);
    *conn_ctx = conn;
    return SR_ERR_OK;
}

void sr_disconnect(sr_conn_ctx_t *conn_ctx)
{
    record("sr_disconnect", {ptr(conn_ctx)});
    std::lock_guard<std::recursive_mutex> guard(fakehost::lock);
    // end_session() erases from the list, so the loop walks a copy.
    const auto left = fakehost::sessions;
    for (auto *s : left)
        if (s->conn == conn_ctx)
            fakehost::end_session(s);
    // The number of erased entries tells whether the connection was still open; null or an already
    // closed one is not deleted.
    if (std::erase(fakehost::connections, conn_ctx))
        delete conn_ctx;
}

int sr_session_start(sr_conn_ctx_t *conn_ctx, const sr_datastore_t datastore,
                     const sr_sess_options_t opts, sr_session_ctx_t **session)
{
    const int rc = record("sr_session_start", {ptr(conn_ctx), std::to_string(datastore),
                                               std::to_string(opts), ptr(session)});
    if (rc != SR_ERR_OK)
        return rc;
    if (!conn_ctx || !session)
        return SR_ERR_INVAL_ARG;
    std::lock_guard<std::recursive_mutex> guard(fakehost::lock);
    auto *s = new sr_session_ctx_s{};
    s->ds = datastore;
    s->conn = conn_ctx;
    fakehost::sessions.push_back(s);
    *session = s;
    return SR_ERR_OK;
}

int sr_session_stop(sr_session_ctx_t *session)
{
    const int rc = record("sr_session_stop", {ptr(session)});
    std::lock_guard<std::recursive_mutex> guard(fakehost::lock);
    // Compares addresses only, so a session already stopped is refused without being read. The
    // test's own session is refused too.
    if (std::find(fakehost::sessions.begin(), fakehost::sessions.end(), session) ==
        fakehost::sessions.end())
        return SR_ERR_INVAL_ARG;
    fakehost::end_session(session);
    // A scripted error is only reported; the session has ended all the same.
    return rc;
}

int sr_session_check(sr_session_ctx_t *session)
{
    return record("sr_session_check", {ptr(session)});
}

int sr_subtree_change_subscribe(sr_session_ctx_t *session, const char *xpath,
                                sr_subtree_change_cb callback, void *private_ctx, uint32_t priority,
                                sr_subscr_options_t opts, sr_subscription_ctx_t **subscription)
{
    return subscribe("sr_subtree_change_subscribe", session, xpath,
                     reinterpret_cast<void *>(callback), private_ctx, priority, opts, subscription);
}

int sr_dp_get_items_subscribe(sr_session_ctx_t *session, const char *xpath,
                              sr_dp_get_items_cb callback, void *private_ctx,
                              sr_subscr_options_t opts, sr_subscription_ctx_t **subscription)
{
    return subscribe("sr_dp_get_items_subscribe", session, xpath,
                     reinterpret_cast<void *>(callback), private_ctx, 0, opts, subscription);
}

int sr_action_subscribe_tree(sr_session_ctx_t *session, const char *xpath,
                             sr_action_tree_cb callback, void *private_ctx,
                             sr_subscr_options_t opts, sr_subscription_ctx_t **subscription)
{
    return subscribe("sr_action_subscribe_tree", session, xpath, reinterpret_cast<void *>(callback),
                     private_ctx, 0, opts, subscription);
}

int sr_unsubscribe(sr_session_ctx_t *session, sr_subscription_ctx_t *subscription)
{
    const int rc = record("sr_unsubscribe", {ptr(session), ptr(subscription)});
    std::lock_guard<std::recursive_mutex> guard(fakehost::lock);
    // Entries are marked before the handle is freed, and this happens even when an error is
    // scripted.
    for (auto &s : fakehost::subs)
        if (subscription && s.handle == subscription)
            s.active = false;
    // Like the real library, the handle ends with its subscriptions.
    for (auto it = fakehost::handles.begin(); it != fakehost::handles.end(); ++it)
        if (*it == subscription) {
            delete *it;
            fakehost::handles.erase(it);
            break;
        }
    return subscription ? rc : SR_ERR_INVAL_ARG;
}

int sr_session_switch_ds(sr_session_ctx_t *session, sr_datastore_t ds)
{
    const int rc = record("sr_session_switch_ds", {ptr(session), std::to_string(ds)});
    if (rc == SR_ERR_OK) {
        std::lock_guard<std::recursive_mutex> guard(fakehost::lock);
        // Edits pending for the previous datastore stay there and can be committed after switching
        // back.
        session->ds = ds;
    }
    return rc;
}

int sr_set_item(sr_session_ctx_t *session, const char *xpath, const sr_val_t *value,
                const sr_edit_options_t opts)
{
    const int rc =
        record("sr_set_item", {ptr(session), str(xpath), ptr(value), std::to_string(opts)});
    if (rc == SR_ERR_OK) {
        std::lock_guard<std::recursive_mutex> guard(fakehost::lock);
        // The value's address is recorded above, but its content is not kept.
        session->pending[session->ds].push_back(xpath);
    }
    return rc;
}

int sr_commit(sr_session_ctx_t *session)
{
    const int rc = record("sr_commit", {ptr(session), std::to_string(session->ds)});
    if (rc == SR_ERR_OK) {
        std::lock_guard<std::recursive_mutex> guard(fakehost::lock);
        auto &ds = fakehost::stored[session->ds];
        auto &pending = session->pending[session->ds];
        // Appends without merging, so an xpath committed twice is listed twice.
        ds.insert(ds.end(), pending.begin(), pending.end());
        pending.clear();
    }
    return rc;
}

int sr_discard_changes(sr_session_ctx_t *session)
{
    const int rc = record("sr_discard_changes", {ptr(session), std::to_string(session->ds)});
    if (rc == SR_ERR_OK) {
        std::lock_guard<std::recursive_mutex> guard(fakehost::lock);
        // Drops the edits of the current datastore only.
        session->pending[session->ds].clear();
    }
    return rc;
}

const char *sr_strerror(int err_code)
{
    record("sr_strerror", {std::to_string(err_code)});
    return sr07_error_text(err_code);
}

void sr_free_val(sr_val_t *value)
{
    // Recorded before the memory is released; a scripted result has no effect here.
    record("sr_free_val", {ptr(value)});
    sr07_free_val(value);
}

void sr_free_values(sr_val_t *values, size_t count)
{
    record("sr_free_values", {ptr(values), std::to_string(count)});
    sr07_free_values(values, count);
}

// Not recorded, so it never shows in calls() or ops().
void sr_free_tree(sr_node_t *tree) { sr07_free_tree(tree); }

} // extern "C"
