// Start, stop, change callbacks and the plug-in log.
#include <errno.h>
#include <gmock/gmock.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cofferbox/cofferbox.h"
#include "cofferbox/log.h"
#include "fixture.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

constexpr char list_path[] = "/ietf-keystore:keystore/private-keys/private-key";
constexpr char gen_path[] = "/ietf-keystore:keystore/private-keys/generate-private-key";
constexpr char load_path[] = "/ietf-keystore:keystore/private-keys/load-private-key";
constexpr char certs_path[] = "/ietf-keystore:keystore/trusted-certificates";

class Frame : public cftest::PluginTest {};

// A marker pointer that is compared but never dereferenced. A test presets ctx with it, so a
// failed start that wrote anything there, even null, would show.
void *const untouched = reinterpret_cast<void *>(0x5a5a);

TEST_F(Frame, StartMakesFiveSubscriptionsOnOneHandle)
{
    cftest::set_levels(4, 3);
    void *ctx = untouched;
    ASSERT_EQ(sr_plugin_init_cb(fakehost::session(), &ctx), SR_ERR_OK);
    // These must be ASSERTs, because the next lines cast ctx and read through it; going on with
    // the marker value would crash the whole test program.
    ASSERT_NE(ctx, untouched);
    auto *record = static_cast<cf_plugin_ctx *>(ctx);
    EXPECT_EQ(record->session, fakehost::session());

    // Rows stand in registration order, since they are compared with the recorded subscriptions
    // index by index. Reordering the registrations in the start means reordering this table.
    struct expected {
        const char *op, *path;
        void *callback;
        uint32_t priority, opts;
    };
    const expected table[] = {
        {"sr_subtree_change_subscribe", list_path, reinterpret_cast<void *>(cf_privkey_change_cb),
         0, 0},
        {"sr_dp_get_items_subscribe", list_path, reinterpret_cast<void *>(cf_privkey_get_cb), 0, 1},
        {"sr_action_subscribe_tree", gen_path, reinterpret_cast<void *>(cf_privkey_gen_cb), 0, 1},
        {"sr_action_subscribe_tree", load_path, reinterpret_cast<void *>(cf_privkey_load_cb), 0, 1},
        {"sr_subtree_change_subscribe", certs_path, reinterpret_cast<void *>(cf_cert_change_cb), 0,
         1},
    };
    const auto subs = fakehost::subscriptions();
    ASSERT_EQ(subs.size(), 5u);
    // Recorded call arguments are text, so the address of the record's handle is printed with %p
    // to compare with them. Matching the address in every row shows that all five registrations
    // were given the same handle variable.
    char handle_address[32];
    snprintf(handle_address, sizeof handle_address, "%p",
             static_cast<void *>(&record->subscription));
    // Row i belongs to recorded call i + 2, as calls 0 and 1 open the connection and session: row
    // 0 is checked against call 2, row 4 against call 6.
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(subs[i].op, table[i].op);
        EXPECT_EQ(subs[i].path, table[i].path);
        EXPECT_EQ(subs[i].callback, table[i].callback);
        EXPECT_EQ(subs[i].private_ctx, ctx);
        EXPECT_EQ(subs[i].priority, table[i].priority);
        EXPECT_EQ(subs[i].opts, table[i].opts);
        EXPECT_EQ(subs[i].handle, record->subscription);
        // After the connection and the session that the registrations use.
        EXPECT_EQ(fakehost::calls()[i + 2].args.back(), handle_address);
    }
    // Debug is on for stderr (4) only; then what an integrator looks for:
    // the version, the key directory, the key tool and the spare keys, an
    // INF line (syslog's level is 3 here).
    const std::string inf = "[INF] cofferbox " COFFERBOX_VERSION ": key directory \"" TEST_KEY_DIR
                            "\", key tool \"" FAKE_KEYTOOL "\", spare keys \"none\".";
    EXPECT_THAT(cftest::stderr_and_syslog(),
                ElementsAre("stderr [DBG] cofferbox plugin initialized successfully.",
                            "stderr " + inf, "syslog 6 " + inf));

    sr_plugin_cleanup_cb(fakehost::session(), ctx);
}

