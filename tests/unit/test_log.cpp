// The plug-in log: its two sinks and their level bytes, and the escaping
// that keeps a name or path from forging a line of its own.
#include <errno.h>
#include <gmock/gmock.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cofferbox/cofferbox.h"
#include "cofferbox/log.h"
#include "files.h"
#include "fixture.h"
#include "log_text.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

struct name_case {
    const char *what;
    std::string name;
    std::string logged; // the name as the line shows it
};

// Names that the configuration accepts, and how every log line shows them.
const std::vector<name_case> &names()
{
    static const std::vector<name_case> table = {
        {"line feed and a forged ERR line", "x\n[ERR] Forged.", "x\\x0a[ERR] Forged."},
        {"carriage return", "x\r[ERR] Forged.", "x\\x0d[ERR] Forged."},
        {"escape", "\x1b[2Jx", "\\x1b[2Jx"},
        {"DEL", "del\x7f", "del\\x7f"},
        {"NEL (U+0085)", "a\xc2\x85[ERR] b", "a\\xc2\\x85[ERR] b"},
        {"CSI (U+009B)",
         "a\xc2\x9b"
         "2Jb",
         "a\\xc2\\x9b2Jb"},
        {"line separator (U+2028)", "a\xe2\x80\xa8[ERR] b", "a\\xe2\\x80\\xa8[ERR] b"},
        {"right-to-left override (U+202E)", "a\xe2\x80\xaetxt.exe", "a\\xe2\\x80\\xaetxt.exe"},
        {"backslash", "a\\x0ab", "a\\x5cx0ab"},
        {"plain UTF-8", "ключ", "ключ"},
    };
    return table;
}

const std::string list_path = "/ietf-keystore:keystore/private-keys/private-key";

std::string entry(const std::string &name)
{
    return list_path + "[name='" + name + "']/public-key";
}

class Log : public cftest::PluginTest {
  protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        cftest::set_levels(4, 4);
    }
};

// Each name gives exactly one line on each sink, with the name escaped.
TEST_F(Log, NamesAreEscapedInALine)
{
    for (const auto &c : names()) {
        SCOPED_TRACE(c.what);
        testsys::clear_logs();
        CF_INF("Key \"%s\" seen.", c.name.c_str());
        const std::string line = "[INF] Key \"" + c.logged + "\" seen.";
        EXPECT_THAT(cftest::stderr_and_syslog(), ElementsAre("stderr " + line, "syslog 6 " + line));
    }
}

// The state provider logs the requested path with the configured name in it.
TEST_F(Log, NamesAreEscapedInTheStateProvidersLine)
{
    void *ctx = nullptr;
    ASSERT_EQ(sr_plugin_init_cb(fakehost::session(), &ctx), SR_ERR_OK);
    cftest::set_levels(3, 3);
    for (const auto &c : names()) {
        SCOPED_TRACE(c.what);
        cftest::put(cftest::key_path(c.name + ".pub.pem"),
                    "-----BEGIN PUBLIC KEY-----\nAB\n-----END PUBLIC KEY-----\n", 0644);
        testsys::clear_logs();
        sr_val_t *values = nullptr;
        size_t count = 0;
        ASSERT_EQ(fakehost::get_items(entry(c.name), &values, &count), SR_ERR_OK);
        ASSERT_EQ(count, 1u);
        EXPECT_STREQ(values->data.string_val, "AB");
        sr_free_val(values);
        const std::string line = "[INF] Providing node \"" + entry(c.logged) + "\".";
        EXPECT_THAT(cftest::stderr_and_syslog(), ElementsAre("stderr " + line, "syslog 6 " + line));
    }
    sr_plugin_cleanup_cb(fakehost::session(), ctx);
}

