#include "cofferbox/pubkey.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

#include "cofferbox/host.h"
#include "cofferbox/log.h"
#include "cofferbox/sys.h"

namespace {

constexpr char pem_header[] = "-----BEGIN PUBLIC KEY-----\n";
constexpr char pem_footer[] = "-----END PUBLIC KEY-----";
constexpr size_t pem_header_len = sizeof(pem_header) - 1;
constexpr size_t pem_footer_len = sizeof(pem_footer) - 1;
// The smallest file taken for a public key: header line, a two-byte body
// line, footer and final line feed. Anything shorter is refused unread.
constexpr size_t pem_min_size = 55;
// The largest: a 16384-bit key's public key file is under 3 KiB. A bigger
// file is refused before anything is allocated for it.
constexpr size_t pem_max_size = 64 * 1024;

void log_not_pem(const char *path)
{
    CF_ERR("File \"%s\" is not a public key in PEM format.", path);
}

// Fills exactly `count` bytes from `fd`, across short reads. False with
// errno set when a read fails, or with ENODATA when the file ends first
// (it is shorter than its size said: it changed after the size was taken).
bool read_exact(int fd, char *buf, size_t count)
{
    size_t done = 0;
    while (done < count) {
        const size_t want = count - done < SSIZE_MAX ? count - done : SSIZE_MAX;
        const ssize_t n = cf::sys::read(fd, buf + done, want);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == 0) {
            errno = ENODATA;
            return false;
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

} // namespace

namespace cf {

int pubkey_open(const char *path) { return sys::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0); }

char *pubkey_read_open(unique_fd opened, const char *path, int *rc)
{
    *rc = SR_ERR_IO;
    unique_cstr buf; // outlives the descriptor: closed first, then released
    unique_fd fd(std::move(opened));
    struct stat st;
    if (sys::fstat(fd.get(), &st) != 0) {
        CF_ERR("Reading from \"%s\" failed (%s).", path, strerror(errno));
        return nullptr;
    }
    // Only a regular file has a size to go by; pipes, devices and folders
    // are never read.
    if (!S_ISREG(st.st_mode) || static_cast<uintmax_t>(st.st_size) > pem_max_size) {
        log_not_pem(path);
        return nullptr;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    buf.reset(static_cast<char *>(sys::malloc(size + 1)));
    if (!buf) {
        const int err = errno;
        CF_ERR("Memory allocation error (%s).", strerror(err));
        errno = err;
        *rc = SR_ERR_NOMEM;
        return nullptr;
    }
    char *const b = buf.get();
    if (size < pem_min_size) {
        log_not_pem(path);
        return nullptr;
    }
    if (!read_exact(fd.get(), b, pem_header_len)) {
        CF_ERR("Reading from \"%s\" failed (%s).", path, strerror(errno));
        return nullptr;
    }
    if (memcmp(b, pem_header, pem_header_len) != 0) {
        log_not_pem(path);
        return nullptr;
    }
    // The rest goes over the header, so that the buffer itself becomes the
    // value text: b[k] holds file byte 27 + k.
    size_t end = size - pem_header_len;
    if (!read_exact(fd.get(), b, end)) {
        CF_ERR("Reading from \"%s\" failed (%s).", path, strerror(errno));
        return nullptr;
    }
    if (b[end - 1] == '\n')
        --end; // one final line feed after the footer
    // end >= 27 here: the footer starts at 3 or later, the cut at 2 or later.
    if (memcmp(b + end - pem_footer_len, pem_footer, pem_footer_len) != 0) {
        log_not_pem(path);
        return nullptr;
    }
    const size_t footer = end - pem_footer_len;
    b[b[footer - 1] == '\n' ? footer - 1 : footer] = '\0';
    fd.reset();
    *rc = SR_ERR_OK;
    return buf.release();
}

char *pubkey_read(const char *path, int *rc)
{
    unique_fd fd(pubkey_open(path));
    if (!fd) {
        CF_ERR("Opening the file \"%s\" failed (%s).", path, strerror(errno));
        *rc = SR_ERR_IO;
        return nullptr;
    }
    return pubkey_read_open(std::move(fd), path, rc);
}

} // namespace cf
