// A client's action: its input built and validated by libyang, handed to
// the action's subscriber on a callback thread as 0.7 passes it, and the
// subscriber's answer waited for as a 0.7 client does.
#include "host/errors.h"
#include "host/export.h"
#include "host/log.h"
#include "host/records.h"
#include "host/values.h"

#include <cstdlib>

namespace srh {

namespace {

// What an action's subscriber answered.
struct action_answer {
    // Read before rc: when the callback didn't run, rc still holds SR_ERR_OK, and only this flag
    // keeps run_action from taking that for a success.
    bool called = false;
    int rc = SR_ERR_OK;
    // Name and text of each output in the subscriber's order; a value without text stays nullopt
    // and reaches libyang as a null value.
    std::vector<std::pair<std::string, std::optional<std::string>>> output;
};

// The match is by schema node, not by path text, so calls on different instances of a list reach
// the same subscriber. The first match in the order of subs wins. sub_m covers the lookup alone;
// the subscriber may be gone by the time of the call, which action_answer::called then tells.
sub_ptr action_subscriber(sr_conn_ctx_t *conn, const lysc_node *snode)
{
    std::lock_guard lock(conn->sub_m);
    for (const auto &sub : conn->subs)
        if (sub->kind == sub_kind::action && sub->snode == snode)
            return sub;
    return nullptr;
}

// Frees what each node holds before the array itself. A null array is accepted whatever the count
// says, as a subscriber without output leaves it.
void free_nodes_array(sr_node_t *nodes, size_t count)
{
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
    // Not copyable, because two owners of one array would both free it.
    node_array(const node_array &) = delete;
    node_array &operator=(const node_array &) = delete;
    ~node_array() { free_nodes_array(nodes, count); }
};

// The operation must be valid against running, and the instance that an
// action is called on must exist there.
int check_operation(sr_conn_ctx_t *conn, owned_tree &op_tree, lyd_node *op)
{
    const ly_ctx *ctx = conn->ctx;
    tree running;
    {
        // The lock lasts only for the copy; validation and the path lookups below then work on a
        // private snapshot of running.
        std::lock_guard lock(conn->ds_m);
        running = dup_tree(conn->ds[SR_DS_RUNNING]);
    }
    // Running is given as the tree to resolve against, so that references and conditions in the
    // input that point at datastore data can be evaluated.
    if (lyd_validate_op(op_tree.first, running.get(), LYD_TYPE_RPC_YANG, nullptr) != LY_SUCCESS)
        return fail(SR_ERR_VALIDATION_FAILED, "the input is not valid: " + ly_detail(ctx));
    // An RPC stands at the top level and has no parent instance to look for.
    if (op->schema->nodetype != LYS_ACTION)
        return SR_ERR_OK;
    // Walks from the action's parent to the root. Only lists and presence containers are looked
    // up, since a plain container holds no meaning of its own. For /m:keys/key[name='a']/renew the
    // entry key[name='a'] must exist, while the container keys is skipped. An empty datastore is a
    // null tree and counts as missing the node.
    for (lyd_node *up = lyd_parent(op); up; up = lyd_parent(up)) {
        if (!(up->schema->nodetype == LYS_LIST || (up->schema->flags & LYS_PRESENCE)))
            continue;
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
    for (const lyd_node *c = lyd_child(op); c; c = c->next)
        ++count;
    // An action without input is handed a null array and a count of 0.
    if (!count)
        return input;
    input->nodes = static_cast<sr_node_t *>(calloc(count, sizeof(sr_node_t)));
    if (!input->nodes)
        throw std::bad_alloc();
    // Set before the nodes are filled, so that the destructor covers the whole array when
    // fill_node fails halfway. With three children and a failure at the second, the third is still
    // all zero from calloc.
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
    // The callback allocates this array, but it belongs to the host afterwards: it is freed on
    // return, also when the subscriber answered with an error.
    node_array out;
    int rc = SR_ERR_OK;
    const bool called = call_sub(conn, sub, [&] {
        rc = sub->cb.action(path.c_str(), input.nodes, input.count, &out.nodes, &out.count,
                            sub->private_ctx);
    });
    action_answer answer{called, rc, {}};
    for (size_t i = 0; out.nodes && i < out.count; ++i) {
        const sr_node_t &n = out.nodes[i];
        // value_text takes an sr_val_t, so the node's type, default flag and data are lent to one,
        // with no memory context and no path. Nothing is copied; the data stay owned by `out`.
        const sr_val_t as_value{nullptr, nullptr, n.type, n.dflt, n.data};
        std::optional<std::string> text;
        if (n.name && value_text(&as_value, nullptr, text) == SR_ERR_OK)
            answer.output.emplace_back(n.name, std::move(text));
    }
    // The texts are converted before the lock is taken, so it covers just the move of the finished
    // answer.
    std::lock_guard lock(state.m);
    state.result = std::move(answer);
}

// Builds a reply tree from the answer's texts: first the operation's node with its parents, then
// one child for each output, resolved relative to it.
int print_output(const ly_ctx *ctx, const char *xpath, const action_answer &answer,
                 srh_format_t format, char **output)
{
    // Without outputs no tree is built, and the caller gets an empty text rather than an empty
    // operation node.
    if (answer.output.empty()) {
        *output = dup_text("");
        return SR_ERR_OK;
    }
    owned_tree reply;
    LY_ERR err = lyd_new_path(nullptr, ctx, xpath, nullptr, LYD_NEW_PATH_OUTPUT, &reply.first);
    lyd_node *reply_op = nullptr;
    // lyd_new_path gives back the topmost node it made, so the operation itself has to be found
    // below it. The 1 makes the search use output nodes.
    if (err == LY_SUCCESS)
        err = lyd_find_path(reply.first, xpath, 1, &reply_op);
    if (err != LY_SUCCESS)
        return ly_fail(ctx, err, "cannot build the output");
    // An output that the schema refuses is logged and left out; the others are still printed.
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
    request_guard request(session);
    sr_conn_ctx_t *conn = session->conn;
    // Checked before the subscriber is looked up, so bad input is reported as such even where
    // nobody subscribes.
    int rc = check_operation(conn, op_tree, op);
    if (rc != SR_ERR_OK)
        return rc;
    const sub_ptr sub = action_subscriber(conn, op->schema);
    if (!sub)
        return fail(SR_ERR_NOT_FOUND, std::string("no subscriber for \"") + xpath + "\"");
    auto input = action_input(op);

    auto h = std::make_shared<handoff<action_answer>>();
    std::unique_lock<std::mutex> lock;
    const std::string path = xpath;
    // The callback can outlive this call after a timeout. It therefore holds its own copies of the
    // subscriber, the path and the input array, and shares the handoff; nothing in it points to
    // xpath or op_tree, which belong to the client.
    const bool done = run_on(
        conn->action_threads(), h,
        [conn, sub, path, input](handoff<action_answer> &state) {
            call_action(conn, sub, path, *input, state);
        },
        conn->action_timeout(), lock);
    // An unfinished wait has two causes, told apart by `cancelled`: not set means that the host is
    // closing, set means that the time ran out.
    if (!done && !h->cancelled)
        return fail(SR_ERR_DISCONNECT, "the host is shutting down");
    if (!done)
        return fail(SR_ERR_TIME_OUT, std::string("the subscriber of \"") + xpath +
                                         "\" did not answer within " +
                                         seconds_text(conn->action_timeout()));
    const action_answer &answer = h->result;
    if (!answer.called)
        return fail(SR_ERR_NOT_FOUND, std::string("the subscriber of \"") + xpath + "\" left");
    if (answer.rc != SR_ERR_OK)
        return fail(answer.rc, std::string("the subscriber of \"") + xpath + "\" answered " +
                                   std::to_string(answer.rc));
    if (!output)
        return SR_ERR_OK;
    return print_output(conn->ctx, xpath, answer, format, output);
}

int action_send(sr_session_ctx_t *session, const char *xpath, const char *const *names,
                const char *const *values, size_t count, srh_format_t format, char **output)
{
    // names and values are parallel arrays of `count` entries; they may be null only when count is
    // 0.
    if (!session || !xpath || (count && (!names || !values)))
        return fail(SR_ERR_INVAL_ARG, "an action needs a session, a path and its input");
    const ly_ctx *ctx = session->conn->ctx;
    owned_tree op_tree;
    LY_ERR err = lyd_new_path(nullptr, ctx, xpath, nullptr, 0, &op_tree.first);
    lyd_node *op = nullptr;
    // op_tree.first is the top of the path, not the action. For /m:keys/key[name='a']/renew it is
    // keys, and op becomes renew, under which the inputs are created.
    if (err == LY_SUCCESS)
        err = lyd_find_path(op_tree.first, xpath, 0, &op);
    if (err != LY_SUCCESS)
        return ly_fail(ctx, err, std::string("no action \"") + xpath + "\"");
    if (!(op->schema->nodetype & (LYS_ACTION | LYS_RPC)))
        return fail(SR_ERR_INVAL_ARG, std::string("\"") + xpath + "\" is not an action");
    for (size_t i = 0; i < count; ++i) {
        // Checked ahead of libyang so that the message can name the input without showing its
        // value.
        if (!yang_text_ok(values[i]))
            return fail(SR_ERR_VALIDATION_FAILED,
                        std::string("the input \"") + names[i] +
                            "\" holds a byte sequence that is not a YANG character");
        err = lyd_new_path(op, nullptr, names[i], values[i], 0, nullptr);
        // A second value for the same leaf ends the call instead of replacing the first.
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
    // The path serves to find the schema node that is expected; the instance acted on, list keys
    // included, comes from the data.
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
    // Released before err is looked at, so both outcomes free it. The 0 leaves the text alone,
    // since it is the caller's.
    ly_in_free(in, 0);
    if (err != LY_SUCCESS)
        return ly_fail(ctx, err, "bad action data");
    // Data can parse well and yet hold another operation than the one named by xpath.
    if (!op || op->schema != snode)
        return fail(SR_ERR_INVAL_ARG,
                    std::string("the data do not hold the action \"") + xpath + "\"");
    return run_action(session, xpath, op_tree, op, format, output);
}

} // namespace

} // namespace srh

using namespace srh;

// The helpers above throw std::bad_alloc, and no exception may cross into a C caller, so the work
// runs inside guarded.
SRH_EXPORT int srh_action_send(sr_session_ctx_t *session, const char *xpath,
                               const char *const *names, const char *const *values, size_t count,
                               srh_format_t format, char **output)
{
    return guarded(
        [&] { return action_send(session, xpath, names, values, count, format, output); });
}

// The same action given as one document instead of name and value pairs; both ways meet in
// run_action.
SRH_EXPORT int srh_action_send_data(sr_session_ctx_t *session, const char *xpath, const char *data,
                                    srh_format_t format, char **output)
{
    return guarded([&]() -> int { return action_send_data(session, xpath, data, format, output); });
}
