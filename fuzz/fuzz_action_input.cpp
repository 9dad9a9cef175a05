// The input checks of the two actions: an input node array built from the
// fuzz bytes goes to cf_privkey_gen_cb or cf_privkey_load_cb, and the
// outcome is checked against the rules of the checks: count and types, the
// key-name rule, the algorithm. Most inputs have every key tool run fail to
// start (the seam answers ENOENT), so an accepted request goes as far as
// the staged files and ends there, fast and without a child process; the
// load's staged private key file is checked byte for byte at that moment
// against a model of the stored form (label, lines of 64), and a body that
// is not base64 text or too long must be refused before anything is done.
// Inputs with bits 4 and 5 of byte 0 set run /bin/true as the key tool
// instead: the request then replaces the key's pair under the fuzzed name
// and registers it with the fake host (slower: two real processes).
//
// Input layout: byte 0 picks the action (bit 0: 0 generate, 1 load), the
// node count (bits 1-3) and the tool (bits 4, 5). Each node is a type byte
// (the low 5 bits, modulo the number of types; bit 7 set: a null data
// pointer) and its data: for a text type the bytes up to the next NUL or
// the end, for a number 4 bytes (little-endian). Missing bytes read as zero.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cofferbox/cofferbox.h"
#include "cofferbox/keystore.h"
#include "cofferbox/registration.h"
#include "interface/sr07_impl.h"
#include "fakehost.h"
#include "files.h"
#include "log_text.h"
#include "testsys.h"

namespace {

constexpr int type_count = SR_ANYDATA_T + 1;

struct reader {
    const uint8_t *p, *end;
    uint8_t byte() { return p < end ? *p++ : 0; }
    std::string text()
    {
        const uint8_t *stop = static_cast<const uint8_t *>(memchr(p, 0, end - p));
        std::string s(reinterpret_cast<const char *>(p), (stop ? stop : end) - p);
        p = stop ? stop + 1 : end;
        return s;
    }
};

// A node array as the host hands it over: one heap block of exactly the
// nodes given, each text in a heap block of its own exact size, so that a
// read past either is caught.
struct input {
    bool load = false;
    bool tool_runs = false;
    std::vector<std::unique_ptr<char[]>> texts;
    std::vector<std::string> values; // the node's text ("" for none)
    std::vector<bool> null_data;
    std::unique_ptr<sr_node_t[]> nodes;
    size_t count = 0;
};

void parse(const uint8_t *data, size_t size, input *in)
{
    reader r{data, data + size};
    const uint8_t head = r.byte();
    in->load = head & 1;
    in->count = (head >> 1) & 7;
    in->tool_runs = (head & 0x30) == 0x30;
    if (in->count)
        in->nodes.reset(new sr_node_t[in->count]());
    for (size_t i = 0; i < in->count; ++i) {
        const uint8_t t = r.byte();
        sr_node_t &n = in->nodes[i];
        n.type = static_cast<sr_type_t>((t & 0x1f) % type_count);
        const bool null_data = t & 0x80;
        std::string value;
        if (sr07_text_type(n.type)) {
            value = r.text();
            if (!null_data) {
                auto copy = std::make_unique<char[]>(value.size() + 1);
                memcpy(copy.get(), value.c_str(), value.size() + 1);
                n.data.string_val = copy.get();
                in->texts.push_back(std::move(copy));
            }
        } else {
            uint32_t v = 0;
            for (int k = 0; k < 4; ++k)
                v |= static_cast<uint32_t>(r.byte()) << (8 * k);
            n.data.uint32_val = v;
        }
        in->values.push_back(value);
        in->null_data.push_back(null_data || !sr07_text_type(n.type));
    }
}

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "fuzz_action_input: %s\n", what);
    abort();
}

const std::string key_dir = FUZZ_KEY_DIR;
const std::string stage_prefix = key_dir + "/.cf-stage-";

