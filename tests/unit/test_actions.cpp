// The generate-private-key and load-private-key actions.
#include <errno.h>
#include <inttypes.h>
#include <gmock/gmock.h>
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "cofferbox/cofferbox.h"
#include "cofferbox/keystore.h"
#include "cofferbox/registration.h"
#include "action_input.h"
#include "keys_helpers.h"
#include "pem_text.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using keytest::pair_state;
using keytest::tool_env;

constexpr char gen_path[] = "/ietf-keystore:keystore/private-keys/generate-private-key";
constexpr char load_path[] = "/ietf-keystore:keystore/private-keys/load-private-key";
const std::string header = "-----BEGIN RSA PRIVATE KEY-----\n";
const std::string footer = "\n-----END RSA PRIVATE KEY-----\n";
const std::string priv_path = cftest::key_path("k1.pem");

using cftest::algorithm;
using cftest::key_length;
using cftest::name;
using cftest::private_key;

std::string openssl(const std::string &args)
{
    return cftest::run_command(REAL_OPENSSL " " + args);
}

class Actions : public cftest::PluginTest {
  protected:
    void SetUp() override
    {
        cftest::PluginTest::SetUp();
        ASSERT_EQ(sr_plugin_init_cb(fakehost::session(), &ctx), SR_ERR_OK);
        testsys::reset();
    }
    void TearDown() override
    {
        // A test's hooks and faults end with its body, whose locals they
        // may hold: the stop runs without them.
        testsys::reset();
        sr_plugin_cleanup_cb(fakehost::session(), ctx);
        cftest::PluginTest::TearDown();
    }

    // Calls the action as the host would; the output is never written.
    int call(const char *path, const std::vector<sr_node_t> &input)
    {
        const auto cb = path == gen_path ? cf_privkey_gen_cb : cf_privkey_load_cb;
        const int rc = cftest::call_action(cb, path, input, ctx);
        cf::key_removals_wait(); // what the replacement removes after the reply
        return rc;
    }
    int gen(const std::vector<sr_node_t> &input) { return call(gen_path, input); }
    int load(const std::vector<sr_node_t> &input) { return call(load_path, input); }

    // The names that registrations have committed to startup so far.
    static std::vector<std::string> registered()
    {
        cf_privkey_add_wait_all();
        return fakehost::committed_names(SR_DS_STARTUP);
    }
    // The registrations that began: each first switches to running (a
    // thread count would take in a replacement's removals too).
    static int registrations_started()
    {
        cf_privkey_add_wait_all();
        const auto calls = fakehost::calls();
        return static_cast<int>(std::count_if(calls.begin(), calls.end(), [](const auto &c) {
            return c.op == "sr_session_switch_ds" && c.args.at(1) == std::to_string(SR_DS_RUNNING);
        }));
    }

    void *ctx = nullptr;
};

// ----------------------------------------------------------------------------
// Input checks

struct refused {
    const char *what;
    std::vector<sr_node_t> input;
};

void expect_refused_untouched(const pair_state &old, const std::string &line)
{
    EXPECT_THAT(cftest::stderr_and_syslog(), ElementsAre("stderr " + line, "syslog 3 " + line));
    EXPECT_EQ(testsys::calls(testsys::op::alloc), 0);
    EXPECT_EQ(testsys::calls(testsys::op::openat), 0);
    EXPECT_EQ(testsys::calls(testsys::op::spawn), 0);
    EXPECT_EQ(keytest::snapshot("k1"), old);
    EXPECT_THAT(keytest::key_dir_files(), ElementsAre("k1.pem", "k1.pub.pem"));
}

TEST_F(Actions, LoadInputRefused)
{
    const pair_state old = keytest::put_old_pair("k1");
    const refused table[] = {
        {"no node", {}},
        {"one node", {name("k1")}},
        {"three nodes", {name("k1"), private_key("QUJD"), private_key("QUJD")}},
        {"nodes swapped", {private_key("QUJD"), name("k1")}},
        {"name of another type", {algorithm("k1"), private_key("QUJD")}},
        {"key of another type", {name("k1"), name("QUJD")}},
        {"key as a number", {name("k1"), key_length(5)}},
        {"name with /", {name("a/b"), private_key("QUJD")}},
        {"name with '", {name("o'k"), private_key("QUJD")}},
        {"name without text", {name(nullptr), private_key("QUJD")}},
        {"key without text", {name("k1"), private_key(nullptr)}},
    };
    for (const auto &r : table) {
        SCOPED_TRACE(r.what);
        testsys::reset();
        cftest::set_levels(3, 3); // an INF line would show
        EXPECT_EQ(load(r.input), SR_ERR_INTERNAL);
        expect_refused_untouched(old, "[ERR] Unexpected input from sysrepo.");
    }
    EXPECT_THAT(registered(), IsEmpty());
}

