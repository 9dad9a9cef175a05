// The state provider: algorithm, key-length and public-key of a configured
// key, answered from the key's public key file.
#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "cofferbox/cofferbox.h"
#include "keys_helpers.h"
#include "pem_text.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

const std::string list_path = "/ietf-keystore:keystore/private-keys/private-key";
const std::string header = "-----BEGIN PUBLIC KEY-----\n";
const std::string footer = "-----END PUBLIC KEY-----";
sr_val_t *const untouched_values = reinterpret_cast<sr_val_t *>(0x5a5a);
constexpr size_t untouched_count = 77;

std::string entry(const std::string &name, const std::string &leaf)
{
    return list_path + "[name='" + name + "']/" + leaf;
}

// A public key file of mode 0644 in the key directory, as the actions write it.
void put_key_file(const std::string &file_name, const std::string &content)
{
    cftest::put(cftest::key_path(file_name), content, 0644);
}

// The source line of a "(file:line)" message is not part of the contract.
std::string without_line(const std::string &text)
{
    const std::string file = "(cofferbox.cpp:";
    const size_t at = text.find(file);
    if (at == std::string::npos)
        return text;
    const size_t digits = at + file.size();
    const size_t end = text.find(')', digits);
    if (end == std::string::npos || end == digits || text[digits] == '0' ||
        text.find_first_not_of("0123456789", digits) != end)
        return text;
    return text.substr(0, digits) + "N" + text.substr(end);
}

struct answer {
    int rc;
    sr_val_t *values = untouched_values;
    size_t count = untouched_count;
    std::vector<std::string> lines; // stderr, source lines blanked

    bool untouched() const { return values == untouched_values && count == untouched_count; }
};

std::string inf(const std::string &xpath) { return "[INF] Providing node \"" + xpath + "\"."; }
std::string not_pem(const std::string &file)
{
    return "[ERR] File \"" + cftest::key_path(file) + "\" is not a public key in PEM format.";
}
std::string reading_failed(const std::string &file, const char *why)
{
    return "[ERR] Reading from \"" + cftest::key_path(file) + "\" failed (" + why + ").";
}
std::string not_accessed(const std::string &file)
{
    return "[ERR] File \"" + cftest::key_path(file) +
           "\" could not be accessed (No such file or directory).";
}
int free_val_calls()
{
    const auto ops = fakehost::ops();
    return static_cast<int>(std::count(ops.begin(), ops.end(), "sr_free_val"));
}

const std::string internal_error = "[ERR] Internal error (cofferbox.cpp:N).";
const std::string nomem = "[ERR] Memory allocation failed (Cannot allocate memory).";

class State : public cftest::PluginTest {
  protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        ASSERT_EQ(sr_plugin_init_cb(fakehost::session(), &ctx_), SR_ERR_OK);
        cftest::set_levels(3, 0);
        testsys::reset(); // count and capture the requests alone
    }
    void TearDown() override
    {
        testsys::reset();
        sr_plugin_cleanup_cb(fakehost::session(), ctx_);
        PluginTest::TearDown();
    }

    // A request as the host makes it; a handed-back value is kept in `a`
    // for the caller to check and release.
    static answer ask(const std::string &xpath)
    {
        testsys::clear_logs();
        answer a;
        a.rc = fakehost::get_items(xpath, &a.values, &a.count);
        for (const auto &line : testsys::stderr_lines())
            a.lines.push_back(without_line(line));
        return a;
    }

    // Checks a successful answer with one value and releases it the way
    // the host does.
    static void expect_value(answer &a, const std::string &xpath, sr_type_t type,
                             const std::string &data)
    {
        ASSERT_EQ(a.rc, SR_ERR_OK);
        ASSERT_EQ(a.count, 1u);
        ASSERT_NE(a.values, untouched_values);
        ASSERT_NE(a.values, nullptr);
        EXPECT_EQ(a.values->_sr_mem, nullptr);
        EXPECT_STREQ(a.values->xpath, xpath.c_str());
        EXPECT_EQ(a.values->type, type);
        EXPECT_FALSE(a.values->dflt);
        ASSERT_NE(a.values->data.string_val, nullptr);
        EXPECT_EQ(std::string(a.values->data.string_val), data);
        EXPECT_NE(static_cast<void *>(a.values->data.string_val), a.values->xpath);
        sr_free_val(a.values);
        a.values = untouched_values;
    }

    // Checks a refused request: SR_ERR_IO, nothing handed back, and `error`
    // logged after the request's own line.
    static void expect_refused(const answer &a, const std::string &xpath, const std::string &error)
    {
        EXPECT_EQ(a.rc, SR_ERR_IO);
        EXPECT_TRUE(a.untouched());
        EXPECT_THAT(a.lines, ElementsAre(inf(xpath), error));
    }

    // Checks the answer to a public-key request: `value` handed back and
    // only the request's line logged, or, where there is no value, refused
    // with `error`.
    static void expect_public_key(answer &a, const std::string &xpath,
                                  const std::optional<std::string> &value, const std::string &error)
    {
        if (value) {
            EXPECT_THAT(a.lines, ElementsAre(inf(xpath)));
            expect_value(a, xpath, SR_BINARY_T, *value);
        } else {
            expect_refused(a, xpath, error);
        }
    }

    void *ctx_ = nullptr;
};