// Paths of this process's open descriptors that are staging files.
std::vector<std::string> open_staging_files()
{
    std::vector<std::string> out;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        fail("no /proc/self/fd");
    while (const dirent *e = readdir(d)) {
        char link[PATH_MAX];
        const std::string fd_path = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(fd_path.c_str(), link, sizeof link - 1);
        if (n <= 0)
            continue;
        const std::string target(link, static_cast<size_t>(n));
        if (target.compare(0, stage_prefix.size(), stage_prefix) == 0)
            out.push_back(target);
    }
    closedir(d);
    return out;
}

// What the staging files held when the key tool was to start.
struct at_spawn {
    int runs = 0;
    std::vector<std::string> paths;
    std::vector<std::string> contents;
};
at_spawn seen;

// The load's body: base64 text in lines (line feeds, or CR LF), padding
// only at its end, at most 64 KiB. True with the file that the load must
// store for it in *out; false with the end of the refusal line in *out.
bool stored_file(const std::string &body, std::string *out)
{
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (body.size() > 65536) {
        *out = "its text is over 65536 bytes.";
        return false;
    }
    // The characters between the line breaks, with their offsets.
    std::string chars;
    std::vector<size_t> at;
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\n' || (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n'))
            continue;
        chars += body[i];
        at.push_back(i);
    }
    // The first offending character: outside the alphabet, or in the
    // padding region, which starts at the first "=" and holds at most
    // that "=" and, when it is a group's third character, one more.
    const size_t pad = chars.find('=');
    size_t bad = std::string::npos;
    for (size_t k = 0; k < chars.size() && bad == std::string::npos; ++k) {
        const bool in_alphabet = alphabet.find(chars[k]) != std::string::npos;
        if (pad == std::string::npos || k < pad)
            bad = in_alphabet ? bad : k;
        else if (k == pad)
            bad = pad % 4 >= 2 ? bad : k;
        else
            bad = k == pad + 1 && pad % 4 == 2 && chars[k] == '=' ? bad : k;
    }
    if (bad != std::string::npos || chars.size() % 4 != 0) {
        *out = "not base64 text at byte " +
               std::to_string(bad != std::string::npos ? at[bad] : body.size()) + ".";
        return false;
    }
    // The label: PRIVATE KEY when the first 16 bytes of the DER hold a
    // SEQUENCE header, an INTEGER and the tag of a SEQUENCE.
    std::string der;
    uint32_t group = 0;
    int have = 0;
    for (char c : chars.substr(0, pad == std::string::npos ? chars.size() : pad)) {
        group = group << 6 | static_cast<uint32_t>(alphabet.find(c));
        if ((have += 6) >= 8)
            der += static_cast<char>((group >> (have -= 8)) & 0xff);
    }
    der = der.substr(0, 16);
    // The length of the element whose length byte is at `i`, shortest form
    // only; npos when there is none.
    const auto length_at = [&](size_t *i) -> size_t {
        if (*i >= der.size())
            return std::string::npos;
        const auto first = static_cast<uint8_t>(der[(*i)++]);
        if (first < 0x80)
            return first;
        const size_t k = first & 0x7f;
        if (k < 1 || k > 4 || der.size() - *i < k || der[*i] == 0)
            return std::string::npos;
        size_t len = 0;
        for (size_t j = 0; j < k; ++j)
            len = len << 8 | static_cast<uint8_t>(der[(*i)++]);
        return len < 0x80 ? std::string::npos : len;
    };
    bool pkcs8 = false;
    size_t i = 1;
    if (!der.empty() && der[0] == 0x30 && length_at(&i) != std::string::npos && i < der.size() &&
        der[i] == 0x02) {
        ++i;
        const size_t version = length_at(&i);
        pkcs8 =
            version != std::string::npos && version < der.size() - i && der[i + version] == 0x30;
    }
    const std::string label = pkcs8 ? "PRIVATE KEY" : "RSA PRIVATE KEY";
    *out = "-----BEGIN " + label + "-----\n";
    for (size_t k = 0; k < chars.size(); k += 64)
        *out += chars.substr(k, 64) + "\n";
    *out += "-----END " + label + "-----\n";
    return true;
}