TEST_F(Actions, GenerateInputRefused)
{
    const pair_state old = keytest::put_old_pair("k1");
    const std::string unexpected = "[ERR] Unexpected input from sysrepo.";
    const std::string not_rsa = "[ERR] Generating EC private keys not supported yet.";
    const auto too_long = [](uint32_t bits) {
        return "[ERR] Key length " + std::to_string(bits) + " not supported (at most 16384 bits).";
    };
    struct gen_refused {
        const char *what;
        std::vector<sr_node_t> input;
        int rc;
        std::string line;
    };
    const gen_refused table[] = {
        {"no node", {}, SR_ERR_INTERNAL, unexpected},
        {"one node", {name("k1")}, SR_ERR_INTERNAL, unexpected},
        {"algorithm of another type", {name("k1"), name("rsa")}, SR_ERR_INTERNAL, unexpected},
        {"name of another type",
         {private_key("k1"), algorithm("rsa")},
         SR_ERR_INTERNAL,
         unexpected},
        {"nodes swapped", {algorithm("rsa"), name("k1")}, SR_ERR_INTERNAL, unexpected},
        {"third node not a number",
         {name("k1"), algorithm("rsa"), name("2048")},
         SR_ERR_INTERNAL,
         unexpected},
        {"third node not a number, other algorithm",
         {name("k1"), algorithm("ecc"), private_key("x")},
         SR_ERR_INTERNAL,
         unexpected},
        {"name with /, other algorithm",
         {name("a/b"), algorithm("secp256r1")},
         SR_ERR_INTERNAL,
         unexpected},
        {"name with '",
         {name("o'k"), algorithm("rsa"), key_length(1024)},
         SR_ERR_INTERNAL,
         unexpected},
        {"name without text", {name(nullptr), algorithm("rsa")}, SR_ERR_INTERNAL, unexpected},
        {"algorithm without text", {name("k1"), algorithm(nullptr)}, SR_ERR_INTERNAL, unexpected},
        // Every algorithm but "rsa" itself.
        {"algorithm 'RSA'",
         {name("k1"), algorithm("RSA"), key_length(2048)},
         SR_ERR_UNSUPPORTED,
         not_rsa},
        {"algorithm 'secp256r1'",
         {name("k1"), algorithm("secp256r1"), key_length(2048)},
         SR_ERR_UNSUPPORTED,
         not_rsa},
        {"algorithm ''",
         {name("k1"), algorithm(""), key_length(2048)},
         SR_ERR_UNSUPPORTED,
         not_rsa},
        {"algorithm 'rsa '",
         {name("k1"), algorithm("rsa "), key_length(2048)},
         SR_ERR_UNSUPPORTED,
         not_rsa},
        {"algorithm ' rsa'",
         {name("k1"), algorithm(" rsa"), key_length(2048)},
         SR_ERR_UNSUPPORTED,
         not_rsa},
        {"algorithm 'ietf-keystore:rsa'",
         {name("k1"), algorithm("ietf-keystore:rsa"), key_length(2048)},
         SR_ERR_UNSUPPORTED,
         not_rsa},
        {"algorithm 'rsa2048'",
         {name("k1"), algorithm("rsa2048"), key_length(2048)},
         SR_ERR_UNSUPPORTED,
         not_rsa},
        // Key lengths beyond what OpenSSL can use: the key tool would hold
        // the host's thread for hours making a key that no public-key
        // operation accepts.
        {"16385 bits",
         {name("k1"), algorithm("rsa"), key_length(16385)},
         SR_ERR_UNSUPPORTED,
         too_long(16385)},
        {"100000 bits",
         {name("k1"), algorithm("rsa"), key_length(100000)},
         SR_ERR_UNSUPPORTED,
         too_long(100000)},
        {"4294967295 bits",
         {name("k1"), algorithm("rsa"), key_length(4294967295u)},
         SR_ERR_UNSUPPORTED,
         too_long(4294967295u)},
    };
    for (const auto &r : table) {
        SCOPED_TRACE(r.what);
        testsys::reset();
        cftest::set_levels(3, 3); // an INF line would show
        EXPECT_EQ(gen(r.input), r.rc);
        expect_refused_untouched(old, r.line);
    }
    EXPECT_THAT(registered(), IsEmpty());
}

// A body that is not base64 text, or too long, is refused before anything
// is allocated or written, with a line naming the key.
TEST_F(Actions, LoadBodyRefused)
{
    const pair_state old = keytest::put_old_pair("k1");
    const std::string not_base64 = "[ERR] Private key \"k1\" not loaded: not base64 text at byte ";
    struct body_case {
        const char *what;
        std::string body;
        std::string err;
    };
    const body_case table[] = {
        {"one character", "A", not_base64 + "1."},
        {"a group cut short", "QUJDREV", not_base64 + "7."},
        {"a blank", "QU JD", not_base64 + "2."},
        {"a tab", "QUJD\tREVG", not_base64 + "4."},
        {"a carriage return alone", "QUJD\rREVG", not_base64 + "4."},
        {"padding inside", "QQ==QUJD", not_base64 + "4."},
        {"padding too early", "Q===", not_base64 + "1."},
        {"the URL alphabet", "QU-_", not_base64 + "2."},
        {"a byte above 127", "QUJD\xc3\xa9", not_base64 + "4."},
        {"the armour sent along",
         "-----BEGIN RSA PRIVATE KEY-----\nQUJD\n-----END RSA PRIVATE KEY-----", not_base64 + "0."},
        {"encryption headers", "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\nQUJD",
         not_base64 + "4."},
        {"over 64 KiB", std::string(65540, 'Q'),
         "[ERR] Private key \"k1\" not loaded: its text is over 65536 bytes."},
        {"over 64 KiB with its line feeds", keytest::wrapped(std::string(64640, 'Q'), 64),
         "[ERR] Private key \"k1\" not loaded: its text is over 65536 bytes."},
    };
    const std::string inf = "[INF] Only RSA keys can be loaded, key presumed to be RSA.";
    for (const auto &c : table) {
        SCOPED_TRACE(c.what);
        testsys::reset();
        cftest::set_levels(3, 3);
        EXPECT_EQ(load({name("k1"), private_key(c.body.c_str())}), SR_ERR_IO);
        EXPECT_THAT(cftest::stderr_and_syslog(),
                    ElementsAre("stderr " + inf, "syslog 6 " + inf, "stderr " + c.err,
                                "syslog 3 " + c.err));
        EXPECT_EQ(testsys::calls(testsys::op::alloc), 0);
        EXPECT_EQ(testsys::calls(testsys::op::openat), 0);
        EXPECT_EQ(testsys::calls(testsys::op::spawn), 0);
        EXPECT_EQ(keytest::snapshot("k1"), old);
        EXPECT_THAT(keytest::key_dir_files(), ElementsAre("k1.pem", "k1.pub.pem"));
    }
    EXPECT_THAT(registered(), IsEmpty());
}

