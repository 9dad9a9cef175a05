#include "host_shape.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {
namespace {

// Below glibc's mmap threshold, so the blocks form one brk heap, as a
// host's many small allocations do.
constexpr size_t block_size = 64 * 1024;

std::vector<void *> blocks;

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
    const size_t want = mib * 1024 * 1024 / block_size;
    while (blocks.size() > want) {
        free(blocks.back());
        blocks.pop_back();
    }
    blocks.reserve(want);
    while (blocks.size() < want) {
        void *b = malloc(block_size);
        if (!b) {
            fprintf(stderr, "shape_host: out of memory at %zu blocks\n", blocks.size());
            abort();
        }
        memset(b, 0x5a, block_size);
        blocks.push_back(b);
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
