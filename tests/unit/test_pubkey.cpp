// The key-length leaf: the modulus length of the RSA public key in a key's
// public key file, read from the DER of its base64 body; and the base64 and
// DER readers underneath.
#include <gmock/gmock.h>

#include <optional>

#include "cofferbox/cofferbox.h"
#include "cofferbox/pem.h"
#include "cofferbox/pubkey.h"
#include "dp_call.h"
#include "keys_helpers.h"
#include "pem_text.h"

using ::testing::ElementsAre;

namespace {

// ----------------------------------------------------------------------------
// Base64 text

TEST(Base64, CheckAndDecode)
{
    // Line ends are skipped but not counted, while padding is: "QQ=\n=\n" has six bytes and counts
    // 4. An offending offset is into the raw text, and equals its size when the text ends too
    // early, as 3 for "QUJ".
    struct text_case {
        std::string text;
        std::optional<std::string> bytes; // none: refused
        size_t chars_or_bad_at;           // the characters counted, or the offending offset
    };
    // The refused rows pin down which byte gets the blame. In "QU=D" the padding at 2 could still
    // be right, so the offset is 3, where the second padding character had to come; in "Q===" a
    // group can't be padded after one character, so it is 1.
    const text_case table[] = {
        {"", "", 0},
        {"QUJD", "ABC", 4},
        {"QUI=", "AB", 4},
        {"QQ==", "A", 4},
        {"QUJDREVG", "ABCDEF", 8},
        {"+/+/", "\xfb\xff\xbf", 4},
        {"QU\nJD\n", "ABC", 4},
        {"\n\nQUJD", "ABC", 4},
        {"QU\r\nJD\r\n", "ABC", 4},
        {"QQ=\n=\n", "A", 4},
        {"QUJ", std::nullopt, 3},      // ends inside a group
        {"QUJDR", std::nullopt, 5},    // one character of a group
        {"QQ=", std::nullopt, 3},      // padding cut short
        {"Q===", std::nullopt, 1},     // padding as a group's second character
        {"=QUJ", std::nullopt, 0},     // padding first
        {"QU=D", std::nullopt, 3},     // a character after padding
        {"QQ==QUJD", std::nullopt, 4}, // a group after the padded one
        {"QUJD=", std::nullopt, 4},    // padding after a whole group
        {"QQ===", std::nullopt, 4},    // three padding characters
        {"QU\rJD", std::nullopt, 2},   // a carriage return alone
        {"QUJD\r", std::nullopt, 4},   // ... at the end
        {"QU JD", std::nullopt, 2},
        {"QU\tJD", std::nullopt, 2},
        {std::string("QU\0JD", 5), std::nullopt, 2},
        {"QU-_", std::nullopt, 2}, // the URL alphabet
        {"QUJD\xc3\xa9", std::nullopt, 4},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        // An exact-size copy: a read past the text shows under the sanitizer.
        std::vector<char> text(c.text.begin(), c.text.end());
        // Both start at a value that no row expects, so the checks below show that only one of
        // them is written: the count on success, the offset on a refusal.
        size_t chars = 77, bad_at = 77;
        const bool ok = cf::pem::base64_check(text.data(), text.size(), &chars, &bad_at);
        // This has to stop the test on a mismatch, because the code below reads c.bytes, which is
        // empty for a refused row.
        ASSERT_EQ(ok, c.bytes.has_value());
        if (!ok) {
            EXPECT_EQ(bad_at, c.chars_or_bad_at);
            EXPECT_EQ(chars, 77u);
            continue;
        }
        EXPECT_EQ(chars, c.chars_or_bad_at);
        EXPECT_EQ(bad_at, 77u);
        // Three bytes more than the answer needs: the count returned must come from the text and
        // not from the cap, so an extra byte decoded from padding or a line end would show.
        std::vector<uint8_t> out(c.bytes->size() + 3, 0xee);
        const size_t n = cf::pem::base64_decode(text.data(), text.size(), out.data(), out.size());
        EXPECT_EQ(std::string(out.begin(), out.begin() + n), *c.bytes);
        // Over the text itself, as the key-length reading decodes.
        if (!text.empty()) {
            // Decoding in place works because four characters give at most three bytes, so writing
            // stays behind reading. It overwrites the text, so it must remain the last use of it
            // in the round.
            const size_t m = cf::pem::base64_decode(
                text.data(), text.size(), reinterpret_cast<uint8_t *>(text.data()), text.size());
            EXPECT_EQ(std::string(text.data(), m), *c.bytes);
        }
    }
}

TEST(Base64, DecodeStopsAtItsCap)
{
    // Two whole groups and a padded one across line ends, 3 + 3 + 2 = 8 bytes: ABCDEFGH.
    const std::string text = "QUJD\nREVG\nR0g=";
    // Caps 1, 2, 4, 5 and 7 fall inside a group, where the decoder must hand out part of it: with
    // a cap of 4 the result is ABCD, the D taken from the second group.
    for (size_t cap = 0; cap <= 8; ++cap) {
        SCOPED_TRACE(cap);
        // The byte past the cap is a guard. It also keeps the pointer valid when the cap is 0.
        std::vector<uint8_t> out(cap + 1, 0xee);
        const size_t n = cf::pem::base64_decode(text.data(), text.size(), out.data(), cap);
        EXPECT_EQ(n, std::min<size_t>(cap, 8));
        EXPECT_EQ(std::string(out.begin(), out.begin() + n), std::string("ABCDEFGH").substr(0, n));
        EXPECT_EQ(out[cap], 0xee);
    }
}

// ----------------------------------------------------------------------------
// The DER walk

using keytest::raw;
using keytest::tlv;
std::string seq(const std::string &content) { return tlv(0x30, content); }

// The two identifiers differ in their last byte only, so a reader that compared a shorter prefix
// would mix them up. Neither literal holds a zero byte, so both convert to a string whole.
const std::string rsa_oid = tlv(0x06, "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01");
const std::string pss_oid = tlv(0x06, "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0a");
// A literal with a zero byte goes through raw, as the plain conversion to std::string would end at
// that byte.
const std::string null_params = raw("\x05\x00");
// The usual exponent 65537, which is 0x010001.
const std::string exponent = tlv(0x02, raw("\x01\x00\x01"));

// A SubjectPublicKeyInfo from its pieces.
std::string spki(const std::string &modulus,
                 const std::string &algorithm = seq(rsa_oid + null_params),
                 const std::string &key_tail = exponent, uint8_t unused_bits = 0)
{
    // The modulus goes in as given, with no zero byte added in front, so a caller can build
    // negative or overlong integers. Replacing key_tail drops, spoils or repeats the exponent.
    const std::string rsa = seq(tlv(0x02, modulus) + key_tail);
    // The first content byte of a BIT STRING counts the unused bits at its end. The cast makes it
    // one character to prepend; a whole key has 0 there.
    return seq(algorithm + tlv(0x03, static_cast<char>(unused_bits) + rsa));
}

// Needs at least one byte, since the first is overwritten. The bit length is 8 * (bytes - 1) plus
// the bits of `top`: 129 bytes with top 0x01 give 128 * 8 + 1 = 1025.
std::string modulus(size_t bytes, uint8_t top)
{
    std::string m(bytes, '\x5a');
    m[0] = static_cast<char>(top);
    return m;
}

// Turns the reader's result and output parameter into one value that a table can compare: the bit
// length, or none for a refusal. It also checks that a refusal leaves the output alone.
std::optional<uint32_t> walk(const std::string &der)
{
    // An exact-size copy: a read past the bytes shows under the sanitizer.
    const std::vector<uint8_t> bytes(der.begin(), der.end());
    uint32_t bits = 77;
    if (cf::rsa_pubkey_bits(bytes.data(), bytes.size(), &bits))
        return bits;
    EXPECT_EQ(bits, 77u) << "written on a refusal";
    return std::nullopt;
}

TEST(RsaPubkeyBits, DerTable)
{
    // The top byte 0xc3 has its high bit set, so without the zero byte in front the DER integer
    // would be negative. The content is thus 257 bytes for 256 bytes of modulus.
    const std::string m2048 = std::string(1, '\0') + modulus(256, 0xc3);
    // Its outer header is four bytes, 30 82 01 22, for 290 bytes of content. Rows below that swap
    // the header rely on this: they cut 4 bytes to replace it, or 2 to keep the length bytes.
    const std::string good = spki(m2048);
    // RSASSA-PSS-params fields: SHA-256, MGF1 with SHA-256, salt length 32,
    // trailer field 1.
    const std::string sha256 = seq(tlv(0x06, "\x60\x86\x48\x01\x65\x03\x04\x02\x01") + null_params);
    // The fields carry the tags 0xa0 to 0xa3 and each wraps exactly one element. They may be left
    // out but not reordered or repeated, which the rows below try one at a time.
    const std::string hash = tlv(0xa0, sha256);
    const std::string mgf =
        tlv(0xa1, seq(tlv(0x06, "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x08") + sha256));
    const std::string salt = tlv(0xa2, tlv(0x02, "\x20"));
    const std::string trailer = tlv(0xa3, tlv(0x02, "\x01"));
    struct der_case {
        const char *what;
        std::string der;
        std::optional<uint32_t> bits;
    };
    // The lengths follow from the top byte: 0x05 is 101 in binary, so 3 bits, and 0x7f before 255
    // more bytes gives 7 + 2040 = 2047. The 70000-byte modulus needs three length bytes, as two
    // reach only 65535. The header with five length bytes states 2^32, which would wrap to 0 in 32
    // bits.
    const der_case table[] = {
        {"2048 bits, leading zero byte", good, 2048},
        {"2048 bits, top byte 0x80", spki(std::string(1, '\0') + modulus(256, 0x80)), 2048},
        {"2047 bits, top byte 0x7f, no zero byte", spki(modulus(256, 0x7f)), 2047},
        {"top byte 0x01", spki(modulus(129, 0x01)), 1025},
        {"one-byte modulus", spki("\x05"), 3},
        {"parameters absent", spki(m2048, seq(rsa_oid)), 2048},
        {"lengths in three bytes", spki(std::string(1, '\0') + modulus(70000, 0x80)), 560000},
        {"parameters not NULL", spki(m2048, seq(rsa_oid + tlv(0x04, ""))), std::nullopt},
        {"NULL with content", spki(m2048, seq(rsa_oid + tlv(0x05, "x"))), std::nullopt},
        {"more after the parameters", spki(m2048, seq(rsa_oid + null_params + null_params)),
         std::nullopt},
        {"EC public key",
         seq(seq(tlv(0x06, "\x2a\x86\x48\xce\x3d\x02\x01") + tlv(0x06, "\x2a\x86\x48\xce\x3d\x03"
                                                                       "\x01\x07")) +
             tlv(0x03, std::string(1, '\0') + "\x04" + std::string(64, 'x'))),
         std::nullopt},
        {"RSASSA-PSS, parameters absent", spki(m2048, seq(pss_oid)), 2048},
        {"RSASSA-PSS, parameters all defaults", spki(m2048, seq(pss_oid + seq(""))), 2048},
        {"RSASSA-PSS, hash and salt length", spki(m2048, seq(pss_oid + seq(hash + salt))), 2048},
        {"RSASSA-PSS, every field", spki(m2048, seq(pss_oid + seq(hash + mgf + salt + trailer))),
         2048},
        {"RSASSA-PSS, one-byte modulus", spki("\x05", seq(pss_oid)), 3},
        {"RSASSA-PSS, NULL parameters", spki(m2048, seq(pss_oid + null_params)), std::nullopt},
        {"RSASSA-PSS, parameters not a SEQUENCE", spki(m2048, seq(pss_oid + tlv(0x31, ""))),
         std::nullopt},
        {"RSASSA-PSS, more after the parameters", spki(m2048, seq(pss_oid + seq("") + seq(""))),
         std::nullopt},
        {"RSASSA-PSS, fields out of order", spki(m2048, seq(pss_oid + seq(salt + hash))),
         std::nullopt},
        {"RSASSA-PSS, a field twice", spki(m2048, seq(pss_oid + seq(hash + hash))), std::nullopt},
        {"RSASSA-PSS, a field [4]", spki(m2048, seq(pss_oid + seq(tlv(0xa4, tlv(0x02, "\x01"))))),
         std::nullopt},
        {"RSASSA-PSS, a field of no explicit tag",
         spki(m2048, seq(pss_oid + seq(tlv(0x80, tlv(0x02, "\x14"))))), std::nullopt},
        {"RSASSA-PSS, hash not a SEQUENCE",
         spki(m2048, seq(pss_oid + seq(tlv(0xa0, tlv(0x02, "\x01"))))), std::nullopt},
        {"RSASSA-PSS, salt length not an INTEGER",
         spki(m2048, seq(pss_oid + seq(tlv(0xa2, seq(""))))), std::nullopt},
        {"RSASSA-PSS, empty salt length", spki(m2048, seq(pss_oid + seq(tlv(0xa2, tlv(0x02, ""))))),
         std::nullopt},
        {"RSASSA-PSS, two elements in a field",
         spki(m2048, seq(pss_oid + seq(tlv(0xa2, tlv(0x02, "\x14") + tlv(0x02, "\x14"))))),
         std::nullopt},
        {"RSASSA-PSS, an empty field", spki(m2048, seq(pss_oid + seq(tlv(0xa3, "")))),
         std::nullopt},
        {"RSASSA-PSS, field cut short", spki(m2048, seq(pss_oid + seq(raw("\xa2\x03\x02\x01")))),
         std::nullopt},
        {"rsaEncryption with PSS parameters", spki(m2048, seq(rsa_oid + seq(hash))), std::nullopt},
        {"OID one byte longer",
         spki(m2048, seq(tlv(0x06, "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01\x01") + null_params)),
         std::nullopt},
        {"unused bits", spki(m2048, seq(rsa_oid + null_params), exponent, 1), std::nullopt},
        {"no exponent", spki(m2048, seq(rsa_oid + null_params), ""), std::nullopt},
        {"empty exponent", spki(m2048, seq(rsa_oid + null_params), tlv(0x02, "")), std::nullopt},
        {"negative exponent", spki(m2048, seq(rsa_oid + null_params), tlv(0x02, "\x81")),
         std::nullopt},
        {"a third integer", spki(m2048, seq(rsa_oid + null_params), exponent + exponent),
         std::nullopt},
        {"negative modulus", spki(modulus(256, 0xc3)), std::nullopt},
        {"zero modulus", spki(std::string(1, '\0')), std::nullopt},
        {"empty modulus", spki(""), std::nullopt},
        {"zero byte the modulus does not need", spki(std::string(1, '\0') + modulus(256, 0x7f)),
         std::nullopt},
        {"byte after the whole", good + '\0', std::nullopt},
        {"outer tag SET", "\x31" + good.substr(1), std::nullopt},
        {"empty", "", std::nullopt},
        {"indefinite length", "\x30\x80" + good.substr(4) + std::string(2, '\0'), std::nullopt},
        {"long length form for a short length", "\x30\x81\x05" + std::string(5, '\0'),
         std::nullopt},
        {"leading zero length byte", raw("\x30\x83\x00") + good.substr(2), std::nullopt},
        {"five length bytes", raw("\x30\x85\x01\x00\x00\x00\x00") + good.substr(4), std::nullopt},
        {"length past the end", "\x30\x84\xff\xff\xff\xff" + good.substr(4), std::nullopt},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(walk(c.der), c.bits);
    }
    // Cut anywhere, the key is no key; every cut is read within its bytes.
    for (size_t n = 0; n < good.size(); ++n)
        ASSERT_EQ(walk(good.substr(0, n)), std::nullopt) << n;
}

// ----------------------------------------------------------------------------
// The key-length leaf

const std::string xpath = "/ietf-keystore:keystore/private-keys/private-key[name='k1']/key-length";
const std::string pub_file = cftest::key_path("k1.pub.pem");
// A made-up address that is compared and not followed. It shows whether the callback set its
// output.
sr_val_t *const untouched = reinterpret_cast<sr_val_t *>(0x5a5a);

std::string inf() { return "[INF] Providing node \"" + xpath + "\"."; }
// The refusal of the text layer: wrong markers, a body that is not base64, or an empty body.
std::string not_pem()
{
    return "[ERR] File \"" + pub_file + "\" is not a public key in PEM format.";
}
// The refusal one layer down: the body decoded, but its bytes are not an RSA key as the DER reader
// takes it.
std::string not_rsa() { return "[ERR] File \"" + pub_file + "\" does not hold an RSA public key."; }

// `ask` runs one request and leaves its result and log lines in the members; `expect_refused`
// reads them afterwards. Each request overwrites them, so they describe the latest one only.
class KeyLengthLeaf : public cftest::PluginTest {
  protected:
    // A key-length request for k1 with the public key file `content`: the
    // value handed back, or none with the result and lines in `rc`, `lines`.
    std::optional<uint32_t> ask(const std::string &content)
    {
        cftest::put(pub_file, content, 0644);
        // Comes after the file is written and before the request, so that the counts checked below
        // belong to the request alone.
        testsys::reset();
        // At level 3 the informational line is logged too, which the expected lines rely on; the
        // test of the missing file uses 1 and sees the error only.
        cftest::set_levels(3, 0);
        sr_val_t *values = untouched;
        size_t count = 77;
        rc = cftest::call_provider(cf_privkey_get_cb, xpath.c_str(), &values, &count, nullptr);
        lines = testsys::stderr_lines();
        // One open and one close hold for refused content as well, so a refusal must not leave the
        // descriptor open.
        EXPECT_EQ(testsys::calls(testsys::op::openat), 1);
        EXPECT_EQ(testsys::calls(testsys::op::close), 1);
        EXPECT_EQ(testsys::calls(testsys::op::fstatat), 0);
        if (rc != SR_ERR_OK) {
            // On failure the caller gets nothing to free, so both outputs must keep what they held
            // before.
            EXPECT_EQ(values, untouched);
            EXPECT_EQ(count, 77u);
            return std::nullopt;
        }
        EXPECT_THAT(lines, ElementsAre(inf()));
        EXPECT_EQ(count, 1u);
        // The expectations above don't end the function, so this keeps the made-up address from
        // being followed when the callback reports success without a value.
        if (values == untouched || count != 1)
            return std::nullopt;
        EXPECT_EQ(values->_sr_mem, nullptr);
        EXPECT_STREQ(values->xpath, xpath.c_str());
        EXPECT_EQ(values->type, SR_UINT32_T);
        EXPECT_FALSE(values->dflt);
        // Copied out first, because the value is released on the next line. The caller owns what
        // the callback hands back.
        const uint32_t bits = values->data.uint32_val;
        sr_free_val(values);
        return bits;
    }
    // The result code is checked besides the empty answer, since `ask` also returns none when a
    // successful call hands back no proper value. The informational line comes before the error.
    void expect_refused(const std::string &content, const std::string &line)
    {
        EXPECT_EQ(ask(content), std::nullopt);
        EXPECT_EQ(rc, SR_ERR_IO);
        EXPECT_THAT(lines, ElementsAre(inf(), line));
    }

