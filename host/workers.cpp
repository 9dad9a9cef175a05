// The host's callback threads.
#include "host/workers.h"

#include <cstdio>

namespace srh {

namespace {
thread_local bool callback_thread = false;
} // namespace

worker_pool::worker_pool(unsigned n) : size_(n) {}

worker_pool::~worker_pool() { stop(); }

bool worker_pool::post(std::function<void()> job)
{
    {
        std::lock_guard lock(m_);
        if (stopping_)
            return false;
        jobs_.push_back(std::move(job));
        // Started with the first job, after the plug-ins have been loaded:
        // a dlopen while other threads run costs every one of them a TLB
        // flush for each mapping it makes.
        while (threads_.size() < size_)
            threads_.emplace_back([this] { run(); });
    }
    cv_.notify_one();
    return true;
}

void worker_pool::stop()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_);
        stopping_ = true;
        threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto &t : threads)
        if (t.joinable())
            t.join();
}

void worker_pool::run()
{
    callback_thread = true;
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_);
            cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty())
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        try {
            job();
        } catch (...) {
            log(level::err, "A callback job failed (out of memory).");
        }
    }
}

bool in_callback() { return callback_thread; }

std::string seconds_text(std::chrono::milliseconds ms)
{
    const auto n = ms.count();
    std::string text = std::to_string(n / 1000);
    if (n % 1000) {
        char frac[8];
        snprintf(frac, sizeof frac, ".%03d", static_cast<int>(n % 1000));
        std::string f = frac;
        while (f.back() == '0')
            f.pop_back();
        text += f;
    }
    return text + " s";
}

} // namespace srh