// What is escaped, byte by byte: control bytes, DEL, the backslash, the C1
// controls, the line and paragraph separators, the bidirectional controls,
// and every byte that is not part of well-formed UTF-8. Everything else
// stays as it is.
TEST_F(Log, EscapedBytes)
{
    struct text_case {
        std::string text, logged;
    };
    const text_case table[] = {
        {"\x01", "\\x01"},
        {"\t", "\\x09"},
        {"\x1f", "\\x1f"},
        {" ~", " ~"},
        {"\x7f", "\\x7f"},
        {"\\", "\\x5c"},
        {"\\x5c", "\\x5cx5c"},
        {"\xc2\x80", "\\xc2\\x80"},               // U+0080, the first C1 control
        {"\xc2\x9f", "\\xc2\\x9f"},               // U+009F, the last
        {"\xc2\xa0", "\xc2\xa0"},                 // no-break space
        {"\xc3\xa9", "\xc3\xa9"},                 // é
        {"\xd8\x9c", "\\xd8\\x9c"},               // U+061C arabic letter mark
        {"\xd8\x9b", "\xd8\x9b"},                 // U+061B arabic semicolon
        {"\xe2\x80\x8d", "\xe2\x80\x8d"},         // U+200D zero width joiner
        {"\xe2\x80\x8e", "\\xe2\\x80\\x8e"},      // U+200E left-to-right mark
        {"\xe2\x80\x8f", "\\xe2\\x80\\x8f"},      // U+200F right-to-left mark
        {"\xe2\x80\xa7", "\xe2\x80\xa7"},         // U+2027 hyphenation point
        {"\xe2\x80\xa9", "\\xe2\\x80\\xa9"},      // U+2029 paragraph separator
        {"\xe2\x80\xaa", "\\xe2\\x80\\xaa"},      // U+202A
        {"\xe2\x80\xaf", "\xe2\x80\xaf"},         // U+202F narrow no-break space
        {"\xe2\x81\xa5", "\xe2\x81\xa5"},         // U+2065, unassigned
        {"\xe2\x81\xa6", "\\xe2\\x81\\xa6"},      // U+2066 left-to-right isolate
        {"\xe2\x81\xa9", "\\xe2\\x81\\xa9"},      // U+2069 pop directional isolate
        {"\xe2\x81\xaa", "\xe2\x81\xaa"},         // U+206A
        {"\xe2\x80\xa6", "\xe2\x80\xa6"},         // …
        {"\xf0\x9f\x94\x91", "\xf0\x9f\x94\x91"}, // U+1F511, four bytes
        {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"}, // U+10FFFF
        // Not well-formed UTF-8: each byte on its own, and what follows
        // it read afresh.
        {"\x85", "\\x85"},
        {"\x9b[2J", "\\x9b[2J"},
        {"\x80\xc3\xa9", "\\x80\xc3\xa9"},
        {"\xff\xfe", "\\xff\\xfe"},
        {"\xc2", "\\xc2"},                            // cut short by the end
        {"\xc2x", "\\xc2x"},                          // ... by a byte below 0x80
        {"\xe2\x80", "\\xe2\\x80"},                   // ... two bytes of three
        {"\xe2\xe2\x80\xa8", "\\xe2\\xe2\\x80\\xa8"}, // a lead byte, then U+2028
        {"\xc0\x8a", "\\xc0\\x8a"},                   // overlong line feed
        {"\xc1\xbf", "\\xc1\\xbf"},                   // overlong DEL
        {"\xe0\x82\x85", "\\xe0\\x82\\x85"},          // overlong NEL
        {"\xe0\xa0\x80", "\xe0\xa0\x80"},             // U+0800, the first of three bytes
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},          // a surrogate (U+D800)
        {"\xed\x9f\xbf", "\xed\x9f\xbf"},             // U+D7FF
        {"\xf0\x80\x80\x8a", "\\xf0\\x80\\x80\\x8a"}, // overlong line feed, four bytes
        {"\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},     // U+10000
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"}, // past U+10FFFF
        {"\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"}, // a lead byte never used
    };
    for (const auto &c : table) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        testsys::clear_logs();
        CF_ERR("<%s>", c.text.c_str());
        const std::string line = "[ERR] <" + c.logged + ">";
        EXPECT_THAT(cftest::stderr_and_syslog(), ElementsAre("stderr " + line, "syslog 3 " + line));
    }
}

// Which sink gets a line, and with which syslog priority, from the two
// level bytes: an error when a byte is not 0, information at 3 and more,
// debug at 4.
TEST_F(Log, SinksAndLevels)
{
    for (uint8_t err_level = 0; err_level <= 4; ++err_level) {
        for (uint8_t sys_level = 0; sys_level <= 4; ++sys_level) {
            SCOPED_TRACE(testing::Message()
                         << "stderr " << int(err_level) << ", syslog " << int(sys_level));
            cftest::set_levels(err_level, sys_level);
            testsys::clear_logs();
            CF_ERR("e %d", 1);
            CF_INF("i %s", "2");
            CF_DBG("d");
            std::vector<std::string> want;
            const struct {
                uint8_t level;
                int priority;
                const char *line;
            } lines[] = {{1, 3, "[ERR] e 1"}, {3, 6, "[INF] i 2"}, {4, 7, "[DBG] d"}};
            for (const auto &l : lines) {
                if (err_level >= l.level)
                    want.push_back(std::string("stderr ") + l.line);
                if (sys_level >= l.level)
                    want.push_back("syslog " + std::to_string(l.priority) + " " + l.line);
            }
            EXPECT_EQ(cftest::stderr_and_syslog(), want);
        }
    }
}

