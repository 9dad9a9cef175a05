// Pending registrations: an answered key's record is on disk before the
// action answers and goes once startup holds the entry; a registration that
// does not end keeps it, and the next start registers the key again, or
// drops a record whose key is gone, or leaves one it can't trust.
#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cofferbox/cofferbox.h"
#include "cofferbox/keystore.h"
#include "cofferbox/registration.h"
#include "action_input.h"
#include "files.h"
#include "keys_helpers.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

// Drives the plug-in's init, load action and cleanup callbacks against a fake host, then compares
// what is left in the key directory with what the host holds as committed. A registration runs on
// beyond the action that asked for it, so the tests wait with cf_privkey_add_wait_all(), or stop
// it with the cleanup callback, before they look at its outcome. The host's scripted answers, the
// recorded log lines and the key directory are shared by the steps of a test. Resetting the first
// two while keeping the directory is how a restart is played within one process.
const std::string entry_k1 = "/ietf-keystore:keystore/private-keys/private-key[name='k1']";

std::vector<std::string> pending_files()
{
    // Eight is the length of ".cf-reg-", so this is a prefix match, and a shorter name simply
    // compares unequal. Waiting for registrations here would hang the first test, whose
    // registration is held back until the files have been listed.
    std::vector<std::string> out;
    // Not keytest::key_dir_files(): that waits for the registrations.
    for (const auto &f : cftest::key_dir_files(TEST_KEY_DIR))
        if (f.compare(0, 8, ".cf-reg-") == 0)
            out.push_back(f);
    return out;
}

class Pending : public cftest::PluginTest {
  protected:
    void SetUp() override
    {
        cftest::PluginTest::SetUp();
        setenv("CF_FAKE_KEYTOOL", "exit:0", 1);
    }
    void TearDown() override
    {
        // Registrations still running use the environment and the fixture, so they have to end
        // before either is taken away.
        cf_privkey_add_wait_all();
        unsetenv("CF_FAKE_KEYTOOL");
        cftest::PluginTest::TearDown();
    }
    // A start as in a new process: it takes the lock and recovers.
    void *start()
    {
        // The process may still hold the lock from an earlier start; without giving it up, the
        // init callback would not go through taking it again.
        cf::key_dir_release();
        void *ctx = nullptr;
        // EXPECT, not ASSERT: a fatal assertion can't be used in a function that returns a value.
        EXPECT_EQ(sr_plugin_init_cb(fakehost::session(), &ctx), SR_ERR_OK);
        return ctx;
    }
    static int load(void *ctx)
    {
        return cftest::call_action(cf_privkey_load_cb, "",
                                   {cftest::name("k1"), cftest::private_key("QUJD")}, ctx);
    }
};

TEST_F(Pending, RecordIsOnDiskBeforeTheAnswerAndGoesOnceStartupHoldsTheEntry)
{
    void *ctx = start();
    // The registration waits at its first call until the action has
    // answered and the record has been looked at.
    std::mutex m;
    std::condition_variable cv;
    bool answered = false;
    // Without this hold the registration could finish and remove its record before the test lists
    // the directory. The predicate also covers a notification that comes before the wait begins.
    fakehost::on_call("sr_session_switch_ds", [&] {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return answered; });
    });
    ASSERT_EQ(load(ctx), SR_ERR_OK);
    const auto records = pending_files();
    ASSERT_THAT(records, ::testing::SizeIs(1));
    const std::string path = cftest::key_path(records[0]);
    EXPECT_EQ(cftest::slurp(path), std::string("k1", 3)); // the name and its zero byte
    EXPECT_EQ(cftest::mode_of(path), 0600u);
    {
        std::lock_guard<std::mutex> g(m);
        answered = true;
    }
    cv.notify_all();
    cf_privkey_add_wait_all();
    EXPECT_THAT(pending_files(), IsEmpty());
    EXPECT_THAT(fakehost::committed(SR_DS_STARTUP), ElementsAre(entry_k1));
    // Made through the plug-in's own session, not the daemon's.
    char daemon_session[32];
    // The fake host records call arguments as text, so the daemon's session is printed with %p to
    // be comparable.
    snprintf(daemon_session, sizeof daemon_session, "%p", static_cast<void *>(fakehost::session()));
    int commits = 0;
    for (const auto &c : fakehost::calls()) {
        if (c.op == "sr_commit") {
            ++commits;
            EXPECT_NE(c.args[0], daemon_session);
        }
    }
    // The count also keeps the check in the loop from passing merely because no commit was seen.
    EXPECT_EQ(commits, 2);
    sr_plugin_cleanup_cb(fakehost::session(), ctx);
    EXPECT_THAT(fakehost::open_sessions(), IsEmpty());
    EXPECT_THAT(fakehost::open_connections(), IsEmpty());
}

