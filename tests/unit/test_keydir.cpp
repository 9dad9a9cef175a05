// The key directory's rule and lock. The directory must be a real directory,
// owned by the process's effective user and not writable by its group or
// others; and one process at a time works in it, holding its lock file from
// the start to the stop. Otherwise every action is refused with 6 and one
// line that names the directory and what is wrong, before anything is
// touched; the start skips its recovery with one line; state reads go on.
#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "cofferbox/cofferbox.h"
#include "cofferbox/keystore.h"
#include "cofferbox/registration.h"
#include "action_input.h"
#include "dp_call.h"
#include "keys_helpers.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

const std::string key_dir = TEST_KEY_DIR;
const std::string elsewhere = key_dir + "-elsewhere";
const std::string planted = ".cf-stage-0000abcd"; // what a crash would leave

class KeyDirectory : public cftest::PluginTest {
  protected:
    void SetUp() override
    {
        cftest::PluginTest::SetUp();
        std::filesystem::remove_all(elsewhere);
        setenv("CF_FAKE_KEYTOOL", "exit:0", 1);
    }
    void TearDown() override
    {
        unsetenv("CF_FAKE_KEYTOOL");
        std::filesystem::remove_all(key_dir);
        std::filesystem::remove_all(elsewhere);
        cftest::clear_key_dir();
        cftest::PluginTest::TearDown();
    }

    static int load(const char *name)
    {
        cf_plugin_ctx ctx{nullptr, fakehost::session(), nullptr, nullptr};
        const int rc = cftest::call_action(cf_privkey_load_cb, "",
                                           {cftest::name(name), cftest::private_key("QUJD")}, &ctx);
        cf_privkey_add_wait_all();
        cf::key_removals_wait();
        return rc;
    }
    static int generate(const char *name)
    {
        cf_plugin_ctx ctx{nullptr, fakehost::session(), nullptr, nullptr};
        const int rc = cftest::call_action(cf_privkey_gen_cb, "",
                                           {cftest::name(name), cftest::algorithm("rsa")}, &ctx);
        cf_privkey_add_wait_all();
        cf::key_removals_wait();
        return rc;
    }
};

// A directory made as `mode`, with a crash's staging file in it.
void make_dir(const std::string &path, mode_t mode)
{
    std::filesystem::create_directories(path);
    chmod(path.c_str(), mode);
    cftest::put(path + "/" + planted, "half a key", 0600);
}

TEST_F(KeyDirectory, BreakingTheRuleRefusesActionsAndSkipsTheRecovery)
{
    struct rule_case {
        const char *what;
        std::function<void()> make; // the key directory as it is found
        std::string wrong;          // the line's words after the directory
        bool planted_there;         // whether the crash's file is in it
    };
    const std::string me = std::to_string(geteuid());
    const rule_case table[] = {
        {"missing", [] {}, "can't be used (No such file or directory)", false},
        {"a symbolic link to a good directory",
         [] {
             make_dir(elsewhere, 0700);
             symlink(elsewhere.c_str(), key_dir.c_str());
         },
         "is a symbolic link, not a directory", true},
        {"a file", [] { cftest::put(key_dir, "", 0600); }, "is not a directory", false},
        {"owned by another user",
         [] {
             make_dir(key_dir, 0700);
             testsys::set_euid(static_cast<long>(geteuid()) + 4242);
         },
         "is owned by uid " + me + ", not by this process's user (uid " +
             std::to_string(geteuid() + 4242) + ")",
         true},
        {"writable by its group", [] { make_dir(key_dir, 0770); },
         "is writable by its group or others (mode 0770)", true},
        {"writable by others, sticky (as /tmp)", [] { make_dir(key_dir, 01777); },
         "is writable by its group or others (mode 1777)", true},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.what);
        testsys::reset();
        fakehost::reset();
        std::filesystem::remove_all(key_dir);
        std::filesystem::remove_all(elsewhere);
        cftest::set_levels(1, 0);
        c.make();
        const std::string head = "[ERR] Key directory \"" + key_dir + "\" " + c.wrong;
        const auto files_before = cftest::find_key_dir_files(key_dir);

        // Actions: one line each, nothing touched, no tool run, no registration.
        EXPECT_EQ(load("k1"), SR_ERR_IO);
        EXPECT_EQ(generate("k1"), SR_ERR_IO);
        EXPECT_THAT(testsys::stderr_lines(), ElementsAre(head + ".", head + "."));
        EXPECT_EQ(testsys::calls(testsys::op::alloc), 0);
        EXPECT_EQ(testsys::calls(testsys::op::open), 0);
        EXPECT_EQ(testsys::calls(testsys::op::spawn), 0);
        EXPECT_EQ(testsys::calls(testsys::op::thread), 0);
        EXPECT_EQ(cftest::find_key_dir_files(key_dir), files_before);

        // The start: one line; the crash's file stays where it was.
        cf::key_dir_release(); // as in a new process
        EXPECT_THAT(keytest::start_and_stop_lines(), ElementsAre(head + ": recovery skipped."));
        const std::string dir =
            c.what == std::string("a symbolic link to a good directory") ? elsewhere : key_dir;
        EXPECT_EQ(access((dir + "/" + planted).c_str(), F_OK) == 0, c.planted_there);

        // State reads go on.
        sr_val_t *values = nullptr;
        size_t count = 0;
        testsys::clear_logs();
        EXPECT_EQ(cftest::call_provider(cf_privkey_get_cb,
                                        "/ietf-keystore:keystore/private-keys/"
                                        "private-key[name='k1']/algorithm",
                                        &values, &count, nullptr),
                  SR_ERR_IO); // no public key file, as without the rule
        EXPECT_EQ(testsys::calls(testsys::op::access), 1);
        testsys::set_euid(-1);
    }
}

