// Helpers of the key store, registration and action tests: key files on
// disk, the fake key tool's settings and log, and waiting for a thread to
// block.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cofferbox/keydir.h"
#include "cofferbox/cofferbox.h"
#include "cofferbox/keystore.h"
#include "cofferbox/registration.h"
#include "files.h"
#include "fixture.h"

namespace keytest {

// The names in the test key directory, sorted; the plug-in's lock file
// apart. First waits for what a replacement removes after its reply, and
// for the registrations (each removes its key's pending record).
inline std::vector<std::string> key_dir_files()
{
    cf::key_removals_wait();
    cf_privkey_add_wait_all();
    return cftest::key_dir_files(TEST_KEY_DIR);
}

// ".cf-stage-" and eight lower-case hex digits.
inline bool is_stage_name(const std::string &file_name)
{
    const std::string prefix = ".cf-stage-";
    if (file_name.size() != prefix.size() + 8 || file_name.compare(0, prefix.size(), prefix) != 0)
        return false;
    return std::all_of(file_name.begin() + prefix.size(), file_name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
inline bool is_stage_path(const std::string &path)
{
    const std::string dir = std::string(TEST_KEY_DIR) + "/";
    return path.compare(0, dir.size(), dir) == 0 && is_stage_name(path.substr(dir.size()));
}

// A key's two files as they are on disk.
struct pair_state {
    std::string priv, pub;
    mode_t priv_mode, pub_mode;
    bool operator==(const pair_state &) const = default;
};
inline std::ostream &operator<<(std::ostream &os, const pair_state &p)
{
    return os << "priv " << std::oct << p.priv_mode << " '" << p.priv << "', pub " << p.pub_mode
              << std::dec << " '" << p.pub << "'";
}
inline pair_state snapshot(const std::string &name)
{
    const auto priv = cftest::key_path(name + ".pem"), pub = cftest::key_path(name + ".pub.pem");
    return {cftest::slurp(priv), cftest::slurp(pub), cftest::mode_of(priv), cftest::mode_of(pub)};
}
// An existing pair whose bytes and modes a failed request must not change.
inline pair_state put_old_pair(const std::string &name)
{
    cftest::put(cftest::key_path(name + ".pem"), "old private key of " + name + "\n", 0600);
    cftest::put(cftest::key_path(name + ".pub.pem"), "old public key of " + name + "\n", 0644);
    return snapshot(name);
}

// The fake key tool's mode (CF_FAKE_KEYTOOL) and argument log for one test.
class tool_env {
  public:
    explicit tool_env(const char *mode)
    {
        setenv("CF_FAKE_KEYTOOL", mode, 1);
        unlink(log_path().c_str());
        setenv("CF_FAKE_KEYTOOL_LOG", log_path().c_str(), 1);
    }
    ~tool_env()
    {
        unsetenv("CF_FAKE_KEYTOOL");
        unsetenv("CF_FAKE_KEYTOOL_LOG");
        unlink(log_path().c_str());
    }
    tool_env(const tool_env &) = delete;
    tool_env &operator=(const tool_env &) = delete;

    static void set_mode(const char *mode) { setenv("CF_FAKE_KEYTOOL", mode, 1); }
    static std::string log_path() { return std::string(TEST_KEY_DIR) + ".tool.log"; }

    // The argument vectors of the runs so far, in order.
    static std::vector<std::vector<std::string>> runs()
    {
        std::vector<std::vector<std::string>> out(1);
        std::ifstream in(log_path());
        for (std::string line; std::getline(in, line);) {
            if (line == "--")
                out.emplace_back();
            else
                out.back().push_back(line);
        }
        out.pop_back();
        return out;
    }
};

inline pid_t this_tid() { return gettid(); }

// The scheduler state of thread `tid` of this process ('R', 'S', 'D'...),
// '?' when it can't be read.
inline char thread_state(pid_t tid)
{
    const std::string s = cftest::slurp("/proc/self/task/" + std::to_string(tid) + "/stat");
    const auto close = s.rfind(')');
    return close == std::string::npos || close + 2 >= s.size() ? '?' : s[close + 2];
}

// Waits until `done()` holds or thread `tid` sleeps (is blocked on a lock or
// condition). Where the state can't be read it does not wait.
inline void wait_blocked_or(pid_t tid, const std::function<bool()> &done)
{
    for (;;) {
        if (done())
            return;
        const char state = thread_state(tid);
        if (state == 'S' || state == '?')
            return;
        sched_yield();
    }
}

// The threads of this process other than the caller.
inline std::vector<pid_t> other_threads()
{
    std::vector<pid_t> tids;
    if (DIR *dir = opendir("/proc/self/task")) {
        while (const dirent *e = readdir(dir))
            if (const int tid = atoi(e->d_name); tid > 0 && tid != this_tid())
                tids.push_back(tid);
        closedir(dir);
    }
    return tids;
}

// Waits until `done()` holds or every other thread sleeps.
inline void wait_all_blocked_or(const std::function<bool()> &done)
{
    for (;;) {
        if (done())
            return;
        bool all = true;
        for (pid_t tid : other_threads()) {
            const char state = thread_state(tid);
            all = all && (state == 'S' || state == '?');
        }
        if (all)
            return;
        sched_yield();
    }
}

// Starts and stops the plug-in in the fake host, at the levels set before;
// the lines that its start logged.
inline std::vector<std::string> start_and_stop_lines()
{
    testsys::clear_logs();
    void *ctx = nullptr;
    EXPECT_EQ(sr_plugin_init_cb(fakehost::session(), &ctx), SR_ERR_OK);
    auto lines = testsys::stderr_lines();
    if (ctx)
        sr_plugin_cleanup_cb(fakehost::session(), ctx);
    return lines;
}

// Descriptors of this process open on files in the key directory, and how
// many of them would leak into a child (no close-on-exec); the plug-in's
// lock file, held from the start to the stop, apart.
struct key_dir_fds {
    int open = 0, inheritable = 0;
};
inline key_dir_fds scan_key_dir_fds()
{
    key_dir_fds out;
    const std::string dir = TEST_KEY_DIR;
    const std::string lock = dir + "/.cf-lock";
    if (DIR *fds = opendir("/proc/self/fd")) {
        while (const dirent *e = readdir(fds)) {
            const int fd = atoi(e->d_name);
            if (e->d_name[0] < '0' || e->d_name[0] > '9')
                continue;
            char target[4096];
            const ssize_t n = readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), target,
                                       sizeof target - 1);
            const std::string path(target, n > 0 ? static_cast<size_t>(n) : 0);
            // The lock and the directory that the plug-in holds are its own.
            if (path.compare(0, dir.size(), dir) != 0 || path.compare(0, lock.size(), lock) == 0 ||
                fd == cf::key_dir_fd())
                continue;
            ++out.open;
            if (!(fcntl(fd, F_GETFD) & FD_CLOEXEC))
                ++out.inheritable;
        }
        closedir(fds);
    }
    return out;
}

// Sets the file-mode creation mask for a scope.
// The process's file-mode creation mask, left unchanged.
inline mode_t current_umask()
{
    const mode_t mask = umask(022);
    umask(mask);
    return mask;
}

class umask_guard {
  public:
    explicit umask_guard(mode_t mask) : old_(umask(mask)) {}
    ~umask_guard() { umask(old_); }
    umask_guard(const umask_guard &) = delete;
    umask_guard &operator=(const umask_guard &) = delete;