// A registration given up at the stop (its commits time out: a long action
// holds the host's callback thread) keeps the record; the next start
// registers the key from it.
TEST_F(Pending, RegistrationGivenUpAtTheStopIsFinishedByTheNextStart)
{
    void *ctx = start();
    // Failing a long run of commits, not just the first, keeps a retry from succeeding before the
    // cleanup below.
    for (int n = 1; n <= 50; ++n)
        fakehost::script("sr_commit", n, SR_ERR_TIME_OUT);
    ASSERT_EQ(load(ctx), SR_ERR_OK);
    sr_plugin_cleanup_cb(fakehost::session(), ctx);
    EXPECT_THAT(fakehost::committed(SR_DS_RUNNING), IsEmpty());
    ASSERT_THAT(pending_files(), ::testing::SizeIs(1));

    // Drops the scripted time-outs, so that the commits of the second start can succeed. The key
    // files and the record stay on disk, and the new start has only these to work from.
    fakehost::reset();
    testsys::reset();
    // The line looked for below is an [INF] one, which stderr gets from level 3 up.
    cftest::set_levels(3, 0);
    ctx = start();
    cf_privkey_add_wait_all();
    EXPECT_THAT(fakehost::committed(SR_DS_RUNNING), ElementsAre(entry_k1));
    EXPECT_THAT(fakehost::committed(SR_DS_STARTUP), ElementsAre(entry_k1));
    EXPECT_THAT(pending_files(), IsEmpty());
    const auto lines = testsys::stderr_lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &l) {
                                // Searching backwards from position 0 can match only at the start
                                // of the line. The rest is left open because the record's full
                                // name isn't known here.
                                return l.rfind("[INF] Registration of key \"k1\" resumed "
                                               "(pending registration \"" TEST_KEY_DIR "/.cf-reg-",
                                               0) == 0;
                            }),
              1);
    sr_plugin_cleanup_cb(fakehost::session(), ctx);
}

