// The lock file that gives one process at a time a repository: an flock on
// `.lock`, whose content is the holder's process number, so that a process
// that finds it taken can say whom it waits for.
#include "host/repo_lock.h"

#include "host/errors.h"
#include "host/log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace srh {

namespace {

struct fd_owner {
    int fd;
    explicit fd_owner(int f) : fd(f) {}
    ~fd_owner()
    {
        if (fd >= 0)
            close(fd);
    }
    fd_owner(const fd_owner &) = delete;
    fd_owner &operator=(const fd_owner &) = delete;
    int release() { return std::exchange(fd, -1); }
};

// "process 1234 (cofferbox-host)" as far as the lock file and /proc tell.
std::string holder(int fd)
{
    char text[32] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    char *end = nullptr;
    const long pid = n > 0 ? strtol(text, &end, 10) : 0;
    if (pid <= 0 || !end || (*end != '\n' && *end != '\0'))
        return "another process";
    // A number left by a holder that has ended (the next one has the lock
    // but not written its own yet) names nobody.
    const std::string comm_path = "/proc/" + std::to_string(pid) + "/comm";
    fd_owner comm(open(comm_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (comm.fd < 0)
        return "another process";
    std::string who = "process " + std::to_string(pid);
    char name[64] = {};
    const ssize_t got = read(comm.fd, name, sizeof name - 1);
    std::string s(name, got > 0 ? static_cast<size_t>(got) : 0);
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    if (!s.empty())
        who += " (" + s + ")";
    return who;
}

std::string wait_text(int ms)
{
    return ms % 1000 ? std::to_string(ms) + " ms" : std::to_string(ms / 1000) + " s";
}

bool try_lock(int fd, int &err)
{
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        err = errno;
        return false;
    }
    return true;
}

} // namespace

int repo_lock(const std::string &repo, int timeout_ms, int &fd)
{
    const std::string path = repo + "/.lock";
    fd_owner lock(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (lock.fd < 0) {
        if (errno == ELOOP)
            return fail(SR_ERR_IO, "\"" + path + "\" is a symbolic link; the lock file of a " +
                                       "repository must be a file of its own");
        return fail(SR_ERR_IO, "cannot open \"" + path + "\": " + strerror(errno));
    }
    struct stat st;
    if (fstat(lock.fd, &st) != 0)
        return fail(SR_ERR_IO, "cannot stat \"" + path + "\": " + strerror(errno));
    if (!S_ISREG(st.st_mode))
        return fail(SR_ERR_IO, "\"" + path + "\" is not a regular file");

    int err = 0;
    if (!try_lock(lock.fd, err)) {
        if (err != EWOULDBLOCK)
            return fail(SR_ERR_IO, "cannot lock \"" + path + "\": " + strerror(err));
        const std::string busy = "the repository \"" + repo + "\" is in use by ";
        if (timeout_ms == 0)
            return fail(SR_ERR_LOCKED, busy + holder(lock.fd));
        if (timeout_ms < 0) {
            while (flock(lock.fd, LOCK_EX) != 0)
                if (errno != EINTR)
                    return fail(SR_ERR_IO, "cannot lock \"" + path + "\": " + strerror(errno));
        } else {
            // flock has no time limit of its own: the lock is tried again
            // every 50 ms until the deadline.
            using clock = std::chrono::steady_clock;
            const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
            for (;;) {
                const auto left = deadline - clock::now();
                if (left <= clock::duration::zero())
                    return fail(SR_ERR_LOCKED, busy + holder(lock.fd) + "; gave up after " +
                                                   wait_text(timeout_ms));
                std::this_thread::sleep_for(
                    std::min<clock::duration>(left, std::chrono::milliseconds(50)));
                if (try_lock(lock.fd, err))
                    break;
                if (err != EWOULDBLOCK)
                    return fail(SR_ERR_IO, "cannot lock \"" + path + "\": " + strerror(err));
            }
        }
    }
    // The lock is ours: name this process for the next one that waits.
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(lock.fd, 0) != 0 ||
        pwrite(lock.fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        log(level::wrn, "Cannot write the process number into \"%s\" (%s).", path.c_str(),
            strerror(errno));
    fd = lock.release();
    return SR_ERR_OK;
}

} // namespace srh
