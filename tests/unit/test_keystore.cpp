// The key store: key names, key file paths, key tool runs and the staged
// replacement of a key's pair.
#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <dirent.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "cofferbox/keystore.h"
#include "keys_helpers.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using keytest::pair_state;
using keytest::tool_env;

const std::string key_dir = TEST_KEY_DIR;

class KeyStore : public cftest::PluginTest {};

// ----------------------------------------------------------------------------
// Key names and paths

TEST_F(KeyStore, KeyNameRule)
{
    struct name_case {
        std::string name;
        size_t len; // bytes examined
        bool ok;
    };
    const std::string long_name(300, 'x');
    const name_case table[] = {
        {"k1", 2, true},
        {"", 0, true},
        {"..", 2, true},
        {"with blank.and.dots", 19, true},
        {"\x01\x7f\xc3\xa9\xff", 5, true},
        {long_name, long_name.size(), true},
        {"a/b", 3, false},
        {"o'k", 3, false},
        {"/", 1, false},
        {"'", 1, false},
        {"trailing/", 9, false},
        {"ab'c", 2, true}, // only the given length is examined
        {std::string("a\0/", 3), 3, false},
    };
    for (const auto &c : table)
        EXPECT_EQ(cf_key_name_ok(c.name.data(), c.len), c.ok) << "'" << c.name << "'";
}

TEST_F(KeyStore, PathsAndTheirBufferSizes)
{
    // The shipped 19-byte key directory gives k1 buffers of 27 and 31 bytes;
    // the tests' directory is longer by the difference.
    const size_t extra = cf::key_dir_len - 19;
    ASSERT_EQ(cf::key_dir_len, key_dir.size());
    EXPECT_EQ(cf::privkey_path_size(2) - extra, 27u);
    EXPECT_EQ(cf::pubkey_path_size(2) - extra, 31u);

    const std::string long_name(300, 'n');
    for (const std::string &name :
         {std::string("k1"), std::string(), std::string(".."), std::string("a b"), long_name}) {
        SCOPED_TRACE("'" + name + "'");
        cf::unique_cstr priv, pub;
        ASSERT_EQ(cf_privkey_paths(name.c_str(), &priv, &pub), SR_ERR_OK);
        EXPECT_EQ(std::string(priv.get()), key_dir + "/" + name + ".pem");
        EXPECT_EQ(std::string(pub.get()), key_dir + "/" + name + ".pub.pem");
        // Each buffer holds its path and the zero byte exactly.
        EXPECT_EQ(cf::privkey_path_size(name.size()), name.size() + 25 + extra);
        EXPECT_EQ(cf::pubkey_path_size(name.size()), name.size() + 29 + extra);
        EXPECT_EQ(strlen(priv.get()) + 1, cf::privkey_path_size(name.size()));
        EXPECT_EQ(strlen(pub.get()) + 1, cf::pubkey_path_size(name.size()));
    }
    EXPECT_THAT(keytest::key_dir_files(), IsEmpty()); // forming paths touches no file
}

TEST_F(KeyStore, PathBufferNotAllocated)
{
    for (int nth : {1, 2}) {
        SCOPED_TRACE(nth);
        testsys::reset();
        cftest::set_levels(1, 0);
        testsys::fail_nth(testsys::op::alloc, nth, ENOMEM);
        cf::unique_cstr priv, pub;
        EXPECT_EQ(cf_privkey_paths("k1", &priv, &pub), SR_ERR_NOMEM);
        EXPECT_FALSE(priv);
        EXPECT_FALSE(pub);
        EXPECT_EQ(testsys::calls(testsys::op::alloc), 2); // both asked before either is tested
        EXPECT_THAT(testsys::stderr_lines(),
                    ElementsAre("[ERR] Memory allocation failed (Cannot allocate memory)."));
    }
}

// ----------------------------------------------------------------------------
// Key tool runs, against the fake tool

class KeyTool : public KeyStore {
  protected:
    void SetUp() override
    {
        KeyStore::SetUp();
        cftest::set_levels(1, 1);
    }
    tool_env tool{"exit:0"};
};

const char *const genrsa_argv[] = {"genrsa", "-out", "/some/file", "1024", nullptr};

TEST_F(KeyTool, RunsTheToolWithTheVectorAsGiven)
{
    EXPECT_EQ(cf_key_tool_run(genrsa_argv), SR_ERR_OK);
    EXPECT_EQ(cf_pubkey_derive("/in/k.pem", "/out/k.pub.pem"), SR_ERR_OK);
    EXPECT_THAT(tool_env::runs(), ElementsAre(ElementsAre("genrsa", "-out", "/some/file", "1024"),
                                              ElementsAre("rsa", "-pubout", "-in", "/in/k.pem",
                                                          "-out", "/out/k.pub.pem")));
    EXPECT_THAT(testsys::logs(), IsEmpty());
    EXPECT_EQ(testsys::calls(testsys::op::spawn), 2);
}

TEST_F(KeyTool, OutcomeOfTheTool)
{
    struct outcome {
        const char *mode;
        int rc;
        const char *why; // of the message, when one
    };
    const outcome table[] = {
        {"exit:0", SR_ERR_OK, nullptr},
        {"exit:1", SR_ERR_IO, "exit status 1"},
        {"exit:255", SR_ERR_IO, "exit status 255"},
        {"signal:9", SR_ERR_IO, "signal 9"},
        {"signal:15", SR_ERR_IO, "signal 15"},
    };
    for (const auto &o : table) {
        SCOPED_TRACE(o.mode);
        testsys::clear_logs();
        tool_env::set_mode(o.mode);
        EXPECT_EQ(cf_pubkey_derive("/a", "/b"), o.rc);
        if (!o.why) {
            EXPECT_THAT(testsys::logs(), IsEmpty());
            continue;
        }
        const std::string line = std::string("[ERR] Key tool \"rsa\" failed (") + o.why + ").";
        EXPECT_THAT(cftest::stderr_and_syslog(), ElementsAre("stderr " + line, "syslog 3 " + line));
    }
}

TEST_F(KeyTool, ProgramThatCannotStart)
{
    CFTEST_NEEDS_SPAWN_ERRORS();
    const std::string not_executable = key_dir + "/not-executable";
    cftest::put(not_executable, "#!/bin/sh\n", 0644);
    struct start_case {
        std::string program, why;
    };
    const start_case table[] = {
        {"/nonexistent/openssl", "No such file or directory"},
        {not_executable, "Permission denied"},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.program);
        testsys::clear_logs();
        testsys::set_tool_override(c.program.c_str());
        EXPECT_EQ(cf_key_tool_run(genrsa_argv), SR_ERR_IO);
        const std::string line = "[ERR] Exec failed (" + c.why + ").";
        EXPECT_THAT(cftest::stderr_and_syslog(), ElementsAre("stderr " + line, "syslog 3 " + line));
    }
    EXPECT_THAT(tool_env::runs(), IsEmpty());
}

