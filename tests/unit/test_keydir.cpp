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
        // The walk to the directory opens what it looks at; nothing is written.
        for (auto o : {testsys::op::write, testsys::op::fchmod, testsys::op::renameat,
                       testsys::op::linkat, testsys::op::unlinkat, testsys::op::flock})
            EXPECT_EQ(testsys::calls(o), 0);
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
        const int looks = testsys::calls(testsys::op::fstatat);
        EXPECT_EQ(cftest::call_provider(cf_privkey_get_cb,
                                        "/ietf-keystore:keystore/private-keys/"
                                        "private-key[name='k1']/algorithm",
                                        &values, &count, nullptr),
                  SR_ERR_IO); // no public key file, as without the rule
        EXPECT_EQ(testsys::calls(testsys::op::fstatat), looks + 1);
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

// The path rule on fixtures of its own, the walk run directly on them:
// every folder from "/" down owned by root or this process's user and not
// writable by others unless sticky, a symbolic link on the way followed
// only when it is owned by root or this process's user, at most
// cf::key_dir_max_links of them, the directory itself not a link.
TEST_F(KeyDirectory, PathRuleFromTheRootDown)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the fixtures give files to another user: needs root";
    const std::string base = key_dir + "-walk";
    const unsigned other = 4242;
    struct walk_case {
        const char *what;
        std::function<std::string()> make; // the path to walk
        cf::dir_verdict::kind verdict;
        std::string where; // of the step that broke the rule, below `base`
    };
    const auto dir = [&](const std::string &rel, mode_t mode) {
        std::filesystem::create_directories(base + rel);
        chmod((base + rel).c_str(), mode);
    };
    const walk_case table[] = {
        {"folders of root, not writable",
         [&] {
             dir("/a/keys", 0700);
             return base + "/a/keys";
         },
         cf::dir_verdict::ok, ""},
        {"a group-writable folder on the way",
         [&] {
             dir("/a/keys", 0700);
             chmod((base + "/a").c_str(), 0775);
             return base + "/a/keys";
         },
         cf::dir_verdict::folder_writable, "/a"},
        {"a sticky folder, writable by all, with an entry of this user",
         [&] {
             dir("/t/keys", 0700);
             chmod((base + "/t").c_str(), 01777);
             return base + "/t/keys";
         },
         cf::dir_verdict::ok, ""},
        {"a sticky folder with an entry of another user",
         [&] {
             dir("/t/other/keys", 0700);
             chmod((base + "/t").c_str(), 01777);
             chown((base + "/t/other").c_str(), other, other);
             return base + "/t/other/keys";
         },
         cf::dir_verdict::folder_owner, "/t/other"},
        {"a folder of another user",
         [&] {
             dir("/o/keys", 0700);
             chown((base + "/o").c_str(), other, other);
             return base + "/o/keys";
         },
         cf::dir_verdict::folder_owner, "/o"},
        {"a good symbolic link on the way (as /var -> /tmp)",
         [&] {
             dir("/t/keys", 0700);
             chmod((base + "/t").c_str(), 01777);
             symlink((base + "/t").c_str(), (base + "/var").c_str());
             return base + "/var/keys";
         },
         cf::dir_verdict::ok, ""},
        {"a relative link through \"..\"",
         [&] {
             dir("/a/keys", 0700);
             dir("/b", 0755);
             symlink("../a", (base + "/b/to-a").c_str());
             return base + "/b/to-a/keys";
         },
         cf::dir_verdict::ok, ""},
        {"a symbolic link of another user on the way",
         [&] {
             dir("/a/keys", 0700);
             symlink((base + "/a").c_str(), (base + "/l").c_str());
             lchown((base + "/l").c_str(), other, other);
             return base + "/l/keys";
         },
         cf::dir_verdict::link_owner, "/l"},
        {"a good link into a folder that breaks the rule",
         [&] {
             dir("/w/keys", 0700);
             chmod((base + "/w").c_str(), 0777);
             symlink((base + "/w").c_str(), (base + "/l").c_str());
             return base + "/l/keys";
         },
         cf::dir_verdict::folder_writable, "/w"},
        {"too long a chain of links",
         [&] {
             dir("/a/keys", 0700);
             std::string to = base + "/a";
             for (int i = 0; i <= cf::key_dir_max_links; ++i) {
                 const std::string link = base + "/l" + std::to_string(i);
                 symlink(to.c_str(), link.c_str());
                 to = link;
             }
             return to + "/keys";
         },
         cf::dir_verdict::too_many_links, ""},
        {"the directory itself a good link",
         [&] {
             dir("/a/keys", 0700);
             symlink((base + "/a/keys").c_str(), (base + "/keys").c_str());
             return base + "/keys";
         },
         cf::dir_verdict::symlink, ""},
        {"a file on the way",
         [&] {
             dir("", 0755);
             cftest::put(base + "/f", "", 0600);
             return base + "/f/keys";
         },
         cf::dir_verdict::unusable, ""},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(base);
        dir("", 0755);
        const std::string path = c.make();
        cf::unique_fd fd;
        const cf::dir_verdict v = cf::open_key_dir(path.c_str(), &fd);
        EXPECT_EQ(v.what, c.verdict);
        if (!c.where.empty()) {
            EXPECT_EQ(std::string(v.where), base + c.where);
        }
        EXPECT_EQ(static_cast<bool>(fd), c.verdict == cf::dir_verdict::ok);
        if (fd) {
            // The directory the path leads to, open for reading.
            struct stat at_fd, at_path;
            ASSERT_EQ(fstat(fd.get(), &at_fd), 0);
            ASSERT_EQ(stat(path.c_str(), &at_path), 0);
            EXPECT_EQ(at_fd.st_ino, at_path.st_ino);
            EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
        }
    }
    std::filesystem::remove_all(base);

    // The tests' own key directory passes: its folders are root's.
    cf::unique_fd fd;
    EXPECT_EQ(cf::open_key_dir(TEST_KEY_DIR, &fd).what, cf::dir_verdict::ok);
}

