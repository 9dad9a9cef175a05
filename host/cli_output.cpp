// What cofferbox-host writes, under one lock.
#include "host/cli_output.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "host/sr_host.h"

namespace cfhost {

namespace {

// Writes the host's messages, results and progress line under out_m, so that output from commands
// running at once does not mix. Messages wipe the progress line first, and the thread of a live
// progress object draws it again at its next second.
std::mutex out_m;
// A progress line is on standard error (a terminal) and must be wiped before
// anything else is written there. Guarded by out_m.
bool progress_shown = false;

void wipe_progress()
{
    if (progress_shown) {
        fputs("\r\033[K", stderr);
        progress_shown = false;
    }
}

} // namespace

void report(const std::string &what, int rc) { report(what, rc, srh_last_error()); }

void report(const std::string &what, int rc, const std::string &detail)
{
    std::lock_guard lock(out_m);
    wipe_progress();
    fprintf(stderr, "%s: %s: %s (%d)%s%s\n", prog, what.c_str(), sr_strerror(rc), rc,
            detail.empty() ? "" : ": ", detail.c_str());
}

void notice(const std::string &msg)
{
    std::lock_guard lock(out_m);
    wipe_progress();
    fprintf(stderr, "%s: %s\n", prog, msg.c_str());
}

void usage_error(const std::string &msg)
{
    std::lock_guard lock(out_m);
    wipe_progress();
    fprintf(stderr, "%s: %s\n(try %s --help)\n", prog, msg.c_str(), prog);
}

void print_text(char *text)
{
    std::lock_guard lock(out_m);
    if (text && *text) {
        fputs(text, stdout);
        if (text[strlen(text) - 1] != '\n')
            fputc('\n', stdout);
        fflush(stdout);
    }
    // Takes over the text, which must come from malloc or be null, and frees it even when nothing
    // was printed.
    free(text);
}

std::string seconds(std::chrono::steady_clock::duration d)
{
    char text[32];
    snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(d).count());
    return text;
}

[[noreturn]] void end_now(int status)
{
    {
        std::lock_guard lock(out_m);
        fflush(stdout);
        fflush(stderr);
    }
    // _exit skips destructors and the flushing of stdio buffers, hence the flushes above.
    _exit(status);
}

progress::progress(std::string what) : what_(std::move(what))
{
    if (isatty(STDERR_FILENO))
        ticker_ = std::thread([this] { tick(); });
}

progress::~progress()
{
    if (!ticker_.joinable())
        return;
    {
        std::lock_guard lock(m_);
        done_ = true;
    }
    cv_.notify_all();
    // out_m must not be held during the join: tick takes it to draw, so both threads would wait
    // forever.
    ticker_.join();
    std::lock_guard lock(out_m);
    wipe_progress();
    fflush(stderr);
}

void progress::tick()
{
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(m_);
    for (int n = 1;; ++n) {
        // Each deadline counts from start, so delays in drawing don't add up. The first line
        // appears after one second; a shorter command shows none.
        if (cv_.wait_until(lock, start + std::chrono::seconds(n), [this] { return done_; }))
            return;
        std::lock_guard out(out_m);
        fprintf(stderr, "\r\033[K%s: %d s", what_.c_str(), n);
        fflush(stderr);
        progress_shown = true;
    }
}

} // namespace cfhost
