#include "fixture.h"

#include <filesystem>

namespace cftest {

void clear_key_dir()
{
    std::filesystem::remove_all(TEST_KEY_DIR);
    std::filesystem::create_directories(TEST_KEY_DIR);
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
}

void PluginTest::TearDown() { testsys::reset(); }

} // namespace cftest

namespace cftest {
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
