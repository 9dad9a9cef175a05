// The host side of the library: connections, sessions, plug-ins, and the
// requests of a client (actions, reads with state data, edits, exports).
#include "host/internal.h"
#include "host/store.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <unistd.h>

#define SRH_EXPORT extern "C" __attribute__((visibility("default")))

namespace srh {

namespace {

char *dup_text(const std::string &text)
{
    char *copy = strdup(text.c_str());
    if (!copy)
        throw std::bad_alloc();
    return copy;
}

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

LYD_FORMAT ly_format(srh_format_t format) { return format == SRH_JSON ? LYD_JSON : LYD_XML; }

int print_tree(const ly_ctx *ctx, const lyd_node *first, srh_format_t format, char **text)
{
    char *out = nullptr;
    if (first && lyd_print_mem(&out, first, ly_format(format), LYD_PRINT_WITHSIBLINGS))
        return ly_fail(ctx, LY_EMEM, "cannot print the data");
    if (!out)
        out = dup_text(format == SRH_JSON ? "{\n}\n" : "");
    *text = out;
    return SR_ERR_OK;
}

// --- connection ----------------------------------------------------------------

void destroy(sr_conn_ctx_t *conn)
{
    if (!conn)
        return;
    {
        std::lock_guard lock(conn->life_m);
        conn->closing = true;
    }
    conn->life_cv.notify_all();
    // Actions first: one still running may need the event thread.
    if (conn->actions)
        conn->actions->stop();
    if (conn->events)
        conn->events->stop();
    std::vector<sr_subscription_ctx_t *> handles;
    for (const auto &sub : conn->subs)
        if (std::find(handles.begin(), handles.end(), sub->handle) == handles.end())
            handles.push_back(sub->handle);
    conn->subs.clear();
    for (auto *handle : handles)
        delete handle;
    delete conn->event_session;
    lyd_free_all(conn->ds[0]);
    lyd_free_all(conn->ds[1]);
    if (conn->ctx)
        ly_ctx_destroy(conn->ctx);
    if (conn->lock_fd >= 0)
        close(conn->lock_fd);
    delete conn;
}

struct conn_deleter {
    void operator()(sr_conn_ctx_t *conn) const { destroy(conn); }
};

int load_modules(sr_conn_ctx_t *conn, const std::string &dir)
{
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string file = entry.path().filename().string();
        if (file.size() <= 5 || file.compare(file.size() - 5, 5, ".yang") != 0)
            continue;
        names.push_back(file.substr(0, std::min(file.find('@'), file.size() - 5)));
    }
    if (ec)
        return fail(SR_ERR_INIT_FAILED,
                    "cannot read the YANG folder \"" + dir + "\": " + ec.message());
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (names.empty())
        return fail(SR_ERR_INIT_FAILED, "no YANG module in \"" + dir + "\"");
    for (const auto &name : names)
        if (!ly_ctx_load_module(conn->ctx, name.c_str(), nullptr, nullptr))
            return fail(SR_ERR_INIT_FAILED,
                        "cannot load the module " + name + ": " + ly_detail(conn->ctx));
    return SR_ERR_OK;
}

void options_default(srh_options_t *opts)
{
    opts->callback_threads = 1;
    opts->action_timeout_ms = 15000;
    opts->commit_timeout_ms = 10000;
    opts->provider_timeout_ms = 2000;
}

int connect(const char *yang_dir, const char *repo_dir, const srh_options_t *opts,
            sr_conn_ctx_t **out)
{
    if (!yang_dir || !repo_dir || !out)
        return fail(SR_ERR_INVAL_ARG, "a connection needs a YANG folder and a repository");
    if (opts && opts->callback_threads == 0)
        return fail(SR_ERR_INVAL_ARG, "a connection needs at least one callback thread");
    ly_log_options(LY_LOSTORE_LAST); // errors are reported through the callers
    std::unique_ptr<sr_conn_ctx_t, conn_deleter> conn(new sr_conn_ctx_t);
    if (opts)
        conn->opts = *opts;
    else
        options_default(&conn->opts);
    if (ly_ctx_new(yang_dir, 0, &conn->ctx) != LY_SUCCESS)
        return fail(SR_ERR_INIT_FAILED,
                    std::string("cannot use the YANG folder \"") + yang_dir + "\"");
    int rc = load_modules(conn.get(), yang_dir);
    if (rc != SR_ERR_OK)
        return rc;

    conn->repo = repo_dir;
    while (conn->repo.size() > 1 && conn->repo.back() == '/')
        conn->repo.pop_back();
    std::error_code ec;
    std::filesystem::create_directories(conn->repo, ec);
    if (ec)
        return fail(SR_ERR_IO,
                    "cannot create the repository \"" + conn->repo + "\": " + ec.message());
    const std::string lock = conn->repo + "/.lock";
    conn->lock_fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (conn->lock_fd < 0)
        return fail(SR_ERR_IO, "cannot open \"" + lock + "\": " + strerror(errno));
    while (flock(conn->lock_fd, LOCK_EX) != 0)
        if (errno != EINTR)
            return fail(SR_ERR_IO, "cannot lock \"" + lock + "\": " + strerror(errno));

    for (const sr_datastore_t ds : {SR_DS_STARTUP, SR_DS_RUNNING}) {
        rc = store_load(conn.get(), ds, &conn->ds[ds]);
        if (rc != SR_ERR_OK)
            return rc;
    }
    conn->events = std::make_unique<worker_pool>(1);
    if (conn->opts.callback_threads > 1)
        conn->actions = std::make_unique<worker_pool>(conn->opts.callback_threads);
    conn->event_session = new sr_session_ctx_t;
    conn->event_session->conn = conn.get();
    conn->event_session->read_only = true;
    *out = conn.release();
    return SR_ERR_OK;
}

void session_stop(sr_session_ctx_t *session)
{
    drop_session_subs(session, "a stopped session");
    delete session;
}

// --- plug-ins ----------------------------------------------------------------------

int plugin_load(sr_conn_ctx_t *conn, const char *path, srh_plugin_t **out)
{
    if (!conn || !path || !out)
        return fail(SR_ERR_INVAL_ARG, "loading a plug-in needs a connection and a path");
    auto plugin = std::make_unique<srh_plugin_t>();
    plugin->conn = conn;
    plugin->path = path;
    dlerror();
    plugin->dl = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
    if (!plugin->dl) {
        const char *why = dlerror();
        return fail(SR_ERR_INIT_FAILED, std::string("cannot load the plug-in \"") + path +
                                            "\": " + (why ? why : "unknown error"));
    }
    plugin->init = reinterpret_cast<int (*)(sr_session_ctx_t *, void **)>(
        dlsym(plugin->dl, "sr_plugin_init_cb"));
    plugin->cleanup = reinterpret_cast<void (*)(sr_session_ctx_t *, void *)>(
        dlsym(plugin->dl, "sr_plugin_cleanup_cb"));
    if (!plugin->init || !plugin->cleanup) {
        dlclose(plugin->dl);
        return fail(SR_ERR_INIT_FAILED,
                    std::string("the plug-in \"") + path + "\" does not export " +
                        (!plugin->init ? "sr_plugin_init_cb" : "sr_plugin_cleanup_cb") +
                        "; a plug-in needs both sr_plugin_init_cb and sr_plugin_cleanup_cb");
    }
    plugin->session = new sr_session_ctx_t;
    plugin->session->conn = conn;
    plugin->session->ds = SR_DS_STARTUP;
    // Uninitialised on entry in 0.7: a plug-in must not read it.
    void *private_ctx = reinterpret_cast<void *>(static_cast<uintptr_t>(0xdeadbeefu));
    const int rc = plugin->init(plugin->session, &private_ctx);
    if (rc != SR_ERR_OK) {
        const std::string who = "the failed plug-in \"" + plugin->path + "\"";
        drop_session_subs(plugin->session, who.c_str());
        delete plugin->session;
        dlclose(plugin->dl);
        return fail(rc, std::string("sr_plugin_init_cb of \"") + path + "\" failed (" +
                            sr_strerror(rc) + ")");
    }
    plugin->private_ctx = private_ctx;
    *out = plugin.release();
    return SR_ERR_OK;
}

void plugin_unload(srh_plugin_t *plugin)
{
    plugin->cleanup(plugin->session, plugin->private_ctx);
    const std::string who = "the plug-in \"" + plugin->path + "\"";
    drop_session_subs(plugin->session, who.c_str());
    delete plugin->session;
    dlclose(plugin->dl);
    delete plugin;
}

// --- actions -----------------------------------------------------------------------

struct action_state {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool called = false;
    int rc = SR_ERR_OK;
    std::vector<std::pair<std::string, std::optional<std::string>>> output;
};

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
    if (!nodes)
        return;
    for (size_t i = 0; i < count; ++i)
        free_node_content(&nodes[i]);
    free(nodes);
}