TEST_F(Frame, FailedSubscriptionUnwindsAndKeepsTheAddress)
{
    cftest::set_levels(1, 1);
    // Makes the first call of this function fail. That is the third registration, so two are
    // already in place to be undone, and the second action and the certificates must not be tried
    // at all.
    fakehost::script("sr_action_subscribe_tree", 1, SR_ERR_NOMEM);
    void *ctx = untouched;
    EXPECT_EQ(sr_plugin_init_cb(fakehost::session(), &ctx), SR_ERR_NOMEM);
    EXPECT_EQ(ctx, untouched);
    // The registrations' session goes with the subscriptions.
    EXPECT_THAT(fakehost::ops(),
                ElementsAre("sr_connect", "sr_session_start", "sr_subtree_change_subscribe",
                            "sr_dp_get_items_subscribe", "sr_action_subscribe_tree", "sr_strerror",
                            "sr_unsubscribe", "sr_session_stop", "sr_disconnect"));
    EXPECT_THAT(fakehost::open_sessions(), ::testing::IsEmpty());
    EXPECT_THAT(fakehost::open_connections(), ::testing::IsEmpty());
    for (const auto &s : fakehost::subscriptions())
        EXPECT_FALSE(s.active) << s.op << " " << s.path;
    EXPECT_THAT(
        cftest::stderr_and_syslog(),
        ElementsAre("stderr [ERR] cofferbox plugin initialization failed (Out of memory).",
                    "syslog 3 [ERR] cofferbox plugin initialization failed (Out of memory)."));
}

// With the very first registration failing, no subscription has filled the handle, yet the
// unwinding still passes it to sr_unsubscribe. The check is that it is null by then, not an
// uninitialised value.
TEST_F(Frame, FirstSubscriptionFailingDropsTheNullHandle)
{
    fakehost::script("sr_subtree_change_subscribe", 1, SR_ERR_INTERNAL);
    void *ctx = untouched;
    EXPECT_EQ(sr_plugin_init_cb(fakehost::session(), &ctx), SR_ERR_INTERNAL);
    EXPECT_EQ(ctx, untouched);
    const auto calls = fakehost::calls();
    // Guards the index below: size() is unsigned, so subtracting 3 from a shorter list would wrap
    // round to a huge number.
    ASSERT_GE(calls.size(), 3u);
    // Unwinding ends with unsubscribe, session stop and disconnect, which puts the unsubscribe
    // third from the end.
    const auto &unsubscribe = calls[calls.size() - 3];
    ASSERT_EQ(unsubscribe.op, "sr_unsubscribe");
    // "(nil)" is how glibc prints a null pointer with %p.
    EXPECT_EQ(unsubscribe.args[1], "(nil)");
}

TEST_F(Frame, RecordNotAllocatedCallsOnlyStrerror)
{
    cftest::set_levels(1, 0);
    // The first allocation fails before any connection is made, so there is nothing to unwind. The
    // one host call left is the one that turns the error code into text for the log line.
    testsys::fail_nth(testsys::op::alloc, 1, ENOMEM);
    void *ctx = untouched;
    EXPECT_EQ(sr_plugin_init_cb(fakehost::session(), &ctx), SR_ERR_NOMEM);
    EXPECT_EQ(ctx, untouched);
    EXPECT_THAT(fakehost::ops(), ElementsAre("sr_strerror"));
    EXPECT_THAT(testsys::stderr_lines(),
                ElementsAre("[ERR] cofferbox plugin initialization failed (Out of memory)."));
}

TEST_F(Frame, ChangesAreAcceptedAndTouchNothing)
{
    void *ctx = nullptr;
    ASSERT_EQ(sr_plugin_init_cb(fakehost::session(), &ctx), SR_ERR_OK);
    // Counts are taken after the start, so that only what the callbacks themselves do can change
    // them.
    const int calls_before = static_cast<int>(fakehost::calls().size());
    // The start's own walk to the key directory and its lock aside.
    const auto touched = [] {
        return testsys::calls(testsys::op::openat) + testsys::calls(testsys::op::unlinkat) +
               testsys::calls(testsys::op::renameat) + testsys::calls(testsys::op::spawn);
    };
    const int touched_before = touched();
    // Two paths by four events gives eight deliveries. Even SR_EV_VERIFY, where a callback could
    // refuse the change, must return SR_ERR_OK.
    for (const char *path : {list_path, certs_path})
        for (auto ev : {SR_EV_VERIFY, SR_EV_APPLY, SR_EV_ABORT, SR_EV_ENABLED})
            EXPECT_EQ(fakehost::change(path, ev), SR_ERR_OK) << path << " " << ev;
    EXPECT_EQ(static_cast<int>(fakehost::calls().size()), calls_before);
    EXPECT_EQ(touched(), touched_before);
    sr_plugin_cleanup_cb(fakehost::session(), ctx);
}

TEST_F(Frame, StopDropsSubscriptionsThenLogs)
{
    cftest::set_levels(4, 4);
    void *ctx = nullptr;
    ASSERT_EQ(sr_plugin_init_cb(fakehost::session(), &ctx), SR_ERR_OK);
    // Drops the start's own lines; otherwise the hook below would find the log non-empty whatever
    // the order of the cleanup.
    testsys::clear_logs();
    // Begins as true so that the test also fails if sr_unsubscribe is never called and the hook
    // never runs.
    bool logged_before_unsubscribe = true;
    fakehost::on_call("sr_unsubscribe",
                      [&] { logged_before_unsubscribe = !testsys::logs().empty(); });
    sr_plugin_cleanup_cb(fakehost::session(), ctx);
    EXPECT_FALSE(logged_before_unsubscribe);
    // Then the registrations' session and connection go.
    const auto ops = fakehost::ops();
    ASSERT_GE(ops.size(), 3u);
    EXPECT_THAT(std::vector<std::string>(ops.end() - 3, ops.end()),
                ElementsAre("sr_unsubscribe", "sr_session_stop", "sr_disconnect"));
    for (const auto &s : fakehost::subscriptions())
        EXPECT_FALSE(s.active);
    EXPECT_THAT(cftest::stderr_and_syslog(),
                ElementsAre("stderr [DBG] cofferbox plugin cleanup finished.",
                            "syslog 7 [DBG] cofferbox plugin cleanup finished."));
}