// A broken rule on the way is said in one line, naming where.
TEST_F(KeyDirectory, BrokenPathRuleIsLoggedWithWhere)
{
    const std::string parent = std::filesystem::path(key_dir).parent_path();
    struct stat st;
    ASSERT_EQ(stat(parent.c_str(), &st), 0);
    cf::key_dir_release();
    chmod(parent.c_str(), (st.st_mode & 07777) | S_IWOTH);
    cftest::set_levels(1, 0);
    const auto lines = keytest::start_and_stop_lines();
    testsys::clear_logs();
    const int rc = load("k1");
    const auto action_lines = testsys::stderr_lines();
    chmod(parent.c_str(), st.st_mode & 07777);
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", (st.st_mode & 07777) | S_IWOTH);
    const std::string head = "[ERR] Key directory \"" + key_dir + "\" can't be trusted: \"" +
                             parent + "\" on its way is writable by its group or others (mode " +
                             mode + ")";
    EXPECT_THAT(lines, ElementsAre(head + ": recovery skipped."));
    EXPECT_EQ(rc, SR_ERR_IO);
    EXPECT_THAT(action_lines, ElementsAre(head + "."));
    EXPECT_THAT(keytest::key_dir_files(), IsEmpty());
}

// The key directory is swapped for another one right as an action begins
// its work (a user who can change a folder above it, renaming in a loop):
// the action works only in the directory that the plug-in opened, and the
// key tool runs there too; the next action sees the swap and refuses.
TEST_F(KeyDirectory, DirectorySwappedDuringAnActionIsNotUsed)
{
    const std::string moved = key_dir + "-moved";
    std::filesystem::remove_all(moved);
    for (const bool generation : {false, true}) {
        SCOPED_TRACE(generation ? "generation" : "load");
        cftest::clear_key_dir();
        cftest::hold_key_dir();
        testsys::reset();
        cftest::set_levels(1, 0);
        // The first fresh name is drawn right before the first file is made.
        bool swapped = false;
        testsys::before(testsys::op::getrandom, [&] {
            if (swapped)
                return;
            swapped = true;
            ASSERT_EQ(rename(key_dir.c_str(), moved.c_str()), 0);
            ASSERT_EQ(mkdir(key_dir.c_str(), 0700), 0);
        });
        EXPECT_EQ(generation ? generate("k1") : load("k1"), SR_ERR_OK);
        testsys::before(testsys::op::getrandom, {});
        EXPECT_TRUE(swapped);
        EXPECT_THAT(testsys::stderr_lines(), IsEmpty());
        // Nothing in the directory put in its place; the pair in the real one.
        EXPECT_THAT(keytest::key_dir_files(), IsEmpty());
        EXPECT_THAT(cftest::key_dir_files(moved), ElementsAre("k1.pem", "k1.pub.pem"));

        // The next action: refused, and nothing made anywhere.
        testsys::clear_logs();
        EXPECT_EQ(load("k2"), SR_ERR_IO);
        EXPECT_THAT(testsys::stderr_lines(),
                    ElementsAre("[ERR] Key directory \"" + key_dir +
                                "\" is no longer the directory that the plug-in opened (it was "
                                "replaced or moved); actions are refused until the plug-in starts "
                                "again."));
        EXPECT_THAT(keytest::key_dir_files(), IsEmpty());
        EXPECT_THAT(cftest::key_dir_files(moved), ElementsAre("k1.pem", "k1.pub.pem"));

        // Put back, it is the directory held again.
        std::filesystem::remove_all(key_dir);
        ASSERT_EQ(rename(moved.c_str(), key_dir.c_str()), 0);
        testsys::clear_logs();
        EXPECT_EQ(load("k2"), SR_ERR_OK);
        EXPECT_THAT(testsys::stderr_lines(), IsEmpty());
    }
}

