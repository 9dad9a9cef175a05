// The project's own host library against what sysrepo 0.7 does, on a small
// model of the tests' own (yang/host-test*.yang): change events and their
// thread, the enabled subtrees of running, refusals and aborts, the
// unsubscribe, commits from callbacks, action input as 0.7 passes it, data
// providers asked per instance, and the datastore files.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <list>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

#include "host/sr_host.h"
#include "host_test_plugin.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serves both as the path subscribed to and as the prefix from which item() builds the path of one
// entry.
constexpr char item_list[] = "/host-test:top/item";
constexpr char other[] = "/host-test:top/other";
constexpr char act[] = "/host-test:top/act";

// Picks the quote that the name does not contain, because the path has no escape for it here:
// item("a") ends in [name='a'] and item("o'k") in [name="o'k"]. A name with both kinds of quote
// has no form in this helper.
std::string item(const std::string &name)
{
    const char quote = name.find('\'') == std::string::npos ? '\'' : '"';
    return std::string(item_list) + "[name=" + quote + name + quote + "]";
}

// Change events as a subscriber sees them.
struct change_log {
    // Guards events and threads, which the host's thread fills while the test thread waits or
    // reads. verify_answer is set before the subscription is made.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<sr_notif_event_t, std::string>> events;
    std::vector<std::thread::id> threads;
    int verify_answer = SR_ERR_OK;

    // Records the event before it answers, so a refused verify is in the log too. The configured
    // answer goes back for a verify; the other events get SR_ERR_OK.
    static int cb(sr_session_ctx_t *, const char *xpath, sr_notif_event_t event, void *ctx)
    {
        auto *self = static_cast<change_log *>(ctx);
        std::lock_guard lock(self->m);
        self->events.emplace_back(event, xpath);
        self->threads.push_back(std::this_thread::get_id());
        self->cv.notify_all();
        return event == SR_EV_VERIFY ? self->verify_answer : SR_ERR_OK;
    }
    // Counts from the start of the log, not from the last call: after two commits with two events
    // each the argument is 4. More events than n satisfy it as well, so a test that needs an exact
    // number compares kinds() or the size afterwards. Gives false after 10 seconds.
    bool wait_for(size_t n)
    {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 10s, [&] { return events.size() >= n; });
    }
    // Copies under the lock, so the comparison can run while the host's thread is still free to
    // add events.
    std::vector<sr_notif_event_t> kinds()
    {
        std::lock_guard lock(m);
        std::vector<sr_notif_event_t> out;
        for (const auto &e : events)
            out.push_back(e.first);
        return out;
    }
};

// A connection of its own (sr_connect) with a session on it: a client with
// requests of its own, as one in another process has in 0.7. Its end stops
// the session.
struct own_connection {
    sr_conn_ctx_t *conn = nullptr;
    sr_session_ctx_t *s = nullptr;
    explicit own_connection(sr_datastore_t ds = SR_DS_RUNNING)
    {
        EXPECT_EQ(sr_connect("host-test", SR_CONN_DEFAULT, &conn), SR_ERR_OK) << srh_last_error();
        if (conn) {
            EXPECT_EQ(sr_session_start(conn, ds, SR_SESS_DEFAULT, &s), SR_ERR_OK)
                << srh_last_error();
        }
    }
    ~own_connection() { sr_disconnect(conn); }
    own_connection(const own_connection &) = delete;
    own_connection &operator=(const own_connection &) = delete;
};

struct held_verifier;

class HostContract : public ::testing::Test {
  protected:
    void SetUp() override
    {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        repo_ = fs::path(HOST_TEST_WORK) / info->name();
        fs::remove_all(repo_);
        connect();
    }
    void TearDown() override
    {
        disconnect();
        fs::remove_all(repo_);
    }
    void connect()
    {
        ASSERT_EQ(srh_connect(HOST_TEST_YANG, repo_.c_str(), &conn_), SR_ERR_OK)
            << srh_last_error();
        ASSERT_EQ(srh_session_start(conn_, SR_DS_RUNNING, &s_), SR_ERR_OK);
    }
    // A new connection and session of the fixture, with `opts`.
    void reconnect_with(const srh_options_t &opts)
    {
        disconnect();
        ASSERT_EQ(srh_connect_with(HOST_TEST_YANG, repo_.c_str(), &opts, &conn_), SR_ERR_OK)
            << srh_last_error();
        ASSERT_EQ(srh_session_start(conn_, SR_DS_RUNNING, &s_), SR_ERR_OK);
    }
    // Holds every commit of the items that the fixture's session sees.
    void hold_commits(held_verifier &verifier);
    void disconnect()
    {
        for (auto *handle : handles_)
            sr_unsubscribe(s_, handle);
        handles_.clear();
        if (s_)
            srh_session_stop(s_);
        s_ = nullptr;
        if (conn_)
            srh_disconnect(conn_);
        conn_ = nullptr;
    }
    sr_subscription_ctx_t *watch(const char *xpath, change_log &log, uint32_t priority = 0,
                                 sr_subscr_options_t opts = SR_SUBSCR_DEFAULT)
    {
        sr_subscription_ctx_t *handle = nullptr;
        EXPECT_EQ(
            sr_subtree_change_subscribe(s_, xpath, change_log::cb, &log, priority, opts, &handle),
            SR_ERR_OK)
            << srh_last_error();
        handles_.push_back(handle);
        return handle;
    }
    int add(sr_session_ctx_t *s, const std::string &path)
    {
        const int rc = sr_set_item(s, path.c_str(), nullptr, SR_EDIT_DEFAULT);
        return rc != SR_ERR_OK ? rc : sr_commit(s);
    }
    std::string dump(sr_datastore_t ds)
    {
        char *text = nullptr;
        EXPECT_EQ(srh_export(conn_, ds, SRH_JSON, &text), SR_ERR_OK);
        std::string out = text ? text : "";
        free(text);
        return out;
    }
    std::string get(const char *xpath)
    {
        char *text = nullptr;
        EXPECT_EQ(srh_get(s_, xpath, SRH_JSON, &text), SR_ERR_OK) << srh_last_error();
        std::string out = text ? text : "";
        free(text);
        return out;
    }

    // A change log that lives as long as the subscriptions (events of the
    // last commit may arrive after the test body).
    change_log &new_log()
    {
        logs_.emplace_back();
        return logs_.back();
    }

    // A list keeps the address of each log when more are added. Subscriptions hold those addresses
    // as their ctx, so a container that moves its elements would not do.
    std::list<change_log> logs_;
    fs::path repo_;
    sr_conn_ctx_t *conn_ = nullptr;
    sr_session_ctx_t *s_ = nullptr;
    std::vector<sr_subscription_ctx_t *> handles_;
};

