// The host side of the library: connections, sessions, plug-ins, and the
// requests of a client (actions, reads with state data, edits, exports).
#include "host/errors.h"
#include "host/export.h"
#include "host/log.h"
#include "host/records.h"
#include "host/repo_lock.h"
#include "host/store.h"
#include "host/values.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <unistd.h>

namespace srh {

namespace {

// Hands text across the C interface: the copy comes from malloc, so whoever receives it releases
// it with free(). Copying through c_str() ends at the first NUL byte of the string.
char *dup_text(const std::string &text)
{
    char *copy = strdup(text.c_str());
    // Running out of memory is thrown rather than returned as a code, so no caller has to test the
    // result for null.
    if (!copy)
        throw std::bad_alloc();
    return copy;
}

// Tells XML from JSON by the first character that is not a space, tab or line break: "\n {" skips
// two characters and gives LYD_JSON. Nothing beyond that character is looked at, so malformed data
// still pass here and fail in the parser. An empty or blank text stops the loop at its NUL and
// ends in SR_ERR_INVAL_ARG; `format` is set only on success.
int data_format(const char *data, LYD_FORMAT &format)
{
    const char *p = data;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
        ++p;
    if (*p == '<')
        format = LYD_XML;
    else if (*p == '{')
        format = LYD_JSON;
    else
        return fail(SR_ERR_INVAL_ARG, "the data are neither XML (<...) nor JSON ({...})");
    return SR_ERR_OK;
}

// Any value other than SRH_JSON selects XML.
LYD_FORMAT ly_format(srh_format_t format) { return format == SRH_JSON ? LYD_JSON : LYD_XML; }

// Prints `first` and the siblings after it, so callers pass the first top-level node to get the
// whole tree. On success `*text` is a malloc'd string that the caller owns; on failure it is not
// written.
int print_tree(const ly_ctx *ctx, const lyd_node *first, srh_format_t format, char **text)
{
    char *out = nullptr;
    if (first && lyd_print_mem(&out, first, ly_format(format), LYD_PRINT_WITHSIBLINGS))
        return ly_fail(ctx, LY_EMEM, "cannot print the data");
    // No tree, or nothing printed by libyang, still gives the caller a string it can free: an
    // empty object for JSON, an empty text for XML.
    if (!out)
        out = dup_text(format == SRH_JSON ? "{\n}\n" : "");
    *text = out;
    return SR_ERR_OK;
}

// --- connection ----------------------------------------------------------------

void destroy(sr_conn_ctx_t *conn)
{
    // Accepts null and also a half-built connection: connect() leaves through conn_deleter on each
    // failure after the allocation, so the pools, the context and the lock descriptor may not
    // exist yet. That is why each of them is tested before it is used below.
    if (!conn)
        return;
    {
        // The flag is set under life_m, the mutex that goes with life_cv, so a thread between
        // testing the flag and starting to wait cannot miss the wake-up that follows.
        std::lock_guard lock(conn->life_m);
        conn->closing = true;
    }
    conn->life_cv.notify_all();
    // Actions first: one still running may need the event thread.
    if (conn->actions)
        conn->actions->stop();
    // Both pools must be stopped before anything below is released, since their jobs use the
    // subscriptions, the data trees and the libyang context.
    if (conn->events)
        conn->events->stop();
    // Several subscriptions can share one handle. Each handle is collected once, because deleting
    // it per subscription would free it twice: three subscriptions with handles A, A, B give the
    // list A, B.
    std::vector<sr_subscription_ctx_t *> handles;
    for (const auto &sub : conn->subs)
        if (std::find(handles.begin(), handles.end(), sub->handle) == handles.end())
            handles.push_back(sub->handle);
    // The handles were gathered first, as the subscriptions are the only way to reach them here.
    conn->subs.clear();
    for (auto *handle : handles)
        delete handle;
    conn->event_session.reset();
    // Data nodes point into the schema and the dictionary of their context, so both datastore
    // trees have to go before ly_ctx_destroy().
    lyd_free_all(conn->ds[0]);
    lyd_free_all(conn->ds[1]);
    if (conn->ctx)
        ly_ctx_destroy(conn->ctx);
    // The repository is given up near the very end, when no thread of this connection is left that
    // could still use it. A negative descriptor means that the lock was never taken.
    if (conn->lock_fd >= 0)
        close(conn->lock_fd);
    delete conn;
}

// Lets a unique_ptr own a connection under construction, so that an early return or an exception
// in connect() goes through the same teardown as a disconnect.
struct conn_deleter {
    void operator()(sr_conn_ctx_t *conn) const { destroy(conn); }
};

// Loads each module that has a .yang file directly in `dir`. The names are gathered, sorted and
// made unique first, so the load order does not depend on the order in which the file system lists
// the folder.
int load_modules(sr_conn_ctx_t *conn, const std::string &dir)
{
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string file = entry.path().filename().string();
        // Skips names that do not end in ".yang", and also a file called just ".yang", whose
        // module name would be empty.
        if (file.size() <= 5 || file.compare(file.size() - 5, 5, ".yang") != 0)
            continue;
        names.push_back(file.substr(0, std::min(file.find('@'), file.size() - 5)));
    }
    // A folder that cannot be opened yields an empty loop with `ec` set. Testing it here, before
    // the test for no names, reports the real cause instead of "no YANG module".
    if (ec)
        return fail(SR_ERR_INIT_FAILED,
                    "cannot read the YANG folder \"" + dir + "\": " + ec.message());
    std::sort(names.begin(), names.end());
    // unique() removes only neighbouring duplicates, so it relies on the sort. Two revisions of
    // one module become one entry.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (names.empty())
        return fail(SR_ERR_INIT_FAILED, "no YANG module in \"" + dir + "\"");
    // No revision is asked for, so libyang chooses among the files of a module. A module that an
    // earlier one already brought in through an import is simply found again.
    for (const auto &name : names)
        if (!ly_ctx_load_module(conn->ctx, name.c_str(), nullptr, nullptr))
            return fail(SR_ERR_INIT_FAILED,
                        "cannot load the module " + name + ": " + ly_detail(conn->ctx));
    return SR_ERR_OK;
}

// The times are in milliseconds. The negative lock timeout makes repo_lock() wait without limit
// for another process to let the repository go.
void options_default(srh_options_t *opts)
{
    opts->callback_threads = 1;
    opts->action_timeout_ms = 15000;
    opts->commit_timeout_ms = 10000;
    opts->provider_timeout_ms = 2000;
    opts->lock_timeout_ms = -1;
}

// Builds the connection in the order its parts depend on each other: context and modules,
// repository folder, lock, stored data, threads. `*out` is written only at the very end, so a
// failed connect leaves it untouched.
int connect(const char *yang_dir, const char *repo_dir, const srh_options_t *opts,
            sr_conn_ctx_t **out)
{
    if (!yang_dir || !repo_dir || !out)
        return fail(SR_ERR_INVAL_ARG, "a connection needs a YANG folder and a repository");
    // Checked before anything is allocated or locked. Null `opts` is allowed and means the
    // defaults.
    if (opts && opts->callback_threads == 0)
        return fail(SR_ERR_INVAL_ARG, "a connection needs at least one callback thread");
    ly_log_options(LY_LOSTORE_LAST); // errors are reported through the callers
    std::unique_ptr<sr_conn_ctx_t, conn_deleter> conn(new sr_conn_ctx_t);
    // The options are copied, so the caller's structure need not outlive this call.
    if (opts)
        conn->opts = *opts;
    else
        options_default(&conn->opts);
    if (ly_ctx_new(yang_dir, 0, &conn->ctx) != LY_SUCCESS)
        return fail(SR_ERR_INIT_FAILED,
                    std::string("cannot use the YANG folder \"") + yang_dir + "\"");
    // The schemas have to be complete before store_open(), because data trees can only be built
    // against loaded modules.
    int rc = load_modules(conn.get(), yang_dir);
    if (rc != SR_ERR_OK)
        return rc;

    conn->repo = repo_dir;
    // Strips trailing slashes, so "repo//" becomes "repo" and the paths built from it look the
    // same however the caller wrote it. The size test keeps "/" itself from becoming empty.
    while (conn->repo.size() > 1 && conn->repo.back() == '/')
        conn->repo.pop_back();
    std::error_code ec;
    // An existing folder is not an error here. The folder has to exist before the lock, since the
    // lock file lives inside it.
    std::filesystem::create_directories(conn->repo, ec);
    if (ec)
        return fail(SR_ERR_IO,
                    "cannot create the repository \"" + conn->repo + "\": " + ec.message());
    // Taken before the store is opened, so that this process does not touch stored data that
    // another process still holds. If a later step fails, destroy() closes the descriptor.
    rc = repo_lock(conn->repo, conn->opts.lock_timeout_ms, conn->lock_fd);
    if (rc != SR_ERR_OK)
        return rc;
    rc = store_open(conn.get());
    if (rc != SR_ERR_OK)
        return rc;
    // The event pool has exactly one thread, so the jobs given to it, among them the provider
    // calls of add_state(), run one after another.
    conn->events = std::make_unique<worker_pool>(1);
    // With one callback thread no second pool is made and `actions` stays null, which destroy()
    // tests for.
    if (conn->opts.callback_threads > 1)
        conn->actions = std::make_unique<worker_pool>(conn->opts.callback_threads);
    // A session owned by the connection itself. Being read-only, it is turned away by edit() and
    // delete_item(); it must be gone before the connection it points to.
    conn->event_session = std::make_unique<sr_session_ctx_t>();
    conn->event_session->conn = conn.get();
    conn->event_session->read_only = true;
    *out = conn.release();
    return SR_ERR_OK;
}

// The subscriptions made through the session are dropped before it is deleted, as they must not
// outlive it. The pointer is invalid for the caller afterwards.
void session_stop(sr_session_ctx_t *session)
{
    drop_session_subs(session, "a stopped session");
    delete session;
}

// --- plug-ins ----------------------------------------------------------------------

int plugin_load(sr_conn_ctx_t *conn, const char *path, srh_plugin_t **out)
{
    // A plug-in is loaded in three stages: open the library, find both entry points, run the init
    // function with a session of its own. The unique_ptr undoes the finished stages when a later
    // one fails, and `*out` is set only when all have succeeded.
    if (!conn || !path || !out)
        return fail(SR_ERR_INVAL_ARG, "loading a plug-in needs a connection and a path");
    auto plugin = std::make_unique<srh_plugin_t>();
    plugin->conn = conn;
    plugin->path = path;
    // Clears an error left by an earlier dl call, so that the message read after a failed dlopen()
    // belongs to this one.
    dlerror();
    // RTLD_LOCAL keeps the symbols of one plug-in from resolving those of another, which matters
    // because every plug-in exports the same two names. RTLD_LAZY puts off binding functions until
    // their first call, so a missing function does not fail here.
    plugin->dl.reset(dlopen(path, RTLD_LAZY | RTLD_LOCAL));
    if (!plugin->dl) {
        const char *why = dlerror();
        return fail(SR_ERR_INIT_FAILED, std::string("cannot load the plug-in \"") + path +
                                            "\": " + (why ? why : "unknown error"));
    }
    plugin->init = reinterpret_cast<int (*)(sr_session_ctx_t *, void **)>(
        dlsym(plugin->dl.get(), "sr_plugin_init_cb"));
    plugin->cleanup = reinterpret_cast<void (*)(sr_session_ctx_t *, void *)>(
        dlsym(plugin->dl.get(), "sr_plugin_cleanup_cb"));
    // Both entry points are checked before init runs; otherwise a plug-in could start that has no
    // way to be cleaned up. When both are missing, the message names the init function.
    if (!plugin->init || !plugin->cleanup)
        return fail(SR_ERR_INIT_FAILED,
                    std::string("the plug-in \"") + path + "\" does not export " +
                        (!plugin->init ? "sr_plugin_init_cb" : "sr_plugin_cleanup_cb") +
                        "; a plug-in needs both sr_plugin_init_cb and sr_plugin_cleanup_cb");
    // Each plug-in gets its own session on startup. Whatever it subscribes through that session
    // can then be found and dropped when it leaves.
    plugin->session = std::make_unique<sr_session_ctx_t>();
    plugin->session->conn = conn;
    plugin->session->ds = SR_DS_STARTUP;
    // Uninitialised on entry in 0.7: a plug-in must not read it.
    void *private_ctx = reinterpret_cast<void *>(static_cast<uintptr_t>(0xdeadbeefu));
    const int rc = plugin->init(plugin->session.get(), &private_ctx);
    if (rc != SR_ERR_OK) {
        const std::string who = "the failed plug-in \"" + plugin->path + "\"";
        // A failing init may already have subscribed. Those subscriptions hold pointers into the
        // plug-in's code, so they have to go before the unique_ptr closes the library on return.
        // The cleanup function is not called in this case.
        drop_session_subs(plugin->session.get(), who.c_str());
        plugin->session.reset();
        // The plug-in's own error code is passed on to the caller unchanged.
        return fail(rc, std::string("sr_plugin_init_cb of \"") + path + "\" failed (" +
                            sr_strerror(rc) + ")");
    }
    plugin->private_ctx = private_ctx;
    *out = plugin.release();
    return SR_ERR_OK;
}

void plugin_unload(srh_plugin_t *plugin)
{
    // The order matters: cleanup gets a live session and the private context that init set, then
    // the subscriptions it left behind are dropped, then the session goes. The library is closed
    // last, as the earlier steps may still run or refer to its code.
    plugin->cleanup(plugin->session.get(), plugin->private_ctx);
    const std::string who = "the plug-in \"" + plugin->path + "\"";
    drop_session_subs(plugin->session.get(), who.c_str());
    plugin->session.reset();
    delete plugin; // closes the library
}

// --- actions -----------------------------------------------------------------------

// What an action's subscriber answered.
struct action_answer {
    // False when the subscription was gone before its turn came; `rc` then says nothing, and
    // run_action() tests this flag first.
    bool called = false;
    int rc = SR_ERR_OK;
    // Name and text of each output node, in the order the subscriber gave them. An absent text
    // stands for a node without a value, which differs from an empty string.
    std::vector<std::pair<std::string, std::optional<std::string>>> output;
};

// Finds the subscriber by schema node, not by path text, so one subscription to an action in a
// list serves every instance. The first match wins. The lock covers just the search; the caller
// keeps the returned sub_ptr for the call.
sub_ptr action_subscriber(sr_conn_ctx_t *conn, const lysc_node *snode)
{
    std::lock_guard lock(conn->sub_m);
    for (const auto &sub : conn->subs)
        if (sub->kind == sub_kind::action && sub->snode == snode)
            return sub;
    return nullptr;
}

void free_nodes_array(sr_node_t *nodes, size_t count)
{
    // Null is accepted whatever `count` says, which covers a subscriber that handed back nothing.
    if (!nodes)
        return;
    for (size_t i = 0; i < count; ++i)
        free_node_content(&nodes[i]);
    free(nodes);
}

// An array of sr_node_t as a subscriber gets or hands back one: calloc'd,
// each node's texts and children its own.
struct node_array {
    sr_node_t *nodes = nullptr;
    size_t count = 0;
    node_array() = default;
    // Copying is forbidden because two owners of the same array would both free it.
    node_array(const node_array &) = delete;
    node_array &operator=(const node_array &) = delete;
    ~node_array() { free_nodes_array(nodes, count); }
};

// The operation must be valid against running, and the instance that an
// action is called on must exist there.
int check_operation(sr_conn_ctx_t *conn, owned_tree &op_tree, lyd_node *op)
{
    const ly_ctx *ctx = conn->ctx;
    // Running is duplicated under ds_m and validated outside it, so a slow validation does not
    // hold up others who need the datastore.
    tree running;
    {
        std::lock_guard lock(conn->ds_m);
        running = dup_tree(conn->ds[SR_DS_RUNNING]);
    }
    // References and conditions in the input are resolved against the running copy; a leafref in
    // the input, for example, may point to a node there. Missing mandatory input is also found
    // here, before any subscriber is called.
    if (lyd_validate_op(op_tree.first, running.get(), LYD_TYPE_RPC_YANG, nullptr) != LY_SUCCESS)
        return fail(SR_ERR_VALIDATION_FAILED, "the input is not valid: " + ly_detail(ctx));
    // An RPC sits at the top level and has no parent instance to look for.
    if (op->schema->nodetype != LYS_ACTION)
        return SR_ERR_OK;
    for (lyd_node *up = lyd_parent(op); up; up = lyd_parent(up)) {
        // Only list entries and presence containers exist in their own right. A plain container
        // carries no information and may be absent from the tree, so its absence is no reason to
        // refuse.
        if (!(up->schema->nodetype == LYS_LIST || (up->schema->flags & LYS_PRESENCE)))
            continue;
        // The search goes from the innermost ancestor outwards. The path includes the list keys,
        // so for an action below entry "a" another entry "b" does not count.
        const std::string path = instance_path(up);
        lyd_node *found = nullptr;
        if (!running || lyd_find_path(running.get(), path.c_str(), 0, &found) != LY_SUCCESS)
            return fail(SR_ERR_DATA_MISSING,
                        "the node \"" + path + "\" of the action does not exist");
    }
    return SR_ERR_OK;
}

// The direct input children, each a root node with its module, in schema
// order (libyang keeps siblings so).
std::shared_ptr<node_array> action_input(const lyd_node *op)
{
    auto input = std::make_shared<node_array>();
    size_t count = 0;
    // Counted first, because the subscriber's interface takes one contiguous array.
    for (const lyd_node *c = lyd_child(op); c; c = c->next)
        ++count;
    if (!count)
        return input;
    // The zeroed memory matters: if fill_node() fails half-way, the destructor of node_array walks
    // all `count` entries and must find the untouched ones empty.
    input->nodes = static_cast<sr_node_t *>(calloc(count, sizeof(sr_node_t)));
    if (!input->nodes)
        throw std::bad_alloc();
    // Set only once the array exists, so array and count agree whenever the destructor runs.
    input->count = count;
    size_t i = 0;
    for (const lyd_node *c = lyd_child(op); c; c = c->next, ++i)
        if (!fill_node(&input->nodes[i], c, nullptr))
            throw std::bad_alloc();
    return input;
}

// On the callback thread: the subscriber's call, its output taken as texts.
void call_action(sr_conn_ctx_t *conn, const sub_ptr &sub, const std::string &path,
                 const node_array &input, handoff<action_answer> &state)
{
    // Owns what the subscriber hands back, so the output is freed on every way out of this
    // function, also after an error code.
    node_array out;
    int rc = SR_ERR_OK;
    // `rc` is written inside the call only. If the subscriber has left, the call does not happen,
    // `rc` keeps SR_ERR_OK and `called` is what tells the two cases apart.
    const bool called = call_sub(conn, sub, [&] {
        rc = sub->cb.action(path.c_str(), input.nodes, input.count, &out.nodes, &out.count,
                            sub->private_ctx);
    });
    action_answer answer{called, rc, {}};
    for (size_t i = 0; out.nodes && i < out.count; ++i) {
        const sr_node_t &n = out.nodes[i];
        // Wraps the node as a value without a path, so the conversion used for provider values
        // serves here too. The wrapper borrows the node's data and frees nothing.
        const sr_val_t as_value{nullptr, nullptr, n.type, n.dflt, n.data};
        std::optional<std::string> text;
        // Nodes without a name and values that have no text form are left out; the rest of the
        // output is still used.
        if (n.name && value_text(&as_value, nullptr, text) == SR_ERR_OK)
            answer.output.emplace_back(n.name, std::move(text));
    }
    // The conversion is finished before the lock is taken, so the waiting client is held up only
    // for the move of the result.
    std::lock_guard lock(state.m);
    state.result = std::move(answer);
}

int print_output(const ly_ctx *ctx, const char *xpath, const action_answer &answer,
                 srh_format_t format, char **output)
{
    // An action without output gives an empty text in either format, not the empty JSON object
    // that print_tree() would give.
    if (answer.output.empty()) {
        *output = dup_text("");
        return SR_ERR_OK;
    }
    owned_tree reply;
    // Rebuilds the operation from its path, parents and keys included, then attaches the output to
    // it. LYD_NEW_PATH_OUTPUT is needed because an operation can have an input and an output node
    // of the same name.
    LY_ERR err = lyd_new_path(nullptr, ctx, xpath, nullptr, LYD_NEW_PATH_OUTPUT, &reply.first);
    lyd_node *reply_op = nullptr;
    // Creation returns the top of the tree, so for an action inside a list the operation node has
    // to be looked up before children can go under it.
    if (err == LY_SUCCESS)
        err = lyd_find_path(reply.first, xpath, 1, &reply_op);
    if (err != LY_SUCCESS)
        return ly_fail(ctx, err, "cannot build the output");
    // A node that the schema refuses is logged and skipped, and the client still gets the others.
    // The call itself has already happened, so failing it now would hide that.
    for (const auto &[name, text] : answer.output)
        if (lyd_new_path(reply_op, nullptr, name.c_str(), text ? text->c_str() : nullptr,
                         LYD_NEW_PATH_OUTPUT, nullptr) != LY_SUCCESS)
            log(level::err, "Output \"%s\" of \"%s\" refused: %s", name.c_str(), xpath,
                ly_detail(ctx).c_str());
    return print_tree(ctx, reply.first, format, output);
}

// Validates the operation `op` of `op_tree`, hands its input to the action's
// subscriber on a callback thread and waits for the answer as a 0.7 client
// does: no answer in time is a timeout, while the action goes on to its end.
int run_action(sr_session_ctx_t *session, const char *xpath, owned_tree &op_tree, lyd_node *op,
               srh_format_t format, char **output)
{
    sr_conn_ctx_t *conn = session->conn;
    // The checks run on the client's thread, so invalid input never takes up a callback thread.
    int rc = check_operation(conn, op_tree, op);
    if (rc != SR_ERR_OK)
        return rc;
    const sub_ptr sub = action_subscriber(conn, op->schema);
    if (!sub)
        return fail(SR_ERR_NOT_FOUND, std::string("no subscriber for \"") + xpath + "\"");
    // Input, path and subscription are shared or copied into the job, as it may still be running
    // after this function has returned on a timeout. A reference to `op_tree` or `xpath` would
    // then dangle.
    auto input = action_input(op);

    auto h = std::make_shared<handoff<action_answer>>();
    // Declared after `h`, so it is released before the handoff whose mutex it holds.
    std::unique_lock<std::mutex> lock;
    const std::string path = xpath;
    const bool done = run_on(
        conn->action_threads(), h,
        [conn, sub, path, input](handoff<action_answer> &state) {
            call_action(conn, sub, path, *input, state);
        },
        conn->action_timeout(), lock);
    // Two cases end without an answer: a wait that ran out marks the handoff as cancelled, while
    // one ended by the connection closing does not. This test has to come first, or a shutdown
    // would be reported as a timeout.
    if (!done && !h->cancelled)
        return fail(SR_ERR_DISCONNECT, "the host is shutting down");
    if (!done)
        return fail(SR_ERR_TIME_OUT, std::string("the subscriber of \"") + xpath +
                                         "\" did not answer within " +
                                         seconds_text(conn->action_timeout()));
    const action_answer &answer = h->result;
    if (!answer.called)
        return fail(SR_ERR_NOT_FOUND, std::string("the subscriber of \"") + xpath + "\" left");
    // The subscriber's own code becomes the result of the request, and its output is dropped.
    if (answer.rc != SR_ERR_OK)
        return fail(answer.rc, std::string("the subscriber of \"") + xpath + "\" answered " +
                                   std::to_string(answer.rc));
    // A client that passes no place for the output still gets the result code.
    if (!output)
        return SR_ERR_OK;
    return print_output(conn->ctx, xpath, answer, format, output);
}

int action_send(sr_session_ctx_t *session, const char *xpath, const char *const *names,
                const char *const *values, size_t count, srh_format_t format, char **output)
{
    // The two arrays may be null when `count` is 0, for an action without input.
    if (!session || !xpath || (count && (!names || !values)))
        return fail(SR_ERR_INVAL_ARG, "an action needs a session, a path and its input");
    const ly_ctx *ctx = session->conn->ctx;
    owned_tree op_tree;
    // Creates the whole chain down to the operation, with list entries taken from the keys in the
    // path. lyd_new_path() returns only the first node it made, hence the separate search for the
    // operation.
    LY_ERR err = lyd_new_path(nullptr, ctx, xpath, nullptr, 0, &op_tree.first);
    lyd_node *op = nullptr;
    if (err == LY_SUCCESS)
        err = lyd_find_path(op_tree.first, xpath, 0, &op);
    if (err != LY_SUCCESS)
        return ly_fail(ctx, err, std::string("no action \"") + xpath + "\"");
    // A path to a plain leaf or container creates nodes just as well, so the node type has to be
    // tested explicitly.
    if (!(op->schema->nodetype & (LYS_ACTION | LYS_RPC)))
        return fail(SR_ERR_INVAL_ARG, std::string("\"") + xpath + "\" is not an action");
    for (size_t i = 0; i < count; ++i) {
        // Tested before libyang sees the value, so that the message can name the input and the
        // cause.
        if (!yang_text_ok(values[i]))
            return fail(SR_ERR_VALIDATION_FAILED,
                        std::string("the input \"") + names[i] +
                            "\" holds a byte sequence that is not a YANG character");
        // The names are relative to the operation. Without the update flag a second value for the
        // same leaf gives LY_EEXIST, so a repeated input is refused instead of replacing the
        // first.
        err = lyd_new_path(op, nullptr, names[i], values[i], 0, nullptr);
        if (err == LY_EEXIST)
            return fail(SR_ERR_INVAL_ARG,
                        std::string("the input \"") + names[i] + "\" is given twice");
        if (err != LY_SUCCESS)
            return ly_fail(ctx, err, std::string("bad input \"") + names[i] + "\"");
    }
    return run_action(session, xpath, op_tree, op, format, output);
}

int action_send_data(sr_session_ctx_t *session, const char *xpath, const char *data,
                     srh_format_t format, char **output)
{
    if (!session || !xpath || !data)
        return fail(SR_ERR_INVAL_ARG, "an action needs a session, a path and its input");
    const ly_ctx *ctx = session->conn->ctx;
    const lysc_node *snode = nullptr;
    // Resolved before the data are parsed, so a wrong path is reported as such and not as bad
    // data.
    int rc = find_schema(ctx, xpath, snode);
    if (rc != SR_ERR_OK)
        return rc;
    LYD_FORMAT in_format;
    rc = data_format(data, in_format);
    if (rc != SR_ERR_OK)
        return rc;
    ly_in *in = nullptr;
    if (ly_in_new_memory(data, &in) != LY_SUCCESS)
        throw std::bad_alloc();
    owned_tree op_tree;
    lyd_node *op = nullptr;
    const LY_ERR err =
        lyd_parse_op(ctx, nullptr, in, in_format, LYD_TYPE_RPC_YANG, &op_tree.first, &op);
    // Freed before the result is tested, so that both outcomes release the handle. The 0 leaves
    // the text itself alone, since it belongs to the caller.
    ly_in_free(in, 0);
    if (err != LY_SUCCESS)
        return ly_fail(ctx, err, "bad action data");
    // `op` stays null when the data hold no operation. The comparison catches data that are valid
    // but belong to a different operation than the path names.
    if (!op || op->schema != snode)
        return fail(SR_ERR_INVAL_ARG,
                    std::string("the data do not hold the action \"") + xpath + "\"");
    return run_action(session, xpath, op_tree, op, format, output);
}

// --- reads -------------------------------------------------------------------------

struct dp_value {
    // The path as the provider wrote it, compared with the requested one in merge_value().
    std::string xpath;
    // The outcome of turning the value into text; when it is an error, `error` holds the reason
    // and `text` is not used.
    int rc = SR_ERR_OK;
    std::string error;
    std::optional<std::string> text;
};

// One provider call of a read: the path asked for, where its value goes
// (the list instance, or null for a path from the top), and what came back.
struct dp_request {
    sub_ptr sub;
    std::string path;
    const lysc_node *leaf = nullptr;
    // Points into the read's own data tree, so the request is valid only as long as that tree
    // keeps the instance.
    lyd_node *instance = nullptr;
    dp_request() = default;
    dp_request(sub_ptr s, std::string p, const lysc_node *l, lyd_node *i)
        : sub(std::move(s)), path(std::move(p)), leaf(l), instance(i)
    {
    }
    // Filled on the callback thread.
    bool answered = false;
    // `answered` says that the result came in before the wait was given up; `called` says whether
    // the subscriber was still there to be asked. A request can be answered without having been
    // called.
    bool called = false;
    int rc = SR_ERR_OK;
    std::vector<dp_value> values;
};

// One counter for the whole process, atomic because several connections can ask providers at once.
// The increment comes before the use, so the first call gets 1.
[[maybe_unused]] std::atomic<uint64_t> request_ids{0}; // 0.7.5 and later

int call_provider(const sub_ptr &sub, const std::string &path, const std::string &original,
                  sr_val_t **values, size_t *count)
{
#if SR07_PATCH >= 7
    // Callback signatures differ between patch releases, and the wrong one would pass the private
    // context in the wrong place. `original` is the path of the client's read, which can be wider
    // than the `path` asked of this provider.
    return sub->cb.provider(path.c_str(), values, count, ++request_ids, original.c_str(),
                            sub->private_ctx);
#elif SR07_PATCH >= 5
    (void)original;
    return sub->cb.provider(path.c_str(), values, count, ++request_ids, sub->private_ctx);
#else
    (void)original;
    return sub->cb.provider(path.c_str(), values, count, sub->private_ctx);
#endif
}

// On the callback thread: one provider call; what it hands back is taken as
// texts and freed right after the call, as 0.7 does.
void ask_provider(sr_conn_ctx_t *conn, dp_request &req, const std::string &original)
{
    sr_val_t *values = nullptr;
    size_t count = 0;
    int rc = SR_ERR_OK;
    const bool called = call_sub(
        conn, req.sub, [&] { rc = call_provider(req.sub, req.path, original, &values, &count); });
    // Texts are taken here, on the callback thread, so that no memory of the provider has to cross
    // to the reading thread.
    std::vector<dp_value> got;
    // An array of length zero is not null and still has to be released; free() does that, as there
    // are no elements to look into.
    if (values && count == 0) {
        log(level::wrn, "The data provider of \"%s\" handed back an empty array.",
            req.sub->xpath.c_str());
        free(values);
    } else if (values) {
        for (size_t i = 0; i < count; ++i) {
            dp_value v;
            v.xpath = values[i].xpath ? values[i].xpath : "";
            // The schema leaf is passed along to guide the conversion. A value that fails is kept
            // with its error and logged when the results are merged, while its neighbours go on.
            v.rc = value_text(&values[i], req.leaf, v.text);
            if (v.rc != SR_ERR_OK)
                v.error = last_error_text();
            got.push_back(std::move(v));
        }
        sr_free_values(values, count);
    }
    req.called = called;
    req.rc = rc;
    req.values = std::move(got);
}

// A read can select a node above the leaf, such as its container, so the test is whether a target
// covers the leaf, not whether the two are the same.
bool selected(const lysc_node *leaf, const ly_set *targets)
{
    for (uint32_t i = 0; i < targets->count; ++i)
        if (schema_covers(targets->snodes[i], leaf))
            return true;
    return false;
}

// The state leaves of `s` (a provider's subscribed node) that the read covers.
std::vector<const lysc_node *> state_leaves(const lysc_node *s, const ly_set *targets)
{
    std::vector<const lysc_node *> leaves;
    // Configuration leaves are left out: they are stored in the datastore, and a provider is asked
    // only for state.
    auto wanted = [&](const lysc_node *n) {
        return (n->nodetype & (LYS_LEAF | LYS_LEAFLIST)) && (n->flags & LYS_CONFIG_R) &&
               selected(n, targets);
    };
    if (s->nodetype & (LYS_LEAF | LYS_LEAFLIST)) {
        if (wanted(s))
            leaves.push_back(s);
    } else {
        // Looks at the direct children only. Leaves inside a nested container or list need a
        // provider subscribed to that node.
        for (const lysc_node *c = lysc_node_child(s); c; c = c->next)
            if (wanted(c))
                leaves.push_back(c);
    }
    return leaves;
}

// Every provider call the read needs: one per list instance and leaf,
// grouped by leaf as 0.7 asks (every instance's first leaf, then the next).
std::vector<dp_request> state_requests(sr_conn_ctx_t *conn, const owned_tree &data,
                                       const ly_set *targets)
{
    // Copied under the lock and used after it, so that the searches below do not block
    // subscribing.
    std::vector<sub_ptr> providers;
    {
        std::lock_guard lock(conn->sub_m);
        for (const auto &sub : conn->subs)
            if (sub->kind == sub_kind::provider)
                providers.push_back(sub);
    }
    std::vector<dp_request> requests;
    for (const auto &sub : providers) {
        const lysc_node *s = sub->snode;
        const auto leaves = state_leaves(s, targets);
        if (leaves.empty())
            continue;
        // A provider on a list is asked per entry, and the entries come from the data read so far.
        // Without data or entries there is nothing to ask.
        if (s->nodetype == LYS_LIST) {
            owned_set set;
            if (!data.first ||
                lyd_find_xpath(data.first, sub->xpath.c_str(), set.out()) != LY_SUCCESS)
                continue;
            // The paths are built once per instance, not once per instance and leaf.
            std::vector<std::string> prefixes;
            for (uint32_t i = 0; i < set->count; ++i)
                prefixes.push_back(instance_path(set->dnodes[i]) + "/");
            for (const lysc_node *leaf : leaves) {
                // A leaf that another module adds by augmentation needs that module's prefix;
                // otherwise the name would be looked up in the list's own module.
                const std::string name = leaf->module != s->module
                                             ? std::string(leaf->module->name) + ":" + leaf->name
                                             : std::string(leaf->name);
                // Entries x and y with leaves a and b give x/a, y/a, x/b, y/b.
                for (uint32_t i = 0; i < set->count; ++i)
                    requests.emplace_back(sub, prefixes[i] + name, leaf, set->dnodes[i]);
            }
        } else if (s->nodetype & (LYS_LEAF | LYS_LEAFLIST)) {
            requests.emplace_back(sub, sub->xpath, s, nullptr);
        } else {
            for (const lysc_node *leaf : leaves)
                requests.emplace_back(sub, sub->xpath + "/" + leaf->name, leaf, nullptr);
        }
    }
    return requests;
}

// Puts one provider value into the read's data.
void merge_value(sr_conn_ctx_t *conn, owned_tree &data, const dp_request &req, const dp_value &v)
{
    // The texts must match exactly. A provider that returns more than it was asked for, or writes
    // the path differently, has that value dropped with a log entry.
    if (v.xpath != req.path) {
        log(level::err, "Value for \"%s\" dropped: \"%s\" was requested.", v.xpath.c_str(),
            req.path.c_str());
        return;
    }
    if (v.rc != SR_ERR_OK) {
        log(level::err, "Value for \"%s\" dropped: %s.", req.path.c_str(), v.error.c_str());
        return;
    }
    const char *text = v.text ? v.text->c_str() : nullptr;
    LY_ERR err;
    lyd_node *created = nullptr;
    // A leaf-list does not take this way, because its earlier values have to stay beside the new
    // one; it goes through lyd_new_path() below.
    if (req.instance && req.leaf->nodetype == LYS_LEAF) {
        // Straight under the list instance: no path to resolve again.
        lyd_node *old = nullptr;
        // A leaf can occur once per instance, so an old value makes room for the new one.
        if (lyd_find_sibling_val(lyd_child(req.instance), req.leaf, nullptr, 0, &old) == LY_SUCCESS)
            lyd_free_tree(old);
        err = lyd_new_term(req.instance, req.leaf->module, req.leaf->name, text, 0, &created);
    } else {
        // Without any data yet, the context has to be given in place of a parent, and the node
        // created starts the tree.
        err = lyd_new_path(data.first, data.first ? nullptr : conn->ctx, req.path.c_str(), text,
                           LYD_NEW_PATH_UPDATE, &created);
        // The new node may have been placed before the old first sibling, so the start of the tree
        // is worked out again. A stale pointer would make later searches miss nodes.
        if (err == LY_SUCCESS)
            data.first = top_first(data.first ? data.first : created);
    }
    if (err != LY_SUCCESS)
        log(level::err, "Value for \"%s\" dropped: %s.", req.path.c_str(),
            ly_detail(conn->ctx).c_str());
}

// Merges into `data` the state that the data providers give for the state
// leaves that the read covers. Every provider call runs in one job on the
// event thread; the read waits for each call at most the provider timeout
// and goes on without the values of a call that did not answer in time (and
// of those after it, which the held thread could not make either).
void add_state(sr_conn_ctx_t *conn, owned_tree &data, const ly_set *targets,
               const std::string &original)
{
    using batch = std::vector<dp_request>;
    auto h = std::make_shared<handoff<batch>>();
    // Filled before the job exists, so no lock is needed yet.
    h->result = state_requests(conn, data, targets);
    if (h->result.empty())
        return;
    // Kept apart because the read moves the batch out once it gives up; the job must not ask the
    // batch for its size after that.
    const size_t count = h->result.size();
    std::unique_lock<std::mutex> lock;
    run_on(
        *conn->events, h,
        [conn, original, count](handoff<batch> &state) {
            // Once cancelled, the batch belongs to the read again.
            for (size_t i = 0; i < count; ++i) {
                // A private copy without the instance pointer. The provider then runs without the
                // handoff's lock, and the read can give up in the meantime.
                dp_request req;
                {
                    std::lock_guard req_lock(state.m);
                    if (state.cancelled)
                        return;
                    req.sub = state.result[i].sub;
                    req.path = state.result[i].path;
                    req.leaf = state.result[i].leaf;
                }
                ask_provider(conn, req, original);
                // The result is stored per call, so answers that came in before a slow provider
                // are kept when the wait ends.
                state.step([&](batch &all) {
                    // Checked again after the call: the read may have given up while the provider
                    // was running, and a late result is then thrown away.
                    if (state.cancelled)
                        return;
                    all[i].called = req.called;
                    all[i].rc = req.rc;
                    all[i].values = std::move(req.values);
                    all[i].answered = true;
                });
            }
        },
        conn->provider_timeout(), lock);
    // What did not come in time stays out; the job no longer touches the
    // batch once it has been cancelled or is done.
    batch requests = std::move(h->result);
    // Copied while the lock is still held, as `cancelled` is shared with the job.
    const bool timed_out = h->cancelled;
    // Released before merging, so a job still in progress can see that it was cancelled and leave
    // the thread to others.
    lock.unlock();
    for (const auto &req : requests) {
        if (!req.answered) {
            if (timed_out)
                log(level::err, "Data provider of \"%s\" failed for \"%s\" (no answer within %s).",
                    req.sub->xpath.c_str(), req.path.c_str(),
                    seconds_text(conn->provider_timeout()).c_str());
            continue;
        }
        // A provider's values are ignored when it also returned an error.
        if (!req.called || req.rc != SR_ERR_OK) {
            log(level::err, "Data provider of \"%s\" failed for \"%s\" (%s).",
                req.sub->xpath.c_str(), req.path.c_str(),
                req.called ? sr_strerror(req.rc) : "the provider left");
            continue;
        }
        for (const auto &v : req.values)
            merge_value(conn, data, req, v);
    }
}

bool only_leaves(const ly_set *targets)
{
    // The path may select several schema nodes; one container or list among them is enough for
    // false. An empty selection is false as well.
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
        // The session's lock is held just long enough to copy the datastore, so a slow read does
        // not block edits on the same session.
        std::lock_guard lock(session->m);
        ds = session->ds;
    }
    owned_set targets;
    // The path is resolved against the schema first. That reports a bad path even when the
    // datastore is empty, and the targets tell add_state() which providers matter.
    if (lys_find_xpath(ctx, nullptr, xpath, 0, targets.out()) != LY_SUCCESS)
        return fail(SR_ERR_INVAL_ARG, std::string("bad path \"") + xpath + "\": " + ly_detail(ctx));
    owned_tree data;
    {
        // Works on a copy: the provider calls can take seconds, during which commits must be able
        // to take ds_m, and the state merged in must not reach the datastore.
        std::lock_guard lock(conn->ds_m);
        data.first = dup_tree(conn->ds[ds]).release();
    }
    // Startup holds configuration alone, so providers are asked for running only.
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
            // If both a container and a leaf in it are selected, copying the container brings the
            // leaf along. The leaf is skipped, which saves a second copy and merge.
            for (lyd_node *up = lyd_parent(set->dnodes[i]); up && !inside; up = lyd_parent(up))
                inside = ly_set_contains(set.get(), up, nullptr);
            if (inside)
                continue;
            lyd_node *copy = nullptr;
            // Copies the subtree and its parents, so the result shows where each node belongs. The
            // copied flags keep marks such as "default value", which printing depends on.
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

// --- edits ---------------------------------------------------------------------------

int check_enabled(sr_session_ctx_t *session, const lyd_node *first)
{
    // Walks the siblings and their children depth first and stops at the first node that is not
    // enabled, so the message names the outermost one on that branch. A null `first`, as for the
    // children of a leaf, is success.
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
    // Held to the end, because datastore and operation list must not change between the check and
    // the new entry.
    std::lock_guard lock(session->m);
    if (session->read_only)
        return fail(SR_ERR_UNSUPPORTED, "a callback's session accepts read operations only");
    const ly_ctx *ctx = session->conn->ctx;
    LYD_FORMAT in_format;
    int rc = data_format(data, in_format);
    if (rc != SR_ERR_OK)
        return rc;
    lyd_node *raw = nullptr;
    // Parses without validating, since an edit is usually just a fragment and its mandatory nodes
    // may lie elsewhere. Unknown nodes and state data are still refused.
    const LY_ERR err = lyd_parse_data_mem(
        ctx, data, in_format, LYD_PARSE_ONLY | LYD_PARSE_STRICT | LYD_PARSE_NO_STATE, 0, &raw);
    // Takes ownership before the result is tested, so each return below frees the tree.
    tree parsed(raw);
    if (err != LY_SUCCESS)
        return ly_fail(ctx, err, "bad edit data");
    // Well-formed data without any node, such as "{}", are accepted as an edit that does nothing.
    if (!parsed)
        return SR_ERR_OK;
    if (session->ds == SR_DS_RUNNING) {
        rc = check_enabled(session, parsed.get());
        if (rc != SR_ERR_OK)
            return rc;
    }
    // The edit is queued in the session as a merge and takes over the tree.
    return session_add_op(session, edit_op{edit_op::merge, "", std::nullopt, 0, std::move(parsed)});
}

int delete_item(sr_session_ctx_t *session, const char *xpath, bool must_exist)
{
    if (!session || !xpath)
        return fail(SR_ERR_INVAL_ARG, "a delete needs a session and a path");
    std::lock_guard lock(session->m);
    if (session->read_only)
        return fail(SR_ERR_UNSUPPORTED, "a callback's session accepts read operations only");
    const ly_ctx *ctx = session->conn->ctx;
    owned_set targets;
    if (lys_find_xpath(ctx, nullptr, xpath, 0, targets.out()) != LY_SUCCESS)
        return fail(SR_ERR_INVAL_ARG, std::string("bad path \"") + xpath + "\": " + ly_detail(ctx));
    // The schema nodes are checked here, not data nodes, so the answer is the same whether or not
    // an instance exists.
    if (session->ds == SR_DS_RUNNING)
        for (uint32_t i = 0; i < targets->count; ++i)
            if (!running_enabled(session->conn, targets->snodes[i]))
                return fail(SR_ERR_INVAL_ARG, "The node is not enabled in running datastore");
    const int rc =
        session_add_op(session, edit_op{edit_op::remove, xpath, std::nullopt,
                                        must_exist ? uint32_t{SR_EDIT_STRICT} : 0u, nullptr});
    // Turned into "not found", which fits a delete better than the code used inside the session.
    if (rc == SR_ERR_DATA_MISSING)
        return fail(SR_ERR_NOT_FOUND, std::string("\"") + xpath + "\" selects nothing in " +
                                          (session->ds == SR_DS_RUNNING ? "running" : "startup"));
    return rc;
}

int await(sr_conn_ctx_t *conn, sr_datastore_t ds, const char *xpath, unsigned timeout_ms)
{
    if (!conn || !xpath || (ds != SR_DS_STARTUP && ds != SR_DS_RUNNING))
        return fail(SR_ERR_INVAL_ARG, "a wait needs a connection, a datastore and a path");
    // A fixed end point on the steady clock, so repeated wake-ups do not extend the wait and a
    // changed system time does not matter.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock lock(conn->ds_m);
    for (;;) {
        // The data are looked at before the first wait, so a node that is already there returns at
        // once, even with a timeout of 0. An empty datastore is no error, just a reason to wait.
        if (conn->ds[ds]) {
            owned_set set;
            if (lyd_find_xpath(conn->ds[ds], xpath, set.out()) != LY_SUCCESS)
                return fail(SR_ERR_INVAL_ARG,
                            std::string("bad path \"") + xpath + "\": " + ly_detail(conn->ctx));
            if (set->count > 0)
                return SR_ERR_OK;
        }
        // The wait gives up ds_m, so others can change the datastore meanwhile, and holds it again
        // on return. A wake-up before the deadline, from a change elsewhere or for no reason,
        // leads to another search.
        if (conn->ds_cv.wait_until(lock, deadline) == std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline)
            return fail(SR_ERR_TIME_OUT, std::string("\"") + xpath + "\" did not appear in " +
                                             std::to_string(timeout_ms) + " ms");
    }
}

} // namespace

} // namespace srh