TEST_F(KeyTool, NoProcessCanBeMade)
{
    for (int err : {EAGAIN, ENOMEM}) {
        SCOPED_TRACE(err);
        testsys::clear_logs();
        testsys::fail_nth(testsys::op::spawn, 1, err);
        EXPECT_EQ(cf_key_tool_run(genrsa_argv), SR_ERR_INTERNAL);
        EXPECT_THAT(testsys::stderr_lines(),
                    ElementsAre(std::string("[ERR] Fork failed (") + strerror(err) + ")."));
    }
    EXPECT_THAT(tool_env::runs(), IsEmpty());
    EXPECT_EQ(testsys::calls(testsys::op::waitpid), 0);
}

TEST_F(KeyTool, WaitIsRetriedWhenInterrupted)
{
    testsys::fail_nth(testsys::op::waitpid, 1, EINTR);
    tool_env::set_mode("exit:0");
    EXPECT_EQ(cf_key_tool_run(genrsa_argv), SR_ERR_OK);
    EXPECT_EQ(testsys::calls(testsys::op::waitpid), 2);
    EXPECT_THAT(testsys::logs(), IsEmpty());

    // Interrupted, then the tool failed: the status of the retried wait counts.
    testsys::fail_nth(testsys::op::waitpid, 1, EINTR);
    tool_env::set_mode("exit:2");
    EXPECT_EQ(cf_key_tool_run(genrsa_argv), SR_ERR_IO);
    EXPECT_THAT(testsys::stderr_lines(),
                ElementsAre("[ERR] Key tool \"genrsa\" failed (exit status 2)."));
}

TEST_F(KeyTool, FailedWaitIsNoSuccess)
{
    cftest::set_levels(1, 0);
    testsys::fail_nth(testsys::op::waitpid, 1, ECHILD);
    EXPECT_EQ(cf_key_tool_run(genrsa_argv), SR_ERR_IO);
    EXPECT_THAT(testsys::stderr_lines(),
                ElementsAre("[ERR] Key tool \"genrsa\" failed (No child processes)."));
    waitpid(-1, nullptr, 0); // the child that the failed wait left
}

// What the tool gets of the host: each case makes the host's side hostile
// in one way (a standard input that never ends, blocked and ignored
// signals, a descriptor without close-on-exec) and reads what the tool
// found. The tool has its own session, so no controlling terminal.
TEST_F(KeyTool, StartsWithNothingOfTheHost)
{
    const std::string report = key_dir + ".inherited";
    struct inherit_case {
        const char *what;
        std::function<std::function<void()>()> host; // sets up; gives the undo
        std::string line;                            // of the tool's report
        bool scan = false;                           // descriptors closed one by one (musl's way)
    };
    const auto open_fd = [] {
        const int fd = open("/dev/null", O_RDONLY); // no close-on-exec
        return std::function<void()>([fd] { close(fd); });
    };
    const inherit_case table[] = {
        {"standard input that never ends",
         [] {
             int p[2];
             EXPECT_EQ(pipe(p), 0);
             const int saved = dup(0);
             dup2(p[0], 0);
             return std::function<void()>([=] {
                 dup2(saved, 0);
                 close(saved);
                 close(p[0]);
                 close(p[1]);
             });
         },
         "stdin /dev/null"},
        // Standard output and error: never the host's, and open when the
        // host's are closed; standard error is the plug-in's pipe.
        {"standard output and error of the host", [] { return std::function<void()>([] {}); },
         "stdin /dev/null\nstdout /dev/null\nstderr pipe"},
        {"standard streams closed in the host",
         [] {
             int saved[3];
             for (int fd = 0; fd <= 2; ++fd) {
                 saved[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 10);
                 close(fd);
             }
             return std::function<void()>([=] {
                 for (int fd = 0; fd <= 2; ++fd) {
                     dup2(saved[fd], fd);
                     close(saved[fd]);
                 }
             });
         },
         "stdin /dev/null\nstdout /dev/null\nstderr pipe"},
        {"session", [] { return std::function<void()>([] {}); }, "session own"},
        {"blocked signals",
         [] {
             sigset_t set, old;
             sigemptyset(&set);
             sigaddset(&set, SIGTERM);
             sigaddset(&set, SIGUSR1);
             pthread_sigmask(SIG_BLOCK, &set, &old);
             return std::function<void()>([old] { pthread_sigmask(SIG_SETMASK, &old, nullptr); });
         },
         "blocked"},
        {"ignored signals",
         [] {
             const auto term = signal(SIGTERM, SIG_IGN), pipe_ = signal(SIGPIPE, SIG_IGN),
                        usr2 = signal(SIGUSR2, SIG_IGN);
             return std::function<void()>([=] {
                 signal(SIGTERM, term);
                 signal(SIGPIPE, pipe_);
                 signal(SIGUSR2, usr2);
             });
         },
         "ignored"},
        {"descriptor without close-on-exec", open_fd, "fds"},
        {"descriptor without close-on-exec, closed one by one", open_fd, "fds", true},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.what);
        unlink(report.c_str());
        tool_env::set_mode(("report:" + report).c_str());
        testsys::close_fds_by_scan(c.scan);
        const auto undo = c.host();
        const int rc = cf_key_tool_run(genrsa_argv);
        undo();
        EXPECT_EQ(rc, SR_ERR_OK);
        const std::string found = "\n" + cftest::slurp(report);
        EXPECT_THAT(found, ::testing::HasSubstr("\n" + c.line + "\n")) << found;
    }
    unlink(report.c_str());
}

