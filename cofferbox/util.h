// Small owners for the C resources the plug-in handles, and the loops that
// read and write whole buffers. Header-only, so the library needs no C++
// runtime.
//
// How the plug-in reports failures, everywhere:
// - Helpers are silent: they return 0 or an error number (errno style), or a
//   bool with errno set, and never log.
// - The function that owns the message logs it, once, with the text the
//   callers match, and answers the host with a sysrepo code.
// - A function writes its out-parameters only when it succeeds, so nobody
//   needs to save errno around a log call or clear a half-filled result.
// The host callbacks and the exports are the only functions that speak
// sysrepo codes to the host; cf_privkey_add keeps its documented 0/1.
#pragma once

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>

#include <type_traits>
#include <utility>

#include "cofferbox/sys.h"

namespace cf {

// Owns one object and hands it to `Deleter` (a stateless function object)
// when it goes: at the end of its scope, on reset() and on a move onto it.
// Move-only; empty (null) after a move or release(), and an empty owner calls
// no deleter. The plug-in's own stand-in for std::unique_ptr: the device's
// C library is musl, and libstdc++'s <memory> builds against glibc only.
template <typename T, typename Deleter> class unique_owner {
    static_assert(std::is_empty_v<Deleter>, "the deleter must be stateless");

  public:
    constexpr unique_owner() noexcept = default;
    constexpr unique_owner(decltype(nullptr)) noexcept {}
    explicit unique_owner(T *p) noexcept : p_(p) {}
    unique_owner(unique_owner &&other) noexcept : p_(other.release()) {}
    unique_owner &operator=(unique_owner &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    unique_owner &operator=(decltype(nullptr)) noexcept
    {
        reset();
        return *this;
    }
    unique_owner(const unique_owner &) = delete;
    unique_owner &operator=(const unique_owner &) = delete;
    ~unique_owner() { reset(); }

    T *get() const noexcept { return p_; }
    T *operator->() const noexcept { return p_; }
    std::add_lvalue_reference_t<T> operator*() const noexcept { return *p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // Gives up the object without releasing it.
    T *release() noexcept
    {
        T *const p = p_;
        p_ = nullptr;
        return p;
    }
    // Takes `p` (or nothing), then releases the object held before.
    void reset(T *p = nullptr) noexcept
    {
        T *const old = p_;
        p_ = p;
        if (old)
            Deleter()(old);
    }

  private:
    T *p_ = nullptr;
};

struct free_deleter {
    void operator()(void *p) const noexcept { ::free(p); }
};
template <typename T> using unique_malloc = unique_owner<T, free_deleter>;
using unique_cstr = unique_malloc<char>;

struct file_deleter {
    void operator()(FILE *f) const noexcept { sys::fclose(f); }
};
using unique_file = unique_owner<FILE, file_deleter>;

// An owned file descriptor; -1 when empty.
class unique_fd {
  public:
    unique_fd() noexcept = default;
    explicit unique_fd(int fd) noexcept : fd_(fd) {}
    unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    ~unique_fd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) noexcept
    {
        if (fd_ >= 0)
            sys::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// Owned pages for key material, apart from the heap: left out of core
// dumps (MADV_DONTDUMP) and wiped before they go.
class secret_pages {
  public:
    secret_pages() noexcept = default;
    secret_pages(const secret_pages &) = delete;
    secret_pages &operator=(const secret_pages &) = delete;
    ~secret_pages() { reset(); }

    // Maps `size` bytes (any held before go first): 0, or the error number.
    // `*in_dumps` tells whether the kernel refused to leave them out of core
    // dumps (before Linux 3.4); they are used all the same.
    int make(size_t size, bool *in_dumps) noexcept
    {
        reset();
        void *p = sys::map_pages(size);
        if (p == MAP_FAILED)
            return errno;
        *in_dumps = sys::madvise(p, size, MADV_DONTDUMP) != 0;
        p_ = static_cast<char *>(p);
        size_ = size;
        return 0;
    }
    char *get() const noexcept { return p_; }
    size_t size() const noexcept { return size_; }
    // Wipes what they hold, keeping them.
    void wipe() noexcept
    {
        if (p_)
            explicit_bzero(p_, size_);
    }
    void reset() noexcept
    {
        if (!p_)
            return;
        wipe();
        sys::unmap_pages(p_, size_);
        p_ = nullptr;
        size_ = 0;
    }

  private:
    char *p_ = nullptr;
    size_t size_ = 0;
};

// Holds a pthread mutex for a scope.
class mutex_guard {
  public:
    explicit mutex_guard(pthread_mutex_t *m) noexcept : m_(m) { pthread_mutex_lock(m_); }
    ~mutex_guard() { pthread_mutex_unlock(m_); }
    mutex_guard(const mutex_guard &) = delete;
    mutex_guard &operator=(const mutex_guard &) = delete;

  private:
    pthread_mutex_t *m_;
};

// The other way round: lets go of a held mutex for a scope of its own.
class unlock_guard {
  public:
    explicit unlock_guard(pthread_mutex_t *m) noexcept : m_(m) { pthread_mutex_unlock(m_); }
    ~unlock_guard() { pthread_mutex_lock(m_); }
    unlock_guard(const unlock_guard &) = delete;
    unlock_guard &operator=(const unlock_guard &) = delete;

  private:
    pthread_mutex_t *m_;
};

// Makes `cond` wait on the monotonic clock (CLOCK_MONOTONIC), so that a
// timed wait is not stretched or cut short by a change of the wall clock.
inline void monotonic_cond_init(pthread_cond_t *cond)
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

// The monotonic clock's time `ms` milliseconds from now: the deadline of a
// timed wait on a condition set up by monotonic_cond_init. 32-bit
// arithmetic only, so that 32-bit targets need no 64-bit division from the
// compiler's run-time library.
inline timespec monotonic_after(unsigned ms)
{
    timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_sec += static_cast<time_t>(ms / 1000);
    at.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (at.tv_nsec >= 1000000000L) {
        ++at.tv_sec;
        at.tv_nsec -= 1000000000L;
    }
    return at;
}

// Work that one unit leaves for after an action's reply, to the thread that
// takes it: run(arg), exactly once. Empty when `run` is null.
struct deferred {
    void (*run)(void *) = nullptr;
    void *arg = nullptr;

    // Runs the work (if any) and leaves the record empty.
    void operator()() noexcept
    {
        void (*const work)(void *) = run;
        run = nullptr;
        if (work)
            work(arg);
    }
};

// Writes all `len` bytes of `buf` to `fd`, across short writes and
// interruptions. 0 or the error number.
inline int write_full(int fd, const void *buf, size_t len)
{
    const char *p = static_cast<const char *>(buf);
    while (len > 0) {
        const ssize_t n = sys::write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

// Reads from `fd` into `buf` until `count` bytes are in or the file ends,
// across short reads and interruptions; `*got` is how many came. 0 or the
// error number (then `*got` is left as it was).
inline int read_full(int fd, void *buf, size_t count, size_t *got)
{
    char *p = static_cast<char *>(buf);
    size_t done = 0;
    while (done < count) {
        const size_t want = count - done < SSIZE_MAX ? count - done : SSIZE_MAX;
        const ssize_t n = sys::read(fd, p + done, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    *got = done;
    return 0;
}

} // namespace cf
