#include "cofferbox/ownfiles.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>

namespace cf {

// 32 bits for a fresh name: from the system's random source; when it has
// none yet (early at boot) or none at all (before Linux 3.17), a count
// mixed with the library's load address. Creation with O_EXCL or link()
// makes even a repeated name safe; random ones just rarely repeat.
uint32_t name_bits()
{
    uint32_t x;
    if (cf::sys::getrandom(&x, sizeof x, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof x))
        return x;
    static unsigned counter;
    x = __atomic_fetch_add(&counter, 1u, __ATOMIC_RELAXED);
    x ^= static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&counter) >> 4);
    // A bijective mix (murmur3's finaliser): distinct counts, distinct names.
    x ^= x >> 16;
    x *= 0x85ebca6bu;
    x ^= x >> 13;
    x *= 0xc2b2ae35u;
    x ^= x >> 16;
    return x;
}

int create_staged(char *path, cf::unique_fd *fd, const char *prefix)
{
    char made_path[cf::own_path_size];
    cf::unique_fd made;
    const int err = with_fresh_name(made_path, sizeof made_path, prefix, [&](const char *p) {
        made.reset(cf::sys::open(p, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        return made ? 0 : errno;
    });
    if (err != 0)
        return err;
    // The creation mode is cut by the umask.
    if (cf::sys::fchmod(made.get(), 0600) != 0) {
        const int chmod_err = errno;
        cf::sys::unlink(made_path);
        return chmod_err;
    }
    memcpy(path, made_path, sizeof made_path);
    *fd = std::move(made);
    return 0;
}

int sync_key_dir()
{
    cf::unique_fd dir(cf::sys::open(cf::key_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!dir)
        return errno;
    if (cf::sys::fsync(dir.get()) != 0)
        return errno;
    return 0;
}

int create_spare(char (&path)[own_path_size], unique_fd *fd)
{
    return create_staged(path, fd, spare_prefix);
}

} // namespace cf
