// Stopping cofferbox-host on a signal.
#include "host/cli_signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

#include "host/cli_output.h"

namespace cfhost {

namespace {

// The handler only writes the signal's number into a pipe; a thread of the
// host reads it and stops the host. Nothing is blocked, so key tools that
// plug-ins start get the signal mask they would get anyway.
int signal_pipe[2] = {-1, -1};
std::atomic<bool> stopping{false};

extern "C" void on_signal(int signo)
{
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signo);
    if (write(signal_pipe[1], &number, 1) < 0) {
        // Nothing a signal handler could do about it.
    }
    errno = saved;
}

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Held by the thread that stops the host on a signal; `finished` is set
// under it once main no longer needs the host, which then may be gone.
std::mutex stop_m;
bool finished = false;

std::string signal_name(int signo) { return std::string("SIG") + sigabbrev_np(signo); }

void stop_for_signal(host &h, int signo)
{
    std::lock_guard lock(stop_m);
    if (!finished)
        h.unload_plugins();
    notice("stopped by " + signal_name(signo));
    end_now(128 + signo);
}

// Reads the signals that on_signal passes on, until the pipe is closed.
void watch_signals(host &h)
{
    unsigned char number;
    bool first = true;
    while (read(signal_pipe[0], &number, 1) == 1) {
        const int signo = number;
        if (!first) {
            notice(signal_name(signo) + " again: ending without waiting for the plug-ins' cleanup");
            end_now(128 + signo);
        }
        first = false;
        stopping = true;
        notice(signal_name(signo) + ": stopping the plug-ins (a second signal ends the host at " +
               "once)");
        std::thread([&h, signo] { stop_for_signal(h, signo); }).detach();
    }
}

} // namespace

signal_watch::signal_watch(host &h)
{
    if (pipe2(signal_pipe, O_CLOEXEC) != 0)
        return;
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (const int s : stop_signals) {
        // A signal ignored from the start stays ignored: nohup's SIGHUP,
        // SIGINT of a command a shell runs in the background.
        struct sigaction old = {};
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(s, &sa, nullptr);
        caught_.push_back(s);
    }
    watcher_ = std::thread([&h] { watch_signals(h); });
}

signal_watch::~signal_watch()
{
    {
        std::lock_guard lock(stop_m);
        finished = true;
    }
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (const int s : caught_)
        sigaction(s, &sa, nullptr);
    if (signal_pipe[1] >= 0)
        close(signal_pipe[1]); // ends watch_signals
    if (watcher_.joinable())
        watcher_.join();
    if (signal_pipe[0] >= 0)
        close(signal_pipe[0]);
}

bool stop_requested() { return stopping; }

} // namespace cfhost