// What the tool writes to its standard error reaches the plug-in's log,
// attributed to the run, after the run's own line: ERR when the run failed,
// DBG when it succeeded; control bytes escaped, at most eight lines. A tool
// that writes more than a pipe holds is read while it runs, and its run
// ends as any other.
TEST_F(KeyTool, ToolsErrorOutputIsLogged)
{
    struct output_case {
        const char *what;
        std::string mode;
        bool derive; // else the generation with genrsa_argv
        int rc;
        std::vector<std::string> lines; // at debug level
    };
    std::vector<std::string> chatter = {"[ERR] Key tool \"genrsa\" failed (exit status 2)."};
    for (int i = 1; i <= 8; ++i)
        chatter.push_back("[ERR] Key tool \"genrsa\" on \"/some/file\" wrote: chatter " +
                          std::to_string(i));
    chatter.push_back(
        "[ERR] Key tool \"genrsa\" on \"/some/file\" wrote: (99992 more lines not logged)");
    const output_case table[] = {
        {"a failing run",
         "say:3:unable to load key\n",
         true,
         SR_ERR_IO,
         {"[ERR] Key tool \"rsa\" failed (exit status 3).",
          "[ERR] Key tool \"rsa\" on \"/a\" wrote: unable to load key"}},
        {"a run that succeeds",
         "say:0:writing RSA key\n",
         true,
         SR_ERR_OK,
         {"[DBG] Key tool \"rsa\" on \"/a\" wrote: writing RSA key"}},
        {"a generation, its last line without a line feed",
         "say:1:first\n\nsecond",
         false,
         SR_ERR_IO,
         {"[ERR] Key tool \"genrsa\" failed (exit status 1).",
          "[ERR] Key tool \"genrsa\" on \"/some/file\" wrote: first",
          "[ERR] Key tool \"genrsa\" on \"/some/file\" wrote: second"}},
        {"control bytes",
         "say:1:\x1b[2J\\fake\r\n\x7f\t",
         true,
         SR_ERR_IO,
         {"[ERR] Key tool \"rsa\" failed (exit status 1).",
          "[ERR] Key tool \"rsa\" on \"/a\" wrote: \\x1b[2J\\x5cfake\\x0d",
          "[ERR] Key tool \"rsa\" on \"/a\" wrote: \\x7f\\x09"}},
        {"more than a pipe holds", "chatty:100000:2", false, SR_ERR_IO, chatter},
        {"nothing", "exit:0", true, SR_ERR_OK, {}},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.what);
        testsys::reset();
        cftest::set_levels(4, 0);
        tool_env::set_mode(c.mode.c_str());
        EXPECT_EQ(c.derive ? cf_pubkey_derive("/a", "/b") : cf_key_tool_run(genrsa_argv), c.rc);
        EXPECT_EQ(testsys::stderr_lines(), c.lines);
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1); // collected
    }
    // A long line is cut; a run that the caller keeps quiet has its tool's
    // lines at debug level only.
    testsys::reset();
    cftest::set_levels(4, 0);
    tool_env::set_mode(("say:1:" + std::string(5000, 'x')).c_str());
    EXPECT_EQ(cf::derive_run("/a", "/b", nullptr, nullptr, true), SR_ERR_IO);
    const auto lines = testsys::stderr_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::StartsWith("[DBG] Key tool \"rsa\" on \"/a\" wrote: xxx"));
    EXPECT_THAT(lines[0], ::testing::EndsWith("x..."));
    EXPECT_LT(lines[0].size(), 1100u);
    // Without its pipe the tool runs all the same, unheard.
    testsys::reset();
    cftest::set_levels(1, 0);
    tool_env::set_mode("say:0:unheard\n");
    testsys::fail_nth(testsys::op::pipe, 1, EMFILE);
    EXPECT_EQ(cf_pubkey_derive("/a", "/b"), SR_ERR_OK);
    EXPECT_THAT(testsys::stderr_lines(), IsEmpty());
}

// Without a process descriptor (a kernel before Linux 5.3) the run waits by
// looking at the process.
TEST_F(KeyTool, WaitWithoutAProcessDescriptor)
{
    struct outcome {
        const char *mode;
        int rc;
        std::vector<std::string> lines;
    };
    const outcome table[] = {
        {"exit:0", SR_ERR_OK, {}},
        {"exit:3", SR_ERR_IO, {"[ERR] Key tool \"rsa\" failed (exit status 3)."}},
        {"signal:9", SR_ERR_IO, {"[ERR] Key tool \"rsa\" failed (signal 9)."}},
    };
    for (const auto &o : table) {
        SCOPED_TRACE(o.mode);
        testsys::reset();
        cftest::set_levels(1, 0);
        testsys::fail_always(testsys::op::pidfd_open, ENOSYS);
        tool_env::set_mode(o.mode);
        EXPECT_EQ(cf_pubkey_derive("/a", "/b"), o.rc);
        EXPECT_EQ(testsys::stderr_lines(), o.lines);
        EXPECT_GE(testsys::calls(testsys::op::waitid), 1);
    }
}

// A derive run that does not end in its time is killed, with or without a
// process descriptor; a generation has no limit.
// The two ways a run's time limit of `limit_s` runs out at once: the wait
// on the process descriptor times out, or, without one, the clock passes it.
struct limit_case {
    const char *what;
    std::function<void()> arrange;
};
std::vector<limit_case> limit_cases(int limit_s)
{
    return {
        {"the wait on the process descriptor times out",
         [] { testsys::fail_nth(testsys::op::poll, 1, 0); }},
        {"without a process descriptor, the clock passes the limit",
         [limit_s] {
             testsys::fail_always(testsys::op::pidfd_open, ENOSYS);
             testsys::before(testsys::op::poll, [limit_s, once = std::make_shared<bool>(false)] {
                 if (!*once)
                     testsys::advance_clock((limit_s + 1) * 1000);
                 *once = true;
             });
         }},
    };
}

TEST_F(KeyTool, DeriveRunHasATimeLimit)
{
    const auto table = limit_cases(cf::derive_time_limit_s);
    for (const auto &c : table) {
        SCOPED_TRACE(c.what);
        testsys::reset();
        cftest::set_levels(1, 0);
        tool_env::set_mode("pause");
        c.arrange();
        EXPECT_EQ(cf_pubkey_derive("/a", "/b"), SR_ERR_IO);
        EXPECT_THAT(testsys::stderr_lines(),
                    ElementsAre("[ERR] Key tool \"rsa\" killed: no result after 60 s."));
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1); // collected
    }
    // The generation's wait has no time in it: a wait that comes back
    // without the process's end is just waited again.
    testsys::reset();
    tool_env::set_mode("exit:0");
    testsys::fail_nth(testsys::op::poll, 1, 0);
    EXPECT_EQ(cf_key_tool_run(genrsa_argv), SR_ERR_OK);
    // The timed-out one, the one that reads the end of the tool's error
    // output, the one that finds the tool ended.
    EXPECT_EQ(testsys::calls(testsys::op::poll), 3);
    EXPECT_EQ(testsys::calls(testsys::op::kill), 0);
}

// A generation whose build sets a time limit (COFFERBOX_GENERATE_TIME_LIMIT,
// here 600 s given to the run itself) is killed as the derive run is; one
// that ends within it is a generation as without one.
TEST_F(KeyTool, GenerationHasTheBuildsTimeLimit)
{
    const std::string out = key_dir + "/generated.pem";
    const char *const argv[] = {"genrsa", "-out", out.c_str(), "1024", nullptr};
    const auto table = limit_cases(600);
    for (const auto &c : table) {
        SCOPED_TRACE(c.what);
        testsys::reset();
        cftest::set_levels(1, 0);
        tool_env::set_mode("slow:3600000"); // an hour's sleep before the real genrsa
        c.arrange();
        EXPECT_EQ(cf::generate_run(argv, 600), SR_ERR_IO);
        EXPECT_THAT(testsys::stderr_lines(),
                    ElementsAre("[ERR] Key tool \"genrsa\" killed: no result after 600 s."));
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1); // collected
        unlink(out.c_str());
    }
    // Within the limit the tool's own result counts.
    testsys::reset();
    cftest::set_levels(1, 0);
    tool_env::set_mode("slow:1");
    EXPECT_EQ(cf::generate_run(argv, 600), SR_ERR_OK);
    EXPECT_THAT(testsys::stderr_lines(), IsEmpty());
    EXPECT_THAT(cftest::slurp(out), ::testing::HasSubstr("-----BEGIN PRIVATE KEY-----"));
    EXPECT_EQ(testsys::calls(testsys::op::kill), 0);
    unlink(out.c_str());
}