// Each sink lets a line through when its byte reaches the line's level:
// errors from 1, information from 3, debug from 4.
TEST_F(Frame, LogGatingPerSinkAndLevel)
{
    struct level_case {
        const char *tag;
        int threshold, priority;
        void (*emit)();
    };
    const level_case levels[] = {
        {"ERR", 1, 3, [] { CF_ERR("m %d", 1); }},
        {"INF", 3, 6, [] { CF_INF("m %d", 1); }},
        {"DBG", 4, 7, [] { CF_DBG("m %d", 1); }},
    };
    // Five level bytes, three levels and two sinks make 30 cases. With byte 3, for instance, ERR
    // and INF get through and DBG does not.
    for (int byte = 0; byte <= 4; ++byte)
        for (const auto &lc : levels)
            for (int sink = 0; sink < 2; ++sink) {
                SCOPED_TRACE(std::string(lc.tag) + " byte " + std::to_string(byte) + " sink " +
                             std::to_string(sink));
                testsys::clear_logs();
                // The other sink is held at 0, which silences it, so a single line at most can
                // appear and it must come from the sink under test.
                cftest::set_levels(sink == 0 ? byte : 0, sink == 1 ? byte : 0);
                lc.emit();
                const auto lines = testsys::logs();
                if (byte < lc.threshold) {
                    EXPECT_THAT(lines, IsEmpty());
                    continue;
                }
                ASSERT_EQ(lines.size(), 1u);
                EXPECT_EQ(lines[0].text, std::string("[") + lc.tag + "] m 1");
                EXPECT_EQ(lines[0].where, sink == 0 ? testsys::log_line::stderr_sink
                                                    : testsys::log_line::syslog_sink);
                // Only syslog lines carry a priority (3, 6 or 7 here); stderr lines are recorded
                // with 0.
                EXPECT_EQ(lines[0].priority, sink == 0 ? 0 : lc.priority);
            }
}

TEST_F(Frame, StderrComesBeforeSyslogAndLevelsAreReadPerLine)
{
    cftest::set_levels(1, 1);
    CF_ERR("first");
    // Changed directly between two log calls, with no new start, so the second line reaches stderr
    // alone only if the level is read afresh each time.
    sr_ll_syslog = 0;
    // CF_HERE fills both the %s and the %d. Keep the following statement directly below this call:
    // it takes __LINE__ - 1 as the expected number, and a line put between them would break the
    // match.
    CF_ERR("second (%s:%d)", CF_HERE);
    const int line = __LINE__ - 1;
    EXPECT_THAT(cftest::stderr_and_syslog(),
                ElementsAre("stderr [ERR] first", "syslog 3 [ERR] first",
                            "stderr [ERR] second (test_frame.cpp:" + std::to_string(line) + ")"));
}

} // namespace

// A daemon run with standard error (or input, output) closed: the start
// puts /dev/null there, so that neither the lock nor a staging file gets
// the number, and the plug-in's log lines go nowhere instead of into a file.
TEST_F(Frame, StartOpensDevNullOnClosedStandardStreams)
{
    // The descriptors are closed in a child process, so the test runner keeps its own input and
    // error output.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(0);
        close(2);
        void *ctx = nullptr;
        // Failures are gathered in a flag and reported through the exit status, as a failed
        // expectation in the child would not reach the parent's results.
        int bad = sr_plugin_init_cb(fakehost::session(), &ctx) != SR_ERR_OK;
        for (const char *fd : {"/proc/self/fd/0", "/proc/self/fd/2"}) {
            // readlink does not terminate the string, so the buffer starts zeroed and its last
            // byte is kept out of reach.
            char target[64] = {};
            bad |= readlink(fd, target, sizeof target - 1) <= 0 || strcmp(target, "/dev/null") != 0;
        }
        // ctx is still null if the start failed, and then there is no record to clean up.
        if (ctx)
            sr_plugin_cleanup_cb(fakehost::session(), ctx);
        // _exit skips exit handlers and the flushing of stdio buffers copied from the parent,
        // which could otherwise print the runner's output twice.
        _exit(bad ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WIFEXITED comes first because the exit status means something only after a normal exit; a
    // child killed by a signal fails here too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
