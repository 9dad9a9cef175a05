// The state that the data providers give to a read: one provider call per
// list instance and state leaf, grouped by leaf, all of them in one job on
// the event thread, each answer merged into the read's data.
#include "host/state.h"

#include "host/errors.h"
#include "host/log.h"
#include "host/values.h"

#include <atomic>
#include <cstdlib>

namespace srh {

namespace {

// One value a provider handed back, taken as text on the callback thread.
// Its path is kept only when it is not the one asked for (for the message).
struct dp_value {
    bool path_asked = true;
    std::string other_path;
    int rc = SR_ERR_OK;
    std::string error;
    std::optional<std::string> text;
};

// One provider call of a read: the path asked for and where its value goes
// (the list instance, or null for a path from the top). Made by the read
// before the job starts and never changed, so the job reads it unlocked.
struct dp_call {
    sub_ptr sub;
    std::string path;
    const lysc_node *leaf = nullptr;
    lyd_node *instance = nullptr; // touched by the read's thread only
    dp_call(sub_ptr s, std::string p, const lysc_node *l, lyd_node *i)
        : sub(std::move(s)), path(std::move(p)), leaf(l), instance(i)
    {
    }
};

// What came back from one call; filled on the callback thread.
struct dp_answer {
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

// On the callback thread: one provider call; what it hands back is taken as
// texts and freed right after the call, as 0.7 does.
dp_answer ask_provider(sr_conn_ctx_t *conn, const dp_call &call, const std::string &original)
{
    sr_val_t *values = nullptr;
    size_t count = 0;
    dp_answer answer;
    answer.called = call_sub(conn, call.sub, [&] {
        answer.rc = call_provider(call.sub, call.path, original, &values, &count);
    });
    if (values && count == 0) {
        log(level::wrn, "The data provider of \"%s\" handed back an empty array.",
            call.sub->xpath.c_str());
        free(values);
    } else if (values) {
        answer.values.resize(count);
        for (size_t i = 0; i < count; ++i) {
            dp_value &v = answer.values[i];
            const char *path = values[i].xpath ? values[i].xpath : "";
            v.path_asked = call.path == path;
            if (!v.path_asked)
                v.other_path = path;
            v.rc = value_text(&values[i], call.leaf, v.text);
            if (v.rc != SR_ERR_OK)
                v.error = last_error_text();
        }
        sr_free_values(values, count);
    }
    return answer;
}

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
    auto wanted = [&](const lysc_node *n) {
        return (n->nodetype & (LYS_LEAF | LYS_LEAFLIST)) && (n->flags & LYS_CONFIG_R) &&
               selected(n, targets);
    };
    if (s->nodetype & (LYS_LEAF | LYS_LEAFLIST)) {
        if (wanted(s))
            leaves.push_back(s);
    } else {
        for (const lysc_node *c = lysc_node_child(s); c; c = c->next)
            if (wanted(c))
                leaves.push_back(c);
    }
    return leaves;
}

// Every provider call the read needs: one per list instance and leaf,
// grouped by leaf as 0.7 asks (every instance's first leaf, then the next).
std::vector<dp_call> state_calls(sr_conn_ctx_t *conn, const owned_tree &data, const ly_set *targets)
{
    std::vector<sub_ptr> providers;
    {
        std::lock_guard lock(conn->sub_m);
        for (const auto &sub : conn->subs)
            if (sub->kind == sub_kind::provider)
                providers.push_back(sub);
    }
    std::vector<dp_call> requests;
    for (const auto &sub : providers) {
        const lysc_node *s = sub->snode;
        const auto leaves = state_leaves(s, targets);
        if (leaves.empty())
            continue;
        if (s->nodetype == LYS_LIST) {
            owned_set set;
            if (!data.first ||
                lyd_find_xpath(data.first, sub->xpath.c_str(), set.out()) != LY_SUCCESS)
                continue;
            std::vector<std::string> prefixes;
            for (uint32_t i = 0; i < set->count; ++i)
                prefixes.push_back(instance_path(set->dnodes[i]) + "/");
            for (const lysc_node *leaf : leaves) {
                const std::string name = leaf->module != s->module
                                             ? std::string(leaf->module->name) + ":" + leaf->name
                                             : std::string(leaf->name);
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
void merge_value(sr_conn_ctx_t *conn, owned_tree &data, const dp_call &req, const dp_value &v)
{
    if (!v.path_asked) {
        log(level::err, "Value for \"%s\" dropped: \"%s\" was requested.", v.other_path.c_str(),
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
    if (req.instance && req.leaf->nodetype == LYS_LEAF) {
        // Straight under the list instance: no path to resolve again.
        lyd_node *old = nullptr;
        if (lyd_find_sibling_val(lyd_child(req.instance), req.leaf, nullptr, 0, &old) == LY_SUCCESS)
            lyd_free_tree(old);
        err = lyd_new_term(req.instance, req.leaf->module, req.leaf->name, text, 0, &created);
    } else {
        err = lyd_new_path(data.first, data.first ? nullptr : conn->ctx, req.path.c_str(), text,
                           LYD_NEW_PATH_UPDATE, &created);
        if (err == LY_SUCCESS)
            data.first = top_first(data.first ? data.first : created);
    }
    if (err != LY_SUCCESS)
        log(level::err, "Value for \"%s\" dropped: %s.", req.path.c_str(),
            ly_detail(conn->ctx).c_str());
}

// Puts what one provider call gave into the read's data.
void merge_answer(sr_conn_ctx_t *conn, owned_tree &data, const dp_call &req,
                  const dp_answer &answer)
{
    if (!answer.called || answer.rc != SR_ERR_OK) {
        log(level::err, "Data provider of \"%s\" failed for \"%s\" (%s).", req.sub->xpath.c_str(),
            req.path.c_str(), answer.called ? sr_strerror(answer.rc) : "the provider left");
        return;
    }
    for (const auto &v : answer.values)
        merge_value(conn, data, req, v);
}

// Answers in the order of the calls, handed from the job to the read.
using answers = std::vector<dp_answer>;

// The read wakes for the answers in pieces of this many, so that it merges
// one piece while the job asks for the next.
constexpr size_t answers_a_piece = 64;

} // namespace

// Merges into `data` the state that the data providers give for the state
// leaves that the read covers. Every provider call runs in one job on the
// event thread; the read waits for each call at most the provider timeout
// and goes on without the values of a call that did not answer in time (and
// of those after it, which the held thread could not make either).
void add_state(sr_conn_ctx_t *conn, owned_tree &data, const ly_set *targets,
               const std::string &original)
{
    auto calls = std::make_shared<const std::vector<dp_call>>(state_calls(conn, data, targets));
    if (calls->empty())
        return;
    auto h = std::make_shared<handoff<answers>>();
    size_t merged = 0; // calls whose answers the read has taken
    auto merge_taken = [&](std::unique_lock<std::mutex> &lock) {
        answers piece;
        piece.swap(h->result);
        lock.unlock();
        for (const dp_answer &answer : piece)
            merge_answer(conn, data, (*calls)[merged++], answer);
        lock.lock();
    };
    std::unique_lock<std::mutex> lock;
    run_on(
        *conn->events, h,
        [conn, original, calls](handoff<answers> &state) {
            // Once cancelled, the answers belong to the read again.
            for (size_t i = 0; i < calls->size() && state.wanted(); ++i) {
                dp_answer answer = ask_provider(conn, (*calls)[i], original);
                state.step([&](answers &given) {
                    if (state.cancelled)
                        return false;
                    given.push_back(std::move(answer));
                    return given.size() == answers_a_piece;
                });
            }
        },
        conn->provider_timeout(), lock, merge_taken);
    // The job no longer gives answers once it has been cancelled or is done.
    const bool timed_out = h->cancelled;
    merge_taken(lock);
    lock.unlock();
    // What did not come in time stays out.
    for (; timed_out && merged < calls->size(); ++merged)
        log(level::err, "Data provider of \"%s\" failed for \"%s\" (no answer within %s).",
            (*calls)[merged].sub->xpath.c_str(), (*calls)[merged].path.c_str(),
            seconds_text(conn->provider_timeout()).c_str());
}

} // namespace srh