TEST_F(State, PublicKeyFiles)
{
    ASSERT_EQ(std::system((std::string(REAL_OPENSSL) + " genrsa -out " +
                           cftest::key_path("real.pem") + " 2048 2>/dev/null && " + REAL_OPENSSL +
                           " rsa -pubout -in " + cftest::key_path("real.pem") + " -out " +
                           cftest::key_path("real.pub.pem") + " 2>/dev/null")
                              .c_str()),
              0);
    const std::string real = cftest::slurp(cftest::key_path("real.pub.pem"));
    ASSERT_EQ(real.compare(0, header.size(), header), 0) << real;
    // What the public-key leaf must give for it.
    const std::string real_body = cftest::pem_body_lines(real);
    ASSERT_GT(real_body.size(), 300u); // several base64 lines of a 2048-bit key
    ASSERT_NE(real_body.find('\n'), std::string::npos);

    struct file_case {
        const char *what;
        std::string content;
        size_t size;                      // 0: not checked
        std::optional<std::string> value; // none: refused as not PEM
    };
    const std::vector<file_case> table = {
        {"smallest key, body AB", header + "AB\n" + footer + "\n", 55, "AB"},
        {"one byte short", header + "A\n" + footer + "\n", 54, std::nullopt},
        {"bare armour", header + footer + "\n", 52, std::nullopt},
        {"no final line feed", header + "ABC\n" + footer, 55, "ABC"},
        {"body flush against the footer", header + "ABCD" + footer, 55, "ABCD"},
        {"empty line before the footer", header + "AB\n\n" + footer + "\n", 0, "AB\n"},
        {"two final line feeds", header + "AB\n" + footer + "\n\n", 0, std::nullopt},
        {"CR LF line ends", "-----BEGIN PUBLIC KEY-----\r\nAB\r\n-----END PUBLIC KEY-----\r\n", 0,
         std::nullopt},
        {"another PEM label",
         "-----BEGIN RSA PUBLIC KEY-----\nABCDEFGH\n-----END RSA PUBLIC KEY-----\n", 0,
         std::nullopt},
        {"header with a wrong byte", "-----BEGIN PUBLIC KEY----+\nAB\n" + footer + "\n", 0,
         std::nullopt},
        {"footer with a wrong byte", header + "AB\n-----END PUBLIC KEY----+\n", 0, std::nullopt},
        {"text after the footer", header + "AB\n" + footer + "\nX", 0, std::nullopt},
        {"several base64 lines", header + "QUJD\nREVG\nR0g=\n" + footer + "\n", 0,
         "QUJD\nREVG\nR0g="},
        {"openssl rsa -pubout", real, 0, real_body},
    };
    const std::string xpath = entry("k1", "public-key");
    for (const auto &c : table) {
        SCOPED_TRACE(c.what);
        put_key_file("k1.pub.pem", c.content);
        if (c.size) {
            ASSERT_EQ(c.content.size(), c.size);
        }
        testsys::reset();
        cftest::set_levels(3, 0);
        answer a = ask(xpath);
        expect_public_key(a, xpath, c.value, not_pem("k1.pub.pem"));
        EXPECT_EQ(testsys::calls(testsys::op::openat), 1);
        EXPECT_EQ(testsys::calls(testsys::op::close), 1);
    }
}