// The last rows check the edges: 21 still has a text of its own, while 22 and -1 fall back to the
// common one.
TEST(HostTexts, StrerrorGivesTheTextsOf07)
{
    const std::pair<int, const char *> cases[] = {
        {0, "Operation succeeded"},
        {1, "Invalid argument"},
        {4, "Sysrepo-internal error"},
        {9, "Operation not supported"},
        {12, "Validation of the changes failed"},
        {19, "Timeout has expired"},
        {21, "Sysrepo client library versions are not compatible"},
        {22, "Unknown error"},
        {-1, "Unknown error"},
    };
    for (const auto &[code, text] : cases)
        EXPECT_STREQ(sr_strerror(code), text) << code;
}

TEST_F(HostContract, RunningTakesEditsOnlyWhereANonPassiveSubscriberEnabledThem)
{
    // The edit itself is refused, before any commit, so nothing stays pending in the session for
    // the later steps.
    EXPECT_EQ(sr_set_item(s_, item("a").c_str(), nullptr, SR_EDIT_DEFAULT), SR_ERR_INVAL_ARG);
    EXPECT_STREQ(srh_last_error(), "The node is not enabled in running datastore");
    change_log &passive = new_log();
    watch(item_list, passive, 0, SR_SUBSCR_PASSIVE);
    EXPECT_EQ(sr_set_item(s_, item("a").c_str(), nullptr, SR_EDIT_DEFAULT), SR_ERR_INVAL_ARG);

    // Startup is always editable; a real subscriber then gets running from it.
    ASSERT_EQ(sr_session_switch_ds(s_, SR_DS_STARTUP), SR_ERR_OK);
    ASSERT_EQ(add(s_, item("from-startup")), SR_ERR_OK);
    ASSERT_EQ(sr_session_switch_ds(s_, SR_DS_RUNNING), SR_ERR_OK);
    // Committing startup does not reach running by itself; the entry appears there when the
    // subscription below enables the subtree.
    EXPECT_EQ(dump(SR_DS_RUNNING).find("from-startup"), std::string::npos);
    change_log &enabled = new_log();
    watch(item_list, enabled);
    EXPECT_NE(dump(SR_DS_RUNNING).find("from-startup"), std::string::npos);
    EXPECT_EQ(add(s_, item("a")), SR_ERR_OK) << srh_last_error();
    // Enabling goes by subtree: the subscriber on the item list opens nothing under other.
    EXPECT_EQ(sr_set_item(s_, "/host-test:top/other/x", nullptr, SR_EDIT_DEFAULT),
              SR_ERR_INVAL_ARG);
}

TEST_F(HostContract, SharedHandleEndsAllItsSubscriptionsAtOnce)
{
    change_log &items = new_log();
    change_log &others = new_log();
    sr_subscription_ctx_t *handle = nullptr;
    ASSERT_EQ(sr_subtree_change_subscribe(s_, item_list, change_log::cb, &items, 0,
                                          SR_SUBSCR_DEFAULT, &handle),
              SR_ERR_OK);
    // The handle is passed by address and may be overwritten, so the first value is kept for
    // comparison.
    sr_subscription_ctx_t *first = handle;
    // With SR_SUBSCR_CTX_REUSE the handle is input as well: the second subscription joins the
    // context it already names.
    ASSERT_EQ(sr_subtree_change_subscribe(s_, other, change_log::cb, &others, 0,
                                          SR_SUBSCR_CTX_REUSE, &handle),
              SR_ERR_OK);
    EXPECT_EQ(handle, first);
    // Starts as a copy of the live handle on purpose of contrast: without the reuse flag the
    // incoming value is ignored and replaced by a new context.
    sr_subscription_ctx_t *separate = handle;
    ASSERT_EQ(sr_subtree_change_subscribe(s_, other, change_log::cb, &others, 0, SR_SUBSCR_DEFAULT,
                                          &separate),
              SR_ERR_OK);
    EXPECT_NE(separate, first);
    ASSERT_EQ(sr_unsubscribe(s_, separate), SR_ERR_OK);
    // One call has to end both subscriptions in the shared context. The two refused edits below
    // show it, since a subscription that remained would keep its subtree of running enabled.
    ASSERT_EQ(sr_unsubscribe(s_, handle), SR_ERR_OK);
    EXPECT_EQ(sr_set_item(s_, item("a").c_str(), nullptr, SR_EDIT_DEFAULT), SR_ERR_INVAL_ARG);
    EXPECT_EQ(sr_set_item(s_, "/host-test:top/other/x", nullptr, SR_EDIT_DEFAULT),
              SR_ERR_INVAL_ARG);
    EXPECT_TRUE(items.events.empty());
}

// Two subscribers on separate subtrees let one commit show who is told and who is not, and later
// let one log act as a marker for the other.
TEST_F(HostContract, CommitDeliversVerifyThenApplyOnTheHostsOwnThread)
{
    change_log &items = new_log();
    change_log &others = new_log();
    watch(item_list, items);
    watch(other, others);
    ASSERT_EQ(add(s_, item("a")), SR_ERR_OK) << srh_last_error();
    // The commit can return before the apply event has been delivered, so the test waits for both
    // events before it looks at the log.
    ASSERT_TRUE(items.wait_for(2));
    EXPECT_EQ(items.kinds(), (std::vector<sr_notif_event_t>{SR_EV_VERIFY, SR_EV_APPLY}));
    // The path is the list's, without a key: a subscriber is not told here which entry changed.
    EXPECT_EQ(items.events[0].second, item_list); // the subscription's own path
    EXPECT_NE(items.threads[0], std::this_thread::get_id());
    EXPECT_TRUE(others.events.empty());

    // No change, then a change of startup: nobody is told. The commit of
    // `other` that follows shows the event queue has passed both.
    ASSERT_EQ(add(s_, item("a")), SR_ERR_OK);
    ASSERT_EQ(sr_session_switch_ds(s_, SR_DS_STARTUP), SR_ERR_OK);
    ASSERT_EQ(add(s_, item("s")), SR_ERR_OK);
    ASSERT_EQ(sr_session_switch_ds(s_, SR_DS_RUNNING), SR_ERR_OK);
    // The value is passed with a string that the test owns; string_val is a plain char pointer,
    // hence the cast of the literal.
    sr_val_t value{};
    value.type = SR_STRING_T;
    value.data.string_val = const_cast<char *>("v");
    ASSERT_EQ(sr_set_item(s_, "/host-test:top/other/x", &value, SR_EDIT_DEFAULT), SR_ERR_OK);
    ASSERT_EQ(sr_commit(s_), SR_ERR_OK);
    ASSERT_TRUE(others.wait_for(2));
    // Still the two events of the first commit. Had the repeated edit or the startup commit been
    // announced, those events would have been queued ahead of the ones just awaited.
    EXPECT_EQ(items.events.size(), 2u);
}

