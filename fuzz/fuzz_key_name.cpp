// The key name of a requested node path, and the state request built on it:
// the extraction is checked against the marker rule, and the whole request
// against the answers the leaf dispatch allows. The key directory holds one
// public key file, of the key k.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cofferbox/cofferbox.h"
#include "tests/support/dp_call.h"
#include "fakehost.h"
#include "log_text.h"
#include "testsys.h"

namespace {

const std::string marker = "private-key[name='";
// The public key file of the key k: a 512-bit RSA key from openssl.
const std::string body_line1 = "MFwwDQYJKoZIhvcNAQEBBQADSwAwSAJBAM5i/b4JKDX801LmHxKU/c6Qcoe4oS7B";
const std::string body_line2 = "Z0UhkwduvXU3eXtjgCJ0BtLBYzUJceJx11+9ZLr5/Ga6uJ2fk7c7VD0CAwEAAQ==";
sr_val_t *const untouched_values = reinterpret_cast<sr_val_t *>(0x5a5a);
constexpr size_t untouched_count = 77;

[[noreturn]] void fail(const char *what, const std::string &xpath)
{
    fprintf(stderr, "fuzz_key_name: %s for \"%s\"\n", what, xpath.c_str());
    abort();
}

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

int get(const char *xpath, sr_val_t **values, size_t *count)
{
    return cftest::call_provider(cf_privkey_get_cb, xpath, values, count, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    mkdir(FUZZ_KEY_DIR, 0700);
    const std::string pem = "-----BEGIN PUBLIC KEY-----\n" + body_line1 + "\n" + body_line2 +
                            "\n-----END PUBLIC KEY-----\n";
    // Renamed into place: parallel workers never see it half written.
    const std::string path = std::string(FUZZ_KEY_DIR) + "/k.pub.pem";
    const std::string staged = path + "." + std::to_string(getpid());
    const int fd = open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, pem.data(), pem.size()) != static_cast<ssize_t>(pem.size()) ||
        close(fd) != 0 || rename(staged.c_str(), path.c_str()) != 0) {
        perror(path.c_str());
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The host's path is a C text: it ends at the first NUL.
    const std::string xpath(reinterpret_cast<const char *>(data),
                            strnlen(reinterpret_cast<const char *>(data), size));
    const char *p = xpath.c_str();

    const char *name = nullptr;
    size_t len = 0;
    const bool found = cf_key_name_from_path(p, &name, &len);
    const size_t at = xpath.find(marker);
    if (found != (at != std::string::npos))
        fail("marker search", xpath);
    std::string key;
    if (found) {
        const size_t start = at + marker.size();
        const size_t quote = xpath.find('\'', start);
        const size_t expected_len = (quote == std::string::npos ? xpath.size() : quote) - start;
        if (name != p + start || len != expected_len)
            fail("key name stretch", xpath);
        key.assign(name, len);
    }

    testsys::reset();
    fakehost::reset(); // forgets the recorded sr_free_val calls
    sr_ll_stderr = 3;  // information and errors, captured by the seam
    sr_ll_syslog = 0;
    sr_val_t *values = untouched_values;
    size_t count = untouched_count;
    const int rc = get(p, &values, &count);
    const auto lines = testsys::stderr_lines();
    if (lines.empty() || lines[0] != cftest::as_logged("[INF] Providing node \"" + xpath + "\"."))
        fail("first line", xpath);

    const bool refused = !found || key.find('/') != std::string::npos;
    int expected;
    bool value = false;
    if (refused)
        expected = 4;
    else if (key != "k")
        expected = 6;
    else if (ends_with(xpath, "algorithm"))
        expected = 0, value = true;
    else if (ends_with(xpath, "key-length"))
        expected = 0, value = true;
    else if (ends_with(xpath, "public-key"))
        expected = 0, value = true;
    else
        expected = 4;
    if (rc != expected)
        fail("result", xpath);
    if (value) {
        if (count != 1 || !values || strcmp(values->xpath, p) != 0)
            fail("value", xpath);
        if (ends_with(xpath, "key-length")) {
            if (values->type != SR_UINT32_T || values->data.uint32_val != 512)
                fail("key length", xpath);
        } else if (!values->data.string_val ||
                   values->data.string_val !=
                       (ends_with(xpath, "algorithm") ? "rsa" : body_line1 + "\n" + body_line2)) {
            fail("value", xpath);
        }
        sr_free_val(values);
    } else if (values != untouched_values || count != untouched_count) {
        fail("out parameters written", xpath);
    }
    if (lines.size() != (rc == 0 ? 1u : 2u))
        fail("line count", xpath);
    if (refused &&
        (testsys::calls(testsys::op::access) != 0 || testsys::calls(testsys::op::alloc) != 0))
        fail("refused name reached the files", xpath);
    return 0;
}