// Reads may return fewer bytes than asked for, or be interrupted; the value
// is the same.
TEST_F(State, ShortAndInterruptedReadsAreContinued)
{
    const std::string content = header + "QUJD\nREVG\nR0g=\n" + footer + "\n";
    put_key_file("k1.pub.pem", content);
    const std::string xpath = entry("k1", "public-key");

    testsys::limit_reads(1);
    answer a = ask(xpath);
    expect_value(a, xpath, SR_BINARY_T, "QUJD\nREVG\nR0g=");
    EXPECT_EQ(testsys::calls(testsys::op::read), static_cast<int>(content.size()));

    for (int nth : {1, 2}) {
        SCOPED_TRACE(nth);
        testsys::reset();
        testsys::fail_nth(testsys::op::read, nth, EINTR);
        a = ask(xpath);
        expect_value(a, xpath, SR_BINARY_T, "QUJD\nREVG\nR0g=");
    }
}

// The file changes between the size query and the reads: a file that got
// shorter fails as a read that came up short; one that grew is read only up
// to the size taken, never past the buffer.
TEST_F(State, FileChangingWhileRead)
{
    const std::string xpath = entry("k1", "public-key");
    const std::string file = cftest::key_path("k1.pub.pem");
    struct change_case {
        const char *what;
        std::function<void()> change;     // right before the first read
        std::optional<std::string> value; // none: the read fails
    };
    const change_case table[] = {
        {"got shorter", [&] { ASSERT_EQ(truncate(file.c_str(), 40), 0); }, std::nullopt},
        {"grew", [&] { std::ofstream(file, std::ios::app) << std::string(4096, 'x'); }, "AB"},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.what);
        put_key_file("k1.pub.pem", header + "AB\n" + footer + "\n");
        testsys::reset();
        cftest::set_levels(3, 0);
        testsys::before(testsys::op::read, [&] {
            if (testsys::calls(testsys::op::read) == 0)
                c.change();
        });
        answer a = ask(xpath);
        expect_public_key(a, xpath, c.value, reading_failed("k1.pub.pem", "No data available"));
        EXPECT_EQ(testsys::calls(testsys::op::close), 1);
    }
}

// The public key's own open is its existence test: a missing file still
// gets the access message, and only the access call tells it apart from a
// file that exists but can't be opened.
TEST_F(State, PublicKeyWithoutItsFile)
{
    const std::string xpath = entry("k1", "public-key");
    put_key_file("k2.pub.pem", header + "AB\n" + footer + "\n");
    testsys::reset();
    cftest::set_levels(1, 0);
    const answer a = ask(xpath);
    EXPECT_EQ(a.rc, SR_ERR_IO);
    EXPECT_TRUE(a.untouched());
    EXPECT_THAT(a.lines, ElementsAre(not_accessed("k1.pub.pem")));
    EXPECT_EQ(testsys::calls(testsys::op::openat), 1);
    EXPECT_EQ(testsys::calls(testsys::op::fstatat), 1);
    EXPECT_EQ(testsys::calls(testsys::op::alloc), 1); // the path text alone
}