// A host that ignores SIGCHLD has its children taken away by the system:
// every wait would fail though the tool succeeded. The request is refused
// before anything is touched, with a line that says why.
TEST_F(KeyTool, HostIgnoringSigchldIsRefused)
{
    struct disposition_case {
        const char *what;
        struct sigaction sa;
    };
    struct sigaction ignored = {}, no_zombies = {};
    ignored.sa_handler = SIG_IGN;
    no_zombies.sa_handler = [](int) {};
    no_zombies.sa_flags = SA_NOCLDWAIT;
    const disposition_case table[] = {{"SIG_IGN", ignored}, {"SA_NOCLDWAIT", no_zombies}};
    for (const auto &c : table) {
        SCOPED_TRACE(c.what);
        testsys::reset();
        cftest::set_levels(1, 0);
        struct sigaction old;
        sigaction(SIGCHLD, &c.sa, &old);
        const int rc = cf::key_store_ready();
        sigaction(SIGCHLD, &old, nullptr);
        EXPECT_EQ(rc, SR_ERR_IO);
        EXPECT_THAT(
            testsys::stderr_lines(),
            ElementsAre("[ERR] Key tools can't be run: this process ignores SIGCHLD, so the "
                        "system takes their exit status away before the plug-in can wait "
                        "for it."));
        EXPECT_EQ(testsys::calls(testsys::op::fstatat), 0); // nothing else looked at
    }
    EXPECT_EQ(cf::key_store_ready(), SR_ERR_OK);
}

// Handlers of SIGCHLD as hosts have them: one that collects every child
// that has ended (the key tool's too), and one that collects only its own.
void reap_every_child(int)
{
    const int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}
void reap_every_child_info(int, siginfo_t *, void *) { reap_every_child(0); }
void reap_own_children(int) {}

// A host whose SIGCHLD handler collects every child takes the key tool's
// exit status away as well: refused as the ignoring host is, found with
// the handler's first look, and a handler put in place later found as
// well. A handler that leaves our children alone costs one look.
TEST_F(KeyTool, HostReapingEveryChildIsRefused)
{
    const std::string refusal =
        "[ERR] Key tools can't be run: this process's SIGCHLD handler collects children that "
        "it did not start, so their exit status is gone before the plug-in can wait for it.";
    struct handler_case {
        const char *what;
        void (*handler)(int);
        void (*info_handler)(int, siginfo_t *, void *);
        int flags;
        bool refused;
    };
    const handler_case table[] = {
        {"a handler that collects its own children", reap_own_children, nullptr, SA_RESTART, false},
        {"waitpid(-1) until none is left", reap_every_child, nullptr, 0, true},
        {"the same with SA_RESTART", reap_every_child, nullptr, SA_RESTART, true},
        {"the same with SA_SIGINFO", nullptr, reap_every_child_info, SA_SIGINFO, true},
        {"its own again, after those", reap_own_children, nullptr, SA_RESTART, false},
    };
    struct sigaction old;
    sigaction(SIGCHLD, nullptr, &old);
    for (const auto &c : table) {
        SCOPED_TRACE(c.what);
        testsys::reset();
        cftest::set_levels(1, 0);
        struct sigaction sa = {};
        if (c.info_handler)
            sa.sa_sigaction = c.info_handler;
        else
            sa.sa_handler = c.handler;
        sa.sa_flags = c.flags;
        sigaction(SIGCHLD, &sa, nullptr);
        // With SIGCHLD blocked in the calling thread, as a host's threads may have it.
        sigset_t chld, mask;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, &chld, &mask);
        const int first = cf::key_store_ready();
        const int again = cf::key_store_ready();
        pthread_sigmask(SIG_SETMASK, &mask, nullptr);
        sigaction(SIGCHLD, &old, nullptr);
        const int rc = c.refused ? SR_ERR_IO : SR_ERR_OK;
        EXPECT_EQ(first, rc);
        EXPECT_EQ(again, rc);
        const std::vector<std::string> lines =
            c.refused ? std::vector<std::string>{refusal, refusal} : std::vector<std::string>{};
        EXPECT_EQ(testsys::stderr_lines(), lines);
        EXPECT_EQ(testsys::calls(testsys::op::spawn), 1); // the handler looked at once
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);     // nothing left behind
        sigset_t now;
        pthread_sigmask(SIG_SETMASK, nullptr, &now);
        EXPECT_EQ(sigismember(&now, SIGCHLD), sigismember(&mask, SIGCHLD));
    }
    // Without a handler nothing is started.
    testsys::reset();
    EXPECT_EQ(cf::key_store_ready(), SR_ERR_OK);
    EXPECT_EQ(testsys::calls(testsys::op::spawn), 0);
}

// A look at the handler that can't be made leaves the action to go on, and
// one whose wait for the child's end fails tells only if the child was
// taken away; the handler is looked at again, which then finds it.
TEST_F(KeyTool, LookAtTheSigchldHandlerThatFails)
{
    struct step_case {
        testsys::op o;
        int err;
        int first; // the first look's result; -1: either (it depends on when the handler runs)
        int flags; // each case's own: the look of the case before is not reused
    };
    const step_case table[] = {
        {testsys::op::sigmask, EINVAL, SR_ERR_OK, SA_NOCLDSTOP},
        {testsys::op::spawn, EAGAIN, SR_ERR_OK, SA_NOCLDSTOP | SA_RESTART},
        {testsys::op::waitid, EINVAL, -1, 0},
    };
    struct sigaction old, sa = {};
    sigaction(SIGCHLD, nullptr, &old);
    for (const auto &c : table) {
        SCOPED_TRACE(static_cast<int>(c.o));
        testsys::reset();
        cftest::set_levels(1, 0);
        sa.sa_handler = reap_every_child;
        sa.sa_flags = c.flags;
        sigaction(SIGCHLD, &sa, nullptr);
        testsys::fail_nth(c.o, 1, c.err);
        const int first = cf::key_store_ready();
        const int again = cf::key_store_ready();
        sigaction(SIGCHLD, &old, nullptr);
        if (c.first >= 0)
            EXPECT_EQ(first, c.first);
        else
            EXPECT_THAT(first, ::testing::AnyOf(SR_ERR_OK, SR_ERR_IO));
        EXPECT_EQ(again, SR_ERR_IO);
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    }
}

// ----------------------------------------------------------------------------
// What a key tool run leaves: nothing once its starter or its run has ended

// The process ids that the fake tool's runs (and their children) wrote to
// `path`, in order.
std::vector<pid_t> tool_pids(const std::string &path)
{
    std::vector<pid_t> pids;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        pids.push_back(static_cast<pid_t>(std::stol(line)));
    return pids;
}