  private:
    mode_t old_;
};

// The base64 form of `bytes`, on one line.
inline std::string base64(const std::string &bytes)
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t group = 0;
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        for (size_t k = 0; k < 3; ++k)
            group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0);
        for (size_t k = 0; k < 4; ++k)
            out += k <= n ? alphabet[(group >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

// `text` in lines of `columns` characters, each ended by `eol`.
inline std::string wrapped(const std::string &text, size_t columns, const std::string &eol = "\n")
{
    std::string out;
    for (size_t i = 0; i < text.size(); i += columns)
        out += text.substr(i, columns) + eol;
    return out;
}

// A PEM text as OpenSSL writes one: base64 lines of 64 characters.
inline std::string pem(const std::string &label, const std::string &der)
{
    return "-----BEGIN " + label + "-----\n" + wrapped(base64(der), 64) + "-----END " + label +
           "-----\n";
}

// The bytes of a literal, NUL bytes inside included.
template <size_t N> std::string raw(const char (&bytes)[N]) { return std::string(bytes, N - 1); }

// A DER element: tag, length in its shortest form, content.
inline std::string tlv(uint8_t tag, const std::string &content)
{
    std::string len;
    if (content.size() < 0x80) {
        len = std::string(1, static_cast<char>(content.size()));
    } else {
        for (size_t n = content.size(); n; n >>= 8)
            len.insert(len.begin(), static_cast<char>(n & 0xff));
        len.insert(len.begin(), static_cast<char>(0x80 | len.size()));
    }
    return static_cast<char>(tag) + len + content;
}

// The DER of an RSA SubjectPublicKeyInfo (rsaEncryption, NULL parameters)
// whose modulus has `bits` bits and the exponent 65537. Only its form is
// that of a key: the modulus is no product of primes.
inline std::string rsa_spki(size_t bits)
{
    std::string modulus((bits + 7) / 8, '\x5a');
    modulus[0] = static_cast<char>(1u << ((bits + 7) % 8));
    if (static_cast<unsigned char>(modulus[0]) & 0x80)
        modulus.insert(modulus.begin(), '\0');
    const std::string rsa = tlv(0x30, tlv(0x02, modulus) + tlv(0x02, raw("\x01\x00\x01")));
    const std::string algorithm =
        tlv(0x30, tlv(0x06, "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01") + raw("\x05\x00"));
    return tlv(0x30, algorithm + tlv(0x03, std::string(1, '\0') + rsa));
}

// The exit status of a shell command of the real openssl (REAL_OPENSSL and
// then `args`), -1 when it did not end normally.
inline int openssl_status(const std::string &args)
{
    const int status = std::system((std::string(REAL_OPENSSL) + " " + args).c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// "[ERR] <prefix><file>:<line><suffix>" with any positive line number.
inline bool is_sourced(const std::string &line, const std::string &prefix, const std::string &file,
                       const std::string &suffix)
{
    const std::string head = prefix + "(" + file + ":";
    if (line.size() <= head.size() + suffix.size() || line.compare(0, head.size(), head) != 0 ||
        line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string digits = line.substr(head.size(), line.size() - head.size() - suffix.size());
    return digits[0] != '0' &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace keytest