TEST_F(HostContract, RefusedVerifyAbortsTheOthersAndKeepsRunning)
{
    change_log &accepting = new_log();
    change_log &refusing = new_log();
    // Set before watch(), as the callback may read it from the host's thread once the subscription
    // exists.
    refusing.verify_answer = SR_ERR_VALIDATION_FAILED;
    // The higher priority is asked first, so this subscriber has accepted by the time the other
    // refuses. With the priorities swapped the refusal would come first and there would be no
    // accepted verify to abort.
    watch(item_list, accepting, 10);
    watch(item_list, refusing, 5);
    // The committer gets a general failure, not the SR_ERR_VALIDATION_FAILED that the subscriber
    // answered with.
    EXPECT_EQ(add(s_, item("a")), SR_ERR_OPERATION_FAILED);
    ASSERT_TRUE(accepting.wait_for(2));
    EXPECT_EQ(accepting.kinds(), (std::vector<sr_notif_event_t>{SR_EV_VERIFY, SR_EV_ABORT}));
    // The one that refused gets no abort; it is looked at after the other's abort has arrived.
    EXPECT_EQ(refusing.kinds(), (std::vector<sr_notif_event_t>{SR_EV_VERIFY}));
    // The name is searched with its JSON quotes, because a bare a occurs in other words of the
    // export.
    EXPECT_EQ(dump(SR_DS_RUNNING).find("\"a\""), std::string::npos);
}

// A verifier that holds its callback until released.
struct held_verifier {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    std::atomic<bool> returned{false};
    std::atomic<int> calls{0};

    static int cb(sr_session_ctx_t *, const char *, sr_notif_event_t, void *ctx)
    {
        auto *self = static_cast<held_verifier *>(ctx);
        ++self->calls;
        std::unique_lock lock(self->m);
        self->entered = true;
        self->cv.notify_all();
        self->cv.wait(lock, [&] { return self->release; });
        self->returned = true;
        return SR_ERR_OK;
    }
    bool wait_entered()
    {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 10s, [&] { return entered; });
    }
    void let_go()
    {
        {
            std::lock_guard lock(m);
            release = true;
        }
        cv.notify_all();
    }
    // Holds every commit of the items that `s` sees.
    void hold_commits_of(sr_session_ctx_t *s, sr_subscription_ctx_t **handle)
    {
        ASSERT_EQ(sr_subtree_change_subscribe(s, item_list, cb, this, 0, SR_SUBSCR_DEFAULT, handle),
                  SR_ERR_OK);
    }
};

void HostContract::hold_commits(held_verifier &verifier)
{
    sr_subscription_ctx_t *handle = nullptr;
    ASSERT_NO_FATAL_FAILURE(verifier.hold_commits_of(s_, &handle));
    handles_.push_back(handle);
}

// Answers with success and leaves the values and the count as they came, so it adds no data; the
// counter alone shows that a read got as far as the provider.
int count_provider(const char *, sr_val_t **, size_t *, void *ctx)
{
    ++*static_cast<std::atomic<int> *>(ctx);
    return SR_ERR_OK;
}