// Names that the schema lets through but that can't be keys, refused by both
// actions like "/" and "'": control bytes (they would forge log lines) and
// an ending ".pub" (key "x.pub" would share x.pub.pem with key "x").
TEST_F(Actions, NamesThatCantBeKeysAreRefused)
{
    const pair_state old = keytest::put_old_pair("k1");
    const char *const names[] = {"k1.pub",  ".pub",   "a\nb",    "a\rb",
                                 "\x1b[2J", "tab\tx", "del\x7f", "\x01"};
    for (const char *n : names) {
        for (bool generate : {false, true}) {
            SCOPED_TRACE(testing::PrintToString(std::string(n)) +
                         (generate ? " generate" : " load"));
            testsys::reset();
            cftest::set_levels(3, 3);
            EXPECT_EQ(generate ? gen({name(n), algorithm("secp256r1")})
                               : load({name(n), private_key("QUJD")}),
                      SR_ERR_INTERNAL);
            expect_refused_untouched(old, "[ERR] Unexpected input from sysrepo.");
        }
    }
    EXPECT_THAT(registered(), IsEmpty());
}

// ----------------------------------------------------------------------------
// The key tool's argument vectors (the fake tool records them)

class ActionsFakeTool : public Actions {
  protected:
    void SetUp() override
    {
        Actions::SetUp();
        // Right before each run: none of the plug-in's descriptors on the
        // key files may reach the tool.
        testsys::before(testsys::op::spawn, [&] {
            const auto fds = keytest::scan_key_dir_fds();
            open_at_spawn.push_back(fds.open);
            inheritable_at_spawn += fds.inheritable;
        });
    }
    tool_env tool{"exit:0"};
    std::vector<int> open_at_spawn;
    int inheritable_at_spawn = 0;
};

TEST_F(ActionsFakeTool, GenerateRuns)
{
    struct gen_case {
        const char *what;
        std::vector<sr_node_t> input;
        std::optional<std::string> length; // the argument after the path
    };
    const gen_case table[] = {
        {"no length", {name("k1"), algorithm("rsa")}, std::nullopt},
        {"2048 bits", {name("k1"), algorithm("rsa"), key_length(2048)}, "2048"},
        {"0 bits", {name("k1"), algorithm("rsa"), key_length(0)}, "0"},
        {"largest length", {name("k1"), algorithm("rsa"), key_length(16384)}, "16384"},
        {"four nodes: no length",
         {name("k1"), algorithm("rsa"), key_length(1024), private_key("x")},
         std::nullopt},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.what);
        unlink(tool_env::log_path().c_str());
        EXPECT_EQ(gen(c.input), SR_ERR_OK);
        // Its registration ends (it syncs the key directory) before the
        // next key tool starts.
        cf_privkey_add_wait_all();
        const auto runs = tool_env::runs();
        ASSERT_EQ(runs.size(), 2u);
        ASSERT_GE(runs[0].size(), 3u);
        const std::string staged_priv = runs[0][2];
        EXPECT_TRUE(keytest::is_stage_name(staged_priv)) << staged_priv;
        std::vector<std::string> want = {"genrsa", "-out", staged_priv};
        if (c.length)
            want.push_back(*c.length);
        EXPECT_EQ(runs[0], want);
        ASSERT_EQ(runs[1].size(), 6u);
        EXPECT_THAT(runs[1], ElementsAre("rsa", "-pubout", "-in", staged_priv, "-out", runs[1][5]));
        EXPECT_TRUE(keytest::is_stage_name(runs[1][5])) << runs[1][5];
        EXPECT_NE(runs[1][5], staged_priv);
        // The staged pair became the key's pair.
        EXPECT_THAT(keytest::key_dir_files(), ElementsAre("k1.pem", "k1.pub.pem"));
        EXPECT_EQ(cftest::mode_of(priv_path), 0600u);
    }
    EXPECT_THAT(registered(), ElementsAre("k1", "k1", "k1", "k1", "k1"));
    EXPECT_THAT(open_at_spawn, ::testing::Each(2));
    EXPECT_EQ(inheritable_at_spawn, 0);
}

// The stored file is a standard PEM file whatever the body's line breaks:
// base64 lines of 64 characters, each ended by a line feed, under the label
// of the body's DER.
TEST_F(ActionsFakeTool, LoadWritesTheKeyExactlyAndDerives)
{
    keytest::umask_guard um(0);
    using keytest::raw;
    using keytest::wrapped;
    const std::string p1 = "-----BEGIN RSA PRIVATE KEY-----\n",
                      p1_end = "-----END RSA PRIVATE KEY-----\n";
    const std::string p8 = "-----BEGIN PRIVATE KEY-----\n", p8_end = "-----END PRIVATE KEY-----\n";
    const std::string q64(64, 'Q'), big(5000, 'Q'), largest(65536, 'Q');
    // The first bytes of a PKCS #8 PrivateKeyInfo (SEQUENCE, INTEGER 0,
    // SEQUENCE) and of a PKCS #1 RSAPrivateKey (SEQUENCE, INTEGER 0, INTEGER).
    const std::string pkcs8 =
        keytest::base64(raw("\x30\x82\x02\x76\x02\x01\x00\x30\x0d\x06\x09\x2a"));
    const std::string pkcs1 =
        keytest::base64(raw("\x30\x82\x02\x5c\x02\x01\x00\x02\x81\x81\x00\xc3"));
    ASSERT_EQ(pkcs8, "MIICdgIBADANBgkq");
    ASSERT_EQ(pkcs1, "MIICXAIBAAKBgQDD");
    const std::string spki = keytest::base64(keytest::rsa_spki(512));
    struct body_case {
        const char *what;
        std::string body, file;
    };
    const body_case table[] = {
        {"empty", "", p1 + p1_end},
        {"line feeds alone", "\n\r\n\n", p1 + p1_end},
        {"one group", "QUJD",
         "-----BEGIN RSA PRIVATE KEY-----\nQUJD\n-----END RSA PRIVATE KEY-----\n"},
        {"padded", "QUI=", p1 + "QUI=\n" + p1_end},
        {"one line of 64", q64, p1 + q64 + "\n" + p1_end},
        {"a line and a group", q64 + "QUJD", p1 + q64 + "\nQUJD\n" + p1_end},
        {"lines of 76", wrapped(q64 + q64 + "QUJD", 76),
         p1 + q64 + "\n" + q64 + "\nQUJD\n" + p1_end},
        {"CR LF lines", wrapped(q64 + "QUJD", 4, "\r\n"), p1 + q64 + "\nQUJD\n" + p1_end},
        {"more than a stream buffer", big, p1 + wrapped(big, 64) + p1_end},
        {"the largest body", largest, p1 + wrapped(largest, 64) + p1_end},
        {"PKCS #8", pkcs8, p8 + pkcs8 + "\n" + p8_end},
        {"PKCS #8 in lines of 4", wrapped(pkcs8, 4), p8 + pkcs8 + "\n" + p8_end},
        {"PKCS #1", pkcs1, p1 + pkcs1 + "\n" + p1_end},
        {"a public key: the key tool judges", spki, p1 + wrapped(spki, 64) + p1_end},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.what);
        unlink(tool_env::log_path().c_str());
        testsys::clear_logs();
        cftest::set_levels(3, 3);
        EXPECT_EQ(load({name("k1"), private_key(c.body.c_str())}), SR_ERR_OK);
        // Its registration ends (it syncs the key directory) before the
        // next key tool starts.
        cf_privkey_add_wait_all();
        EXPECT_EQ(cftest::slurp(priv_path), c.file);
        EXPECT_EQ(cftest::mode_of(priv_path), 0600u);
        const auto runs = tool_env::runs();
        ASSERT_EQ(runs.size(), 1u);
        ASSERT_EQ(runs[0].size(), 6u);
        EXPECT_THAT(runs[0], ElementsAre("rsa", "-pubout", "-in", runs[0][3], "-out", runs[0][5]));
        EXPECT_TRUE(keytest::is_stage_name(runs[0][3]) && keytest::is_stage_name(runs[0][5]));
        EXPECT_THAT(keytest::key_dir_files(), ElementsAre("k1.pem", "k1.pub.pem"));
        const std::string inf = "[INF] Only RSA keys can be loaded, key presumed to be RSA.";
        EXPECT_THAT(cftest::stderr_and_syslog(), ElementsAre("stderr " + inf, "syslog 6 " + inf));
    }
    EXPECT_EQ(registered().size(), std::size(table));
    EXPECT_THAT(open_at_spawn, ::testing::Each(2));
    EXPECT_EQ(inheritable_at_spawn, 0);
}

