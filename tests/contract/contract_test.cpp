// The plug-in's behaviour as a host shows it: its start and stop, both
// actions, the refusals, and the state it serves. The same tests run
// against the recording fake host and against the project's libyang host
// (one executable each, with its own driver, driver.h), so that the fake
// the unit tests rely on can't drift away from the host the plug-in meets.
#include <errno.h>
#include <gmock/gmock.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <filesystem>

#include "driver.h"
#include "files.h"
#include "pem_text.h"

namespace {

using namespace contract;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

std::string key_file(const std::string &name) { return std::string(CONTRACT_KEY_DIR) + "/" + name; }

// The key directory's names, sorted; the plug-in's lock file apart.
std::vector<std::string> key_dir_files() { return cftest::key_dir_files(CONTRACT_KEY_DIR); }

std::string openssl(const std::string &args)
{
    std::string out;
    if (FILE *p = popen((REAL_OPENSSL " " + args + " 2>/dev/null").c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

// The length in bits of the RSA private key in `file`, 0 when openssl
// can't read one there.
int key_bits(const std::string &file)
{
    const std::string text = openssl("rsa -noout -text -in '" + file + "'");
    const std::string head = "Private-Key: (";
    const size_t at = text.find(head);
    return at == std::string::npos ? 0 : atoi(text.c_str() + at + head.size());
}

// The body of the public key that openssl derives from a private key file.
std::string derived_public_key(const std::string &file)
{
    return cftest::pem_body_one_line(openssl("rsa -pubout -in '" + file + "'"));
}

// key-length is the modulus length in bits of the key's public key file.
answer served_key_length(int bits) { return {SR_ERR_OK, std::to_string(bits)}; }

class Contract : public ::testing::Test {
  protected:
    // A client's RSA private key in PKCS #1 form, made once for the suite.
    static void SetUpTestSuite()
    {
        fs::create_directories(CONTRACT_WORK);
        openssl("genrsa -traditional -out '" + pkcs1_file() + "' 2048");
        pkcs1_body_ = cftest::pem_body_one_line(cftest::slurp(pkcs1_file()));
    }
    static std::string pkcs1_file() { return std::string(CONTRACT_WORK) + "/pkcs1.pem"; }
    static const std::string &pkcs1_body() { return pkcs1_body_; }

    void SetUp() override
    {
        ASSERT_EQ(cftest::slurp(pkcs1_file()).compare(0, 32, "-----BEGIN RSA PRIVATE KEY-----\n"),
                  0);
        ASSERT_FALSE(pkcs1_body_.empty());
        fs::remove_all(CONTRACT_KEY_DIR);
        ASSERT_EQ(mkdir(CONTRACT_KEY_DIR, 0700), 0) << strerror(errno);
        ASSERT_EQ(chmod(CONTRACT_KEY_DIR, 0700), 0) << strerror(errno); // whatever the umask
        host = make_driver();
    }
    void TearDown() override { host.reset(); }

    // The key's two files belong together and are what the host serves;
    // its entry reached running first, then startup.
    void expect_served_pair(const std::string &key, int bits)
    {
        const std::string priv = key_file(key + ".pem"), pub = key_file(key + ".pub.pem");
        EXPECT_EQ(cftest::mode_of(priv), 0600u);
        EXPECT_EQ(key_bits(priv), bits);
        const std::string body = cftest::pem_body_one_line(cftest::slurp(pub));
        EXPECT_FALSE(body.empty());
        EXPECT_EQ(derived_public_key(priv), body);
        EXPECT_TRUE(host->running_before_startup(key));
        EXPECT_EQ(host->state(key, "algorithm"), (answer{SR_ERR_OK, "rsa"}));
        EXPECT_EQ(host->state(key, "key-length"), served_key_length(bits));
        EXPECT_EQ(host->state(key, "public-key"), (answer{SR_ERR_OK, body}));
    }

    std::unique_ptr<host_driver> host;

  private:
    static inline std::string pkcs1_body_;
};

TEST_F(Contract, StartSubscribesAndStopEndsCleanly)
{
    ASSERT_EQ(host->start(), SR_ERR_OK);
    // Every subscription reaches the plug-in: each answer is one that only
    // the plug-in gives (the host takes the input).
    EXPECT_EQ(host->action(gen_path, {{"name", "k1"}, {"algorithm", "secp256r1"}}),
              SR_ERR_UNSUPPORTED);
    EXPECT_EQ(host->action(load_path, {{"name", "a/b"}, {"private-key", "QUJD"}}), SR_ERR_INTERNAL);
    EXPECT_EQ(host->configure(entry("k1")), SR_ERR_OK);
    EXPECT_EQ(host->configure(std::string(certs_path) + "[name='c1']"), SR_ERR_OK);
    EXPECT_EQ(host->state("k1", "algorithm"), (answer{SR_ERR_IO, std::nullopt}));
    host->stop();

    // Nothing of the plug-in answers any more, and it left no file behind.
    EXPECT_EQ(host->action(gen_path, {{"name", "k2"}, {"algorithm", "rsa"}}), SR_ERR_NOT_FOUND);
    EXPECT_EQ(host->action(load_path, {{"name", "k2"}, {"private-key", pkcs1_body()}}),
              SR_ERR_NOT_FOUND);
    EXPECT_EQ(host->state("k1", "algorithm"), (answer{SR_ERR_NOT_FOUND, std::nullopt}));
    EXPECT_THAT(key_dir_files(), IsEmpty());

    // The stop left the host as the start found it: the plug-in starts again.
    ASSERT_EQ(host->start(), SR_ERR_OK);
    EXPECT_EQ(host->action(gen_path, {{"name", "k1"}, {"algorithm", "secp256r1"}}),
              SR_ERR_UNSUPPORTED);
    host->stop();
}

TEST_F(Contract, GenerationMakesARegisteredServedPair)
{
    struct generation {
        const char *what;
        std::string key;
        input in;
        int bits;
    };
    const generation table[] = {
        {"default length", "plain", {{"name", "plain"}, {"algorithm", "rsa"}}, 2048},
        {"with key-length",
         "short",
         {{"name", "short"}, {"algorithm", "rsa"}, {"key-length", "1024"}},
         1024},
    };
    ASSERT_EQ(host->start(), SR_ERR_OK);
    for (const auto &g : table) {
        SCOPED_TRACE(g.what);
        ASSERT_EQ(host->action(gen_path, g.in), SR_ERR_OK);
        expect_served_pair(g.key, g.bits);
    }
    EXPECT_EQ(host->registered(), (entries{{"plain", "short"}, {"plain", "short"}}));
    EXPECT_THAT(key_dir_files(),
                ElementsAre("plain.pem", "plain.pub.pem", "short.pem", "short.pub.pem"));
}

TEST_F(Contract, LoadMakesARegisteredServedPair)
{
    ASSERT_EQ(host->start(), SR_ERR_OK);
    ASSERT_EQ(host->action(load_path, {{"name", "k1"}, {"private-key", pkcs1_body()}}), SR_ERR_OK);
    expect_served_pair("k1", 2048);
    // The key stored is the one sent.
    EXPECT_EQ(derived_public_key(key_file("k1.pem")), derived_public_key(pkcs1_file()));
    EXPECT_EQ(host->registered(), (entries{{"k1"}, {"k1"}}));
    EXPECT_THAT(key_dir_files(), ElementsAre("k1.pem", "k1.pub.pem"));
}

TEST_F(Contract, RefusalsLeaveNoFilesAndNoEntries)
{
    struct refusal {
        const char *what;
        key_tool tool;
        const char *path;
        input in;
        int rc;
    };
    const refusal table[] = {
        {"unknown algorithm",
         key_tool::openssl,
         gen_path,
         {{"name", "k1"}, {"algorithm", "secp256r1"}},
         SR_ERR_UNSUPPORTED},
        {"key-length above 16384",
         key_tool::openssl,
         gen_path,
         {{"name", "k1"}, {"algorithm", "rsa"}, {"key-length", "16385"}},
         SR_ERR_UNSUPPORTED},
        {"generation, the key tool fails",
         key_tool::failing,
         gen_path,
         {{"name", "k1"}, {"algorithm", "rsa"}},
         SR_ERR_IO},
        {"load, the key tool fails",
         key_tool::failing,
         load_path,
         {{"name", "k1"}, {"private-key", pkcs1_body()}},
         SR_ERR_IO},
        {"load of what is no key",
         key_tool::openssl,
         load_path,
         {{"name", "k1"}, {"private-key", "QUJD"}},
         SR_ERR_IO},
    };
    for (const auto &r : table) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(host->start(r.tool), SR_ERR_OK);
        EXPECT_EQ(host->action(r.path, r.in), r.rc);
        EXPECT_THAT(key_dir_files(), IsEmpty());
        EXPECT_EQ(host->registered(), entries{});
    }
}

TEST_F(Contract, StateOfAKeyWithoutFilesIsACodeWithoutValue)
{
    ASSERT_EQ(host->start(), SR_ERR_OK);
    EXPECT_EQ(host->configure(entry("never")), SR_ERR_OK);
    for (const char *key : {"gone", "half"})
        ASSERT_EQ(
            host->action(gen_path, {{"name", key}, {"algorithm", "rsa"}, {"key-length", "1024"}}),
            SR_ERR_OK);
    ASSERT_TRUE(fs::remove(key_file("gone.pem")));
    ASSERT_TRUE(fs::remove(key_file("gone.pub.pem")));
    ASSERT_TRUE(fs::remove(key_file("half.pub.pem"))); // the private key file stays
    for (const char *key : {"never", "gone", "half"})
        for (const char *leaf : {"algorithm", "key-length", "public-key"}) {
            SCOPED_TRACE(std::string(key) + " " + leaf);
            EXPECT_EQ(host->state(key, leaf), (answer{SR_ERR_IO, std::nullopt}));
        }
}

} // namespace