// Whether `done()` holds within `seconds`; looks every few milliseconds.
bool within(int seconds, const std::function<bool()> &done)
{
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Gone, or a zombie that its new parent has not collected yet.
bool process_ended(pid_t pid)
{
    const std::string stat = cftest::slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ||
           stat[close + 2] == 'X';
}

// A tool whose starting thread has ended gets SIGKILL: the process's end,
// whatever it dies of, ends every thread.
TEST_F(KeyTool, ToolEndsWithTheThreadThatStartedIt)
{
    CFTEST_NEEDS_VFORK_START();
    tool_env::set_mode("pause");
    char arg0[] = "genrsa";
    char *const argv[] = {arg0, nullptr};
    pid_t pid = 0;
    int err = -1;
    std::thread([&] { err = cf::sys::spawn(&pid, FAKE_KEYTOOL, argv, -1); }).join();
    ASSERT_EQ(err, 0);
    int status = 0;
    const bool ended = within(10, [&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "the tool outlived the thread that started it";
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// A tool's own child (here one that ignores SIGTERM) ends with the tool's
// run when the time limit or the stop ends it: the tool's process group
// gets the signals.
TEST_F(KeyTool, ToolsChildEndsWithTheRun)
{
    const std::string pids = key_dir + ".pids";
    struct end_case {
        const char *what;
        int (*run)();
        // Arranges the run's end once `started()` holds; the thread that
        // does it, if one.
        std::thread (*end)(std::function<bool()> started);
        const char *line;
    };
    const end_case table[] = {
        {"the time limit", [] { return cf_pubkey_derive("/a", "/b"); },
         [](std::function<bool()> started) {
             // The wait's first look comes back with the time out once the
             // tool and its child run.
             testsys::before(testsys::op::poll, [started] { within(60, started); });
             testsys::fail_nth(testsys::op::poll, 1, 0);
             return std::thread();
         },
         "[ERR] Key tool \"rsa\" killed: no result after 60 s."},
        {"the stop", [] { return cf_key_tool_run(genrsa_argv); },
         [](std::function<bool()> started) {
             return std::thread([started] {
                 within(60, started);
                 cf::key_tools_terminate();
             });
         },
         "[ERR] Key tool \"genrsa\" ended: the plug-in is stopping."},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.what);
        testsys::reset();
        cftest::set_levels(1, 0);
        unlink(pids.c_str());
        setenv("CF_FAKE_KEYTOOL_PIDS", pids.c_str(), 1);
        tool_env::set_mode("pause-with-child");
        std::thread ender = c.end([&] { return tool_pids(pids).size() == 2; });
        EXPECT_EQ(c.run(), SR_ERR_IO);
        if (ender.joinable())
            ender.join();
        cf::key_tools_resume();
        unsetenv("CF_FAKE_KEYTOOL_PIDS");
        EXPECT_THAT(testsys::stderr_lines(), ElementsAre(c.line));
        const auto started = tool_pids(pids);
        ASSERT_EQ(started.size(), 2u);
        const pid_t child = started[1];
        const bool ended = within(10, [&] { return process_ended(child); });
        if (!ended)
            kill(child, SIGKILL);
        EXPECT_TRUE(ended) << "the tool's child outlived " << c.what;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1); // the tool collected
    }
    unlink(pids.c_str());
}

// ----------------------------------------------------------------------------
// Staged replacement of a key's pair

class Stage : public KeyStore {
  protected:
    const std::string priv = cftest::key_path("k1.pem");
    const std::string pub = cftest::key_path("k1.pub.pem");

    // Creates the staging files and fills them as an action and the tool would.
    static void fill(cf::key_stage &stage, const std::string &priv_text,
                     const std::string &pub_text)
    {
        ASSERT_EQ(stage.create(), 0);
        ASSERT_EQ(write(stage.privkey_fd(), priv_text.data(), priv_text.size()),
                  static_cast<ssize_t>(priv_text.size()));
        std::ofstream(stage.pubkey_path(), std::ios::binary) << pub_text;
    }
};

TEST_F(Stage, StagingFilesAreHiddenPrivateAndOwn)
{
    for (mode_t mask : {0000, 0277, 0777}) {
        SCOPED_TRACE(mask);
        keytest::umask_guard um(mask);
        {
            cf::key_stage stage;
            ASSERT_EQ(stage.create(), 0);
            const std::string a = stage.privkey_path(), b = stage.pubkey_path();
            EXPECT_TRUE(keytest::is_stage_path(a)) << a;
            EXPECT_TRUE(keytest::is_stage_path(b)) << b;
            EXPECT_NE(a, b);
            // Both 0600: the recovery trusts no other staging file.
            EXPECT_EQ(cftest::mode_of(a), 0600u);
            EXPECT_EQ(cftest::mode_of(b), 0600u);
            for (const auto &p : {a, b})
                EXPECT_EQ(cftest::slurp(p), "");
            EXPECT_EQ(keytest::key_dir_files().size(), 2u);
            const auto fds = keytest::scan_key_dir_fds();
            EXPECT_EQ(fds.open, 2);
            EXPECT_EQ(fds.inheritable, 0);
        }
        EXPECT_THAT(keytest::key_dir_files(), IsEmpty());
        EXPECT_EQ(keytest::scan_key_dir_fds().open, 0);
    }
}

// Staging names come from the system's random source; without one (early
// at boot, or before Linux 3.17) from a count, still each of its own.
TEST_F(Stage, NamesComeFromTheRandomSource)
{
    for (bool random : {true, false}) {
        SCOPED_TRACE(random);
        testsys::reset();
        if (!random)
            testsys::fail_always(testsys::op::getrandom, ENOSYS);
        cf::key_stage a, b;
        ASSERT_EQ(a.create(), 0);
        ASSERT_EQ(b.create(), 0);
        EXPECT_EQ(testsys::calls(testsys::op::getrandom), 4);
        const std::set<std::string> names = {a.privkey_path(), a.pubkey_path(), b.privkey_path(),
                                             b.pubkey_path()};
        EXPECT_EQ(names.size(), 4u);
        for (const auto &n : names)
            EXPECT_TRUE(keytest::is_stage_path(n)) << n;
    }
}

TEST_F(Stage, TakenStagingNameIsRetried)
{
    testsys::fail_nth(testsys::op::openat, 1, EEXIST);
    cf::key_stage stage;
    EXPECT_EQ(stage.create(), 0);
    EXPECT_EQ(testsys::calls(testsys::op::openat), 3);
    EXPECT_EQ(keytest::key_dir_files().size(), 2u);
}

TEST_F(Stage, CreationFailingLeavesNothing)
{
    struct step {
        testsys::op op;
        int nth, err;
    };
    const step table[] = {
        {testsys::op::openat, 1, EACCES}, {testsys::op::openat, 2, ENOSPC},
        {testsys::op::fchmod, 1, EPERM},  {testsys::op::fchmod, 2, EROFS},
        {testsys::op::openat, 1, EEXIST}, // taken for ever
    };
    for (const auto &s : table) {
        SCOPED_TRACE(std::to_string(static_cast<int>(s.op)) + "/" + std::to_string(s.nth));
        testsys::reset();
        cftest::clear_key_dir();
        const pair_state old = keytest::put_old_pair("k1");
        if (s.err == EEXIST)
            testsys::fail_always(s.op, s.err);
        else
            testsys::fail_nth(s.op, s.nth, s.err);
        {
            cf::key_stage stage;
            EXPECT_EQ(stage.create(), s.err);
        }
        EXPECT_EQ(keytest::snapshot("k1"), old);
        EXPECT_THAT(keytest::key_dir_files(), ElementsAre("k1.pem", "k1.pub.pem"));
        EXPECT_EQ(keytest::scan_key_dir_fds().open, 0);
    }
}

TEST_F(Stage, CommitReplacesThePair)
{
    keytest::umask_guard um(0);
    for (bool had_pair : {false, true}) {
        SCOPED_TRACE(had_pair);
        cftest::clear_key_dir();
        if (had_pair)
            keytest::put_old_pair("k1");
        {
            cf::key_stage stage;
            fill(stage, "new private", "new public");
            EXPECT_EQ(stage.commit(priv.c_str(), pub.c_str()), SR_ERR_OK);
        }
        // The stage going away leaves the committed files in place; the
        // public key file of mode 0644 whatever the umask.
        EXPECT_EQ(keytest::snapshot("k1"), (pair_state{"new private", "new public", 0600, 0644}));
        EXPECT_THAT(keytest::key_dir_files(), ElementsAre("k1.pem", "k1.pub.pem"));
        EXPECT_THAT(testsys::logs(), IsEmpty());
    }
    // Both files and the commit record, with its directory entry, reached
    // the disk before the renames, and the directory after; over a pair,
    // the second names' links too before the record, and the record's
    // removal before theirs.
    EXPECT_EQ(testsys::calls(testsys::op::fsync), 12);
}

TEST_F(Stage, CommitFailingAtEachStepKeepsTheOldPair)
{
    struct step {
        const char *what;
        testsys::op op;
        int nth, err;
    };
    // Counted from the commit on.
    const step table[] = {
        {"sync of the private key", testsys::op::fsync, 1, EIO},
        {"sync of the public key", testsys::op::fsync, 2, ENOSPC},
        {"second name of the private key", testsys::op::linkat, 1, EMLINK},
        {"second name of the public key", testsys::op::linkat, 2, EACCES},
        {"private key rename", testsys::op::renameat, 1, EIO},
        {"public key rename", testsys::op::renameat, 2, EROFS},
        {"commit record creation", testsys::op::openat, 1, EMFILE},
        {"commit record mode", testsys::op::fchmod, 1, EPERM},
        {"commit record write", testsys::op::write, 3, ENOSPC},
        {"commit record sync", testsys::op::fsync, 3, EIO},
        {"directory sync after the record", testsys::op::fsync, 4, EIO},
        {"directory sync", testsys::op::fsync, 5, EIO},
    };
    for (bool had_pair : {true, false})
        for (const auto &s : table) {
            SCOPED_TRACE(std::string(s.what) + (had_pair ? ", over a pair" : ", new key"));
            testsys::reset();
            cftest::clear_key_dir();
            cftest::set_levels(1, 1);
            const pair_state old = had_pair ? keytest::put_old_pair("k1") : pair_state{};
            {
                cf::key_stage stage;
                fill(stage, "new private", "new public");
                testsys::fail_nth(s.op, s.nth, s.err);
                EXPECT_EQ(stage.commit(priv.c_str(), pub.c_str()), SR_ERR_IO);
            }
            const std::string line =
                "[ERR] Failed to write to \"" + priv + "\" (" + strerror(s.err) + ").";
            EXPECT_THAT(cftest::stderr_and_syslog(),
                        ElementsAre("stderr " + line, "syslog 3 " + line));
            if (had_pair) {
                EXPECT_EQ(keytest::snapshot("k1"), old);
                EXPECT_THAT(keytest::key_dir_files(), ElementsAre("k1.pem", "k1.pub.pem"));
            } else {
                EXPECT_THAT(keytest::key_dir_files(), IsEmpty());
            }
        }
}

TEST_F(Stage, TakenBackupNameIsRetried)
{
    const pair_state old = keytest::put_old_pair("k1");
    cf::key_stage stage;
    fill(stage, "new private", "new public");
    testsys::fail_nth(testsys::op::linkat, 1, EEXIST);
    EXPECT_EQ(stage.commit(priv.c_str(), pub.c_str()), SR_ERR_OK);
    EXPECT_EQ(testsys::calls(testsys::op::linkat), 3);
    EXPECT_EQ(keytest::snapshot("k1").priv, "new private");
    EXPECT_THAT(keytest::key_dir_files(), ElementsAre("k1.pem", "k1.pub.pem"));
}

// When even putting the old private key back fails, nothing of the old
// pair is removed: the commit record stays with the second names of both
// previous files, actions are refused, and the next start puts the old pair
// back.
TEST_F(Stage, OldPairIsRestoredAtTheNextStartWhenItCannotBePutBack)
{
    const pair_state old = keytest::put_old_pair("k1");
    int renames = 0;
    testsys::before(testsys::op::renameat, [&] {
        if (++renames == 2) // the public key's, then every later one
            testsys::fail_always(testsys::op::renameat, EIO);
    });
    {
        cf::key_stage stage;
        fill(stage, "new private", "new public");
        EXPECT_EQ(stage.commit(priv.c_str(), pub.c_str()), SR_ERR_IO);
    }
    EXPECT_EQ(renames, 3);
    std::vector<std::string> kept;
    int records = 0;
    for (const auto &f : keytest::key_dir_files()) {
        if (keytest::is_stage_name(f))
            kept.push_back(cftest::slurp(cftest::key_path(f)));
        records += f.compare(0, 11, ".cf-commit-") == 0;
    }
    EXPECT_THAT(kept, ::testing::UnorderedElementsAre(old.priv, old.pub));
    EXPECT_EQ(records, 1);
    EXPECT_EQ(cftest::slurp(priv), "new private");
    EXPECT_EQ(cftest::slurp(pub), old.pub);

    testsys::reset();
    cftest::set_levels(1, 0);
    EXPECT_EQ(cf::key_store_ready(), SR_ERR_IO);
    EXPECT_THAT(testsys::stderr_lines(),
                ElementsAre("[ERR] Key directory \"" + key_dir +
                            "\" holds a replacement that could not be finished; the next start "
                            "of the plug-in completes it."));
    cf::key_dir_release(); // as when the process ends
    cf::key_dir_start();
    EXPECT_EQ(keytest::snapshot("k1"), old);
    EXPECT_THAT(keytest::key_dir_files(), ElementsAre("k1.pem", "k1.pub.pem"));
    EXPECT_EQ(cf::key_store_ready(), SR_ERR_OK);
}

// ----------------------------------------------------------------------------
// The commit prepared while the derive run runs

// The fields of a commit record: staging file and key file of each move,
// then the second names of the key's previous files ("" for none).
std::vector<std::string> record_fields(const std::string &text)
{
    std::vector<std::string> fields;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\0', at);
        fields.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return fields;
}

class PreparedCommit : public Stage {
  protected:
    // The staging files in the key directory that are not the stage's own.
    static std::vector<std::string> other_staging_files(const cf::key_stage &stage)
    {
        std::vector<std::string> out;
        for (const auto &f : keytest::key_dir_files())
            if (keytest::is_stage_name(f) && cftest::key_path(f) != stage.privkey_path() &&
                cftest::key_path(f) != stage.pubkey_path())
                out.push_back(cftest::key_path(f));
        return out;
    }
    static std::vector<std::string> records()
    {
        std::vector<std::string> out;
        for (const auto &f : keytest::key_dir_files())
            if (f.compare(0, 11, ".cf-commit-") == 0)
                out.push_back(cftest::key_path(f));
        return out;
    }
    tool_env tool{"exit:0"}; // the derive run writes nothing: the test does
};

// While the derive run runs, the private staging file reaches the disk and
// the commit record is written and synced under a staging name, naming the
// second names that the key's files will get; the commit then only puts it
// in place: no record is written anew, no directory opened again.
TEST_F(PreparedCommit, RecordIsReadyWhenTheDeriveRunEnds)
{
    for (bool had_pair : {true, false}) {
        SCOPED_TRACE(had_pair ? "over a pair" : "new key");
        testsys::reset();
        cftest::clear_key_dir();
        if (had_pair)
            keytest::put_old_pair("k1");
        cf::key_stage stage;
        fill(stage, "new private", "");
        int syncs = -1;
        std::vector<std::string> staged, named;
        std::string text;
        // The wait for the tool: after what is done while it runs.
        testsys::before(testsys::op::pidfd_open, [&] {
            syncs = testsys::calls(testsys::op::fsync);
            staged = other_staging_files(stage);
            named = records();
            if (staged.size() == 1)
                text = cftest::slurp(staged[0]);
        });
        ASSERT_EQ(stage.derive(priv.c_str(), pub.c_str()), SR_ERR_OK);
        testsys::before(testsys::op::pidfd_open, nullptr);
        EXPECT_EQ(syncs, 2); // the private staging file and the record
        ASSERT_EQ(staged.size(), 1u);
        EXPECT_THAT(named, IsEmpty()); // no record for the recovery yet
        EXPECT_EQ(cftest::mode_of(staged[0]), 0600u);
        const auto fields = record_fields(text);
        ASSERT_EQ(fields.size(), 10u) << text;
        EXPECT_EQ(fields[0], stage.privkey_path());
        EXPECT_EQ(fields[1], priv);
        EXPECT_EQ(fields[2], stage.pubkey_path());
        EXPECT_EQ(fields[3], pub);
        // The inode numbers of the new files and of the previous ones (0: none).
        const auto ino = [](const std::string &path) {
            struct stat st {};
            return lstat(path.c_str(), &st) == 0 ? std::to_string(st.st_ino) : "0";
        };
        EXPECT_EQ(fields[6], ino(stage.privkey_path()));
        EXPECT_EQ(fields[7], ino(stage.pubkey_path()));
        EXPECT_EQ(fields[8], ino(priv));
        EXPECT_EQ(fields[9], ino(pub));
        for (int i = 4; i < 6; ++i) {
            if (had_pair) {
                EXPECT_TRUE(keytest::is_stage_path(fields[i])) << fields[i];
                EXPECT_NE(access(fields[i].c_str(), F_OK), 0); // not made yet
            } else {
                EXPECT_EQ(fields[i], "");
            }
        }
        std::ofstream(stage.pubkey_path(), std::ios::binary) << "new public";
        const int opens = testsys::calls(testsys::op::openat);
        const int fsyncs = testsys::calls(testsys::op::fsync);
        EXPECT_EQ(stage.commit(priv.c_str(), pub.c_str()), SR_ERR_OK);
        EXPECT_EQ(testsys::calls(testsys::op::openat), opens);
        // The public key file, the directory with the second names (over a
        // pair), with the record, then with the pair; over a pair, once more
        // when the record has gone and before the second names go.
        EXPECT_EQ(testsys::calls(testsys::op::fsync) - fsyncs, had_pair ? 5 : 3);
        EXPECT_EQ(keytest::snapshot("k1").priv, "new private");
        EXPECT_EQ(keytest::snapshot("k1").pub, "new public");
        EXPECT_THAT(keytest::key_dir_files(), ElementsAre("k1.pem", "k1.pub.pem"));
    }
}

// What changed between the preparation and the commit: the record no longer
// fits and the commit writes one of its own, which names the second names
// actually made. Whatever the change, the new pair goes in place.
TEST_F(PreparedCommit, RecordThatNoLongerFitsIsWrittenAnew)
{
    struct change {
        const char *what;
        bool had_pair;
        // Run during the derive run, with the prepared record's path and
        // fields; returns a file of the test's own that is to stay.
        std::function<std::string(const std::string &, const std::vector<std::string> &)> make;
    };
    const std::string priv_path = priv, pub_path = pub;
    const change table[] = {
        {"the key's files appeared", false,
         [](const std::string &, const std::vector<std::string> &) {
             keytest::put_old_pair("k1");
             return std::string();
         }},
        {"the key's files went", true,
         [=](const std::string &, const std::vector<std::string> &) {
             unlink(priv_path.c_str());
             unlink(pub_path.c_str());
             return std::string();
         }},
        {"a second name taken", true,
         [](const std::string &, const std::vector<std::string> &f) {
             cftest::put(f[4], "someone else's", 0600);
             return f[4];
         }},
        {"the record's name taken", true,
         [](const std::string &staged, const std::vector<std::string> &) {
             const std::string digits = staged.substr(staged.size() - 8);
             const std::string path = cftest::key_path(".cf-commit-" + digits);
             cftest::put(path, "someone else's", 0600);
             return path;
         }},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.what);
        testsys::reset();
        cftest::clear_key_dir();
        if (c.had_pair)
            keytest::put_old_pair("k1");
        std::string planted;
        {
            cf::key_stage stage;
            fill(stage, "new private", "");
            testsys::before(testsys::op::pidfd_open, [&] {
                const auto staged = other_staging_files(stage);
                ASSERT_EQ(staged.size(), 1u);
                planted = c.make(staged[0], record_fields(cftest::slurp(staged[0])));
            });
            ASSERT_EQ(stage.derive(priv.c_str(), pub.c_str()), SR_ERR_OK);
            testsys::before(testsys::op::pidfd_open, nullptr);
            std::ofstream(stage.pubkey_path(), std::ios::binary) << "new public";
            // What the key's files hold when the commit starts.
            const pair_state before = keytest::snapshot("k1");
            const bool had_files = access(priv.c_str(), F_OK) == 0;
            // Before the first of the key's files is renamed, the record in
            // place names the second names that exist, of the previous files.
            bool checked = false;
            testsys::before(testsys::op::renameat, [&] {
                for (const auto &r : records()) {
                    if (r == planted || checked)
                        continue;
                    checked = true;
                    const auto f = record_fields(cftest::slurp(r));
                    ASSERT_EQ(f.size(), 10u);
                    if (had_files) {
                        EXPECT_EQ(cftest::slurp(f[4]), before.priv);
                        EXPECT_EQ(cftest::slurp(f[5]), before.pub);
                        EXPECT_NE(f[4], planted);
                        // The inode numbers of the second names made.
                        struct stat st {};
                        EXPECT_EQ(lstat(f[4].c_str(), &st), 0);
                        EXPECT_EQ(f[8], std::to_string(st.st_ino));
                        EXPECT_EQ(lstat(f[5].c_str(), &st), 0);
                        EXPECT_EQ(f[9], std::to_string(st.st_ino));
                    } else {
                        EXPECT_EQ(f[4], "");
                        EXPECT_EQ(f[5], "");
                    }
                }
            });
            EXPECT_EQ(stage.commit(priv.c_str(), pub.c_str()), SR_ERR_OK);
            testsys::before(testsys::op::renameat, nullptr);
            EXPECT_TRUE(checked);
        } // the stage removes what it did not use
        EXPECT_EQ(keytest::snapshot("k1").priv, "new private");
        EXPECT_EQ(keytest::snapshot("k1").pub, "new public");
        std::vector<std::string> expected = {"k1.pem", "k1.pub.pem"};
        if (!planted.empty()) {
            EXPECT_EQ(cftest::slurp(planted), "someone else's");
            expected.push_back(planted.substr(key_dir.size() + 1));
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(keytest::key_dir_files(), expected);
    }
}

// ----------------------------------------------------------------------------
// Removals after the reply

// A replacement's record goes first, then the previous files' second names,
// by the work that the commit leaves to its caller, on whichever thread runs
// it; on the committing thread before the commit returns when the caller
// takes no work, or when the work can't be kept.
TEST_F(Stage, RemovalsFollowTheCommit)
{
    struct setting {
        const char *what;
        bool taken, alloc_fails, left;
    };
    const setting table[] = {
        {"left to the caller", true, false, true},
        {"the caller takes none", false, false, false},
        {"no memory to keep them", true, true, false},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.what);
        testsys::reset();
        cftest::clear_key_dir();
        keytest::put_old_pair("k1");
        if (c.alloc_fails)
            testsys::fail_always(testsys::op::alloc, ENOMEM);
        std::mutex m;
        std::vector<pid_t> by;
        std::vector<bool> record_there; // before each removal
        testsys::before(testsys::op::unlinkat, [&] {
            bool record = false;
            if (DIR *d = opendir(TEST_KEY_DIR)) {
                while (const dirent *e = readdir(d))
                    record = record || strncmp(e->d_name, ".cf-commit-", 11) == 0;
                closedir(d);
            }
            std::lock_guard<std::mutex> g(m);
            by.push_back(keytest::this_tid());
            record_there.push_back(record);
        });
        cf::deferred later;
        {
            cf::key_stage stage;
            fill(stage, "new private", "new public");
            EXPECT_EQ(stage.commit(priv.c_str(), pub.c_str(), c.taken ? &later : nullptr),
                      SR_ERR_OK);
        }
        EXPECT_EQ(later.run != nullptr, c.left);
        EXPECT_EQ(by.size(), c.left ? 0u : 3u);
        pid_t runner = 0;
        std::thread([&] {
            runner = keytest::this_tid();
            later();
        }).join();
        cf::key_removals_wait();
        testsys::before(testsys::op::unlinkat, nullptr);
        ASSERT_EQ(by.size(), 3u);
        for (const pid_t tid : by)
            EXPECT_EQ(tid, c.left ? runner : keytest::this_tid());
        EXPECT_THAT(record_there, ElementsAre(true, false, false));
        EXPECT_THAT(keytest::key_dir_files(), ElementsAre("k1.pem", "k1.pub.pem"));
    }
}

// The stop releases the key directory's lock only once the removals are
// done: a process that takes the lock next never finds them at work.
TEST_F(Stage, DirectoryIsReleasedAfterTheRemovals)
{
    keytest::put_old_pair("k1");
    std::mutex m;
    std::condition_variable cv;
    bool at_removal = false, open = false;
    testsys::before(testsys::op::unlinkat, [&] {
        std::unique_lock<std::mutex> g(m);
        at_removal = true;
        cv.notify_all();
        cv.wait(g, [&] { return open; });
    });
    cf::deferred later;
    {
        cf::key_stage stage;
        fill(stage, "new private", "new public");
        EXPECT_EQ(stage.commit(priv.c_str(), pub.c_str(), &later), SR_ERR_OK);
    }
    std::thread removals(later); // as the registration's thread runs them
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return at_removal; });
    }
    std::atomic<pid_t> tid{0};
    std::atomic<bool> released{false};
    std::thread stop([&] {
        tid = keytest::this_tid();
        cf::key_dir_release();
        released = true;
    });
    while (tid.load() == 0)
        sched_yield();
    keytest::wait_blocked_or(tid.load(), [&] { return released.load(); });
    EXPECT_FALSE(released.load());
    {
        std::lock_guard<std::mutex> g(m);
        open = true;
    }
    cv.notify_all();
    stop.join();
    removals.join();
    EXPECT_TRUE(released.load());
    testsys::before(testsys::op::unlinkat, nullptr);
    EXPECT_THAT(keytest::key_dir_files(), ElementsAre("k1.pem", "k1.pub.pem"));
    cftest::hold_key_dir(); // as the fixture had it
}