// No "/" or "'", no control byte, no ending ".pub".
bool name_ok(const std::string &name)
{
    for (const unsigned char c : name)
        if (c == '/' || c == '\'' || c < 0x20 || c == 0x7f)
            return false;
    return !(name.size() >= 4 && name.compare(name.size() - 4, 4, ".pub") == 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    mkdir(FUZZ_KEY_DIR, 0700);
    // As a start does: the key directory's lock, for the process's life. One
    // fuzzing process per key directory.
    cf::key_dir_start();
    if (cf::key_store_ready() != 0) {
        fprintf(stderr, "fuzz_action_input: the key directory %s can't be used: %s\n", FUZZ_KEY_DIR,
                testsys::stderr_lines().back().c_str());
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    input in;
    parse(data, size, &in);

    testsys::reset();
    fakehost::reset();
    sr_ll_stderr = 3; // information and errors, captured by the seam
    sr_ll_syslog = 0;
    if (in.tool_runs)
        testsys::set_tool_override("/bin/true");
    else
        testsys::fail_always(testsys::op::spawn, ENOENT);
    seen = at_spawn{};
    testsys::before(testsys::op::spawn, [] {
        if (seen.runs++ != 0)
            return;
        for (const auto &p : open_staging_files()) {
            seen.paths.push_back(p);
            seen.contents.push_back(cftest::slurp(p));
        }
    });

    cf_plugin_ctx ctx{nullptr, fakehost::session(), nullptr, nullptr};
    sr_node_t *const untouched = reinterpret_cast<sr_node_t *>(0x5a5a);
    sr_node_t *out = untouched;
    size_t out_cnt = 77;
    const int rc =
        in.load ? cf_privkey_load_cb("/ietf-keystore:keystore/private-keys/load-private-key",
                                     in.nodes.get(), in.count, &out, &out_cnt, &ctx)
                : cf_privkey_gen_cb("/ietf-keystore:keystore/private-keys/generate-private-key",
                                    in.nodes.get(), in.count, &out, &out_cnt, &ctx);
    cf_privkey_add_wait_all();
    cf::key_removals_wait();
    testsys::before(testsys::op::spawn, nullptr);
    const auto lines = testsys::stderr_lines();

    // The rules, in their order.
    const auto is = [&](size_t i, sr_type_t t) {
        return in.nodes[i].type == t && in.nodes[i].data.string_val != nullptr;
    };
    bool shape;
    if (in.load)
        shape = in.count == 2 && is(0, SR_STRING_T) && is(1, SR_BINARY_T);
    else
        shape = in.count >= 2 && is(0, SR_STRING_T) && is(1, SR_IDENTITYREF_T) &&
                (in.count != 3 || in.nodes[2].type == SR_UINT32_T);
    const std::string name = shape ? in.values[0] : "";
    const std::string priv = key_dir + "/" + name + ".pem", pub = key_dir + "/" + name + ".pub.pem";
    // The public key file's name is the longer one.
    const bool name_too_long = name.size() + sizeof ".pub.pem" - 1 > NAME_MAX;
    std::vector<std::string> expected;
    int expected_rc;
    bool accepted = false, replaced = false;
    std::string refusal;
    if (!shape || !name_ok(name)) {
        expected_rc = SR_ERR_INTERNAL;
        expected = {"[ERR] Unexpected input from sysrepo."};
    } else if (!in.load && in.values[1] != "rsa") {
        expected_rc = SR_ERR_UNSUPPORTED;
        expected = {"[ERR] Generating EC private keys not supported yet."};
    } else if (!in.load && in.count == 3 && in.nodes[2].data.uint32_val > 16384) {
        expected_rc = SR_ERR_UNSUPPORTED;
        expected = {"[ERR] Key length " + std::to_string(in.nodes[2].data.uint32_val) +
                    " not supported (at most 16384 bits)."};
    } else if (in.load && !stored_file(in.values[1], &refusal)) {
        expected_rc = SR_ERR_IO;
        expected = {"[INF] Only RSA keys can be loaded, key presumed to be RSA.",
                    "[ERR] Private key \"" + name + "\" not loaded: " + refusal};
    } else if (name_too_long) {
        // Refused before anything is allocated or touched.
        expected_rc = SR_ERR_IO;
        if (in.load)
            expected.push_back("[INF] Only RSA keys can be loaded, key presumed to be RSA.");
        expected.push_back("[ERR] Failed to write to \"" + priv + "\" (File name too long).");
    } else {
        accepted = true;
        if (in.load)
            expected.push_back("[INF] Only RSA keys can be loaded, key presumed to be RSA.");
        if (!in.tool_runs) {
            expected_rc = SR_ERR_IO;
            expected.push_back("[ERR] Exec failed (No such file or directory).");
        } else {
            expected_rc = SR_ERR_OK;
            replaced = true;
        }
    }
    // Names reach the log escaped.
    for (auto &line : expected)
        line = cftest::as_logged(line);
    if (rc != expected_rc)
        fail("result");
    if (lines != expected)
        fail("log lines");
    if (out != untouched || out_cnt != 77)
        fail("output written");
    if (!accepted) {
        if (testsys::calls(testsys::op::alloc) != 0 || testsys::calls(testsys::op::open) != 0 ||
            seen.runs != 0 || !fakehost::calls().empty())
            fail("a refused request allocated, touched a file or called the host");
        return 0;
    }
    // At the first run both staging files are open, the load's complete.
    if (seen.runs != (in.tool_runs && !in.load ? 2 : 1) || seen.paths.size() != 2)
        fail("staging files at the key tool run");
    std::string expected_private;
    if (in.load)
        stored_file(in.values[1], &expected_private);
    const bool first_is_private = seen.contents[0] == expected_private;
    if (seen.contents[first_is_private ? 1 : 0] != "" ||
        seen.contents[first_is_private ? 0 : 1] != expected_private)
        fail("staged private key file");
    // Nothing stays behind: no descriptor, no staging file.
    if (!open_staging_files().empty())
        fail("staging file left open");
    for (const auto &p : seen.paths)
        if (access(p.c_str(), F_OK) == 0)
            fail("staging file left behind");
    // Files open relative to the key directory (openat) or by path; the
    // load's private staging descriptor is closed with its stream; each
    // key tool run closes the process descriptor it waited on and both ends
    // of the pipe of the tool's error output.
    if (testsys::calls(testsys::op::open) + testsys::calls(testsys::op::openat) +
            testsys::calls(testsys::op::pidfd_open) + 2 * testsys::calls(testsys::op::pipe) !=
        testsys::calls(testsys::op::close) + testsys::calls(testsys::op::fclose))
        fail("descriptors not closed");
    if (!replaced) {
        if (!fakehost::calls().empty())
            fail("host called (a registration started)");
        if (in.tool_runs && !name_too_long &&
            (access(priv.c_str(), F_OK) == 0 || access(pub.c_str(), F_OK) == 0))
            fail("key files of a failed request");
    } else {
        // The pair is in place under the name, and the name registered.
        struct stat st;
        if (cftest::slurp(priv) != expected_private || cftest::slurp(pub) != "" ||
            stat(priv.c_str(), &st) != 0 || (st.st_mode & 07777) != 0600)
            fail("key files");
        const std::string entry =
            "/ietf-keystore:keystore/private-keys/private-key[name='" + name + "']";
        if (fakehost::committed(SR_DS_RUNNING) != std::vector<std::string>{entry} ||
            fakehost::committed(SR_DS_STARTUP) != std::vector<std::string>{entry})
            fail("registration");
        unlink(priv.c_str());
        unlink(pub.c_str());
    }
    return 0;
}