TEST_F(State, RequestedPaths)
{
    struct path_case {
        const char *what;
        std::string xpath;
        std::vector<std::string> files; // public key files present
        int rc;
        std::optional<std::string> value; // the algorithm's "rsa"
        std::string err;                  // the ERR line, if any
        bool reaches_files;
        int opens = 0;     // key-length and public-key open the file...
        int accesses = -1; // ... and ask access() only when that fails; -1: as reaches_files
    };
    const std::string no_close = list_path + "[name='k1";
    const std::vector<path_case> table = {
        {"the list path itself",
         list_path,
         {"k1.pub.pem"},
         SR_ERR_INTERNAL,
         {},
         internal_error,
         false},
        {"predicate without apostrophes",
         list_path + "[name=k1]/algorithm",
         {"k1.pub.pem"},
         SR_ERR_INTERNAL,
         {},
         internal_error,
         false},
        {"double-quoted predicate",
         list_path + "[name=\"k1\"]/algorithm",
         {"k1.pub.pem"},
         SR_ERR_INTERNAL,
         {},
         internal_error,
         false},
        {"slash in the name",
         entry("a/b", "algorithm"),
         {},
         SR_ERR_INTERNAL,
         {},
         internal_error,
         false},
        {"slash in the name, file present",
         entry("../k1", "public-key"),
         {"k1.pub.pem"},
         SR_ERR_INTERNAL,
         {},
         internal_error,
         false},
        {"no closing apostrophe, no file",
         no_close,
         {},
         SR_ERR_IO,
         {},
         not_accessed("k1.pub.pem"),
         true},
        {"no closing apostrophe, file present",
         no_close,
         {"k1.pub.pem"},
         SR_ERR_INTERNAL,
         {},
         "[ERR] Unknown node \"" + no_close + "\" value requested.",
         true},
        {"empty name, no file",
         entry("", "algorithm"),
         {},
         SR_ERR_IO,
         {},
         not_accessed(".pub.pem"),
         true},
        {"empty name, file present",
         entry("", "algorithm"),
         {".pub.pem"},
         SR_ERR_OK,
         "rsa",
         "",
         true},
        {"unknown leaf, no file",
         entry("k1", "name"),
         {},
         SR_ERR_IO,
         {},
         not_accessed("k1.pub.pem"),
         true},
        {"unknown leaf, file present",
         entry("k1", "name"),
         {"k1.pub.pem"},
         SR_ERR_INTERNAL,
         {},
         "[ERR] Unknown node \"" + entry("k1", "name") + "\" value requested.",
         true},
        {"algorithm, no file",
         entry("k1", "algorithm"),
         {"k2.pub.pem"},
         SR_ERR_IO,
         {},
         not_accessed("k1.pub.pem"),
         true},
        {"algorithm", entry("k1", "algorithm"), {"k1.pub.pem"}, SR_ERR_OK, "rsa", "", true},
        {"only the ending counts",
         entry("k1", "x/other-algorithm"),
         {"k1.pub.pem"},
         SR_ERR_OK,
         "rsa",
         "",
         true},
        {"the first marker names the key",
         entry("k1", "x") + "/private-key[name='k2']/algorithm",
         {"k1.pub.pem"},
         SR_ERR_OK,
         "rsa",
         "",
         true},
        {"key-length, no file",
         entry("k1", "key-length"),
         {},
         SR_ERR_IO,
         {},
         not_accessed("k1.pub.pem"),
         true,
         1},
        // The body AB is not base64: no length (see test_pubkey.cpp).
        {"key-length",
         entry("k1", "key-length"),
         {"k1.pub.pem"},
         SR_ERR_IO,
         {},
         not_pem("k1.pub.pem"),
         true,
         1,
         0},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.what);
        cftest::clear_key_dir();
        for (const auto &f : c.files)
            put_key_file(f, header + "AB\n" + footer + "\n");
        testsys::reset();
        cftest::set_levels(3, 0);
        answer a = ask(c.xpath);
        std::vector<std::string> lines = {inf(c.xpath)};
        if (!c.err.empty())
            lines.push_back(c.err);
        EXPECT_THAT(a.lines, ElementsAreArray(lines));
        EXPECT_EQ(testsys::calls(testsys::op::fstatat), c.accesses >= 0   ? c.accesses
                                                        : c.reaches_files ? 1
                                                                          : 0);
        EXPECT_EQ(testsys::calls(testsys::op::openat), c.opens);
        if (!c.reaches_files) {
            EXPECT_EQ(testsys::calls(testsys::op::alloc), 0);
        }
        if (c.value) {
            expect_value(a, c.xpath, SR_IDENTITYREF_T, *c.value);
        } else {
            EXPECT_EQ(a.rc, c.rc);
            EXPECT_TRUE(a.untouched());
        }
    }
}