// Two replacements of the same key at the same time: whichever wins, the
// private and the public key file come from the same one.
TEST_F(Stage, ConcurrentCommitsNeverMixPairs)
{
    std::atomic<pid_t> a_tid{0}, b_tid{0};
    std::atomic<int> a_renames{0}, b_renames{0};
    std::atomic<bool> b_done{false};
    // Between its two renames, the first replacement waits until the other
    // one is blocked, or has replaced the pair (which would mix the pairs).
    testsys::before(testsys::op::renameat, [&] {
        const pid_t me = keytest::this_tid();
        if (me == b_tid.load()) {
            ++b_renames;
        } else if (me == a_tid.load() && ++a_renames == 2) {
            while (b_tid.load() == 0)
                sched_yield();
            keytest::wait_blocked_or(b_tid.load(), [&] { return b_done.load(); });
        }
    });
    auto replace = [&](const char *who, std::atomic<pid_t> *tid) {
        cf::key_stage stage;
        fill(stage, std::string(who) + " private", std::string(who) + " public");
        *tid = keytest::this_tid();
        EXPECT_EQ(stage.commit(priv.c_str(), pub.c_str()), SR_ERR_OK);
        if (tid == &b_tid)
            b_done = true;
    };
    std::thread a(replace, "a", &a_tid);
    while (a_renames.load() < 2)
        sched_yield();
    std::thread b(replace, "b", &b_tid);
    a.join();
    b.join();
    EXPECT_EQ(b_renames.load(), 2);
    const pair_state now = keytest::snapshot("k1");
    EXPECT_EQ(now.priv.substr(0, 2), now.pub.substr(0, 2)) << now;
    EXPECT_EQ(now.priv, "b private"); // the one that waited came last
    EXPECT_THAT(keytest::key_dir_files(), ElementsAre("k1.pem", "k1.pub.pem"));
}

} // namespace