// Staging names are short, so a key name is limited only by its own files.
TEST_F(ActionsFakeTool, LongKeyNames)
{
    cftest::set_levels(1, 0);
    const std::string longest(255 - strlen(".pub.pem"), 'n'), too_long = longest + "n";
    EXPECT_EQ(load({name(longest.c_str()), private_key("QUJD")}), SR_ERR_OK);
    EXPECT_EQ(gen({name(longest.c_str()), algorithm("rsa")}), SR_ERR_OK);
    EXPECT_THAT(keytest::key_dir_files(), ElementsAre(longest + ".pem", longest + ".pub.pem"));
    cftest::clear_key_dir();
    // One byte more: refused before any key tool runs or anything is made.
    unlink(tool_env::log_path().c_str());
    testsys::reset();
    EXPECT_EQ(load({name(too_long.c_str()), private_key("QUJD")}), SR_ERR_IO);
    EXPECT_EQ(gen({name(too_long.c_str()), algorithm("rsa")}), SR_ERR_IO);
    const std::string line = "[ERR] Failed to write to \"" + cftest::key_path(too_long + ".pem") +
                             "\" (File name too long).";
    EXPECT_THAT(testsys::stderr_lines(), ElementsAre(line, line));
    EXPECT_THAT(tool_env::runs(), IsEmpty());
    EXPECT_EQ(testsys::calls(testsys::op::openat), 0);
    EXPECT_THAT(keytest::key_dir_files(), IsEmpty());
    EXPECT_THAT(registered(), ElementsAre(longest, longest));
}

