// The stop while an action runs. An action past its key tool runs ends and
// its key is registered before the subscriptions go (running takes no entry
// after that); a key tool that still runs is ended (a generation can take
// hours), and its action fails with nothing left behind; an action that
// comes during the stop is refused before it touches anything.
#include <errno.h>
#include <gmock/gmock.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cofferbox/cofferbox.h"
#include "cofferbox/registration.h"
#include "action_input.h"
#include "keys_helpers.h"

using ::testing::ElementsAre;

namespace {

int load(void *ctx, const char *name)
{
    return cftest::call_action(cf_privkey_load_cb, "",
                               {cftest::name(name), cftest::private_key("QUJD")}, ctx);
}

int generate(void *ctx, const char *name)
{
    return cftest::call_action(cf_privkey_gen_cb, "",
                               {cftest::name(name), cftest::algorithm("rsa")}, ctx);
}

class StopDuringAction : public cftest::PluginTest {
  protected:
    void SetUp() override
    {
        cftest::PluginTest::SetUp();
        ASSERT_EQ(sr_plugin_init_cb(fakehost::session(), &ctx), SR_ERR_OK);
        testsys::reset();
        setenv("CF_FAKE_KEYTOOL", "exit:0", 1);
    }
    void TearDown() override
    {
        unsetenv("CF_FAKE_KEYTOOL");
        cftest::PluginTest::TearDown();
    }
    void *ctx = nullptr;
};

TEST_F(StopDuringAction, ActionPastItsToolsEndsAndRegistersBeforeTheUnsubscribe)
{
    // The first action blocks as it commits its pair, its key tool runs
    // done, until the gate opens.
    std::mutex m;
    std::condition_variable cv;
    bool at_commit = false, open = false;
    testsys::before(testsys::op::renameat, [&] {
        std::unique_lock<std::mutex> g(m);
        at_commit = true;
        cv.notify_all();
        cv.wait(g, [&] { return open; });
    });
    std::atomic<int> first_rc{-1};
    std::thread action([&] { first_rc = load(ctx, "k1"); });
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return at_commit; });
    }
    std::atomic<bool> stopped{false};
    std::atomic<pid_t> stop_tid{0};
    std::thread stop([&] {
        stop_tid = keytest::this_tid();
        sr_plugin_cleanup_cb(fakehost::session(), ctx);
        stopped = true;
    });
    // The stop waits for the action; until then nothing is unsubscribed.
    while (stop_tid == 0)
        std::this_thread::yield();
    keytest::wait_blocked_or(stop_tid, [&] { return stopped.load(); });
    EXPECT_FALSE(stopped);
    const auto ops = fakehost::ops();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "sr_unsubscribe"), 0);

    // An action during the stop is refused before it touches anything.
    cftest::set_levels(1, 0);
    const int allocs = testsys::calls(testsys::op::alloc);
    EXPECT_EQ(load(ctx, "k2"), SR_ERR_INTERNAL);
    EXPECT_THAT(testsys::stderr_lines(), ElementsAre("[ERR] cofferbox plugin is stopping."));
    EXPECT_EQ(testsys::calls(testsys::op::alloc), allocs);
    EXPECT_EQ(access(cftest::key_path("k2.pem").c_str(), F_OK), -1);

    {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
    action.join();
    stop.join();
    EXPECT_EQ(first_rc, SR_ERR_OK);
    // The registration's six calls, on the plug-in's own session, then the
    // unsubscribe, then the end of that session.
    std::vector<std::string> host_ops;
    for (const auto &op : fakehost::ops())
        if (op != "sr_strerror")
            host_ops.push_back(op);
    EXPECT_THAT(host_ops,
                ElementsAre("sr_connect", "sr_session_start", "sr_subtree_change_subscribe",
                            "sr_dp_get_items_subscribe", "sr_action_subscribe_tree",
                            "sr_action_subscribe_tree", "sr_subtree_change_subscribe",
                            "sr_session_switch_ds", "sr_set_item", "sr_commit",
                            "sr_session_switch_ds", "sr_set_item", "sr_commit", "sr_unsubscribe",
                            "sr_session_stop", "sr_disconnect"));
    char daemons[32];
    snprintf(daemons, sizeof daemons, "%p", static_cast<void *>(fakehost::session()));
    for (const auto &c : fakehost::calls()) {
        if (c.op == "sr_commit" || c.op == "sr_set_item") {
            EXPECT_NE(c.args[0], daemons) << c.op;
        }
    }
    EXPECT_EQ(keytest::key_dir_files(), (std::vector<std::string>{"k1.pem", "k1.pub.pem"}));

    // After the stop, a new start takes actions again.
    testsys::reset();
    ASSERT_EQ(sr_plugin_init_cb(fakehost::session(), &ctx), SR_ERR_OK);
    EXPECT_EQ(load(ctx, "k3"), SR_ERR_OK);
    sr_plugin_cleanup_cb(fakehost::session(), ctx);
}

// The stop while a key tool runs that would never end by itself: the tool
// is ended (SIGTERM; SIGKILL after the grace period for one that ignores
// SIGTERM), its action fails with 6 and one line, the staging files go,
// the old pair stays, nothing is registered, and the tool's process is
// collected. The tool's own lines are not logged as errors.
TEST_F(StopDuringAction, RunningKeyToolIsEndedAndItsActionFails)
{
    struct stop_case {
        const char *what;
        bool generate;
        const char *tool_mode;
        const char *sub; // of the run that is ended
    };
    const stop_case table[] = {
        {"generation", true, "pause", "genrsa"},
        {"generation ignoring SIGTERM", true, "pause-ignoring-term", "genrsa"},
        {"derive run of a load", false, "pause", "rsa"},
        // What a tool wrote before the stop ended it is no failure of its
        // own: it is logged at the debug level.
        {"derive run that wrote a line", false, "pause:writing RSA key\n", "rsa"},
    };
    sr_plugin_cleanup_cb(fakehost::session(), ctx); // each case starts anew
    for (const auto &c : table) {
        SCOPED_TRACE(c.what);
        testsys::reset();
        fakehost::reset();
        cftest::clear_key_dir();
        ASSERT_EQ(sr_plugin_init_cb(fakehost::session(), &ctx), SR_ERR_OK);
        const keytest::pair_state old = keytest::put_old_pair("k1");
        cftest::set_levels(1, 0);
        keytest::tool_env tool(c.tool_mode);
        std::atomic<int> rc{-1};
        std::thread action([&] { rc = c.generate ? generate(ctx, "k1") : load(ctx, "k1"); });
        // The tool logs its run once it is ready for the signal.
        while (keytest::tool_env::runs().empty())
            std::this_thread::yield();
        sr_plugin_cleanup_cb(fakehost::session(), ctx);
        action.join();
        EXPECT_EQ(rc, SR_ERR_IO);
        EXPECT_THAT(testsys::stderr_lines(), ElementsAre(std::string("[ERR] Key tool \"") + c.sub +
                                                         "\" ended: the plug-in is stopping."));
        EXPECT_EQ(keytest::snapshot("k1"), old);
        EXPECT_THAT(keytest::key_dir_files(), ElementsAre("k1.pem", "k1.pub.pem"));
        EXPECT_EQ(testsys::calls(testsys::op::thread), 0); // no registration
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);      // no child left
        EXPECT_EQ(errno, ECHILD);
    }
}

} // namespace
