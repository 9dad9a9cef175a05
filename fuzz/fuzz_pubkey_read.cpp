// The public-key reading: file bytes in, value text or refusal out. Each
// input is written as the public key file and read back; the outcome is
// checked against the file format stated on the file's own bytes, and no
// read may go past the buffer (address sanitizer).
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "cofferbox/host.h"
#include "cofferbox/pubkey.h"
#include "key_file.h"
#include "testsys.h"

namespace {

std::string file_path;

// The value that a file of these bytes must give, or none.
std::optional<std::string> model(const std::string &file)
{
    static const std::string header = "-----BEGIN PUBLIC KEY-----\n";
    static const std::string footer = "-----END PUBLIC KEY-----";
    const size_t n = file.size();
    if (n < 55 || n > 65536 || file.compare(0, header.size(), header) != 0)
        return std::nullopt;
    const size_t footer_end = file[n - 1] == '\n' ? n - 1 : n;
    const size_t footer_at = footer_end - footer.size();
    if (file.compare(footer_at, footer.size(), footer) != 0)
        return std::nullopt;
    const size_t body_end = file[footer_at - 1] == '\n' ? footer_at - 1 : footer_at;
    const std::string body = file.substr(header.size(), body_end - header.size());
    return body.substr(0, body.find('\0')); // the text ends at its first NUL
}

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "fuzz_pubkey_read: %s\n", what);
    abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    file_path = fuzz::key_file_path("pubkey-");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string file(reinterpret_cast<const char *>(data), size);
    // Reads that come back short, chosen by the input's size.
    static const size_t limits[] = {0, 1, 3, 27, 64};
    fuzz::start_run(file_path, file, limits[size % 5]);

    int rc = -1;
    char *text = cf::pubkey_read(file_path.c_str(), &rc);
    const auto expected = model(file);
    const auto lines = testsys::stderr_lines();
    if (expected) {
        if (!text || rc != 0 || !lines.empty())
            fail("a public key was refused");
        if (*expected != text)
            fail("wrong value");
    } else {
        if (text || rc != 6)
            fail("a file that is no public key was taken");
        if (lines.size() != 1 ||
            lines[0] != "[ERR] File \"" + file_path + "\" is not a public key in PEM format.")
            fail("wrong message");
    }
    if (testsys::calls(testsys::op::open) != testsys::calls(testsys::op::close))
        fail("descriptor left open");
    free(text);
    unlink(file_path.c_str());
    return 0;
}