// The "VmFlags:" of the mapping that holds `p` in /proc/self/smaps, or "".
std::string mapping_flags(const void *p)
{
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<uintptr_t>(p);
    bool in_it = false;
    for (std::string line; std::getline(smaps, line);) {
        uintptr_t from = 0, to = 0;
        char perms[5];
        if (sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s", &from, &to, perms) == 3)
            in_it = from <= at && at < to;
        else if (in_it && line.rfind("VmFlags:", 0) == 0)
            return line;
    }
    return "";
}

// The load's file is buffered whole in pages of the stage's own, left out
// of core dumps, and reaches the staging file in one write, before the key
// tool runs; those pages are wiped before they go, so that no key material
// is left in memory.
TEST_F(ActionsFakeTool, LoadWritesItsFileOnceFromAWipedBuffer)
{
    const std::string body = "c2VjcmV0IGtleSBtYXRlcmlhbA==";
    const std::string file = header + body + "\n" + "-----END RSA PRIVATE KEY-----\n";
    const auto staged_size = [] {
        size_t size = 0; // the public one is empty
        for (const auto &f : keytest::key_dir_files())
            if (keytest::is_stage_name(f))
                size = std::max(size, cftest::slurp(cftest::key_path(f)).size());
        return size;
    };
    std::vector<size_t> at_fwrite, at_spawn;
    testsys::before(testsys::op::fwrite, [&] { at_fwrite.push_back(staged_size()); });
    testsys::before(testsys::op::spawn, [&] { at_spawn.push_back(staged_size()); });
    // The buffer: the allocation just before the stream's. Once the stream
    // is closed, the stage's next call (the public staging file's close)
    // finds it wiped and not yet freed.
    const char *last = nullptr, *buffer = nullptr;
    size_t last_size = 0;
    testsys::on_malloc([&](void *p, size_t size) {
        last = static_cast<const char *>(p);
        last_size = size;
    });
    std::string flags; // of the buffer's mapping
    testsys::before(testsys::op::fdopen, [&] {
        ASSERT_GE(last_size, file.size());
        buffer = last;
        flags = mapping_flags(buffer);
    });
    bool closed = false;
    std::string at_close;
    testsys::before(testsys::op::fclose, [&] { closed = true; });
    testsys::before(testsys::op::close, [&] {
        if (closed && buffer && at_close.empty())
            at_close.assign(buffer, file.size());
    });
    EXPECT_EQ(load({name("k1"), private_key(body.c_str())}), SR_ERR_OK);
    EXPECT_THAT(at_fwrite, ElementsAre(0u, 0u, 0u));
    EXPECT_THAT(at_spawn, ElementsAre(file.size()));
    ASSERT_NE(buffer, nullptr);
    // "dd": MADV_DONTDUMP. qemu-user takes the advice without passing it on
    // to its own mappings, so only a native run can tell.
    if (!getenv("CF_TEST_EMULATOR")) {
        EXPECT_THAT(flags + " ", ::testing::HasSubstr(" dd "))
            << "its pages may show in a core dump";
    }
    EXPECT_EQ(at_close, std::string(file.size(), '\0'));
    EXPECT_EQ(cftest::slurp(priv_path), file);
}

// ----------------------------------------------------------------------------
// With the real openssl program

class ActionsOpenssl : public Actions {
  protected:
    tool_env tool{"openssl"};
};

TEST_F(ActionsOpenssl, GeneratedKeyHasTheAskedLength)
{
    keytest::umask_guard um(0);
    struct length_case {
        std::vector<sr_node_t> input;
        const char *want;
    };
    const length_case table[] = {
        {{name("k1"), algorithm("rsa"), key_length(1024)}, "Private-Key: (1024 bit"},
        {{name("k1"), algorithm("rsa")}, "Private-Key: (2048 bit"}, // the tool's default
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(gen(c.input), SR_ERR_OK);
        EXPECT_THAT(openssl("rsa -noout -text -in " + priv_path + " 2>&1"),
                    ::testing::HasSubstr(c.want));
        EXPECT_EQ(cftest::mode_of(priv_path), 0600u);
        const std::string pub = cftest::slurp(cftest::key_path("k1.pub.pem"));
        EXPECT_EQ(pub, openssl("rsa -pubout -in " + priv_path + " 2>/dev/null"));
        EXPECT_THAT(pub, ::testing::StartsWith("-----BEGIN PUBLIC KEY-----\n"));
        EXPECT_THAT(keytest::key_dir_files(), ElementsAre("k1.pem", "k1.pub.pem"));
    }
    EXPECT_THAT(registered(), ElementsAre("k1", "k1"));
}

// A daemon often runs with its standard streams closed. Nothing that the
// key tool opens may land on them: openssl's "writing RSA key" on
// descriptor 2 would go into the public key file that it opened there.
TEST_F(ActionsOpenssl, HostWithoutStandardStreamsGetsCleanKeyFiles)
{
    struct closed_case {
        const char *what;
        std::vector<int> fds;
    };
    const closed_case table[] = {
        {"standard error closed", {2}},
        {"all three closed", {0, 1, 2}},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.what);
        cftest::clear_key_dir();
        std::vector<int> saved;
        for (int fd : c.fds) {
            saved.push_back(fcntl(fd, F_DUPFD_CLOEXEC, 10));
            close(fd);
        }
        const int rc = gen({name("k1"), algorithm("rsa"), key_length(1024)});
        for (size_t i = 0; i < c.fds.size(); ++i) {
            dup2(saved[i], c.fds[i]);
            close(saved[i]);
        }
        ASSERT_EQ(rc, SR_ERR_OK);
        const std::string pub = cftest::slurp(cftest::key_path("k1.pub.pem"));
        EXPECT_THAT(pub, ::testing::StartsWith("-----BEGIN PUBLIC KEY-----\n"));
        EXPECT_EQ(pub, openssl("rsa -pubout -in " + priv_path + " 2>/dev/null"));
        EXPECT_THAT(openssl("rsa -noout -text -in " + priv_path + " 2>&1"),
                    ::testing::HasSubstr("Private-Key: (1024 bit"));
        EXPECT_THAT(keytest::key_dir_files(), ElementsAre("k1.pem", "k1.pub.pem"));
    }
}

TEST_F(ActionsOpenssl, LoadedKeyAndItsPublicKey)
{
    keytest::umask_guard um(0);
    cftest::put(priv_path, "old", 0644); // replaced, and then exactly 0600
    const std::string pem = openssl("genrsa -traditional 1024 2>/dev/null");
    ASSERT_EQ(pem.compare(0, header.size(), header), 0) << pem;
    ASSERT_GT(pem.size(), header.size() + footer.size());
    ASSERT_EQ(pem.substr(pem.size() - footer.size()), footer);
    const std::string body = pem.substr(header.size(), pem.size() - header.size() - footer.size());

    EXPECT_EQ(load({name("k1"), private_key(body.c_str())}), SR_ERR_OK);
    EXPECT_EQ(cftest::slurp(priv_path), pem);
    EXPECT_EQ(cftest::mode_of(priv_path), 0600u);
    const std::string pub = cftest::slurp(cftest::key_path("k1.pub.pem"));
    EXPECT_EQ(pub, openssl("rsa -pubout -in " + priv_path + " 2>/dev/null"));
    EXPECT_THAT(pub, ::testing::StartsWith("-----BEGIN PUBLIC KEY-----\n"));
    EXPECT_THAT(registered(), ElementsAre("k1"));
}