// Validates the operation `op` of `op_tree`, hands its input to the action's
// subscriber on a callback thread and waits for the answer.
int run_action(sr_session_ctx_t *session, const char *xpath, owned_tree &op_tree, lyd_node *op,
               srh_format_t format, char **output)
{
    sr_conn_ctx_t *conn = session->conn;
    const ly_ctx *ctx = conn->ctx;
    tree running;
    {
        std::lock_guard lock(conn->ds_m);
        running = dup_tree(conn->ds[SR_DS_RUNNING]);
    }
    LY_ERR err = lyd_validate_op(op_tree.first, running.get(), LYD_TYPE_RPC_YANG, nullptr);
    if (err != LY_SUCCESS)
        return fail(SR_ERR_VALIDATION_FAILED, "the input is not valid: " + ly_detail(ctx));
    if (op->schema->nodetype == LYS_ACTION) {
        // The instance that the action is called on must exist.
        for (lyd_node *up = lyd_parent(op); up; up = lyd_parent(up)) {
            if (!(up->schema->nodetype == LYS_LIST || (up->schema->flags & LYS_PRESENCE)))
                continue;
            const std::string path = instance_path(up);
            lyd_node *found = nullptr;
            if (!running || lyd_find_path(running.get(), path.c_str(), 0, &found) != LY_SUCCESS)
                return fail(SR_ERR_DATA_MISSING,
                            "the node \"" + path + "\" of the action does not exist");
        }
    }
    const sub_ptr sub = action_subscriber(conn, op->schema);
    if (!sub)
        return fail(SR_ERR_NOT_FOUND, std::string("no subscriber for \"") + xpath + "\"");

    // The direct input children, each a root node with its module, in
    // schema order (libyang keeps siblings so).
    size_t count = 0;
    for (const lyd_node *c = lyd_child(op); c; c = c->next)
        ++count;
    sr_node_t *input = nullptr;
    if (count) {
        input = static_cast<sr_node_t *>(calloc(count, sizeof(sr_node_t)));
        if (!input)
            throw std::bad_alloc();
        size_t i = 0;
        for (const lyd_node *c = lyd_child(op); c; c = c->next, ++i)
            if (!fill_node(&input[i], c, nullptr)) {
                free_nodes_array(input, count);
                throw std::bad_alloc();
            }
    }

    auto state = std::make_shared<action_state>();
    const std::string path = xpath;
    const bool posted = conn->action_threads().post([conn, sub, state, path, input, count] {
        sr_node_t *out = nullptr;
        size_t out_count = 0;
        int rc = SR_ERR_OK;
        const bool called = call_sub(conn, sub, [&] {
            rc = sub->cb.action(path.c_str(), input, count, &out, &out_count, sub->private_ctx);
        });
        free_nodes_array(input, count);
        std::vector<std::pair<std::string, std::optional<std::string>>> result;
        for (size_t i = 0; out && i < out_count; ++i) {
            const sr_val_t as_value{nullptr, nullptr, out[i].type, out[i].dflt, out[i].data};
            std::optional<std::string> text;
            if (out[i].name && value_text(&as_value, nullptr, text) == SR_ERR_OK)
                result.emplace_back(out[i].name, std::move(text));
        }
        free_nodes_array(out, out_count);
        {
            std::lock_guard lock(state->m);
            state->called = called;
            state->rc = rc;
            state->output = std::move(result);
            state->done = true;
        }
        state->cv.notify_all();
    });
    if (!posted) {
        free_nodes_array(input, count);
        return fail(SR_ERR_DISCONNECT, "the host is shutting down");
    }
    // As a 0.7 client: no answer in time is a timeout, while the action goes
    // on to its end on its callback thread.
    std::unique_lock lock(state->m);
    if (!state->cv.wait_for(lock, conn->action_timeout(), [&] { return state->done; }))
        return fail(SR_ERR_TIME_OUT, std::string("the subscriber of \"") + xpath +
                                         "\" did not answer within " +
                                         seconds_text(conn->action_timeout()));
    if (!state->called)
        return fail(SR_ERR_NOT_FOUND, std::string("the subscriber of \"") + xpath + "\" left");
    if (state->rc != SR_ERR_OK)
        return fail(state->rc, std::string("the subscriber of \"") + xpath + "\" answered " +
                                   std::to_string(state->rc));
    if (!output)
        return SR_ERR_OK;
    if (state->output.empty()) {
        *output = dup_text("");
        return SR_ERR_OK;
    }
    owned_tree reply;
    err = lyd_new_path(nullptr, ctx, xpath, nullptr, LYD_NEW_PATH_OUTPUT, &reply.first);
    lyd_node *reply_op = nullptr;
    if (err == LY_SUCCESS)
        err = lyd_find_path(reply.first, xpath, 1, &reply_op);
    if (err != LY_SUCCESS)
        return ly_fail(ctx, err, "cannot build the output");
    for (const auto &[name, text] : state->output)
        if (lyd_new_path(reply_op, nullptr, name.c_str(), text ? text->c_str() : nullptr,
                         LYD_NEW_PATH_OUTPUT, nullptr) != LY_SUCCESS)
            log(level::err, "Output \"%s\" of \"%s\" refused: %s", name.c_str(), xpath,
                ly_detail(ctx).c_str());
    return print_tree(ctx, reply.first, format, output);
}

