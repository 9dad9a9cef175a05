// Common set-up of the plug-in's unit tests: a clean fake host, a clean
// system seam and an empty key directory.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakehost.h"
#include "testsys.h"

namespace cftest {

// Removes everything in the test key directory but its lock file (the
// directory itself stays: the plug-in holds it) and makes sure it exists,
// of mode 0700.
void clear_key_dir();
// As after a start: this process holds the key directory's lock (and keeps
// it across clear_key_dir()), and the directory is recovered.
void hold_key_dir();
std::string key_path(const std::string &file_name);

// Sets both level bytes (0..4).
void set_levels(uint8_t stderr_level, uint8_t syslog_level);

class PluginTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
};

} // namespace cftest

namespace cftest {
// Calls an action's callback as the host does; its result code. The
// actions have no output: both output parameters must be left as they were.
int call_action(sr_action_tree_cb cb, const char *xpath, const std::vector<sr_node_t> &input,
                void *private_ctx);

// The standard output of a shell command (its exit status is not looked at).
std::string run_command(const std::string &command);

// The captured lines of both sinks as "stderr TEXT" and "syslog PRIO TEXT".
std::vector<std::string> stderr_and_syslog();
} // namespace cftest

namespace cftest {
// False only where the tests run emulated (CF_TEST_EMULATOR, set by the cross
// build) and posix_spawn there can't report that a program failed to start:
// qemu-user runs glibc's vfork-style spawn as a plain fork, so posix_spawn
// returns 0 and the child exits with 127. Natively it is always true, so a
// test guarded by CFTEST_NEEDS_SPAWN_ERRORS never skips there.
bool spawn_reports_exec_errors();
} // namespace cftest

namespace cftest {
// False only where the tests run emulated (CF_TEST_EMULATOR): qemu-user
// runs the vfork-style spawn as a fork of the whole emulator, and when two
// threads of the program spawn at the same time the forked emulator now and
// then deadlocks before its exec (seen: the child, still qemu, waiting on a
// futex until the plug-in's time limit ends it after 60 s). Tests of spawns
// made at once by several threads, guarded by
// CFTEST_NEEDS_CONCURRENT_SPAWNS, run natively only.
inline bool concurrent_spawns_reliable() { return getenv("CF_TEST_EMULATOR") == nullptr; }
} // namespace cftest

#define CFTEST_NEEDS_CONCURRENT_SPAWNS()                                                           \
    do {                                                                                           \
        if (!cftest::concurrent_spawns_reliable())                                                 \
            GTEST_SKIP() << "spawns at once from several threads under "                           \
                         << getenv("CF_TEST_EMULATOR") << " can deadlock in the emulator";         \
    } while (0)

// A start whose parent waits until the child has run its exec (CLONE_VFORK):
// qemu-user runs the clone as a plain fork, so the starting thread can end
// before the child has set its death signal.
#define CFTEST_NEEDS_VFORK_START()                                                                 \
    do {                                                                                           \
        if (getenv("CF_TEST_EMULATOR"))                                                            \
            GTEST_SKIP() << getenv("CF_TEST_EMULATOR")                                             \
                         << " runs the vfork-style start as a plain fork";                         \
    } while (0)

#define CFTEST_NEEDS_SPAWN_ERRORS()                                                                \
    do {                                                                                           \
        if (!cftest::spawn_reports_exec_errors())                                                  \
            GTEST_SKIP() << "posix_spawn under " << getenv("CF_TEST_EMULATOR")                     \
                         << " does not report a program that fails to start";                      \
    } while (0)