// What OpenSSL writes, sent in any line layout, is stored as OpenSSL wrote
// it, byte for byte, and read by its tools; a key file already on disk in
// the former layout (one line under the PKCS #1 label) is left as it is.
TEST_F(ActionsOpenssl, LoadedKeysAreStandardPemFiles)
{
    keytest::umask_guard um(0);
    // The fixture's start came before the old files: stopped here, started below.
    sr_plugin_cleanup_cb(fakehost::session(), ctx);
    const std::string old_priv = cftest::key_path("k0.pem"),
                      old_pub = cftest::key_path("k0.pub.pem");
    {
        const std::string pkcs8 = openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024");
        cftest::put(old_priv,
                    "-----BEGIN RSA PRIVATE KEY-----\n" + cftest::pem_body_one_line(pkcs8) +
                        "\n-----END RSA PRIVATE KEY-----\n",
                    0600);
        cftest::put(old_pub, openssl("pkey -pubout -in " + old_priv), 0644);
    }
    const pair_state old = keytest::snapshot("k0");
    ASSERT_NE(old.pub, "");
    ASSERT_EQ(sr_plugin_init_cb(fakehost::session(), &ctx), SR_ERR_OK);
    struct kind {
        const char *what, *command, *label;
    };
    const kind kinds[] = {
        {"PKCS #1", "genrsa -traditional 1024", "RSA PRIVATE KEY"},
        {"PKCS #8", "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024", "PRIVATE KEY"},
    };
    const std::string state = "/ietf-keystore:keystore/private-keys/private-key[name='k1']/";
    for (const auto &k : kinds) {
        const std::string pem = openssl(std::string(k.command) + " 2>/dev/null");
        ASSERT_THAT(pem, ::testing::StartsWith("-----BEGIN " + std::string(k.label) + "-----\n"));
        const std::string b64 = cftest::pem_body_one_line(pem);
        ASSERT_GT(b64.size(), 800u);
        const std::pair<const char *, std::string> forms[] = {
            {"one line", b64},
            {"lines of 64", keytest::wrapped(b64, 64)},
            {"lines of 64, the last without its line feed",
             pem.substr(pem.find('\n') + 1, pem.rfind("\n-----END") - pem.find('\n') - 1)},
            {"lines of 76", keytest::wrapped(b64, 76)},
            {"CR LF lines", keytest::wrapped(b64, 64, "\r\n")},
        };
        for (const auto &[form, body] : forms) {
            SCOPED_TRACE(std::string(k.what) + ", " + form);
            ASSERT_EQ(load({name("k1"), private_key(body.c_str())}), SR_ERR_OK);
            EXPECT_EQ(cftest::slurp(priv_path), pem);
            const std::string quiet = " -in " + priv_path + " >/dev/null 2>&1";
            EXPECT_EQ(keytest::openssl_status("asn1parse -noout" + quiet), 0);
            EXPECT_EQ(keytest::openssl_status("rsa -check -noout" + quiet), 0);
            EXPECT_EQ(keytest::openssl_status("pkey -noout" + quiet), 0);
            EXPECT_EQ(cftest::slurp(cftest::key_path("k1.pub.pem")),
                      openssl("pkey -pubout -in " + priv_path + " 2>/dev/null"));
            sr_val_t *values = nullptr;
            size_t count = 0;
            ASSERT_EQ(fakehost::get_items(state + "key-length", &values, &count), SR_ERR_OK);
            ASSERT_EQ(count, 1u);
            EXPECT_EQ(values->data.uint32_val, 1024u);
            sr_free_val(values);
        }
    }
    sr_plugin_cleanup_cb(fakehost::session(), ctx);
    EXPECT_EQ(keytest::snapshot("k0"), old);
    ASSERT_EQ(sr_plugin_init_cb(fakehost::session(), &ctx), SR_ERR_OK);
    EXPECT_EQ(keytest::snapshot("k0"), old);
}

// A failed run fails the action: no registration, the old pair as it was.
TEST_F(ActionsOpenssl, FailedRunKeepsTheOldPair)
{
    struct failing {
        const char *what;
        bool generate;
        std::vector<sr_node_t> input;
        std::function<void()> arrange;
        int rc;
        std::string message;
        size_t runs; // tool runs that started
    };
    const failing table[] = {
        {"load of base64 text that is no key",
         false,
         {name("k1"), private_key("bm90IGEga2V5")}, // "not a key"
         [] {},
         SR_ERR_IO,
         "[ERR] Key tool \"rsa\" failed (exit status 1).",
         1},
        {"load, tool fails",
         false,
         {name("k1"), private_key("QUJD")},
         [] { tool_env::set_mode("exit:1"); },
         SR_ERR_IO,
         "[ERR] Key tool \"rsa\" failed (exit status 1).",
         1},
        {"load, tool killed",
         false,
         {name("k1"), private_key("QUJD")},
         [] { tool_env::set_mode("signal:9"); },
         SR_ERR_IO,
         "[ERR] Key tool \"rsa\" failed (signal 9).",
         1},
        {"load, no process",
         false,
         {name("k1"), private_key("QUJD")},
         [] { testsys::fail_nth(testsys::op::spawn, 1, EAGAIN); },
         SR_ERR_INTERNAL,
         "[ERR] Fork failed (Resource temporarily unavailable).",
         0},
        {"generate, tool fails",
         true,
         {name("k1"), algorithm("rsa")},
         [] { tool_env::set_mode("exit:3"); },
         SR_ERR_IO,
         "[ERR] Key tool \"genrsa\" failed (exit status 3).",
         1},
        {"generate, length refused",
         true,
         {name("k1"), algorithm("rsa"), key_length(1)},
         [] {},
         SR_ERR_IO,
         "[ERR] Key tool \"genrsa\" failed (exit status 1).",
         1},
        {"generate, derive killed",
         true,
         {name("k1"), algorithm("rsa"), key_length(1024)},
         [] {
             // The seam runs a copy of the hook each time: count outside it.
             testsys::before(testsys::op::spawn, [n = std::make_shared<int>(0)] {
                 if (++*n == 2)
                     tool_env::set_mode("signal:9");
             });
         },
         SR_ERR_IO,
         "[ERR] Key tool \"rsa\" failed (signal 9).",
         2},
        {"generate, no process",
         true,
         {name("k1"), algorithm("rsa")},
         [] { testsys::fail_nth(testsys::op::spawn, 1, ENOMEM); },
         SR_ERR_INTERNAL,
         "[ERR] Fork failed (Cannot allocate memory).",
         0},
        {"generate, no process to derive",
         true,
         {name("k1"), algorithm("rsa"), key_length(1024)},
         [] { testsys::fail_nth(testsys::op::spawn, 2, EAGAIN); },
         SR_ERR_INTERNAL,
         "[ERR] Fork failed (Resource temporarily unavailable).",
         1},
    };
    for (const auto &f : table) {
        SCOPED_TRACE(f.what);
        testsys::reset();
        cftest::clear_key_dir();
        cftest::set_levels(1, 1);
        tool_env::set_mode("openssl");
        unlink(tool_env::log_path().c_str());
        const pair_state old = keytest::put_old_pair("k1");
        f.arrange();
        EXPECT_EQ(f.generate ? gen(f.input) : load(f.input), f.rc);
        // The run's line first; after it, what a failing tool itself wrote.
        const auto lines = cftest::stderr_and_syslog();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 2),
                    ElementsAre("stderr " + f.message, "syslog 3 " + f.message));
        for (size_t i = 2; i < lines.size(); ++i)
            EXPECT_THAT(lines[i], ::testing::MatchesRegex(
                                      "(stderr|syslog 3) \\[ERR\\] Key tool \"[a-z]+\" on "
                                      "\"[^\"]+\" wrote: .+"));
        EXPECT_EQ(tool_env::runs().size(), f.runs);
        EXPECT_EQ(keytest::snapshot("k1"), old);
        EXPECT_THAT(keytest::key_dir_files(), ElementsAre("k1.pem", "k1.pub.pem"));
        EXPECT_EQ(registrations_started(), 0);
    }
}

