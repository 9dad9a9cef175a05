// Small owners for the C resources the plug-in handles. Header-only, so the
// library needs no C++ runtime.
#pragma once

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>

#include "cofferbox/sys.h"

namespace cf {

struct free_deleter {
    void operator()(void *p) const noexcept { ::free(p); }
};
template <typename T> using unique_malloc = std::unique_ptr<T, free_deleter>;
using unique_cstr = unique_malloc<char>;

struct file_deleter {
    void operator()(FILE *f) const noexcept { sys::fclose(f); }
};
using unique_file = std::unique_ptr<FILE, file_deleter>;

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

} // namespace cf