// What the start does with each record it finds.
TEST_F(Pending, StartActsOnEachRecordItFinds)
{
    const std::string record = ".cf-reg-0000abcd";
    const std::string path = cftest::key_path(record);
    const std::string ignoring = "[ERR] Key directory recovery: ignoring \"" + path + "\" (";
    // `registered` tells whether startup ends up with k1, `stays` whether the record's path still
    // exists, and `lines` is the whole of stderr, in order.
    struct start_case {
        const char *what;
        std::function<void()> put;
        bool registered;
        bool stays;
        std::vector<std::string> lines;
    };
    // Two kinds of refusal: a record with unusable content, or without its key pair, is removed,
    // while one whose file is itself suspect stays untouched.
    const start_case cases[] = {
        {"pair in place",
         [&] {
             keytest::put_old_pair("k1");
             // The explicit length 3 takes in the literal's terminating zero; without it the
             // string would end at "k1", which is the "no zero byte" case.
             cftest::put(path, std::string("k1", 3));
         },
         true,
         false,
         {}},
        {"pair gone",
         [&] { cftest::put(path, std::string("k1", 3)); },
         false,
         false,
         {"[ERR] Key \"k1\" not registered: its key files are gone (pending registration \"" +
          path + "\" removed)."}},
        {"half a pair",
         [&] {
             // Only one file of the pair is put, and that counts as gone.
             cftest::put(cftest::key_path("k1.pem"), "key\n");
             cftest::put(path, std::string("k1", 3));
         },
         false,
         false,
         {"[ERR] Key \"k1\" not registered: its key files are gone (pending registration \"" +
          path + "\" removed)."}},
        {"no zero byte",
         [&] { cftest::put(path, "k1"); },
         false,
         false,
         {"[ERR] Key directory recovery: removing the unreadable pending registration \"" + path +
          "\"."}},
        {"a name no action makes",
         [&] { cftest::put(path, std::string("a/b", 4)); },
         false,
         false,
         {"[ERR] Key directory recovery: removing the unreadable pending registration \"" + path +
          "\"."}},
        {"too long",
         [&] { cftest::put(path, std::string(300, 'k') + '\0'); },
         false,
         false,
         {"[ERR] Key directory recovery: removing the unreadable pending registration \"" + path +
          "\"."}},
        {"mode 0644",
         [&] {
             keytest::put_old_pair("k1");
             // Pair and content are those of the first case, so the mode alone decides.
             cftest::put(path, std::string("k1", 3), 0644);
         },
         false,
         true,
         {ignoring + "not of mode 0600)."}},
        {"a symbolic link",
         [&] {
             keytest::put_old_pair("k1");
             cftest::put(cftest::key_path("target"), std::string("k1", 3));
             // The target is relative, so it resolves inside the key directory to a file with
             // valid content; only the link is at fault.
             ASSERT_EQ(symlink("target", path.c_str()), 0);
         },
         false,
         true,
         {ignoring + "a symbolic link)."}},
        {"two links",
         [&] {
             keytest::put_old_pair("k1");
             cftest::put(path, std::string("k1", 3));
             // The second name lacks the record prefix, so it raises the link count without adding
             // another record.
             ASSERT_EQ(link(path.c_str(), cftest::key_path("other").c_str()), 0);
         },
         false,
         true,
         {ignoring + "more than one link)."}},
        {"a named pipe",
         [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
         false,
         true,
         {ignoring + "not a regular file)."}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        cf::key_dir_release();
        fakehost::reset();
        testsys::reset();
        cftest::clear_key_dir();
        // At level 1 only errors reach stderr, which is why the registered case expects no lines
        // although resuming logs an [INF] one.
        cftest::set_levels(1, 0);
        c.put();
        void *ctx = start();
        cf_privkey_add_wait_all();
        EXPECT_EQ(fakehost::committed(SR_DS_STARTUP),
                  c.registered ? std::vector<std::string>{entry_k1} : std::vector<std::string>{});
        // Only ENOENT counts as gone; another failure of access() means that something is still
        // there. The check doesn't open the file, so the named pipe can't block it.
        EXPECT_EQ(access(path.c_str(), F_OK) == 0 || errno != ENOENT, c.stays);
        EXPECT_THAT(testsys::stderr_lines(), ElementsAreArray(c.lines));
        sr_plugin_cleanup_cb(fakehost::session(), ctx);
    }
}

// A start that could not take the lock leaves the records to the first
// action that does.
TEST_F(Pending, ActionThatTakesTheLockRegistersWhatIsPending)
{
    keytest::put_old_pair("k2");
    cftest::put(cftest::key_path(".cf-reg-00000001"), std::string("k2", 3));
    // With the lock still held, the init callback might not call flock at all, and the scripted
    // failure would hit a later call.
    cf::key_dir_release();
    testsys::fail_nth(testsys::op::flock, 1, ENOLCK); // the start's lock
    void *ctx = nullptr;
    ASSERT_EQ(sr_plugin_init_cb(fakehost::session(), &ctx), SR_ERR_OK);
    // Waiting first shows that k2 was left alone, not merely late.
    cf_privkey_add_wait_all();
    EXPECT_THAT(fakehost::committed(SR_DS_STARTUP), IsEmpty());
    ASSERT_EQ(load(ctx), SR_ERR_OK);
    cf_privkey_add_wait_all();
    // The action brings k1 and the record k2; the order in which the two are registered is left
    // open.
    EXPECT_THAT(fakehost::committed_names(SR_DS_STARTUP),
                ::testing::UnorderedElementsAre("k1", "k2"));
    EXPECT_THAT(pending_files(), IsEmpty());
    sr_plugin_cleanup_cb(fakehost::session(), ctx);
}

} // namespace
