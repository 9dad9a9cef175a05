// The key-length reading: public key file bytes in, a modulus length in
// bits or a refusal out, checked against a model of the file written here
// independently: the PEM armour, the base64 text of the body, and the DER
// of an RSA SubjectPublicKeyInfo (rsaEncryption or RSASSA-PSS) split into
// its elements. No read may go
// past a buffer (address sanitizer).
//
// An input that starts with "-----" is the whole file; any other input is
// DER, written as the body of a PUBLIC KEY file in base64 lines of 64
// characters, so that the DER walk gets most of the inputs.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cofferbox/host.h"
#include "cofferbox/pubkey.h"
#include "key_file.h"
#include "testsys.h"

namespace {

std::string file_path;

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "fuzz_key_length: %s\n", what);
    abort();
}

const std::string header = "-----BEGIN PUBLIC KEY-----\n";
const std::string footer = "-----END PUBLIC KEY-----";
const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_lines(const std::string &bytes)
{
    std::string text;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        uint32_t group = 0;
        for (size_t k = 0; k < 3; ++k)
            group = group << 8 | (k < n ? static_cast<uint8_t>(bytes[i + k]) : 0);
        for (size_t k = 0; k < 4; ++k)
            text += k <= n ? alphabet[(group >> (18 - 6 * k)) & 63] : '=';
    }
    std::string lines;
    for (size_t i = 0; i < text.size(); i += 64)
        lines += text.substr(i, 64) + "\n";
    return lines;
}

// The body between the armour lines, as the reading cuts it, or none for
// a file that is no PEM public key.
std::optional<std::string> pem_body(const std::string &file)
{
    const size_t n = file.size();
    if (n < 55 || n > 65536 || file.compare(0, header.size(), header) != 0)
        return std::nullopt;
    const size_t footer_end = file[n - 1] == '\n' ? n - 1 : n;
    const size_t footer_at = footer_end - footer.size();
    if (file.compare(footer_at, footer.size(), footer) != 0)
        return std::nullopt;
    const size_t body_end = file[footer_at - 1] == '\n' ? footer_at - 1 : footer_at;
    return file.substr(header.size(), body_end - header.size());
}

// The bytes of base64 text in lines (LF or CR LF), or none when it is not.
std::optional<std::string> base64_bytes(const std::string &body)
{
    std::string chars;
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n')
            continue;
        if (body[i] != '\n')
            chars += body[i];
    }
    if (chars.size() % 4 != 0)
        return std::nullopt;
    const size_t pad = chars.find('=');
    if (pad != std::string::npos &&
        (pad + 2 < chars.size() || chars.find_first_not_of('=', pad) != std::string::npos))
        return std::nullopt;
    const std::string data = chars.substr(0, pad == std::string::npos ? chars.size() : pad);
    if (data.find_first_not_of(alphabet) != std::string::npos)
        return std::nullopt;
    std::string bytes;
    uint32_t bits = 0;
    int have = 0;
    for (char c : data) {
        bits = bits << 6 | static_cast<uint32_t>(alphabet.find(c));
        have += 6;
        if (have >= 8) {
            have -= 8;
            bytes += static_cast<char>((bits >> have) & 0xff);
        }
    }
    return bytes;
}

struct element {
    uint8_t tag;
    std::string content;
};

// `der` split into its elements, each with a definite length in its
// shortest form and within the bytes; none when that fails anywhere.
std::optional<std::vector<element>> elements(const std::string &der)
{
    std::vector<element> out;
    size_t i = 0;
    while (i < der.size()) {
        if (der.size() - i < 2)
            return std::nullopt;
        const auto tag = static_cast<uint8_t>(der[i]);
        const auto first = static_cast<uint8_t>(der[i + 1]);
        i += 2;
        uint64_t len = first;
        if (first >= 0x80) {
            const size_t k = first & 0x7f;
            if (k < 1 || k > 4 || der.size() - i < k || der[i] == 0)
                return std::nullopt;
            len = 0;
            for (size_t j = 0; j < k; ++j)
                len = len << 8 | static_cast<uint8_t>(der[i + j]);
            i += k;
            if (len < 0x80)
                return std::nullopt;
        }
        if (len > der.size() - i)
            return std::nullopt;
        out.push_back({tag, der.substr(i, len)});
        i += len;
    }
    return out;
}

// The contents of `der` when it is exactly elements of these tags.
std::optional<std::vector<std::string>> exactly(const std::string &der,
                                                const std::vector<uint8_t> &tags)
{
    const auto e = elements(der);
    if (!e || e->size() != tags.size())
        return std::nullopt;
    std::vector<std::string> out;
    for (size_t i = 0; i < tags.size(); ++i) {
        if ((*e)[i].tag != tags[i])
            return std::nullopt;
        out.push_back((*e)[i].content);
    }
    return out;
}

