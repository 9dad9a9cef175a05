// What cofferbox-host writes: results on standard output, failures and
// notices on standard error, and the time of a long action on a terminal.
// Every write takes one lock, so lines of commands that run at once do not
// mix.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace cfhost {

constexpr const char *prog = "cofferbox-host";
constexpr int exit_usage = 64;

// "cofferbox-host: WHAT: <sysrepo's text> (RC): <the host's detail>", the
// detail being that of the calling thread's last failure, or `detail`.
void report(const std::string &what, int rc);
void report(const std::string &what, int rc, const std::string &detail);
// "cofferbox-host: MSG"
void notice(const std::string &msg);
// "cofferbox-host: MSG" and where to find help.
void usage_error(const std::string &msg);
// A result on standard output, with a final line feed; frees `text`.
void print_text(char *text);
// "2.5 s"
std::string seconds(std::chrono::steady_clock::duration d);
// Flushes the output and ends the process at once with `status`.
[[noreturn]] void end_now(int status);

// While an action runs on a terminal: "<what>: 12 s" on standard error,
// renewed every second from the first on, wiped at the end.
class progress {
  public:
    explicit progress(std::string what);
    ~progress();
    progress(const progress &) = delete;
    progress &operator=(const progress &) = delete;

  private:
    void tick();

    std::string what_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread ticker_;
};

} // namespace cfhost