TEST_F(ActionsOpenssl, MissingToolKeepsTheOldPair)
{
    CFTEST_NEEDS_SPAWN_ERRORS();
    testsys::set_tool_override("/nonexistent/openssl");
    cftest::set_levels(1, 0);
    const pair_state old = keytest::put_old_pair("k1");
    EXPECT_EQ(load({name("k1"), private_key("QUJD")}), SR_ERR_IO);
    EXPECT_EQ(gen({name("k1"), algorithm("rsa")}), SR_ERR_IO);
    EXPECT_THAT(testsys::stderr_lines(),
                ElementsAre("[ERR] Exec failed (No such file or directory).",
                            "[ERR] Exec failed (No such file or directory)."));
    EXPECT_EQ(keytest::snapshot("k1"), old);
    EXPECT_THAT(keytest::key_dir_files(), ElementsAre("k1.pem", "k1.pub.pem"));
    EXPECT_EQ(registrations_started(), 0);
}

// ----------------------------------------------------------------------------
// File and stream failures through the seam

struct seam_failure {
    const char *what;
    testsys::op op;
    int nth, err; // err 0: a short write
    std::string message;
    size_t runs;
};

class ActionsSeam : public ActionsFakeTool {
  protected:
    void check(bool generate, const std::vector<sr_node_t> &input, const seam_failure &f)
    {
        SCOPED_TRACE(f.what);
        testsys::reset();
        cftest::clear_key_dir();
        cftest::set_levels(1, 0);
        unlink(tool_env::log_path().c_str());
        const pair_state old = keytest::put_old_pair("k1");
        testsys::fail_nth(f.op, f.nth, f.err);
        EXPECT_EQ(generate ? gen(input) : load(input), SR_ERR_IO);
        EXPECT_THAT(testsys::stderr_lines(), ElementsAre(f.message));
        EXPECT_EQ(tool_env::runs().size(), f.runs);
        EXPECT_EQ(keytest::snapshot("k1"), old);
        EXPECT_THAT(keytest::key_dir_files(), ElementsAre("k1.pem", "k1.pub.pem"));
        EXPECT_EQ(keytest::scan_key_dir_fds().open, 0);
        EXPECT_EQ(registrations_started(), 0);
    }
};

std::string open_failed(const char *why)
{
    return "[ERR] Failed to open file \"" + priv_path + "\" for writing (" + why + ").";
}
std::string not_created(const char *why)
{
    return std::string("[ERR] Can't create files in the key directory \"" TEST_KEY_DIR "\" (") +
           why + ").";
}
std::string write_failed(const std::string &why)
{
    return "[ERR] Failed to write to \"" + priv_path + "\" (" + why + ").";
}

TEST_F(ActionsSeam, LoadFailures)
{
    using testsys::op;
    const seam_failure table[] = {
        {"private staging file not created", op::openat, 1, EACCES,
         not_created("Permission denied"), 0},
        {"public staging file not created", op::openat, 2, ENOSPC,
         not_created("No space left on device"), 0},
        {"private staging mode not set", op::fchmod, 1, EPERM,
         not_created("Operation not permitted"), 0},
        {"public staging mode not set", op::fchmod, 2, EPERM,
         not_created("Operation not permitted"), 0},
        {"no stream", op::fdopen, 1, ENOMEM, open_failed("Cannot allocate memory"), 0},
        {"header write fails", op::fwrite, 1, ENOSPC, write_failed("No space left on device"), 0},
        {"body write fails", op::fwrite, 2, EIO, write_failed("Input/output error"), 0},
        {"footer write fails", op::fwrite, 3, EFBIG, write_failed("File too large"), 0},
        {"header short", op::fwrite, 1, 0, write_failed("witten 16 instead 32"), 0},
        {"body short", op::fwrite, 2, 0, write_failed("witten 6 instead 13"), 0},
        {"footer short", op::fwrite, 3, 0, write_failed("witten 15 instead 30"), 0},
        {"flush fails", op::fflush, 1, EDQUOT, write_failed("Disk quota exceeded"), 0},
        {"private key not synced", op::fsync, 1, EIO, write_failed("Input/output error"), 1},
        // After the commit record's rename and the private key file's.
        {"public key not renamed", op::renameat, 3, EROFS, write_failed("Read-only file system"),
         1},
    };
    for (const auto &f : table)
        check(false, {name("k1"), private_key("0123456789ab")}, f);
}