// A positive INTEGER without a zero byte it does not need: its bit length.
std::optional<uint32_t> positive_bits(const std::string &v)
{
    if (v.empty() || (static_cast<uint8_t>(v[0]) & 0x80))
        return std::nullopt;
    if (v[0] == 0 && (v.size() == 1 || !(static_cast<uint8_t>(v[1]) & 0x80)))
        return std::nullopt;
    const size_t first = v.find_first_not_of('\0');
    uint32_t bits = static_cast<uint32_t>((v.size() - first) * 8);
    for (uint8_t b = static_cast<uint8_t>(v[first]); !(b & 0x80); b <<= 1)
        --bits;
    return bits;
}

const std::string rsa_encryption = "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01";
const std::string rsassa_pss = "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0a";

// The content of RSASSA-PSS-params: fields tagged [0] to [3], each at most
// once and in that order, each exactly one element: a SEQUENCE in [0] and
// [1], an INTEGER of at least one byte in [2] and [3].
bool pss_params(const std::string &content)
{
    const auto fields = elements(content);
    if (!fields)
        return false;
    int last = -1;
    for (const auto &f : *fields) {
        const int number = f.tag - 0xa0;
        if (number <= last || number > 3)
            return false;
        last = number;
        const auto inner = exactly(f.content, {static_cast<uint8_t>(number < 2 ? 0x30 : 0x02)});
        if (!inner || (number >= 2 && (*inner)[0].empty()))
            return false;
    }
    return true;
}

std::optional<uint32_t> rsa_bits(const std::string &der)
{
    const auto outer = exactly(der, {0x30});
    const auto info = outer ? exactly((*outer)[0], {0x30, 0x03}) : std::nullopt;
    if (!info)
        return std::nullopt;
    const auto alg = elements((*info)[0]);
    if (!alg || alg->empty() || alg->size() > 2 || (*alg)[0].tag != 0x06)
        return std::nullopt;
    // rsaEncryption with NULL or no parameters; RSASSA-PSS with its own or none.
    const bool pss = (*alg)[0].content == rsassa_pss;
    if (!pss && (*alg)[0].content != rsa_encryption)
        return std::nullopt;
    if (alg->size() == 2) {
        const element &params = (*alg)[1];
        if (pss ? params.tag != 0x30 || !pss_params(params.content)
                : params.tag != 0x05 || !params.content.empty())
            return std::nullopt;
    }
    const std::string &key = (*info)[1];
    if (key.empty() || key[0] != 0)
        return std::nullopt;
    const auto rsa = exactly(key.substr(1), {0x30});
    const auto ints = rsa ? exactly((*rsa)[0], {0x02, 0x02}) : std::nullopt;
    if (!ints || !positive_bits((*ints)[1]))
        return std::nullopt;
    return positive_bits((*ints)[0]);
}

struct not_pem {};
struct not_rsa {};
using outcome = std::variant<uint32_t, not_pem, not_rsa>;

outcome model(const std::string &file)
{
    const auto body = pem_body(file);
    const auto der = body ? base64_bytes(*body) : std::nullopt;
    if (!der)
        return not_pem{};
    if (const auto bits = rsa_bits(*der))
        return *bits;
    return not_rsa{};
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    file_path = fuzz::key_file_path("key-length-");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    const std::string file =
        input.compare(0, 5, "-----") == 0 ? input : header + base64_lines(input) + footer + "\n";
    // Reads that come back short, chosen by the input's size.
    static const size_t limits[] = {0, 1, 7, 27, 100};
    fuzz::start_run(file_path, file, limits[size % 5]);

    uint32_t bits = 77;
    const int rc = cf::pubkey_bits(cf::unique_fd(cf::pubkey_open(file_path.c_str())),
                                   file_path.c_str(), &bits);
    const auto lines = testsys::stderr_lines();
    const outcome expected = model(file);
    if (const auto *want = std::get_if<uint32_t>(&expected)) {
        if (rc != SR_ERR_OK || !lines.empty())
            fail("an RSA public key was refused");
        if (bits != *want)
            fail("wrong length");
    } else {
        const std::string why = std::holds_alternative<not_pem>(expected)
                                    ? "\" is not a public key in PEM format."
                                    : "\" does not hold an RSA public key.";
        if (rc != SR_ERR_IO || bits != 77)
            fail("a file without an RSA public key was taken");
        if (lines.size() != 1 || lines[0] != "[ERR] File \"" + file_path + why)
            fail("wrong message");
    }
    if (testsys::calls(testsys::op::open) != 1 || testsys::calls(testsys::op::close) != 1)
        fail("descriptor left open");
    unlink(file_path.c_str());
    return 0;
}
