#include "host_shape.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {
namespace {

// The touched memory is one private anonymous mapping, as a host's heap is,
// in small pages (as on the device). It is not taken from malloc: a brk heap
// can only shrink from its top, and the benchmark library's own allocations
// made meanwhile would pin it, so a "small" host would still be large.
void *ballast = nullptr;
size_t ballast_size = 0;

struct idle_threads {
    std::mutex lock;
    std::condition_variable wake;
    size_t wanted = 0;
    std::vector<std::thread> running;

    void resize(size_t n)
    {
        while (running.size() < n) {
            const size_t index = running.size();
            {
                std::lock_guard<std::mutex> guard(lock);
                wanted = running.size() + 1;
            }
            running.emplace_back([this, index] {
                std::unique_lock<std::mutex> guard(lock);
                wake.wait(guard, [&] { return index >= wanted; });
            });
        }
        if (running.size() > n) {
            {
                std::lock_guard<std::mutex> guard(lock);
                wanted = n;
            }
            wake.notify_all();
            while (running.size() > n) {
                running.back().join();
                running.pop_back();
            }
        }
    }
    ~idle_threads() { resize(0); }
};

idle_threads &threads_pool()
{
    static idle_threads pool;
    return pool;
}

} // namespace

void shape_host(size_t mib, int threads)
{
    const size_t want = mib * 1024 * 1024;
    if (want != ballast_size) {
        if (ballast)
            munmap(ballast, ballast_size);
        ballast = nullptr;
        ballast_size = 0;
        if (want) {
            void *p =
                mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) {
                perror("shape_host: mmap");
                abort();
            }
            madvise(p, want, MADV_NOHUGEPAGE);
            memset(p, 0x5a, want);
            ballast = p;
            ballast_size = want;
        }
    }
    threads_pool().resize(static_cast<size_t>(threads));
}

long resident_kib()
{
    FILE *f = fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmRSS: %ld kB", &kib) == 1)
            break;
    fclose(f);
    return kib;
}

} // namespace bench