TEST_F(HostContract, UnsubscribeWaitsForTheRunningCallbackAndNoneComesAfter)
{
    held_verifier verifier;
    sr_subscription_ctx_t *handle = nullptr;
    ASSERT_NO_FATAL_FAILURE(verifier.hold_commits_of(s_, &handle));
    // A provider on the same thread of events: a read after it shows that the
    // queue has passed the commit's apply event.
    std::atomic<int> provided{0};
    sr_subscription_ctx_t *dp = nullptr;
    ASSERT_EQ(
        sr_dp_get_items_subscribe(s_, item_list, count_provider, &provided, SR_SUBSCR_DEFAULT, &dp),
        SR_ERR_OK);
    handles_.push_back(dp);

    // The writer's commit holds its own connection's request lock while it
    // waits for the verifier.
    own_connection writer_connection;
    sr_session_ctx_t *writer = writer_connection.s;
    ASSERT_NE(writer, nullptr);
    int commit_rc = -1;
    std::thread committer([&] { commit_rc = add(writer, item("a")); });
    {
        std::unique_lock lock(verifier.m);
        ASSERT_TRUE(verifier.cv.wait_for(lock, 10s, [&] { return verifier.entered; }));
    }
    std::atomic<bool> unsubscribed{false};
    bool callback_done_first = false;
    std::thread unsubscriber([&] {
        sr_unsubscribe(s_, handle);
        callback_done_first = verifier.returned;
        unsubscribed = true;
    });
    // The subscription is gone from running's enabled subtrees before the
    // unsubscribe waits for its callback.
    sr_session_ctx_t *probe = nullptr;
    ASSERT_EQ(srh_session_start(conn_, SR_DS_RUNNING, &probe), SR_ERR_OK);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (sr_set_item(probe, item("p").c_str(), nullptr, SR_EDIT_DEFAULT) == SR_ERR_OK &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_FALSE(unsubscribed);
    {
        std::lock_guard lock(verifier.m);
        verifier.release = true;
    }
    verifier.cv.notify_all();
    unsubscriber.join();
    committer.join();
    EXPECT_TRUE(callback_done_first);
    EXPECT_EQ(commit_rc, SR_ERR_OK);
    get("/host-test:top");
    EXPECT_EQ(verifier.calls, 1); // no apply event after the unsubscribe
    EXPECT_GT(provided, 0);
    srh_session_stop(probe);
}

// What an action callback was given, as texts.
struct action_log {
    std::mutex m;
    std::vector<std::string> nodes; // "name module type dflt value"
    int calls = 0;
    int inner_commit = -1;
    sr_session_ctx_t *commit_session = nullptr;
};

// Turns a node into one line that a test can compare whole. The uint8 default 7 of d becomes "d
// host-test", the type's number, "dflt 7". The ending " linked" appears if the node has a parent
// or a child, so expected texts without it also check that the input is a flat array.
std::string node_text(const sr_node_t &n)
{
    std::string value;
    switch (n.type) {
    case SR_STRING_T:
    case SR_BINARY_T:
    case SR_IDENTITYREF_T:
        value = n.data.string_val;
        break;
    case SR_UINT8_T:
        value = std::to_string(n.data.uint8_val);
        break;
    default:
        value = "?";
    }
    return std::string(n.name) + " " + (n.module_name ? n.module_name : "-") + " " +
           std::to_string(n.type) + " " + (n.dflt ? "dflt" : "set") + " " + value +
           (n.parent || n.first_child ? " linked" : "");
}

int record_action(const char *, const sr_node_t *input, const size_t count, sr_node_t **output,
                  size_t *output_count, void *ctx)
{
    auto *log = static_cast<action_log *>(ctx);
    std::lock_guard lock(log->m);
    ++log->calls;
    // Holds the nodes of the latest call, while calls goes on counting.
    log->nodes.clear();
    for (size_t i = 0; i < count; ++i)
        log->nodes.push_back(node_text(input[i]));
    if (log->commit_session) {
        // A commit from inside a callback waits for a verify that can't come.
        const std::string path = item("inner");
        // If the edit is refused its error stays in inner_commit and no commit is tried, so the
        // test can tell that case from a timeout.
        log->inner_commit = sr_set_item(log->commit_session, path.c_str(), nullptr, 0);
        if (log->inner_commit == SR_ERR_OK)
            log->inner_commit = sr_commit(log->commit_session);
        return SR_ERR_OK;
    }
    // The output has to outlive the callback, so the node and its strings are allocated separately
    // and handed over. calloc leaves the other fields null, among them the links to parent and
    // children.
    auto *out = static_cast<sr_node_t *>(calloc(1, sizeof(sr_node_t)));
    out->name = strdup("result");
    out->type = SR_STRING_T;
    out->data.string_val = strdup("done");
    *output = out;
    *output_count = 1;
    return SR_ERR_OK;
}

TEST_F(HostContract, ActionInputArrivesAs07PassesIt)
{
    action_log log;
    sr_subscription_ctx_t *handle = nullptr;
    ASSERT_EQ(sr_action_subscribe_tree(s_, act, record_action, &log, SR_SUBSCR_DEFAULT, &handle),
              SR_ERR_OK);
    handles_.push_back(handle);
    // Gives a type as the number that node_text() prints, so the expected texts follow the
    // header's enum.
    const auto type = [](sr_type_t t) { return std::to_string(t); };

    // Sent in reverse schema order, the own identity module-qualified.
    const char *names[] = {"bin", "a", "b"};
    const char *values[] = {"QUJD", "host-test:local", "x"};
    char *output = nullptr;
    ASSERT_EQ(srh_action_send(s_, act, names, values, 3, SRH_JSON, &output), SR_ERR_OK)
        << srh_last_error();
    EXPECT_NE(std::string(output).find("\"result\": \"done\""), std::string::npos) << output;
    free(output);
    // Sent as bin, a, b and received as b, a, d, bin: the order is the schema's, and the unsent d
    // is put in at its place with its default. The identity of the model's own module loses its
    // prefix, so host-test:local arrives as local.
    EXPECT_EQ(log.nodes, (std::vector<std::string>{
                             "b host-test " + type(SR_STRING_T) + " set x",
                             "a host-test " + type(SR_IDENTITYREF_T) + " set local",
                             "d host-test " + type(SR_UINT8_T) + " dflt 7",
                             "bin host-test " + type(SR_BINARY_T) + " set QUJD",
                         }));

    const char *foreign_names[] = {"a"};
    const char *foreign_values[] = {"host-test-ids:foreign"};
    ASSERT_EQ(srh_action_send(s_, act, foreign_names, foreign_values, 1, SRH_XML, nullptr),
              SR_ERR_OK);
    // An identity from another module keeps the module name. It is the first node now, because b
    // was not sent and has no default to be filled in.
    EXPECT_EQ(log.nodes[0], "a host-test " + type(SR_IDENTITYREF_T) + " set host-test-ids:foreign");

    // One unknown name, and one identity qualified by hti where the accepted call used
    // host-test-ids. Each row is an array of one, so it can be passed as the list of values.
    const char *bad_values[][1] = {{"nope"}, {"hti:foreign"}};
    for (const auto &bad : bad_values)
        EXPECT_EQ(srh_action_send(s_, act, foreign_names, bad, 1, SRH_XML, nullptr),
                  SR_ERR_VALIDATION_FAILED)
            << bad[0];
    // The two accepted sends; the refused ones did not reach the callback.
    EXPECT_EQ(log.calls, 2);
}

TEST_F(HostContract, CommitFromInsideACallbackTimesOutAfterTenSeconds)
{
    change_log &items = new_log();
    watch(item_list, items);
    action_log log;
    ASSERT_EQ(srh_session_start(conn_, SR_DS_RUNNING, &log.commit_session), SR_ERR_OK);
    sr_subscription_ctx_t *handle = nullptr;
    ASSERT_EQ(sr_action_subscribe_tree(s_, act, record_action, &log, SR_SUBSCR_DEFAULT, &handle),
              SR_ERR_OK);
    handles_.push_back(handle);
    // The client in a process of its own: its action's request does not hold
    // the lock of the connection that the callback commits through.
    own_connection client;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(srh_action_send(client.s, act, nullptr, nullptr, 0, SRH_XML, nullptr), SR_ERR_OK);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(log.inner_commit, SR_ERR_TIME_OUT);
    EXPECT_EQ(dump(SR_DS_RUNNING).find("inner"), std::string::npos);
    EXPECT_TRUE(items.events.empty());
    srh_session_stop(log.commit_session);
}

// A provider that answers by the leaf and records every request.
struct provider_log {
    std::mutex m;
    std::vector<std::string> paths;
};

// Four answers for two entries. Entry a gives "A" for state-a and base64 text in two lines for
// state-b. Entry o'k gives an error for state-a and, when asked for state-b, a value whose path
// says state-a. So just the two answers for a may show up in a read.
int provide(const char *xpath, sr_val_t **values, size_t *count, void *ctx)
{
    auto *log = static_cast<provider_log *>(ctx);
    {
        std::lock_guard lock(log->m);
        log->paths.emplace_back(xpath);
    }
    const std::string path = xpath;
    const bool odd = path.find("o'k") != std::string::npos;
    if (odd && path.ends_with("state-a"))
        return SR_ERR_IO; // the leaf is left out
    // One value per request; the array and its strings are allocated here and handed over to the
    // host.
    auto *v = static_cast<sr_val_t *>(calloc(1, sizeof(sr_val_t)));
    if (odd) { // a value for another path is dropped
        v->xpath = strdup((item("o'k") + "/state-a").c_str());
        v->type = SR_STRING_T;
        v->data.string_val = strdup("wrong");
    } else if (path.ends_with("state-a")) {
        v->xpath = strdup(xpath);
        v->type = SR_STRING_T;
        v->data.string_val = strdup("A");
    } else {
        v->xpath = strdup(xpath);
        v->type = SR_BINARY_T;
        v->data.binary_val = strdup("QUJD\nRUZH"); // base64 lines as in a PEM body
    }
    *values = v;
    *count = 1;
    return SR_ERR_OK;
}

TEST_F(HostContract, ProvidersAreAskedOncePerInstanceAndStateLeaf)
{
    change_log &items = new_log();
    watch(item_list, items);
    // Both entries go in with one commit, so the providers have two instances to be asked about,
    // one of them needing the other kind of quote in its path.
    ASSERT_EQ(sr_set_item(s_, item("a").c_str(), nullptr, 0), SR_ERR_OK);
    ASSERT_EQ(sr_set_item(s_, item("o'k").c_str(), nullptr, 0), SR_ERR_OK);
    ASSERT_EQ(sr_commit(s_), SR_ERR_OK);
    provider_log log;
    sr_subscription_ctx_t *handle = nullptr;
    ASSERT_EQ(sr_dp_get_items_subscribe(s_, item_list, provide, &log, SR_SUBSCR_DEFAULT, &handle),
              SR_ERR_OK);
    handles_.push_back(handle);

    const std::string all = get("/host-test:top");
    // Grouped by leaf, as 0.7 asks: every instance's state-a, then state-b.
    EXPECT_EQ(log.paths, (std::vector<std::string>{
                             "/host-test:top/item[name='a']/state-a",
                             "/host-test:top/item[name=\"o'k\"]/state-a",
                             "/host-test:top/item[name='a']/state-b",
                             "/host-test:top/item[name=\"o'k\"]/state-b",
                         }));
    EXPECT_NE(all.find("\"state-a\": \"A\""), std::string::npos) << all;
    // The line break in the provider's base64 text is gone: QUJD and RUZH come out joined.
    EXPECT_NE(all.find("\"state-b\": \"QUJDRUZH\""), std::string::npos) << all;
    EXPECT_EQ(all.find("wrong"), std::string::npos) << all;

    // A read keyed to one entry asks for that leaf of every entry.
    log.paths.clear();
    const std::string one = get("/host-test:top/item[name='a']/state-a");
    // The key narrows what is returned, not what is asked. A provider can therefore be called for
    // entries that the caller did not name.
    EXPECT_EQ(log.paths, (std::vector<std::string>{"/host-test:top/item[name='a']/state-a",
                                                   "/host-test:top/item[name=\"o'k\"]/state-a"}));
    EXPECT_NE(one.find("\"state-a\": \"A\""), std::string::npos) << one;
    EXPECT_EQ(one.find("o'k"), std::string::npos) << one;

    // A read of one leaf that gets no value is "not found", as sr_get_item.
    char *text = nullptr;
    // The provider's SR_ERR_IO is not passed on to the reader; the leaf is simply missing, and the
    // output pointer stays null.
    EXPECT_EQ(srh_get(s_, (item("o'k") + "/state-a").c_str(), SRH_JSON, &text), SR_ERR_NOT_FOUND);
    EXPECT_EQ(text, nullptr);
    // A configuration leaf that was not set gives the same error as a state leaf without a value.
    EXPECT_EQ(srh_get(s_, (item("a") + "/size").c_str(), SRH_JSON, &text), SR_ERR_NOT_FOUND);

    // A read outside the provider's subtree must not call it.
    log.paths.clear();
    get(other);
    EXPECT_TRUE(log.paths.empty());
}

// Names each instance's state-a after the entry; state-b of one entry
// answers only after the read's time for it has passed.
struct late_provider {
    std::string late_path;
    std::chrono::milliseconds late_by{};
    static int cb(const char *xpath, sr_val_t **values, size_t *count, void *ctx)
    {
        auto *self = static_cast<late_provider *>(ctx);
        const std::string path = xpath;
        if (path == self->late_path)
            std::this_thread::sleep_for(self->late_by);
        auto *v = static_cast<sr_val_t *>(calloc(1, sizeof(sr_val_t)));
        v->xpath = strdup(xpath);
        if (path.ends_with("state-a")) {
            // The 6 skips name=' itself: in /host-test:top/item[name='i7']/state-a the position
            // lands on i7, and the text up to the next ' is the entry's name. This relies on names
            // without an apostrophe, which item() puts in single quotes.
            const size_t from = path.find("name='") + 6;
            v->type = SR_STRING_T;
            v->data.string_val = strdup(path.substr(from, path.find('\'', from) - from).c_str());
        } else {
            v->type = SR_BINARY_T;
            v->data.binary_val = strdup("QUJD");
        }
        *values = v;
        *count = 1;
        return SR_ERR_OK;
    }
};

// Many instances: every answer that came in time is in the read, in many
// pieces, and none after the first late one (the held thread made no other).
TEST_F(HostContract, AReadOfManyInstancesKeepsEveryAnswerBeforeTheFirstLateOne)
{
    srh_options_t opts;
    srh_options_default(&opts);
    opts.provider_timeout_ms = 200;
    ASSERT_NO_FATAL_FAILURE(reconnect_with(opts));
    change_log &items = new_log();
    watch(item_list, items);
    constexpr int count = 300;
    std::string edit = R"({"host-test:top":{"item":[)";
    for (int i = 0; i < count; ++i)
        edit += (i ? ",{\"name\":\"i" : "{\"name\":\"i") + std::to_string(i) + "\"}";
    ASSERT_EQ(srh_edit(s_, (edit + "]}}}").c_str()), SR_ERR_OK) << srh_last_error();
    ASSERT_EQ(sr_commit(s_), SR_ERR_OK);
    late_provider provider{item("i250") + "/state-b", 600ms};
    sr_subscription_ctx_t *handle = nullptr;
    ASSERT_EQ(sr_dp_get_items_subscribe(s_, item_list, late_provider::cb, &provider,
                                        SR_SUBSCR_DEFAULT, &handle),
              SR_ERR_OK);
    handles_.push_back(handle);

    const std::string all = get("/host-test:top");
    for (int i = 0; i < count; ++i) {
        const std::string name = "i" + std::to_string(i);
        const std::string entry = "\"name\": \"" + name + "\"";
        const size_t at = all.find(entry + ",");
        ASSERT_NE(at, std::string::npos) << name;
        const size_t end = all.find('}', at);
        const std::string fields = all.substr(at, end - at);
        EXPECT_NE(fields.find("\"state-a\": \"" + name + "\""), std::string::npos) << fields;
        EXPECT_EQ(fields.find("\"state-b\": \"QUJD\"") != std::string::npos, i < 250) << fields;
    }
    disconnect(); // waits for the late call, which uses `provider`
}

// An action that holds the host until the test lets it go.
struct held_action {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, released = false, finished = false;
    std::thread::id thread;

    static int cb(const char *, const sr_node_t *, const size_t, sr_node_t **, size_t *, void *ctx)
    {
        auto *self = static_cast<held_action *>(ctx);
        std::unique_lock lock(self->m);
        self->entered = true;
        // Kept so that the test can compare it with the threads on which the change events
        // arrived.
        self->thread = std::this_thread::get_id();
        self->cv.notify_all();
        self->cv.wait(lock, [&] { return self->released; });
        self->finished = true;
        self->cv.notify_all();
        return SR_ERR_OK;
    }
    void wait_entered()
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return entered; });
    }
    // Returns after the callback has set finished, not merely after letting it go. The wait gives
    // up the mutex, which the callback needs to wake.
    void release()
    {
        std::unique_lock lock(m);
        released = true;
        cv.notify_all();
        cv.wait(lock, [&] { return finished; });
    }
};

