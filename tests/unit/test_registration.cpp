// Registration of a new key: six host calls on a thread of its own, one
// registration at a time, none outliving the stop.
#include <errno.h>
#include <gmock/gmock.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cofferbox/cofferbox.h"
#include "cofferbox/registration.h"
#include "keys_helpers.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

std::string entry(const std::string &name)
{
    return "/ietf-keystore:keystore/private-keys/private-key[name='" + name + "']";
}

std::string ptr(const void *p)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

// A gate that host-call hooks wait at until the test opens it.
class gate {
  public:
    void open()
    {
        std::lock_guard<std::mutex> g(m_);
        open_ = true;
        cv_.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [&] { return open_; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

class Registration : public cftest::PluginTest {
  protected:
    void TearDown() override
    {
        cf_privkey_add_wait_all();
        cftest::PluginTest::TearDown();
    }
    sr_session_ctx_t *const session = fakehost::session();
};

// The six calls of one registration, as the fake host records them.
std::vector<fakehost::call> six_calls(sr_session_ctx_t *session, const std::string &name)
{
    const std::string s = ptr(session), path = entry(name);
    return {{"sr_session_switch_ds", {s, "1"}},
            {"sr_set_item", {s, path, "(nil)", "0"}},
            {"sr_commit", {s, "1"}},
            {"sr_session_switch_ds", {s, "0"}},
            {"sr_set_item", {s, path, "(nil)", "0"}},
            {"sr_commit", {s, "0"}}};
}

MATCHER_P(IsCall, expected, "") { return arg.op == expected.op && arg.args == expected.args; }

std::vector<::testing::Matcher<fakehost::call>> calls_like(const std::vector<fakehost::call> &v)
{
    std::vector<::testing::Matcher<fakehost::call>> out;
    for (const auto &c : v)
        out.push_back(IsCall(c));
    return out;
}

TEST_F(Registration, SixHostCallsInOrderEveryTime)
{
    cftest::set_levels(4, 4);
    // The second one finds the entry there and the session on startup, and
    // makes the same six calls.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(cf_privkey_add(session, "k1"), 0);
        cf_privkey_add_wait_all();
        auto expected = six_calls(session, "k1");
        const auto calls = fakehost::calls();
        ASSERT_EQ(calls.size(), 6u * round);
        EXPECT_THAT(std::vector<fakehost::call>(calls.end() - 6, calls.end()),
                    ::testing::ElementsAreArray(calls_like(expected)));
        EXPECT_EQ(fakehost::current_ds(), SR_DS_STARTUP);
    }
    EXPECT_THAT(fakehost::committed(SR_DS_RUNNING), ElementsAre(entry("k1"), entry("k1")));
    EXPECT_THAT(fakehost::committed(SR_DS_STARTUP), ElementsAre(entry("k1"), entry("k1")));
    EXPECT_THAT(testsys::logs(), IsEmpty()); // nothing is logged on success
}

// The thread works on its own copy: the caller's text may be gone as soon as
// cf_privkey_add has returned.
TEST_F(Registration, NameIsCopiedBeforeTheCallerLetsGo)
{
    const pid_t caller = keytest::this_tid();
    gate scribbled;
    // The thread's first allocation (the entry path) waits until the
    // caller's text has been overwritten and freed.
    testsys::before(testsys::op::alloc, [&] {
        if (keytest::this_tid() != caller)
            scribbled.wait();
    });
    char *name = strdup("k1");
    ASSERT_EQ(cf_privkey_add(session, name), 0);
    memset(name, 'X', 2);
    free(name);
    scribbled.open();
    cf_privkey_add_wait_all();
    EXPECT_THAT(fakehost::committed(SR_DS_STARTUP), ElementsAre(entry("k1")));
}

TEST_F(Registration, NamesAreUsedUnchanged)
{
    for (const std::string name : {"", "..", "a b", "K1", "\xc3\xa9t\xc3\xa9"}) {
        SCOPED_TRACE(name);
        fakehost::reset();
        ASSERT_EQ(cf_privkey_add(session, name.c_str()), 0);
        cf_privkey_add_wait_all();
        EXPECT_THAT(fakehost::committed(SR_DS_RUNNING), ElementsAre(entry(name)));
        EXPECT_THAT(fakehost::committed(SR_DS_STARTUP), ElementsAre(entry(name)));
    }
}

// A failure other than a timeout ends the registration; a failed edit or
// commit is discarded so that the session holds nothing of it.
TEST_F(Registration, FirstFailingCallEndsIt)
{
    struct failing {
        const char *op;
        int nth;  // of that op
        int rc;   // its result
        size_t n; // calls made, the failing one included
        bool discarded;
        const char *message;
    };
    const failing table[] = {
        {"sr_session_switch_ds", 1, SR_ERR_INVAL_ARG, 1, false,
         "[ERR] Failed to switch datastore (Invalid argument)."},
        {"sr_set_item", 1, SR_ERR_INVAL_ARG, 2, true,
         "[ERR] Failed to set item (Invalid argument)."},
        {"sr_commit", 1, SR_ERR_OPERATION_FAILED, 3, true,
         "[ERR] Failed to commit (The operation failed)."},
        {"sr_session_switch_ds", 2, SR_ERR_INTERNAL, 4, false,
         "[ERR] Failed to switch datastore (Sysrepo-internal error)."},
        {"sr_set_item", 2, SR_ERR_UNAUTHORIZED, 5, true,
         "[ERR] Failed to set item (Operation not authorized)."},
        {"sr_commit", 2, SR_ERR_VALIDATION_FAILED, 6, true,
         "[ERR] Failed to commit (Validation of the changes failed)."},
    };
    for (const auto &f : table) {
        SCOPED_TRACE(std::string(f.op) + " #" + std::to_string(f.nth));
        fakehost::reset();
        testsys::reset();
        cftest::set_levels(1, 1);
        fakehost::script(f.op, f.nth, f.rc);
        ASSERT_EQ(cf_privkey_add(session, "k1"), 0);
        cf_privkey_add_wait_all();

        auto expected = six_calls(session, "k1");
        expected.resize(f.n);
        expected.push_back({"sr_strerror", {std::to_string(f.rc)}});
        if (f.discarded)
            expected.push_back({"sr_discard_changes", {ptr(session), f.n > 3 ? "0" : "1"}});
        EXPECT_THAT(fakehost::calls(), ::testing::ElementsAreArray(calls_like(expected)));
        EXPECT_THAT(cftest::stderr_and_syslog(), ElementsAre(std::string("stderr ") + f.message,
                                                             std::string("syslog 3 ") + f.message));
        // Committed in running stays; nothing is undone.
        EXPECT_EQ(fakehost::committed(SR_DS_RUNNING).size(), f.n > 3 ? 1u : 0u);
        EXPECT_THAT(fakehost::committed(SR_DS_STARTUP), IsEmpty());
        // Left on the datastore of the last switch that succeeded (the
        // fake host's session starts on startup).
        EXPECT_EQ(fakehost::current_ds(), f.n == 1 || f.n > 4 ? SR_DS_STARTUP : SR_DS_RUNNING);
    }
}

// A failed registration leaves no pending edit behind: the next one's
// commits carry its own entry only, so running and startup agree.
TEST_F(Registration, FailedEditDoesNotLeakIntoTheNext)
{
    fakehost::script("sr_commit", 1, SR_ERR_OPERATION_FAILED);
    ASSERT_EQ(cf_privkey_add(session, "q1"), 0);
    cf_privkey_add_wait_all();
    ASSERT_EQ(cf_privkey_add(session, "q2"), 0);
    cf_privkey_add_wait_all();
    EXPECT_THAT(fakehost::committed(SR_DS_RUNNING), ElementsAre(entry("q2")));
    EXPECT_THAT(fakehost::committed(SR_DS_STARTUP), ElementsAre(entry("q2")));
}

// A commit that times out (the host's callback thread is held by a long
// action) is tried again, edit and all, until it lands.
TEST_F(Registration, TimedOutCommitIsRetriedUntilItLands)
{
    for (int nth : {1, 4}) { // running's first commit, then startup's
        SCOPED_TRACE(nth == 1 ? "running" : "startup");
        fakehost::reset();
        testsys::reset();
        cftest::set_levels(3, 0);
        const int first = nth == 1 ? 1 : 2;
        for (int i = first; i < first + 3; ++i)
            fakehost::script("sr_commit", i, SR_ERR_TIME_OUT);
        ASSERT_EQ(cf_privkey_add(session, "k1"), 0);
        cf_privkey_add_wait_all();

        const std::string s = ptr(session), ds = nth == 1 ? "1" : "0";
        const std::vector<fakehost::call> attempt = {
            {"sr_session_switch_ds", {s, ds}},
            {"sr_set_item", {s, entry("k1"), "(nil)", "0"}},
            {"sr_commit", {s, ds}}};
        std::vector<fakehost::call> expected;
        const auto six = six_calls(session, "k1");
        if (nth != 1)
            expected.insert(expected.end(), six.begin(), six.begin() + 3);
        for (int i = 0; i < 3; ++i) {
            expected.insert(expected.end(), attempt.begin(), attempt.end());
            expected.push_back({"sr_strerror", {std::to_string(SR_ERR_TIME_OUT)}});
            expected.push_back({"sr_discard_changes", {s, ds}});
        }
        expected.insert(expected.end(), attempt.begin(), attempt.end());
        if (nth == 1)
            expected.insert(expected.end(), six.begin() + 3, six.end());
        EXPECT_THAT(fakehost::calls(), ::testing::ElementsAreArray(calls_like(expected)));

        const std::string where = nth == 1 ? "running" : "startup";
        const std::string failed = "[ERR] Failed to commit (Timeout has expired).";
        auto retried = [&](int ms) {
            return "[INF] Registration of key \"k1\" in " + where + " retried in " +
                   std::to_string(ms) + " ms.";
        };
        EXPECT_THAT(testsys::stderr_lines(),
                    ElementsAre(failed, retried(100), failed, retried(200), failed, retried(400)));
        EXPECT_THAT(fakehost::committed(SR_DS_RUNNING), ElementsAre(entry("k1")));
        EXPECT_THAT(fakehost::committed(SR_DS_STARTUP), ElementsAre(entry("k1")));
    }
}

// A registration whose commits keep timing out can't hold the stop: once the
// stop has begun and no action is left, one more attempt is made, and when
// it fails too the key is given up with a line naming it.
TEST_F(Registration, StopEndsARetryThatNeverLands)
{
    void *ctx = nullptr;
    ASSERT_EQ(sr_plugin_init_cb(session, &ctx), SR_ERR_OK);
    for (int i = 1; i <= 1000; ++i)
        fakehost::script("sr_commit", i, SR_ERR_TIME_OUT);
    cftest::set_levels(1, 0);
    std::atomic<int> commits{0};
    gate retrying;
    fakehost::on_call("sr_commit", [&] {
        if (++commits == 2)
            retrying.open();
    });
    ASSERT_EQ(cf_privkey_add(session, "k1"), 0);
    retrying.wait();
    sr_plugin_cleanup_cb(session, ctx); // returns: the registration has ended
    const auto lines = testsys::stderr_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[ERR] Key \"k1\" not registered in running: the plug-in is stopping.");
    EXPECT_THAT(fakehost::committed(SR_DS_RUNNING), IsEmpty());
    EXPECT_THAT(fakehost::committed(SR_DS_STARTUP), IsEmpty());
    // Nothing after the unsubscribe but the end of the registrations' session.
    const auto ops = fakehost::ops();
    ASSERT_GE(ops.size(), 3u);
    EXPECT_THAT(std::vector<std::string>(ops.end() - 3, ops.end()),
                ElementsAre("sr_unsubscribe", "sr_session_stop", "sr_disconnect"));
}

TEST_F(Registration, AllocationAndThreadFailures)
{
    struct failing {
        testsys::op op;
        int nth, err;
        int rc;              // of cf_privkey_add
        std::string prefix;  // of the message
        bool sourced;        // the message ends in "(registration.cpp:LINE)."
        int threads_started; // thread creations tried
    };
    const failing table[] = {
        {testsys::op::alloc, 1, ENOMEM, 1, "[ERR] Memory allocation failed ", true, 0},
        {testsys::op::alloc, 2, ENOMEM, 1, "[ERR] Memoy allocation failed ", true, 0},
        {testsys::op::alloc, 3, ENOMEM, 0,
         "[ERR] Memory allocation failed (Cannot allocate memory).", false, 1},
        {testsys::op::thread, 1, EAGAIN, 1,
         "[ERR] Creating new thread failed (Resource temporarily unavailable).", false, 1},
        {testsys::op::thread, 1, EPERM, 1,
         "[ERR] Creating new thread failed (Operation not permitted).", false, 1},
    };
    for (const auto &f : table) {
        SCOPED_TRACE(f.prefix);
        fakehost::reset();
        testsys::reset();
        cftest::set_levels(1, 0);
        testsys::fail_nth(f.op, f.nth, f.err);
        EXPECT_EQ(cf_privkey_add(session, "k1"), f.rc);
        cf_privkey_add_wait_all();
        EXPECT_THAT(fakehost::calls(), IsEmpty()); // no datastore touched
        EXPECT_EQ(testsys::calls(testsys::op::thread), f.threads_started);
        const auto lines = testsys::stderr_lines();
        ASSERT_EQ(lines.size(), 1u);
        if (f.sourced)
            EXPECT_TRUE(keytest::is_sourced(lines[0], f.prefix, "registration.cpp", ")."))
                << lines[0];
        else
            EXPECT_EQ(lines[0], f.prefix);
    }
    // What a failure released is checked by the leak checker of the
    // sanitizer build; a working registration after them shows the counts
    // of running registrations are right.
    fakehost::reset();
    EXPECT_EQ(cf_privkey_add(session, "k2"), 0);
    cf_privkey_add_wait_all();
    EXPECT_THAT(fakehost::committed(SR_DS_STARTUP), ElementsAre(entry("k2")));
}

// Registrations that overlap in time make their six calls one after the
// other: the first one holds in its first call until the others have been
// started and are blocked (or have made a call of their own, the fault).
TEST_F(Registration, OverlappingRegistrationsDoNotInterleave)
{
    std::mutex m;
    std::vector<std::pair<pid_t, std::string>> seen;
    std::atomic<pid_t> first{0};
    gate release;
    auto record = [&](const std::string &op) {
        std::lock_guard<std::mutex> g(m);
        seen.push_back({keytest::this_tid(), op});
    };
    fakehost::on_call("sr_session_switch_ds", [&] {
        record("sr_session_switch_ds");
        pid_t none = 0;
        if (first.compare_exchange_strong(none, keytest::this_tid()))
            release.wait();
    });
    fakehost::on_call("sr_set_item", [&] { record("sr_set_item"); });
    fakehost::on_call("sr_commit", [&] { record("sr_commit"); });

    ASSERT_EQ(cf_privkey_add(session, "a"), 0);
    while (first.load() == 0)
        sched_yield();
    ASSERT_EQ(cf_privkey_add(session, "b"), 0);
    ASSERT_EQ(cf_privkey_add(session, "c"), 0);
    keytest::wait_all_blocked_or([&] {
        std::lock_guard<std::mutex> g(m);
        return seen.size() > 1;
    });
    release.open();
    cf_privkey_add_wait_all();

    ASSERT_EQ(seen.size(), 18u);
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i].first, seen[i / 6 * 6].first) << "call " << i << " " << seen[i].second;
    // Each run of six is one registration's, in order.
    const auto calls = fakehost::calls();
    std::vector<std::string> names;
    for (size_t i = 0; i < calls.size(); i += 6) {
        EXPECT_EQ(calls[i + 1].args[1], calls[i + 4].args[1]);
        names.push_back(calls[i + 1].args[1]);
    }
    EXPECT_EQ(names[0], entry("a"));
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAre(entry("a"), entry("b"), entry("c")));
}