// The level bytes are read anew for every line.
TEST_F(Log, LevelsReadForEveryLine)
{
    cftest::set_levels(1, 0);
    CF_INF("not logged");
    CF_ERR("one");
    cftest::set_levels(0, 3);
    CF_INF("two");
    cftest::set_levels(0, 0);
    CF_ERR("not logged");
    EXPECT_THAT(cftest::stderr_and_syslog(), ElementsAre("stderr [ERR] one", "syslog 6 [INF] two"));
}

// A line that no sink takes is not formatted at all: no memory for it.
TEST_F(Log, NothingAllocatedForALineNoSinkTakes)
{
    const std::string text(4 * cf::log_stack_line, 'x');
    cftest::set_levels(3, 3);
    testsys::reset();
    CF_DBG("%s", text.c_str());
    EXPECT_EQ(testsys::calls(testsys::op::log_alloc), 0);
    EXPECT_THAT(cftest::stderr_and_syslog(), IsEmpty());
}

// Long lines: whole up to the limit, past it cut with "..." at the end;
// the memory taken for a line stays within the limit, and a line for which
// none can be had is still logged, cut to what fits on the stack. A cut
// never splits an escape.
TEST_F(Log, LongLines)
{
    const std::string tag = "[ERR] ";
    const size_t on_stack = cf::log_stack_line - 1 - tag.size(); // the NUL apart
    const size_t longest = cf::log_line_max - 1 - tag.size();
    const std::string euro = "\xe2\x82\xac"; // three bytes: a cut can fall inside
    const std::string lsep = "\xe2\x80\xa8", lsep_shown = "\\xe2\\x80\\xa8"; // ... and its escape
    struct long_case {
        const char *what;
        std::string unit, shown; // the text is `count` units, each logged as `shown`
        size_t count;
        int allocs; // log_malloc calls; -1: every one fails
    };
    const long_case table[] = {
        {"just fits the stack", "s", "s", on_stack, 0},
        {"one byte more", "s", "s", on_stack + 1, 1},
        {"one byte more, no memory", "s", "s", on_stack + 1, -1},
        {"plain", "p", "p", 3 * cf::log_stack_line, 1},
        {"plain, no memory", "p", "p", 3 * cf::log_stack_line, -1},
        {"escaped", "\n", "\\x0a", on_stack, 1},
        {"escaped, no memory", "\n", "\\x0a", on_stack, -1},
        {"escaped, past the stack, no memory", "\n", "\\x0a", 3 * cf::log_stack_line, -1},
        {"UTF-8, no memory", euro, euro, cf::log_stack_line, -1},
        {"the longest line", "m", "m", longest, 1},
        {"one byte more than the longest", "m", "m", longest + 1, 2},
        {"far past the longest", "h", "h", 4 * cf::log_line_max, 2},
        {"far past the longest, escaped", "\n", "\\x0a", 4 * cf::log_line_max, 2},
        {"far past the longest, UTF-8", euro, euro, 4 * cf::log_line_max, 2},
        {"far past the longest, U+2028", lsep, lsep_shown, 4 * cf::log_line_max, 2},
        {"U+2028, no memory", lsep, lsep_shown, cf::log_stack_line, -1},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.what);
        std::string text;
        std::vector<std::string> shown(tag.size()); // the line's units, as logged
        for (size_t i = 0; i < tag.size(); ++i)
            shown[i] = tag.substr(i, 1);
        for (size_t i = 0; i < c.count; ++i) {
            text += c.unit;
            shown.push_back(c.shown);
        }
        const size_t max = c.allocs >= 0 ? cf::log_line_max - 1 : cf::log_stack_line - 1;
        const std::string line = cftest::log_fitted(shown, max);
        testsys::reset();
        cftest::set_levels(1, 1);
        if (c.allocs < 0)
            testsys::fail_always(testsys::op::log_alloc, ENOMEM);
        size_t largest = 0;
        testsys::on_malloc([&](void *, size_t size) { largest = std::max(largest, size); });
        CF_ERR("%s", text.c_str());
        testsys::on_malloc({});
        const auto lines = cftest::stderr_and_syslog();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "stderr " + line);
        EXPECT_EQ(lines[1], "syslog 3 " + line);
        EXPECT_LE(largest, cf::log_line_max);
        if (c.allocs >= 0) {
            EXPECT_EQ(testsys::calls(testsys::op::log_alloc), c.allocs);
        }
        EXPECT_EQ(testsys::calls(testsys::op::alloc), 0); // a request's memory, not the log's
    }
}

} // namespace
