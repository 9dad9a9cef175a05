#include "fixture.h"

#include <stdio.h>

#include <filesystem>

#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "cofferbox/keystore.h"

extern char **environ;

namespace cftest {

void clear_key_dir()
{
    cf::key_removals_wait(); // a replacement's, after its reply
    // The directory itself and its lock file stay: the plug-in holds them,
    // and a directory or lock put in their place refuses every action.
    std::error_code ec;
    if (std::filesystem::is_symlink(TEST_KEY_DIR) ||
        !std::filesystem::is_directory(std::filesystem::symlink_status(TEST_KEY_DIR)))
        std::filesystem::remove_all(TEST_KEY_DIR);
    std::filesystem::create_directories(TEST_KEY_DIR);
    for (const auto &e : std::filesystem::directory_iterator(TEST_KEY_DIR))
        if (e.path().filename() != ".cf-lock" || !e.is_regular_file(ec) || e.is_symlink(ec))
            std::filesystem::remove_all(e.path());
    // The key directory's rule: not writable by group or others.
    chmod(TEST_KEY_DIR, 0700);
}

void hold_key_dir()
{
    cf::key_dir_start();
    EXPECT_EQ(cf::key_store_ready(), 0) << "the test key directory is not usable";
}

std::string key_path(const std::string &file_name)
{
    return std::string(TEST_KEY_DIR) + "/" + file_name;
}

void set_levels(uint8_t stderr_level, uint8_t syslog_level)
{
    sr_ll_stderr = stderr_level;
    sr_ll_syslog = syslog_level;
}

void PluginTest::SetUp()
{
    fakehost::reset();
    testsys::reset();
    clear_key_dir();
    // As after a start: the callbacks are called without one.
    hold_key_dir();
    // Taking the lock and recovering the directory may count calls and log lines; this second
    // reset lets the test count from zero.
    testsys::reset();
}

void PluginTest::TearDown()
{
    cf::key_removals_wait(); // they go through the seam that the reset clears
    testsys::reset();
}

} // namespace cftest

namespace cftest {
int call_action(sr_action_tree_cb cb, const char *xpath, const std::vector<sr_node_t> &input,
                void *private_ctx)
{
    // Marker values, never dereferenced: a callback that writes either output parameter, even with
    // null or 0, fails the checks below.
    sr_node_t *const untouched = reinterpret_cast<sr_node_t *>(0x5a5a);
    sr_node_t *output = untouched;
    size_t output_cnt = 77;
    const int rc = cb(xpath, input.empty() ? nullptr : input.data(), input.size(), &output,
                      &output_cnt, private_ctx);
    EXPECT_EQ(output, untouched);
    EXPECT_EQ(output_cnt, 77u);
    return rc;
}

std::vector<std::string> stderr_and_syslog()
{
    std::vector<std::string> out;
    for (const auto &l : testsys::logs())
        out.push_back(l.where == testsys::log_line::stderr_sink
                          ? "stderr " + l.text
                          : "syslog " + std::to_string(l.priority) + " " + l.text);
    return out;
}
} // namespace cftest

namespace cftest {
bool spawn_reports_exec_errors()
{
    // The static's initialiser probes once per process, and later calls reuse the answer.
    static const bool reports = [] {
        if (!getenv("CF_TEST_EMULATOR"))
            return true;
        pid_t pid = 0;
        char arg0[] = "probe";
        char *const argv[] = {arg0, nullptr};
        const int rc = posix_spawn(&pid, "/nonexistent/cofferbox-spawn-probe", nullptr, nullptr,
                                   argv, environ);
        // Success here means that a child exists although the program does not, so it is reaped to
        // leave no zombie.
        if (rc == 0)
            waitpid(pid, nullptr, 0);
        return rc != 0;
    }();
    return reports;
}

std::string run_command(const std::string &command)
{
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buf[4096];
        // Appending by length keeps NUL bytes; a command that popen can't start gives an empty
        // string.
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

} // namespace cftest