using namespace srh;

SRH_EXPORT void srh_options_default(srh_options_t *opts)
{
    if (opts)
        options_default(opts);
}

SRH_EXPORT int srh_connect(const char *yang_dir, const char *repo_dir, sr_conn_ctx_t **conn)
{
    // Null options make connect() fill in the defaults.
    return guarded([&]() -> int { return connect(yang_dir, repo_dir, nullptr, conn); });
}

SRH_EXPORT int srh_connect_with(const char *yang_dir, const char *repo_dir,
                                const srh_options_t *opts, sr_conn_ctx_t **conn)
{
    return guarded([&]() -> int { return connect(yang_dir, repo_dir, opts, conn); });
}

// Sessions and plug-ins keep a plain pointer to the connection, so they have to be stopped and
// unloaded before this call.
SRH_EXPORT void srh_disconnect(sr_conn_ctx_t *conn) { destroy(conn); }

SRH_EXPORT int srh_session_start(sr_conn_ctx_t *conn, sr_datastore_t ds, sr_session_ctx_t **session)
{
    return guarded([&]() -> int {
        if (!conn || !session)
            return fail(SR_ERR_INVAL_ARG, "a session needs a connection");
        // The value is later used as an index into the connection's pair of trees, so others must
        // be refused here.
        if (ds != SR_DS_STARTUP && ds != SR_DS_RUNNING)
            return fail(SR_ERR_UNSUPPORTED, "this host has only running and startup");
        auto s = std::make_unique<sr_session_ctx_t>();
        s->conn = conn;
        s->ds = ds;
        *session = s.release();
        return SR_ERR_OK;
    });
}