// As in a 0.7.4 daemon: one thread for every callback, so a long action
// holds back commits (they time out), reads (they go on without the state)
// and the next action; the client of the long one gets a timeout while it
// goes on to its end.
TEST_F(HostContract, OneCallbackThreadAndTheTimeoutsOf074)
{
    srh_options_t opts;
    srh_options_default(&opts);
    EXPECT_EQ(opts.callback_threads, 1u);
    EXPECT_EQ(opts.action_timeout_ms, 15000u);
    EXPECT_EQ(opts.commit_timeout_ms, 10000u);
    EXPECT_EQ(opts.provider_timeout_ms, 2000u);
    opts.action_timeout_ms = 300;
    opts.commit_timeout_ms = 300;
    opts.provider_timeout_ms = 200;
    ASSERT_NO_FATAL_FAILURE(reconnect_with(opts));

    change_log &items = new_log();
    watch(item_list, items);
    ASSERT_EQ(add(s_, item("a")), SR_ERR_OK);
    ASSERT_TRUE(items.wait_for(2));
    provider_log provided;
    held_action held;
    sr_subscription_ctx_t *handle = nullptr;
    ASSERT_EQ(
        sr_dp_get_items_subscribe(s_, item_list, provide, &provided, SR_SUBSCR_CTX_REUSE, &handle),
        SR_ERR_OK);
    ASSERT_EQ(
        sr_action_subscribe_tree(s_, act, held_action::cb, &held, SR_SUBSCR_CTX_REUSE, &handle),
        SR_ERR_OK);
    handles_.push_back(handle);

    int client_rc = -1;
    std::thread client(
        [&] { client_rc = srh_action_send(s_, act, nullptr, nullptr, 0, SRH_XML, nullptr); });
    held.wait_entered();
    client.join(); // the client gave up: the action still runs
    EXPECT_EQ(client_rc, SR_ERR_TIME_OUT);

    sr_session_ctx_t *other_session = nullptr;
    ASSERT_EQ(srh_session_start(conn_, SR_DS_RUNNING, &other_session), SR_ERR_OK);
    EXPECT_EQ(add(other_session, item("b")), SR_ERR_TIME_OUT);
    EXPECT_EQ(dump(SR_DS_RUNNING).find("\"b\""), std::string::npos);
    EXPECT_EQ(get("/host-test:top").find("state-a"), std::string::npos);
    {
        std::lock_guard lock(provided.m);
        EXPECT_TRUE(provided.paths.empty());
    }

    held.release();
    // The thread is free again: the pending edit commits, state is served,
    // and every callback ran on that one thread.
    EXPECT_EQ(sr_commit(other_session), SR_ERR_OK) << srh_last_error();
    EXPECT_NE(get("/host-test:top").find("\"state-a\": \"A\""), std::string::npos);
    ASSERT_TRUE(items.wait_for(4));
    std::lock_guard lock(items.m);
    for (const auto &t : items.threads)
        EXPECT_EQ(t, held.thread);
    srh_session_stop(other_session);
}