// The lock is looked at by every action: removed, or replaced by another
// file (a copy), the action is refused, as a second process may have taken
// the new one; and one that is not a file of this process's user, of mode
// 0600 and one link, is not taken at all.
TEST_F(KeyDirectory, LockIsCheckedAtEachAction)
{
    const std::string lock = key_dir + "/.cf-lock";
    const std::string changed = "[ERR] Key directory \"" + key_dir + "\": the lock \"" + lock +
                                "\" is no longer the file that the plug-in holds (it was removed "
                                "or replaced); actions are refused until the plug-in starts again.";
    struct held_case {
        const char *what;
        std::function<void()> change;
    };
    const held_case held[] = {
        {"removed", [&] { unlink(lock.c_str()); }},
        {"replaced by a copy",
         [&] {
             unlink(lock.c_str());
             cftest::put(lock, "", 0600);
         }},
    };
    for (const auto &c : held) {
        SCOPED_TRACE(c.what);
        cftest::clear_key_dir();
        cftest::hold_key_dir();
        cftest::set_levels(1, 0);
        testsys::clear_logs();
        c.change();
        EXPECT_EQ(load("k1"), SR_ERR_IO);
        EXPECT_EQ(generate("k1"), SR_ERR_IO);
        EXPECT_THAT(testsys::stderr_lines(), ElementsAre(changed, changed));
        EXPECT_FALSE(std::filesystem::exists(cftest::key_path("k1.pem")));
    }

    struct taken_case {
        const char *what;
        std::function<void()> make;
        std::string why;
    };
    const taken_case taken[] = {
        {"of mode 0666", [&] { cftest::put(lock, "", 0666); }, "not of mode 0600"},
        {"of another user",
         [&] {
             cftest::put(lock, "", 0600);
             ASSERT_EQ(chown(lock.c_str(), 4242, 4242), 0) << "needs root";
         },
         "not owned by this process's user"},
        {"with a second link",
         [&] {
             cftest::put(lock, "", 0600);
             link(lock.c_str(), (elsewhere + "-link").c_str());
         },
         "more than one link"},
    };
    for (const auto &c : taken) {
        SCOPED_TRACE(c.what);
        cf::key_dir_release();
        cftest::clear_key_dir();
        unlink(lock.c_str());
        unlink((elsewhere + "-link").c_str());
        c.make();
        cftest::set_levels(1, 0);
        const std::string head = "[ERR] Key directory \"" + key_dir + "\" can't be locked (\"" +
                                 lock + "\": " + c.why + ")";
        EXPECT_THAT(keytest::start_and_stop_lines(), ElementsAre(head + ": recovery skipped."));
        unlink((elsewhere + "-link").c_str());
    }
    // A missing lock file is made again.
    cf::key_dir_release();
    unlink(lock.c_str());
    cftest::set_levels(1, 0);
    EXPECT_THAT(keytest::start_and_stop_lines(), IsEmpty());
    EXPECT_EQ(cftest::mode_of(lock), 0600u);
}

} // namespace