SRH_EXPORT int srh_session_stop(sr_session_ctx_t *session)
{
    return guarded([&]() -> int {
        if (!session)
            return fail(SR_ERR_INVAL_ARG, "no session");
        session_stop(session);
        return SR_ERR_OK;
    });
}

SRH_EXPORT int srh_plugin_load(sr_conn_ctx_t *conn, const char *path, srh_plugin_t **plugin)
{
    return guarded([&]() -> int { return plugin_load(conn, path, plugin); });
}

SRH_EXPORT void srh_plugin_unload(srh_plugin_t *plugin)
{
    if (!plugin)
        return;
    // Returns nothing, so a failure during the unload does not reach the caller as a code.
    guarded([&]() -> int {
        plugin_unload(plugin);
        return SR_ERR_OK;
    });
}

SRH_EXPORT int srh_action_send(sr_session_ctx_t *session, const char *xpath,
                               const char *const *names, const char *const *values, size_t count,
                               srh_format_t format, char **output)
{
    return guarded(
        [&] { return action_send(session, xpath, names, values, count, format, output); });
}

SRH_EXPORT int srh_action_send_data(sr_session_ctx_t *session, const char *xpath, const char *data,
                                    srh_format_t format, char **output)
{
    return guarded([&]() -> int { return action_send_data(session, xpath, data, format, output); });
}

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
        // The lock is held while printing, as the tree is printed in place and not copied. Only
        // stored data appear; no provider is asked, unlike in srh_get().
        std::lock_guard lock(conn->ds_m);
        return print_tree(conn->ctx, conn->ds[ds], format, text);
    });
}

SRH_EXPORT int srh_edit(sr_session_ctx_t *session, const char *data)
{
    return guarded([&]() -> int { return edit(session, data); });
}

SRH_EXPORT int srh_delete_item(sr_session_ctx_t *session, const char *xpath)
{
    // Deleting something that is not there is accepted here; srh_delete_existing() is the strict
    // form.
    return guarded([&]() -> int { return delete_item(session, xpath, false); });
}

SRH_EXPORT int srh_delete_existing(sr_session_ctx_t *session, const char *xpath)
{
    return guarded([&]() -> int { return delete_item(session, xpath, true); });
}

SRH_EXPORT int srh_await(sr_conn_ctx_t *conn, sr_datastore_t ds, const char *xpath,
                         unsigned timeout_ms)
{
    return guarded([&]() -> int { return await(conn, ds, xpath, timeout_ms); });
}