    int rc = -1;
    std::vector<std::string> lines;
};

// What openssl itself says of the length of a public key file.
uint32_t openssl_bits(const std::string &pub_path)
{
    // The path goes into a shell command between single quotes, so it must not contain one itself.
    const std::string text =
        cftest::run_command(REAL_OPENSSL " pkey -pubin -noout -text -in '" + pub_path + "'");
    const std::string mark = "Public-Key: (";
    const size_t at = text.find(mark);
    // atoi stops at the first character that is no digit, so "(2048 bit)" gives 2048. Without the
    // mark the result is 0, which matches no expected length and so fails the caller's check.
    return at == std::string::npos ? 0
                                   : static_cast<uint32_t>(atoi(text.c_str() + at + mark.size()));
}

TEST_F(KeyLengthLeaf, RealKeysAndWhatIsNoRsaPublicKey)
{
    const std::string work = std::string(TEST_KEY_DIR) + ".pubkey-test";
    // Clears what an earlier run left: a failed assertion leaves the test before the removal at
    // its end. The directory lies beside the key directory, not in it.
    ASSERT_EQ(std::system(("rm -rf '" + work + "' && mkdir -p '" + work + "'").c_str()), 0);
    struct key_case {
        std::string make; // the openssl commands writing $K (private) and $P (public)
        uint32_t bits;
        bool pss = false; // its public key is one of id-RSASSA-PSS
    };
    // Starts with "&&" because it is appended to a command that makes a private key, and runs only
    // if that one succeeded.
    const std::string rsa_pubout = " && " REAL_OPENSSL " rsa -pubout -in $K -out $P 2>/dev/null";
    // Ends with an open "-pkeyopt", so whatever is appended must begin with an option's value.
    const std::string pss = REAL_OPENSSL " genpkey -algorithm RSA-PSS -out $K -pkeyopt ";
    // The 2047-bit key has the high bit of its top byte clear, so its modulus is stored without a
    // zero byte in front, unlike the others here.
    const key_case keys[] = {
        {REAL_OPENSSL " genrsa -out $K 1024 2>/dev/null" + rsa_pubout, 1024},
        {REAL_OPENSSL " genrsa -out $K 2048 2>/dev/null" + rsa_pubout, 2048},
        {REAL_OPENSSL " genrsa -out $K 3072 2>/dev/null" + rsa_pubout, 3072},
        {REAL_OPENSSL " genrsa -out $K 4096 2>/dev/null" + rsa_pubout, 4096},
        {REAL_OPENSSL " genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2047 -out $K 2>/dev/null"
                      " && " REAL_OPENSSL " pkey -pubout -in $K -out $P",
         2047},
        // RSA-PSS keys, derived as the plug-in derives a public key: without
        // parameters, and restricted to a hash and a salt length.
        {pss + "rsa_keygen_bits:1024 2>/dev/null" + rsa_pubout, 1024, true},
        {pss +
             "rsa_keygen_bits:1536 -pkeyopt rsa_pss_keygen_md:sha256 -pkeyopt "
             "rsa_pss_keygen_mgf1_md:sha512 -pkeyopt rsa_pss_keygen_saltlen:32 2>/dev/null" +
             rsa_pubout,
         1536, true},
    };
    std::string pub2048;
    for (size_t i = 0; i < std::size(keys); ++i) {
        SCOPED_TRACE(keys[i].bits);
        // The index keeps the files apart, as two of the keys have 1024 bits.
        const std::string k = work + "/k" + std::to_string(i), p = k + ".pub.pem";
        ASSERT_EQ(std::system(("K='" + k + "' P='" + p + "'; " + keys[i].make).c_str()), 0);
        // Confirms the expected length independently of the reader under test, before the plug-in
        // is asked.
        ASSERT_EQ(openssl_bits(p), keys[i].bits);
        // Makes sure that the PSS rows really hold PSS public keys. Had the export written the
        // plain RSA identifier, they would only repeat the rows above them.
        EXPECT_EQ(
            cftest::run_command(REAL_OPENSSL " asn1parse -in '" + p + "'").find(":rsassaPss") !=
                std::string::npos,
            keys[i].pss);
        const std::string content = cftest::slurp(p);
        EXPECT_EQ(ask(content), keys[i].bits);
        if (keys[i].bits == 2048)
            pub2048 = content;
    }

    // The 2048-bit key's DER, changed: cut short, or one tag replaced.
    const std::string head = "-----BEGIN PUBLIC KEY-----\n";
    std::string der;
    {
        const std::string b64 = cftest::pem_body_one_line(pub2048);
        // One byte for each base64 character is more than enough: the 294 bytes of this key come
        // from 392 characters. The buffer is not resized while it is decoded into, so the pointer
        // passed beside the decoding call stays valid.
        std::vector<uint8_t> out(b64.size());
        der.assign(reinterpret_cast<const char *>(out.data()),
                   cf::pem::base64_decode(b64.data(), b64.size(), out.data(), out.size()));
    }
    // SEQUENCE { SEQUENCE { OID, NULL }, BIT STRING { 0, SEQUENCE { INTEGER, INTEGER } } }
    ASSERT_EQ(der.size(), 294u);
    const std::string tags = raw("\x30\x30\x06\x05\x03\x00\x30\x02\x02");
    // The offsets add up from the headers: the modulus starts at 28 with 4 header bytes and 257 of
    // content, so the exponent starts at 28 + 261 = 289. Offset 23 is no tag but the count of
    // unused bits. The loop below confirms the layout before anything is changed.
    const size_t at[] = {0, 4, 6, 17, 19, 23, 24, 28, 289};
    for (size_t i = 0; i < std::size(at); ++i)
        ASSERT_EQ(der[at[i]], tags[i]) << at[i];
    // A cut to 0 leaves an empty body, which is refused as text. The others reach the DER reader:
    // 24 ends just before the inner SEQUENCE, 293 lacks only the last byte of the exponent.
    for (size_t n : {size_t{0}, size_t{1}, size_t{3}, size_t{24}, size_t{150}, size_t{293}}) {
        SCOPED_TRACE("cut to " + std::to_string(n) + " bytes");
        expect_refused(keytest::pem("PUBLIC KEY", der.substr(0, n)),
                       n == 0 ? not_pem() : not_rsa());
    }
    for (size_t i = 0; i < std::size(at); ++i) {
        SCOPED_TRACE("byte " + std::to_string(at[i]) + " changed");
        std::string changed = der;
        // 0x04 is none of the tags expected at these offsets, so it is wrong wherever it is put.
        // At 23 the value 1 claims an unused bit, where only 0 is accepted.
        changed[at[i]] = at[i] == 23 ? '\x01' : '\x04';
        expect_refused(keytest::pem("PUBLIC KEY", changed), not_rsa());
    }
    // The outer length no longer covers the whole body, so one trailing byte is enough for a
    // refusal.
    expect_refused(keytest::pem("PUBLIC KEY", der + '\0'), not_rsa());
    // The same key as it is, in lines of another width: the length is the same.
    EXPECT_EQ(ask(head + keytest::wrapped(keytest::base64(der), 76) + "-----END PUBLIC KEY-----\n"),
              2048u);

    // Keys of other algorithms.
    const std::string pubout = " 2>/dev/null | " REAL_OPENSSL " pkey -pubout -out $P";
    // The private key is piped straight into the export and not stored. DSA takes one step more,
    // as its parameters are generated first and read back from standard input.
    const std::string others[] = {
        REAL_OPENSSL " ecparam -name prime256v1 -genkey -noout" + pubout,
        REAL_OPENSSL " genpkey -algorithm ED25519" + pubout,
        REAL_OPENSSL " genpkey -algorithm X448" + pubout,
        REAL_OPENSSL " genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 2>/dev/null"
                     " | " REAL_OPENSSL " genpkey -paramfile /dev/stdin" +
            pubout,
    };
    for (const auto &make : others) {
        SCOPED_TRACE(make);
        const std::string p = work + "/other.pub.pem";
        ASSERT_EQ(std::system(("P='" + p + "'; " + make).c_str()), 0);
        // The exit status of a pipeline is that of its last command only. This checks that a
        // well-formed public key file came out, so that the refusal is due to the algorithm and
        // not to the format.
        ASSERT_NE(cftest::slurp(p).find("-----BEGIN PUBLIC KEY-----\n"), std::string::npos);
        expect_refused(cftest::slurp(p), not_rsa());
    }

    // Bodies that are not base64, and files that are no PEM public key.
    expect_refused(head + "AB\n-----END PUBLIC KEY-----\n", not_pem());
    // The first group is complete, so it is the stray character after it that spoils the body.
    expect_refused(head + "QUJD!\n-----END PUBLIC KEY-----\n", not_pem());
    std::string nul_inside = pub2048;
    // The first line takes 27 bytes, so offset 40 lies within the base64 body. A zero byte there
    // must count as a bad character and not as the end of the text.
    nul_inside[40] = '\0';
    expect_refused(nul_inside, not_pem());
    // The body is good base64, so the label in the markers alone gets this file refused.
    expect_refused("-----BEGIN RSA PUBLIC KEY-----\nQUJD\n-----END RSA PUBLIC KEY-----\n",
                   not_pem());
    std::system(("rm -rf '" + work + "'").c_str());
}

// Without its public key file the key has no length, as it has no other
// state; a file that exists but can't be opened is reported as such.
TEST_F(KeyLengthLeaf, WithoutItsFile)
{
    // Calls the provider directly, since `ask` would first write the file that has to be missing
    // here.
    testsys::reset();
    cftest::set_levels(1, 0);
    sr_val_t *values = untouched;
    size_t count = 77;
    EXPECT_EQ(cftest::call_provider(cf_privkey_get_cb, xpath.c_str(), &values, &count, nullptr),
              SR_ERR_IO);
    EXPECT_THAT(testsys::stderr_lines(),
                ElementsAre("[ERR] File \"" + pub_file +
                            "\" could not be accessed (No such file or directory)."));
    EXPECT_EQ(testsys::calls(testsys::op::openat), 1);
    // A request whose file opens makes no such call, as `ask` checks; the missing file costs
    // exactly one.
    EXPECT_EQ(testsys::calls(testsys::op::fstatat), 1);
    EXPECT_EQ(values, untouched);
    EXPECT_EQ(count, 77u);
}

} // namespace
