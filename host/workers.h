// The host's callback threads, the handoff of a job to one of them with a
// time limit, and a lock that can be waited for with one.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "host/log.h"

namespace srh {

// A queue served by `n` threads of the host, started with the first job.
// Every job runs with in_callback() true on its thread.
class worker_pool {
  public:
    explicit worker_pool(unsigned n);
    ~worker_pool();
    worker_pool(const worker_pool &) = delete;
    worker_pool &operator=(const worker_pool &) = delete;
    // False (the job dropped) once the pool is stopping.
    bool post(std::function<void()> job);
    // Ends the threads after the jobs queued so far.
    void stop();

  private:
    void run();
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    unsigned size_;
    bool stopping_ = false;
};

bool in_callback();

// What a job on a callback thread shares with the client thread that waits
// for it: the job's result, how many steps it has finished, whether it is
// done, and whether the client gave up (the job then skips what is left).
// The job may outlive the wait, so both hold it by shared_ptr.
template <class Result> struct handoff {
    std::mutex m;
    std::condition_variable cv;
    Result result{};
    std::chrono::steady_clock::time_point last_step{};
    bool done = false;
    bool cancelled = false;
    bool progress = false; // a step woke the client; it clears this

    // On the job's thread: false once the client has given up.
    bool wanted()
    {
        std::lock_guard lock(m);
        return !cancelled;
    }
    // On the job's thread: `record` updates the result under the lock, and
    // the client's time limit starts anew. The client is woken only when
    // `record` returns true (a piece of the result it can take now);
    // otherwise it looks at the time of the last step when its wait runs out.
    template <class F> void step(F &&record)
    {
        const auto now = std::chrono::steady_clock::now();
        bool wake = false;
        {
            std::lock_guard lock(m);
            if constexpr (std::is_same_v<decltype(record(result)), bool>)
                wake = record(result);
            else
                record(result);
            last_step = now;
            progress = progress || wake;
        }
        if (wake)
            cv.notify_all();
    }
    void finish()
    {
        {
            std::lock_guard lock(m);
            done = true;
        }
        cv.notify_all();
    }
};

// Runs `job(handoff &)` on `pool` and waits until it has finished, giving up
// (and telling the job so) when `timeout` passes without the job finishing a
// step (or, for a job without steps, the job as a whole). Each time a step
// wakes it, `take(lock)` runs with `lock` held: it may let go of the lock
// while it works on what it took, and holds it again when it returns. Holds
// `lock` on the handoff when it returns: true when the job is done, false on
// a timeout or when the pool is stopping.
template <class Result, class Job, class Take>
bool run_on(worker_pool &pool, const std::shared_ptr<handoff<Result>> &h, Job job,
            std::chrono::milliseconds timeout, std::unique_lock<std::mutex> &lock, Take take)
{
    const bool posted = pool.post([h, job = std::move(job)]() mutable {
        try {
            job(*h);
        } catch (...) {
            // Out of memory on the callback thread: the client gets the
            // job's result as it stands, the host goes on.
            log(level::err, "A callback job failed (out of memory).");
        }
        h->finish();
    });
    const auto start = std::chrono::steady_clock::now();
    lock = std::unique_lock(h->m);
    if (!posted)
        return false;
    for (;;) {
        const auto deadline = std::max(start, h->last_step) + timeout;
        h->cv.wait_until(lock, deadline, [&] { return h->done || h->progress; });
        if (h->progress) {
            h->progress = false;
            take(lock);
            continue;
        }
        if (h->done)
            return true;
        if (std::chrono::steady_clock::now() >= std::max(start, h->last_step) + timeout) {
            h->cancelled = true;
            return false;
        }
    }
}

template <class Result, class Job>
bool run_on(worker_pool &pool, const std::shared_ptr<handoff<Result>> &h, Job job,
            std::chrono::milliseconds timeout, std::unique_lock<std::mutex> &lock)
{
    return run_on(pool, h, std::move(job), timeout, lock, [](std::unique_lock<std::mutex> &) {});
}

// A lock that can be waited for with a time limit (std::timed_mutex waits
// with pthread_mutex_clocklock, which the thread sanitizer does not know).
class timed_lock {
  public:
    template <class Duration> bool try_lock_for(Duration d)
    {
        std::unique_lock lock(m_);
        if (!cv_.wait_for(lock, d, [this] { return !held_; }))
            return false;
        held_ = true;
        return true;
    }
    void unlock()
    {
        {
            std::lock_guard lock(m_);
            held_ = false;
        }
        cv_.notify_one();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
};

// Holds a timed_lock taken with try_lock_for.
class timed_guard {
  public:
    explicit timed_guard(timed_lock &lock) : lock_(lock) {}
    ~timed_guard()
    {
        if (owned_)
            lock_.unlock();
    }
    timed_guard(const timed_guard &) = delete;
    timed_guard &operator=(const timed_guard &) = delete;
    template <class Duration> bool try_lock_for(Duration d)
    {
        return owned_ = lock_.try_lock_for(d);
    }

  private:
    timed_lock &lock_;
    bool owned_ = false;
};

// "15 s", "2.5 s": a timeout as the messages name it.
std::string seconds_text(std::chrono::milliseconds ms);

} // namespace srh