TEST_F(HostContract, DatastoreFilesOutliveTheConnectionAndABrokenOneIsRefused)
{
    ASSERT_EQ(sr_session_switch_ds(s_, SR_DS_STARTUP), SR_ERR_OK);
    ASSERT_EQ(add(s_, item("kept")), SR_ERR_OK);
    // Disconnecting first means that the directory is looked at in its final state.
    disconnect();
    std::vector<std::string> files;
    for (const auto &entry : fs::directory_iterator(repo_))
        files.push_back(entry.path().filename().string());
    // A directory is listed in no defined order. The lock file stays after the disconnect, and
    // running has no file of its own.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{".lock", "startup.json"})); // no temporary file
    connect();
    EXPECT_NE(dump(SR_DS_STARTUP).find("kept"), std::string::npos);
    disconnect();

    // The stream is a temporary and is closed at the end of this statement, so the text is on disk
    // before the next connect. It is well-formed JSON, but the model has no leaf nam.
    std::ofstream(repo_ / "startup.json") << "{\"host-test:top\": {\"item\": [{\"nam\": 1}]}}";
    sr_conn_ctx_t *conn = nullptr;
    EXPECT_EQ(srh_connect(HOST_TEST_YANG, repo_.c_str(), &conn), SR_ERR_INIT_FAILED);
    EXPECT_NE(std::string(srh_last_error()).find("startup.json\" is not valid"), std::string::npos)
        << srh_last_error();
    // A refused connect leaves the pointer null, and there is nothing to disconnect.
    EXPECT_EQ(conn, nullptr);
}

TEST_F(HostContract, ASecondConnectionToTheRepositoryWaitsAtMostItsLimitAndNamesTheHolder)
{
    // The holder is this very process, through conn_: a second connection is kept out even inside
    // one process.
    const std::string holder = "the repository \"" + repo_.string() + "\" is in use by process " +
                               std::to_string(getpid());
    struct limit_case {
        int timeout_ms;
        std::string ending;
    };
    // With 0 the call gives up at once and the empty ending matches any text, so that row checks
    // the beginning alone. 100 is reported in milliseconds, while 1000 is written as 1 s.
    for (const auto &c : {limit_case{0, ""}, limit_case{100, "; gave up after 100 ms"},
                          limit_case{1000, "; gave up after 1 s"}}) {
        SCOPED_TRACE(c.timeout_ms);
        srh_options_t opts;
        srh_options_default(&opts);
        opts.lock_timeout_ms = c.timeout_ms;
        sr_conn_ctx_t *second = nullptr;
        EXPECT_EQ(srh_connect_with(HOST_TEST_YANG, repo_.c_str(), &opts, &second), SR_ERR_LOCKED);
        EXPECT_EQ(second, nullptr);
        const std::string detail = srh_last_error();
        // Finding the text at position 0 means that the message starts with it.
        EXPECT_EQ(detail.rfind(holder, 0), 0u) << detail;
        EXPECT_TRUE(detail.ends_with(c.ending)) << detail;
    }
    disconnect();
    srh_options_t opts;
    srh_options_default(&opts);
    EXPECT_EQ(opts.lock_timeout_ms, -1); // without limit
    // Now that the first connection is gone, even a caller that does not wait gets the repository.
    opts.lock_timeout_ms = 0;
    sr_conn_ctx_t *second = nullptr;
    ASSERT_EQ(srh_connect_with(HOST_TEST_YANG, repo_.c_str(), &opts, &second), SR_ERR_OK)
        << srh_last_error();
    // This connection is not known to the fixture, so the test closes it before TearDown() removes
    // the directory.
    srh_disconnect(second);
}