// A named pipe or a folder where the public key file should be is refused
// at once, without reading; the pipe has no writer, so a blocking open
// would never return (the alarm ends the test program then).
TEST_F(State, FileThatIsNotRegular)
{
    for (const auto &[kind, leaf] : {std::pair{"pipe", "public-key"},
                                     {"folder", "public-key"},
                                     {"pipe", "key-length"},
                                     {"folder", "key-length"}}) {
        SCOPED_TRACE(std::string(kind) + ", " + leaf);
        const std::string xpath = entry("k1", leaf);
        cftest::clear_key_dir();
        const std::string file = cftest::key_path("k1.pub.pem");
        if (kind == std::string("pipe"))
            ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
        else
            ASSERT_TRUE(std::filesystem::create_directory(file));
        testsys::reset();
        cftest::set_levels(3, 0);
        alarm(30);
        answer a = ask(xpath);
        alarm(0);
        expect_refused(a, xpath, not_pem("k1.pub.pem"));
        EXPECT_EQ(testsys::calls(testsys::op::read), 0);
        EXPECT_EQ(testsys::calls(testsys::op::close), 1);

        // It exists, which is all the other leaves ask.
        a = ask(entry("k1", "algorithm"));
        expect_value(a, entry("k1", "algorithm"), SR_IDENTITYREF_T, "rsa");
    }
}

// A public key file over 64 KiB is refused as not a public key before a
// buffer is allocated for it or a byte is read; one of exactly 64 KiB is
// read whole.
TEST_F(State, FileOverTheSizeCap)
{
    const std::string xpath = entry("k1", "public-key");
    for (const size_t size : {size_t{65536}, size_t{65537}, size_t{1} << 21}) {
        SCOPED_TRACE(size);
        // Lines of 64 base64 characters, the last one ended where the file
        // reaches its size.
        std::string body;
        const size_t body_size = size - header.size() - footer.size() - 1;
        while (body.size() < body_size)
            body += body.size() % 65 == 64 ? '\n' : 'A';
        body.back() = '\n';
        put_key_file("k1.pub.pem", header + body + footer + "\n");
        testsys::reset();
        cftest::set_levels(3, 0);
        answer a = ask(xpath);
        const bool whole = size <= 65536;
        expect_public_key(a, xpath,
                          whole ? std::optional(body.substr(0, body.size() - 1)) : std::nullopt,
                          not_pem("k1.pub.pem"));
        if (!whole) {
            EXPECT_EQ(testsys::calls(testsys::op::alloc), 3); // path, record, its path copy
            EXPECT_EQ(testsys::calls(testsys::op::read), 0);
        }
        EXPECT_EQ(testsys::calls(testsys::op::close), 1);
    }
}