TEST_F(ActionsSeam, GenerateFailures)
{
    using testsys::op;
    const std::string mode_failed = "[ERR] Changing private key permissions failed (";
    const seam_failure table[] = {
        {"private staging file not created", op::openat, 1, EACCES,
         not_created("Permission denied"), 0},
        {"public staging file not created", op::openat, 2, EMFILE,
         not_created("Too many open files"), 0},
        {"private staging mode not set", op::fchmod, 1, EPERM,
         not_created("Operation not permitted"), 0},
        {"public staging mode not set", op::fchmod, 2, EPERM,
         not_created("Operation not permitted"), 0},
        {"mode after generation not set", op::fchmod, 3, EIO, mode_failed + "Input/output error).",
         1},
        {"old key not kept aside", op::linkat, 1, EMLINK, write_failed("Too many links"), 2},
        // The private key file and the record while the derive runs, the
        // public key file, the directory with the record in it, then with
        // the pair in place.
        {"directory not synced", op::fsync, 5, EIO, write_failed("Input/output error"), 2},
    };
    for (const auto &f : table)
        check(true, {name("k1"), algorithm("rsa"), key_length(1024)}, f);
}

// On a file system without hard links (link says EPERM) a key that has
// files can't be replaced: one line says why before the action's own, and
// the old pair stays.
TEST_F(ActionsSeam, FileSystemWithoutHardLinks)
{
    const std::string why = "[ERR] Key directory \"" TEST_KEY_DIR
                            "\" is on a file system without hard links: a key's files can't be "
                            "kept aside there, so a key that has files can't be replaced.";
    const seam_failure f = {"no hard links", testsys::op::linkat, 1, EPERM, "", 2};
    for (bool generate : {false, true}) {
        SCOPED_TRACE(generate ? "generate" : "load");
        testsys::reset();
        cftest::clear_key_dir();
        cftest::set_levels(1, 0);
        const pair_state old = keytest::put_old_pair("k1");
        testsys::fail_nth(f.op, f.nth, f.err);
        const int rc = generate ? gen({name("k1"), algorithm("rsa"), key_length(1024)})
                                : load({name("k1"), private_key("0123456789ab")});
        EXPECT_EQ(rc, SR_ERR_IO);
        EXPECT_THAT(testsys::stderr_lines(),
                    ElementsAre(why, write_failed("Operation not permitted")));
        EXPECT_EQ(keytest::snapshot("k1"), old);
        EXPECT_THAT(keytest::key_dir_files(), ElementsAre("k1.pem", "k1.pub.pem"));
        EXPECT_EQ(registrations_started(), 0);
    }
}

// A missing key directory is named in the one line of each action.
TEST_F(ActionsSeam, MissingKeyDirectory)
{
    cftest::set_levels(1, 0);
    std::filesystem::remove_all(TEST_KEY_DIR);
    EXPECT_EQ(load({name("k1"), private_key("QUJD")}), SR_ERR_IO);
    EXPECT_EQ(gen({name("k1"), algorithm("rsa")}), SR_ERR_IO);
    const std::string line =
        "[ERR] Key directory \"" TEST_KEY_DIR "\" can't be used (No such file or directory).";
    EXPECT_THAT(testsys::stderr_lines(), ElementsAre(line, line));
    EXPECT_NE(access(TEST_KEY_DIR, F_OK), 0); // nothing was created
    EXPECT_THAT(tool_env::runs(), IsEmpty());
    EXPECT_EQ(registrations_started(), 0);
}

// The n-th allocation failing, for every n of a successful request: the
// paths' (2, the request fails and touches nothing), the removals' after the
// reply (they are made at once: the same outcome) and the registration's
// (the key is in place, only the registration is missing). Leaks show in the
// sanitizer build.
TEST_F(ActionsSeam, EachAllocationFailing)
{
    const std::vector<sr_node_t> load_input = {name("k1"), private_key("QUJD")};
    const std::vector<sr_node_t> gen_input = {name("k1"), algorithm("rsa"), key_length(1024)};
    for (bool generate : {false, true}) {
        SCOPED_TRACE(generate ? "generate" : "load");
        const auto &input = generate ? gen_input : load_input;
        testsys::reset();
        ASSERT_EQ(generate ? gen(input) : load(input), SR_ERR_OK);
        ASSERT_THAT(registered(), ::testing::Contains("k1"));
        const int allocations = testsys::calls(testsys::op::alloc);
        ASSERT_GE(allocations, 4);
        for (int n = 1; n <= allocations + 1; ++n) {
            SCOPED_TRACE(n);
            testsys::reset();
            fakehost::reset();
            cftest::clear_key_dir();
            cftest::set_levels(1, 0);
            const pair_state old = keytest::put_old_pair("k1");
            testsys::fail_nth(testsys::op::alloc, n, ENOMEM);
            const int rc = generate ? gen(input) : load(input);
            const auto names = registered();
            const auto lines = testsys::stderr_lines();
            // Both make their paths' two before the tool (a load's file
            // buffer is pages of its own: see the fault tables).
            const int before_the_tool = 2;
            if (n <= before_the_tool) {
                EXPECT_EQ(rc, SR_ERR_NOMEM);
                EXPECT_THAT(
                    lines, ElementsAre("[ERR] Memory allocation failed (Cannot allocate memory)."));
                EXPECT_EQ(keytest::snapshot("k1"), old);
                EXPECT_EQ(testsys::calls(testsys::op::spawn), 0);
            }
            // After the tool: the removals' record, then the registration's
            // own (its record, its name, the copy of the pending record's
            // path, the entry's path on its thread).
            const bool record_copy = n == before_the_tool + 4;
            const bool registration = n > before_the_tool + 1 && n <= allocations && !record_copy;
            if (n > before_the_tool) {
                EXPECT_EQ(rc, SR_ERR_OK);
                EXPECT_NE(keytest::snapshot("k1"), old);
                EXPECT_EQ(lines.size(), registration ? 1u : 0u);
                EXPECT_EQ(names.size(), registration ? 0u : 1u);
            }
            // A registration that did not end keeps the key's pending
            // record, and so does one without the record's path.
            std::vector<std::string> pending, files;
            for (const auto &f : keytest::key_dir_files())
                (f.compare(0, 8, ".cf-reg-") == 0 ? pending : files).push_back(f);
            EXPECT_THAT(files, ElementsAre("k1.pem", "k1.pub.pem"));
            EXPECT_EQ(pending.size(), registration || record_copy ? 1u : 0u);
        }
    }
}

} // namespace