// One process at a time: a second one (here the test, holding the lock file
// through a descriptor of its own, as another process would) makes the
// start skip its recovery and the actions refuse, until the lock is free;
// then the next action takes it, recovers and goes on.
TEST_F(KeyDirectory, DirectoryInUseByAnotherProcess)
{
    cf::key_dir_release();
    const std::string lock = key_dir + "/.cf-lock";
    const int other = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    cftest::put(cftest::key_path(planted), "the other process's staging file", 0600);
    cftest::set_levels(1, 0);

    const std::string head = "[ERR] Key directory \"" + key_dir +
                             "\" is in use by another process (it holds \"" + lock + "\")";
    EXPECT_THAT(keytest::start_and_stop_lines(), ElementsAre(head + ": recovery skipped."));
    testsys::clear_logs();
    EXPECT_EQ(load("k1"), SR_ERR_IO);
    EXPECT_THAT(testsys::stderr_lines(), ElementsAre(head + "."));
    EXPECT_EQ(keytest::key_dir_files(), std::vector<std::string>{planted});

    // The other process ends.
    close(other);
    testsys::clear_logs();
    EXPECT_EQ(load("k1"), SR_ERR_OK);
    EXPECT_THAT(testsys::stderr_lines(), IsEmpty());
    EXPECT_THAT(keytest::key_dir_files(), ElementsAre("k1.pem", "k1.pub.pem"));
    // Now this process holds it: a second taker is refused.
    const int again = open(lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(again, 0);
    EXPECT_EQ(flock(again, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    close(again);
}

// The lock file is the plug-in's own: made of mode 0600, never followed
// through a symbolic link, held from the start to the stop.
TEST_F(KeyDirectory, LockIsHeldFromTheStartToTheStop)
{
    cf::key_dir_release();
    const std::string lock = key_dir + "/.cf-lock";
    const auto taken = [&] {
        const int fd = open(lock.c_str(), O_RDWR | O_CLOEXEC);
        const bool held = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0;
        if (fd >= 0)
            close(fd);
        return held;
    };
    void *ctx = nullptr;
    ASSERT_EQ(sr_plugin_init_cb(fakehost::session(), &ctx), SR_ERR_OK);
    EXPECT_TRUE(taken());
    EXPECT_EQ(cftest::mode_of(lock), 0600u);
    sr_plugin_cleanup_cb(fakehost::session(), ctx);
    EXPECT_FALSE(taken());

    unlink(lock.c_str());
    const std::string target = elsewhere + "-lock";
    ASSERT_EQ(symlink(target.c_str(), lock.c_str()), 0);
    cftest::set_levels(1, 0);
    testsys::clear_logs();
    ASSERT_EQ(sr_plugin_init_cb(fakehost::session(), &ctx), SR_ERR_OK);
    EXPECT_THAT(testsys::stderr_lines(),
                ElementsAre("[ERR] Key directory \"" + key_dir + "\" can't be locked (\"" + lock +
                            "\": Too many levels of symbolic links): recovery skipped."));
    EXPECT_NE(access(target.c_str(), F_OK), 0); // nothing made through the link
    sr_plugin_cleanup_cb(fakehost::session(), ctx);
}

} // namespace