// Each allocation of a request, failed in turn: 2, nothing handed back, and
// every record already made released through the host.
TEST_F(State, EachAllocationFailing)
{
    put_key_file("k1.pub.pem", keytest::pem("PUBLIC KEY", keytest::rsa_spki(512)));
    const std::string here_nomem = "[ERR] Memory allocation failed (cofferbox.cpp:N).";
    struct leaf_case {
        std::string leaf;
        std::vector<std::vector<std::string>> errs; // per failed allocation, in order
    };
    const std::vector<std::vector<std::string>> read_from_file = {
        {here_nomem},
        {nomem},
        {nomem}, // the path copy, found missing after a good reading
        {"[ERR] Memory allocation error (Cannot allocate memory).", nomem}};
    const leaf_case table[] = {
        {"algorithm", {{here_nomem}, {nomem}, {nomem}, {nomem}}},
        {"public-key", read_from_file},
        {"key-length", read_from_file},
    };
    for (const auto &c : table) {
        const std::string xpath = entry("k1", c.leaf);
        testsys::reset();
        answer a = ask(xpath);
        const int allocations = testsys::calls(testsys::op::alloc);
        ASSERT_EQ(a.rc, SR_ERR_OK) << c.leaf;
        sr_free_val(a.values);
        ASSERT_EQ(allocations, static_cast<int>(c.errs.size())) << c.leaf;
        for (int n = 1; n <= allocations; ++n) {
            SCOPED_TRACE(c.leaf + " allocation " + std::to_string(n));
            testsys::reset();
            testsys::fail_nth(testsys::op::alloc, n, ENOMEM);
            const int freed_before = free_val_calls();
            a = ask(xpath);
            EXPECT_EQ(a.rc, SR_ERR_NOMEM);
            EXPECT_TRUE(a.untouched());
            std::vector<std::string> lines = {inf(xpath)};
            lines.insert(lines.end(), c.errs[n - 1].begin(), c.errs[n - 1].end());
            EXPECT_THAT(a.lines, ElementsAreArray(lines));
            // The record is the second allocation; from then on it is released.
            EXPECT_EQ(free_val_calls() - freed_before, n >= 3 ? 1 : 0);
            EXPECT_EQ(testsys::calls(testsys::op::openat), testsys::calls(testsys::op::close));
        }
    }
}

// Opening, querying or reading the file failing: 6 after the failure's own
// line; the leaves that need only the file's existence still answer.
TEST_F(State, FileOperationsFailing)
{
    put_key_file("k1.pub.pem", header + "AB\n" + footer + "\n");
    const std::string file = cftest::key_path("k1.pub.pem");
    struct io_case {
        testsys::op o;
        int nth, err;
        std::string line;
    };
    const io_case table[] = {
        {testsys::op::openat, 1, EACCES,
         "[ERR] Opening the file \"" + file + "\" failed (Permission denied)."},
        {testsys::op::fstat, 1, EIO, reading_failed("k1.pub.pem", "Input/output error")},
        {testsys::op::read, 1, EIO, reading_failed("k1.pub.pem", "Input/output error")},
        {testsys::op::read, 2, EISDIR, reading_failed("k1.pub.pem", "Is a directory")},
    };
    // The two leaves read from the file.
    for (const char *leaf : {"public-key", "key-length"}) {
        const std::string xpath = entry("k1", leaf);
        for (const auto &c : table) {
            SCOPED_TRACE(std::string(leaf) + ": " + c.line);
            testsys::reset();
            cftest::set_levels(3, 0);
            testsys::fail_nth(c.o, c.nth, c.err);
            const int freed_before = free_val_calls();
            answer a = ask(xpath);
            expect_refused(a, xpath, c.line);
            EXPECT_EQ(testsys::calls(testsys::op::close), c.o == testsys::op::openat ? 0 : 1);
            EXPECT_EQ(free_val_calls() - freed_before, 1);
        }
    }

    testsys::reset();
    testsys::fail_always(testsys::op::openat, EACCES);
    answer a = ask(entry("k1", "algorithm"));
    expect_value(a, entry("k1", "algorithm"), SR_IDENTITYREF_T, "rsa");
    EXPECT_EQ(testsys::calls(testsys::op::openat), 0);
}

// Both sinks, each by its own level: the INF line only from 3 on.
TEST_F(State, LinesReachBothSinks)
{
    put_key_file("k1.pub.pem", header + "AB\n" + footer);
    const std::string xpath = entry("k1", "public-key");
    const std::string err = not_pem("k1.pub.pem");
    testsys::reset();
    cftest::set_levels(3, 1);
    EXPECT_EQ(ask(xpath).rc, SR_ERR_IO);
    EXPECT_THAT(cftest::stderr_and_syslog(),
                ElementsAre("stderr " + inf(xpath), "stderr " + err, "syslog 3 " + err));
}

} // namespace