// A read gives the nodes that its path selects, each with everything below
// it and its ancestors above it (a list entry with its key), and nothing
// else of the datastore; a node selected twice comes once.
TEST_F(HostContract, AReadGivesWhatItsPathSelectsWithItsAncestorsOnly)
{
    ASSERT_EQ(sr_session_switch_ds(s_, SR_DS_STARTUP), SR_ERR_OK);
    // The two literals join into one JSON document with two entries and a leaf under other.
    ASSERT_EQ(srh_edit(s_, R"({"host-test:top":{"item":[{"name":"a","size":1},)"
                           R"({"name":"b","size":2}],"other":{"x":"o"}}})"),
              SR_ERR_OK)
        << srh_last_error();
    ASSERT_EQ(sr_commit(s_), SR_ERR_OK);
    ASSERT_EQ(sr_session_switch_ds(s_, SR_DS_RUNNING), SR_ERR_OK);
    change_log &log = new_log();
    // The subscription is on the whole container, so both the list and other become readable in
    // running.
    watch("/host-test:top", log); // running rebuilt from startup

    // Lets the expected texts ignore the layout. Spaces inside values would go too, so the data
    // here has none.
    auto compact = [](std::string text) {
        std::erase_if(text, [](char c) { return c == ' ' || c == '\n'; });
        return text;
    };
    // The first row shows the rule: the size of b brings along its key name and the containers
    // above, but neither entry a nor other. In the row that joins a with its own size, the leaf is
    // selected twice and printed once.
    const struct {
        std::string path, want;
    } cases[] = {
        {item("b") + "/size", R"({"host-test:top":{"item":[{"name":"b","size":2}]}})"},
        {item("a"), R"({"host-test:top":{"item":[{"name":"a","size":1}]}})"},
        {other, R"({"host-test:top":{"other":{"x":"o"}}})"},
        {std::string(item_list) + "/name",
         R"({"host-test:top":{"item":[{"name":"a"},{"name":"b"}]}})"},
        {std::string(item_list) + "/size | " + other + "/x",
         R"({"host-test:top":{"item":[{"name":"a","size":1},{"name":"b","size":2}],)"
         R"("other":{"x":"o"}}})"},
        {item("a") + " | " + item("a") + "/size",
         R"({"host-test:top":{"item":[{"name":"a","size":1}]}})"},
        {"/host-test:top",
         R"({"host-test:top":{"item":[{"name":"a","size":1},{"name":"b","size":2}],)"
         R"("other":{"x":"o"}}})"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(compact(get(c.path.c_str())), c.want) << c.path;
        // The datastore itself is untouched by what a read leaves out.
        EXPECT_NE(dump(SR_DS_RUNNING).find("\"x\": \"o\""), std::string::npos) << c.path;
    }
}

TEST_F(HostContract, DeleteOfWhatIsNotThereIsNotFoundOnlyWhenItMustExist)
{
    ASSERT_EQ(sr_session_switch_ds(s_, SR_DS_STARTUP), SR_ERR_OK);
    ASSERT_EQ(add(s_, item("a")), SR_ERR_OK);
    // The lenient form succeeds when the path selects nothing; the strict form below reports it,
    // with the path and the datastore in the message.
    EXPECT_EQ(srh_delete_item(s_, item("none").c_str()), SR_ERR_OK);
    EXPECT_EQ(srh_delete_existing(s_, item("none").c_str()), SR_ERR_NOT_FOUND);
    EXPECT_EQ(std::string(srh_last_error()), "\"" + item("none") + "\" selects nothing in startup");
    EXPECT_EQ(srh_delete_existing(s_, item("a").c_str()), SR_ERR_OK);
    // Deleted in the pending edit already.
    EXPECT_EQ(srh_delete_existing(s_, item("a").c_str()), SR_ERR_NOT_FOUND);
    ASSERT_EQ(sr_commit(s_), SR_ERR_OK);
    EXPECT_EQ(dump(SR_DS_STARTUP).find("\"a\""), std::string::npos) << dump(SR_DS_STARTUP);
}

// --- connections and their request locks ---------------------------------------

TEST(HostConnections, SrConnectWithoutARunningHostFailsAsWithoutADaemon)
{
    for (const sr_conn_options_t opts :
         {SR_CONN_DEFAULT, SR_CONN_DAEMON_REQUIRED, SR_CONN_DAEMON_START}) {
        sr_conn_ctx_t *conn = nullptr;
        EXPECT_EQ(sr_connect("host-test", opts, &conn), SR_ERR_DISCONNECT) << opts;
        EXPECT_EQ(conn, nullptr);
    }
}

// The client of a request that runs while another client's commit waits for
// its held verifier, and lets the verifier go once its request is answered.
// So the commit succeeds only if that request did not wait for it.
struct rival_request {
    const char *name;
    std::function<int(sr_session_ctx_t *)> run;
};

const rival_request rival_requests[] = {
    {"switch", [](sr_session_ctx_t *s) { return sr_session_switch_ds(s, SR_DS_STARTUP); }},
    {"set", [](sr_session_ctx_t *s) { return sr_set_item(s, item("b").c_str(), nullptr, 0); }},
    {"discard", [](sr_session_ctx_t *s) { return sr_discard_changes(s); }},
    {"get",
     [](sr_session_ctx_t *s) {
         char *text = nullptr;
         const int rc = srh_get(s, "/host-test:top", SRH_JSON, &text);
         free(text);
         return rc;
     }},
    {"check", [](sr_session_ctx_t *s) { return sr_session_check(s); }},
};

// One request at a time per connection, as the 0.7 client library holds a
// lock of the connection for a whole request (a commit's verify wait
// included): a request of another session of the same connection waits
// until the commit gives up; one of a connection of its own does not wait.
TEST_F(HostContract, ARequestWaitsForTheOneUnderWayOnItsConnectionOnly)
{
    for (const bool same_connection : {true, false}) {
        for (const auto &rival : rival_requests) {
            SCOPED_TRACE(std::string(rival.name) +
                         (same_connection ? " on the same connection" : " on its own connection"));
            srh_options_t opts;
            srh_options_default(&opts);
            // Short where the commit is to give up; where it is not, its
            // default leaves the rival all the time it needs.
            if (same_connection)
                opts.commit_timeout_ms = 300;
            ASSERT_NO_FATAL_FAILURE(reconnect_with(opts));
            held_verifier verifier;
            ASSERT_NO_FATAL_FAILURE(hold_commits(verifier));
            sr_session_ctx_t *writer = nullptr;
            ASSERT_EQ(srh_session_start(conn_, SR_DS_RUNNING, &writer), SR_ERR_OK);
            int commit_rc = -1;
            std::thread committer([&] { commit_rc = add(writer, item("a")); });
            ASSERT_TRUE(verifier.wait_entered());

            std::optional<own_connection> own;
            sr_session_ctx_t *rival_session = nullptr;
            if (same_connection) {
                ASSERT_EQ(srh_session_start(conn_, SR_DS_RUNNING, &rival_session), SR_ERR_OK);
            } else {
                own.emplace();
                rival_session = own->s;
            }
            int rival_rc = -1;
            std::thread client([&] {
                rival_rc = rival.run(rival_session);
                verifier.let_go();
            });
            client.join();
            committer.join();
            EXPECT_EQ(rival_rc, SR_ERR_OK) << srh_last_error();
            EXPECT_EQ(commit_rc, same_connection ? SR_ERR_TIME_OUT : SR_ERR_OK);
            if (same_connection)
                srh_session_stop(rival_session);
            own.reset();
            srh_session_stop(writer);
            disconnect(); // no event for the verifier after its end
        }
    }
}

// The host's own plug-in, loaded into `conn`, and what its init did.
class test_plugin {
  public:
    explicit test_plugin(sr_conn_ctx_t *conn)
    {
        EXPECT_EQ(srh_plugin_load(conn, HOST_TEST_PLUGIN, &plugin_), SR_ERR_OK) << srh_last_error();
        void *dl = dlopen(HOST_TEST_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
        if (dl) {
            state_ = static_cast<host_test_plugin_state *>(dlsym(dl, "host_test_plugin"));
            dlclose(dl);
        }
        EXPECT_NE(state_, nullptr);
    }
    ~test_plugin() { unload(); }
    test_plugin(const test_plugin &) = delete;
    test_plugin &operator=(const test_plugin &) = delete;
    host_test_plugin_state *operator->() const { return state_; }
    explicit operator bool() const { return plugin_ && state_; }
    void unload()
    {
        if (plugin_)
            srh_plugin_unload(plugin_);
        plugin_ = nullptr;
        state_ = nullptr;
    }

  private:
    srh_plugin_t *plugin_ = nullptr;
    host_test_plugin_state *state_ = nullptr;
};

// As sysrepo-plugind's stop: the plug-in's session is checked (a request of
// the daemon's connection) before the cleanup is called, so a commit of the
// plug-in under way on that session delays the cleanup until it returns.
// The cleanup lets the held verifier go: the commit can only have given up.
TEST_F(HostContract, TheStopChecksThePluginsSessionBeforeItsCleanup)
{
    srh_options_t opts;
    srh_options_default(&opts);
    opts.commit_timeout_ms = 300;
    ASSERT_NO_FATAL_FAILURE(reconnect_with(opts));
    held_verifier verifier;
    ASSERT_NO_FATAL_FAILURE(hold_commits(verifier));
    test_plugin plugin(conn_);
    ASSERT_TRUE(plugin);
    sr_session_ctx_t *daemon_session = plugin->daemon_session;
    ASSERT_EQ(sr_session_switch_ds(daemon_session, SR_DS_RUNNING), SR_ERR_OK);
    int commit_rc = -1;
    std::thread committer([&] { commit_rc = add(daemon_session, item("a")); });
    ASSERT_TRUE(verifier.wait_entered());
    plugin->on_cleanup = [](void *arg) { static_cast<held_verifier *>(arg)->let_go(); };
    plugin->cleanup_arg = &verifier;
    plugin.unload();
    committer.join();
    EXPECT_EQ(commit_rc, SR_ERR_TIME_OUT);
    EXPECT_EQ(dump(SR_DS_RUNNING).find("\"a\""), std::string::npos);
    disconnect();
}

// A plug-in's sr_connect in its init attaches to the host that loads it,
// not to another one of the process; its session's requests never wait for
// those of the daemon's connection: its commit, held by its verifier, lets
// the daemon's session be checked meanwhile.
TEST_F(HostContract, APluginsOwnConnectionIsOfTheHostThatLoadsIt)
{
    const fs::path second_repo = repo_ / "second";
    sr_conn_ctx_t *second = nullptr;
    ASSERT_EQ(srh_connect(HOST_TEST_YANG, second_repo.c_str(), &second), SR_ERR_OK)
        << srh_last_error();
    sr_session_ctx_t *watcher = nullptr;
    ASSERT_EQ(srh_session_start(second, SR_DS_RUNNING, &watcher), SR_ERR_OK);
    held_verifier verifier;
    sr_subscription_ctx_t *handle = nullptr;
    ASSERT_NO_FATAL_FAILURE(verifier.hold_commits_of(watcher, &handle));
    {
        test_plugin plugin(second);
        ASSERT_TRUE(plugin);
        ASSERT_EQ(plugin->connect_rc, SR_ERR_OK);
        ASSERT_EQ(plugin->session_rc, SR_ERR_OK);
        sr_session_ctx_t *own = plugin->own_session;
        EXPECT_NE(own, plugin->daemon_session);
        ASSERT_EQ(add(own, item("own-startup")), SR_ERR_OK) << srh_last_error();
        ASSERT_EQ(sr_session_switch_ds(own, SR_DS_RUNNING), SR_ERR_OK);
        int commit_rc = -1;
        std::thread committer([&] { commit_rc = add(own, item("own-running")); });
        ASSERT_TRUE(verifier.wait_entered());
        EXPECT_EQ(sr_session_check(plugin->daemon_session), SR_ERR_OK);
        verifier.let_go();
        committer.join();
        EXPECT_EQ(commit_rc, SR_ERR_OK) << srh_last_error();
    }
    char *text = nullptr;
    ASSERT_EQ(srh_export(second, SR_DS_STARTUP, SRH_JSON, &text), SR_ERR_OK);
    EXPECT_NE(std::string(text).find("own-startup"), std::string::npos) << text;
    free(text);
    ASSERT_EQ(srh_export(second, SR_DS_RUNNING, SRH_JSON, &text), SR_ERR_OK);
    EXPECT_NE(std::string(text).find("own-running"), std::string::npos) << text;
    free(text);
    EXPECT_EQ(dump(SR_DS_STARTUP).find("own-"), std::string::npos);
    sr_unsubscribe(watcher, handle);
    srh_session_stop(watcher);
    srh_disconnect(second);
}

// sr_disconnect ends the connection's sessions and what they subscribed;
// the end of the host ends those of a connection still attached to it,
// which then has no host for a new session. Each end disconnects only its
// own kind of connection.
TEST_F(HostContract, ADisconnectEndsTheSessionsOfItsConnection)
{
    sr_conn_ctx_t *attached = nullptr;
    ASSERT_EQ(sr_connect("host-test", SR_CONN_DEFAULT, &attached), SR_ERR_OK);
    sr_session_ctx_t *session = nullptr;
    EXPECT_EQ(sr_session_start(attached, SR_DS_RUNNING, 1, &session), SR_ERR_UNSUPPORTED);
    EXPECT_EQ(sr_session_start(attached, SR_DS_CANDIDATE, SR_SESS_DEFAULT, &session),
              SR_ERR_UNSUPPORTED);
    EXPECT_EQ(session, nullptr);
    ASSERT_EQ(sr_session_start(attached, SR_DS_RUNNING, SR_SESS_DEFAULT, &session), SR_ERR_OK);
    change_log &log = new_log();
    sr_subscription_ctx_t *handle = nullptr;
    ASSERT_EQ(sr_subtree_change_subscribe(session, item_list, change_log::cb, &log, 0,
                                          SR_SUBSCR_DEFAULT, &handle),
              SR_ERR_OK);
    ASSERT_EQ(sr_set_item(s_, item("a").c_str(), nullptr, 0), SR_ERR_OK);
    ASSERT_EQ(sr_discard_changes(s_), SR_ERR_OK);
    srh_disconnect(attached); // refused: not the host's own connection
    EXPECT_EQ(sr_session_check(session), SR_ERR_OK);
    sr_disconnect(attached);
    EXPECT_EQ(sr_set_item(s_, item("a").c_str(), nullptr, 0), SR_ERR_INVAL_ARG);

    sr_disconnect(conn_); // refused: srh_disconnect ends it
    EXPECT_EQ(sr_session_check(s_), SR_ERR_OK);
    ASSERT_EQ(sr_connect("host-test", SR_CONN_DEFAULT, &attached), SR_ERR_OK);
    ASSERT_EQ(sr_session_start(attached, SR_DS_STARTUP, SR_SESS_DEFAULT, &session), SR_ERR_OK);
    disconnect();
    EXPECT_EQ(sr_session_start(attached, SR_DS_STARTUP, SR_SESS_DEFAULT, &session),
              SR_ERR_DISCONNECT);
    sr_disconnect(attached);
    connect();
}

} // namespace