int action_send(sr_session_ctx_t *session, const char *xpath, const char *const *names,
                const char *const *values, size_t count, srh_format_t format, char **output)
{
    if (!session || !xpath || (count && (!names || !values)))
        return fail(SR_ERR_INVAL_ARG, "an action needs a session, a path and its input");
    const ly_ctx *ctx = session->conn->ctx;
    owned_tree op_tree;
    LY_ERR err = lyd_new_path(nullptr, ctx, xpath, nullptr, 0, &op_tree.first);
    lyd_node *op = nullptr;
    if (err == LY_SUCCESS)
        err = lyd_find_path(op_tree.first, xpath, 0, &op);
    if (err != LY_SUCCESS)
        return ly_fail(ctx, err, std::string("no action \"") + xpath + "\"");
    if (!(op->schema->nodetype & (LYS_ACTION | LYS_RPC)))
        return fail(SR_ERR_INVAL_ARG, std::string("\"") + xpath + "\" is not an action");
    for (size_t i = 0; i < count; ++i) {
        if (!yang_text_ok(values[i]))
            return fail(SR_ERR_VALIDATION_FAILED,
                        std::string("the input \"") + names[i] +
                            "\" holds a byte sequence that is not a YANG character");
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
    ly_in_free(in, 0);
    if (err != LY_SUCCESS)
        return ly_fail(ctx, err, "bad action data");
    if (!op || op->schema != snode)
        return fail(SR_ERR_INVAL_ARG,
                    std::string("the data do not hold the action \"") + xpath + "\"");
    return run_action(session, xpath, op_tree, op, format, output);
}

// --- reads -------------------------------------------------------------------------

struct dp_value {
    std::string xpath;
    int rc = SR_ERR_OK;
    std::string error;
    std::optional<std::string> text;
};

struct dp_state {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool called = false;
    int rc = SR_ERR_OK;
    std::vector<dp_value> values;
};

[[maybe_unused]] std::atomic<uint64_t> request_ids{0}; // 0.7.5 and later

int call_provider(const sub_ptr &sub, const std::string &path, const std::string &original,
                  sr_val_t **values, size_t *count)
{
#if SR07_PATCH >= 7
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

// Asks a data provider for the values of one path, on the event thread;
// what it hands back is freed there right after the call, as 0.7 does.
int ask_provider(sr_conn_ctx_t *conn, const sub_ptr &sub, const std::string &path,
                 const lysc_node *leaf, const std::string &original, std::vector<dp_value> &out)
{
    auto state = std::make_shared<dp_state>();
    const bool posted = conn->events->post([conn, sub, path, leaf, original, state] {
        sr_val_t *values = nullptr;
        size_t count = 0;
        int rc = SR_ERR_OK;
        const bool called =
            call_sub(conn, sub, [&] { rc = call_provider(sub, path, original, &values, &count); });
        std::vector<dp_value> got;
        if (values && count == 0) {
            log(level::wrn, "The data provider of \"%s\" handed back an empty array.",
                sub->xpath.c_str());
            free(values);
        } else if (values) {
            for (size_t i = 0; i < count; ++i) {
                dp_value v;
                v.xpath = values[i].xpath ? values[i].xpath : "";
                v.rc = value_text(&values[i], leaf, v.text);
                if (v.rc != SR_ERR_OK)
                    v.error = last_error_text();
                got.push_back(std::move(v));
            }
            sr_free_values(values, count);
        }
        {
            std::lock_guard lock(state->m);
            state->called = called;
            state->rc = rc;
            state->values = std::move(got);
            state->done = true;
        }
        state->cv.notify_all();
    });
    std::unique_lock lock(state->m);
    if (!posted || !state->cv.wait_for(lock, conn->provider_timeout(), [&] { return state->done; }))
        return fail(SR_ERR_TIME_OUT, "no answer within " + seconds_text(conn->provider_timeout()));
    if (!state->called)
        return fail(SR_ERR_NOT_FOUND, "the provider left");
    if (state->rc != SR_ERR_OK)
        return fail(state->rc, sr_strerror(state->rc));
    out = std::move(state->values);
    return SR_ERR_OK;
}

bool selected(const lysc_node *leaf, const ly_set *targets)
{
    for (uint32_t i = 0; i < targets->count; ++i)
        if (schema_covers(targets->snodes[i], leaf))
            return true;
    return false;
}

// Merges into `data` the state that the data providers give for the state
// leaves that the read covers: one request per list instance and leaf,
// grouped by leaf as 0.7 asks (every instance's first leaf, then the next).
void add_state(sr_conn_ctx_t *conn, owned_tree &data, const ly_set *targets,
               const std::string &original)
{
    std::vector<sub_ptr> providers;
    {
        std::lock_guard lock(conn->sub_m);
        for (const auto &sub : conn->subs)
            if (sub->kind == sub_kind::provider)
                providers.push_back(sub);
    }
    for (const auto &sub : providers) {
        const lysc_node *s = sub->snode;
        std::vector<const lysc_node *> leaves;
        if (s->nodetype & (LYS_LEAF | LYS_LEAFLIST)) {
            if ((s->flags & LYS_CONFIG_R) && selected(s, targets))
                leaves.push_back(s);
        } else {
            for (const lysc_node *c = lysc_node_child(s); c; c = c->next)
                if ((c->nodetype & (LYS_LEAF | LYS_LEAFLIST)) && (c->flags & LYS_CONFIG_R) &&
                    selected(c, targets))
                    leaves.push_back(c);
        }
        if (leaves.empty())
            continue;
        std::vector<std::string> paths;
        if (s->nodetype == LYS_LIST) {
            ly_set *set = nullptr;
            if (data.first && lyd_find_xpath(data.first, sub->xpath.c_str(), &set) == LY_SUCCESS)
                for (const lysc_node *leaf : leaves)
                    for (uint32_t i = 0; i < set->count; ++i) {
                        std::string path = instance_path(set->dnodes[i]) + "/";
                        if (leaf->module != s->module)
                            path += std::string(leaf->module->name) + ":";
                        paths.push_back(path + leaf->name);
                    }
            ly_set_free(set, nullptr);
        } else if (s->nodetype & (LYS_LEAF | LYS_LEAFLIST)) {
            paths.push_back(sub->xpath);
        } else {
            for (const lysc_node *leaf : leaves)
                paths.push_back(sub->xpath + "/" + leaf->name);
        }
        for (const std::string &path : paths) {
            const lysc_node *leaf = lys_find_path(conn->ctx, nullptr, path.c_str(), 0);
            std::vector<dp_value> values;
            if (ask_provider(conn, sub, path, leaf, original, values) != SR_ERR_OK) {
                log(level::err, "Data provider of \"%s\" failed for \"%s\" (%s).",
                    sub->xpath.c_str(), path.c_str(), last_error_text().c_str());
                continue;
            }
            for (const auto &v : values) {
                if (v.xpath != path) {
                    log(level::err, "Value for \"%s\" dropped: \"%s\" was requested.",
                        v.xpath.c_str(), path.c_str());
                    continue;
                }
                if (v.rc != SR_ERR_OK) {
                    log(level::err, "Value for \"%s\" dropped: %s.", path.c_str(), v.error.c_str());
                    continue;
                }
                lyd_node *created = nullptr;
                const LY_ERR err =
                    lyd_new_path(data.first, data.first ? nullptr : conn->ctx, path.c_str(),
                                 v.text ? v.text->c_str() : nullptr, LYD_NEW_PATH_UPDATE, &created);
                if (err != LY_SUCCESS) {
                    log(level::err, "Value for \"%s\" dropped: %s.", path.c_str(),
                        ly_detail(conn->ctx).c_str());
                    continue;
                }
                data.first = top_first(data.first ? data.first : created);
            }
        }
    }
}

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
    ly_set *targets = nullptr;
    if (lys_find_xpath(ctx, nullptr, xpath, 0, &targets) != LY_SUCCESS)
        return fail(SR_ERR_INVAL_ARG, std::string("bad path \"") + xpath + "\": " + ly_detail(ctx));
    std::unique_ptr<ly_set, void (*)(ly_set *)> targets_guard(
        targets, [](ly_set *s) { ly_set_free(s, nullptr); });
    owned_tree data;
    {
        std::lock_guard lock(conn->ds_m);
        data.first = dup_tree(conn->ds[ds]).release();
    }
    if (ds == SR_DS_RUNNING)
        add_state(conn, data, targets, xpath);

    owned_tree result;
    if (data.first) {
        ly_set *set = nullptr;
        if (lyd_find_xpath(data.first, xpath, &set) != LY_SUCCESS)
            return fail(SR_ERR_INVAL_ARG,
                        std::string("bad path \"") + xpath + "\": " + ly_detail(ctx));
        std::unique_ptr<ly_set, void (*)(ly_set *)> set_guard(
            set, [](ly_set *s) { ly_set_free(s, nullptr); });
        for (uint32_t i = 0; i < set->count; ++i) {
            bool inside = false; // printed with a selected ancestor anyway
            for (lyd_node *up = lyd_parent(set->dnodes[i]); up && !inside; up = lyd_parent(up))
                inside = ly_set_contains(set, up, nullptr);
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
    if (!result.first && only_leaves(targets))
        return fail(SR_ERR_NOT_FOUND, std::string("no value at \"") + xpath + "\"");
    return print_tree(ctx, result.first, format, text);
}

// --- edits ---------------------------------------------------------------------------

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
    std::lock_guard lock(session->m);
    if (session->read_only)
        return fail(SR_ERR_UNSUPPORTED, "a callback's session accepts read operations only");
    const ly_ctx *ctx = session->conn->ctx;
    LYD_FORMAT in_format;
    int rc = data_format(data, in_format);
    if (rc != SR_ERR_OK)
        return rc;
    lyd_node *raw = nullptr;
    const LY_ERR err = lyd_parse_data_mem(
        ctx, data, in_format, LYD_PARSE_ONLY | LYD_PARSE_STRICT | LYD_PARSE_NO_STATE, 0, &raw);
    tree parsed(raw);
    if (err != LY_SUCCESS)
        return ly_fail(ctx, err, "bad edit data");
    if (!parsed)
        return SR_ERR_OK;
    if (session->ds == SR_DS_RUNNING) {
        rc = check_enabled(session, parsed.get());
        if (rc != SR_ERR_OK)
            return rc;
    }
    return session_add_op(session, edit_op{edit_op::merge, "", std::nullopt, 0, std::move(parsed)});
}

int delete_item(sr_session_ctx_t *session, const char *xpath)
{
    if (!session || !xpath)
        return fail(SR_ERR_INVAL_ARG, "a delete needs a session and a path");
    std::lock_guard lock(session->m);
    if (session->read_only)
        return fail(SR_ERR_UNSUPPORTED, "a callback's session accepts read operations only");
    const ly_ctx *ctx = session->conn->ctx;
    ly_set *targets = nullptr;
    if (lys_find_xpath(ctx, nullptr, xpath, 0, &targets) != LY_SUCCESS)
        return fail(SR_ERR_INVAL_ARG, std::string("bad path \"") + xpath + "\": " + ly_detail(ctx));
    std::unique_ptr<ly_set, void (*)(ly_set *)> targets_guard(
        targets, [](ly_set *s) { ly_set_free(s, nullptr); });
    if (session->ds == SR_DS_RUNNING)
        for (uint32_t i = 0; i < targets->count; ++i)
            if (!running_enabled(session->conn, targets->snodes[i]))
                return fail(SR_ERR_INVAL_ARG, "The node is not enabled in running datastore");
    return session_add_op(session, edit_op{edit_op::remove, xpath, std::nullopt, 0, nullptr});
}

int await(sr_conn_ctx_t *conn, sr_datastore_t ds, const char *xpath, unsigned timeout_ms)
{
    if (!conn || !xpath || (ds != SR_DS_STARTUP && ds != SR_DS_RUNNING))
        return fail(SR_ERR_INVAL_ARG, "a wait needs a connection, a datastore and a path");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock lock(conn->ds_m);
    for (;;) {
        if (conn->ds[ds]) {
            ly_set *set = nullptr;
            if (lyd_find_xpath(conn->ds[ds], xpath, &set) != LY_SUCCESS)
                return fail(SR_ERR_INVAL_ARG,
                            std::string("bad path \"") + xpath + "\": " + ly_detail(conn->ctx));
            const bool found = set->count > 0;
            ly_set_free(set, nullptr);
            if (found)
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

SRH_EXPORT const char *srh_last_error(void) { return last_error_text().c_str(); }

SRH_EXPORT void srh_options_default(srh_options_t *opts)
{
    if (opts)
        options_default(opts);
}

SRH_EXPORT int srh_connect(const char *yang_dir, const char *repo_dir, sr_conn_ctx_t **conn)
{
    return guarded([&]() -> int { return connect(yang_dir, repo_dir, nullptr, conn); });
}

SRH_EXPORT int srh_connect_with(const char *yang_dir, const char *repo_dir,
                                const srh_options_t *opts, sr_conn_ctx_t **conn)
{
    return guarded([&]() -> int { return connect(yang_dir, repo_dir, opts, conn); });
}

SRH_EXPORT void srh_disconnect(sr_conn_ctx_t *conn) { destroy(conn); }

SRH_EXPORT int srh_session_start(sr_conn_ctx_t *conn, sr_datastore_t ds, sr_session_ctx_t **session)
{
    return guarded([&]() -> int {
        if (!conn || !session)
            return fail(SR_ERR_INVAL_ARG, "a session needs a connection");
        if (ds != SR_DS_STARTUP && ds != SR_DS_RUNNING)
            return fail(SR_ERR_UNSUPPORTED, "this host has only running and startup");
        auto *s = new sr_session_ctx_t;
        s->conn = conn;
        s->ds = ds;
        *session = s;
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
    return guarded([&]() -> int { return delete_item(session, xpath); });
}

SRH_EXPORT int srh_await(sr_conn_ctx_t *conn, sr_datastore_t ds, const char *xpath,
                         unsigned timeout_ms)
{
    return guarded([&]() -> int { return await(conn, ds, xpath, timeout_ms); });
}