// The stop waits for registrations still running, also one that an action
// started while the stop was dropping the subscriptions; once it has
// returned, no registration calls the host.
TEST_F(Registration, StopWaitsForRunningRegistrations)
{
    for (bool during_unsubscribe : {false, true}) {
        SCOPED_TRACE(during_unsubscribe ? "started during the unsubscribe" : "started before");
        fakehost::reset();
        testsys::reset();
        void *ctx = nullptr;
        ASSERT_EQ(sr_plugin_init_cb(session, &ctx), SR_ERR_OK);
        auto *record = static_cast<cf_plugin_ctx *>(ctx);

        gate release;
        std::atomic<bool> entered{false};
        fakehost::on_call("sr_set_item", [&] {
            entered = true;
            release.wait();
        });
        if (during_unsubscribe)
            fakehost::on_call("sr_unsubscribe",
                              [&] { EXPECT_EQ(cf_privkey_add(record->session, "k1"), 0); });
        else
            ASSERT_EQ(cf_privkey_add(record->session, "k1"), 0);

        std::atomic<pid_t> stopper_tid{0};
        std::atomic<bool> returned{false};
        size_t calls_at_return = 0;
        std::thread stopper([&] {
            stopper_tid = keytest::this_tid();
            sr_plugin_cleanup_cb(session, ctx);
            calls_at_return = fakehost::calls().size();
            returned = true;
        });
        while (!entered.load() && !returned.load())
            sched_yield();
        keytest::wait_blocked_or(stopper_tid.load(), [&] { return returned.load(); });
        EXPECT_FALSE(returned.load()) << "the stop returned while a registration ran";
        release.open();
        stopper.join();
        cf_privkey_add_wait_all();

        const auto ops = fakehost::ops();
        EXPECT_EQ(fakehost::calls().size(), calls_at_return);
        EXPECT_EQ(std::count(ops.begin(), ops.end(), "sr_commit"), 2);
        // The registrations' session ends last of all.
        ASSERT_GE(ops.size(), 3u);
        EXPECT_EQ(ops[ops.size() - 3], during_unsubscribe ? "sr_commit" : "sr_unsubscribe");
        EXPECT_THAT(std::vector<std::string>(ops.end() - 2, ops.end()),
                    ElementsAre("sr_session_stop", "sr_disconnect"));
    }
}

} // namespace
