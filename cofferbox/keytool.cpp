#include "cofferbox/keytool.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

#include "cofferbox/host.h"
#include "cofferbox/log.h"

namespace {

// A key tool that runs: known to the stop from its start until its end has
// been seen. Its process is collected (waitpid) only after it has left the
// list, so the stop never signals a process id that the system may already
// have given to another process.
struct tool_run {
    pid_t pid;
    bool stopped = false; // ended by the stop
    tool_run *next = nullptr;
};

pthread_mutex_t tools_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t tools_ended; // on CLOCK_MONOTONIC, made once
pthread_once_t tools_once = PTHREAD_ONCE_INIT;
tool_run *tools_running = nullptr; // under tools_lock
bool tools_stopping = false;       // under tools_lock

void make_tools_ended() { cf::monotonic_cond_init(&tools_ended); }

// Sends `sig` to the tool `pid` and every process it started: the tool
// leads its own process group (cofferbox/spawn.h), and as the leader of its
// session can't leave it. Only while the tool is not yet collected, so the
// group's id is still its own.
void signal_tool(pid_t pid, int sig) { cf::sys::kill(-pid, sig); }

// Adds `run` to the running tools. One that started while the stop was
// already at work is killed at once: the stop's grace period is for those
// it found running.
void tool_started(tool_run *run)
{
    cf::mutex_guard guard(&tools_lock);
    run->next = tools_running;
    tools_running = run;
    if (tools_stopping) {
        run->stopped = true;
        signal_tool(run->pid, SIGKILL);
    }
}

void tool_ended(tool_run *run)
{
    cf::mutex_guard guard(&tools_lock);
    for (tool_run **p = &tools_running; *p; p = &(*p)->next)
        if (*p == run) {
            *p = run->next;
            break;
        }
    pthread_cond_broadcast(&tools_ended);
}

enum class wait_outcome { ended, timed_out };

// Waits until process `pid` has ended, without collecting it; past
// `limit_ms` (-1: none) it is killed and waited for. When the process can't
// be waited for (someone else collected it), returns early: the collecting
// wait that follows finds that out and says so.
void wait_ended(pid_t pid, int limit_ms, wait_outcome *outcome)
{
    const int64_t start = cf::sys::monotonic_ms();
    bool timed_out = false;
    // Past the limit the process is killed; then it is waited for without one.
    const auto remaining = [&]() -> int {
        if (limit_ms < 0 || timed_out)
            return -1;
        const int64_t left = limit_ms - (cf::sys::monotonic_ms() - start);
        return left > 0 ? static_cast<int>(left) : 0;
    };
    const auto time_out = [&] {
        timed_out = true;
        signal_tool(pid, SIGKILL);
    };
    cf::unique_fd pidfd(cf::sys::pidfd_open(pid));
    while (pidfd) {
        pollfd p = {pidfd.get(), POLLIN, 0};
        const int n = cf::sys::poll(&p, 1, remaining());
        if (n > 0) {
            *outcome = timed_out ? wait_outcome::timed_out : wait_outcome::ended;
            return;
        }
        if (n == 0) {
            if (remaining() >= 0)
                time_out(); // else never: no time runs out without a limit
        } else if (errno != EINTR) {
            break; // the slower way below
        }
    }
    // Without a process descriptor (Linux before 5.3, or none to be had):
    // looks at the process, napping a little longer each time in between.
    int nap_ms = 1;
    for (;;) {
        siginfo_t info;
        info.si_pid = 0;
        if (cf::sys::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) !=
            0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (info.si_pid != 0) {
            *outcome = timed_out ? wait_outcome::timed_out : wait_outcome::ended;
            return;
        }
        if (remaining() == 0)
            time_out();
        cf::sys::poll(nullptr, 0, nap_ms);
        nap_ms = nap_ms < 32 ? nap_ms * 2 : 50;
    }
}

// One run of the key tool, with a time limit in milliseconds (-1: none).
// `meanwhile(arg)`, when given, runs once the tool has started and before
// it is waited for: work of the action that does not need the tool's result.
// `quiet` leaves the run's failures unlogged (the result says them).
int run_tool(const char *const argv[], int limit_ms, void (*meanwhile)(void *) = nullptr,
             void *arg = nullptr, bool quiet = false)
{
    pthread_once(&tools_once, make_tools_ended);
    {
        cf::mutex_guard guard(&tools_lock);
        if (tools_stopping) {
            if (!quiet)
                CF_ERR("Key tool \"%s\" not started: the plug-in is stopping.", argv[0]);
            return SR_ERR_IO;
        }
    }
    pid_t pid = 0;
    // posix_spawn takes the vector as char *const[] but does not change it.
    const int err = cf::sys::spawn(&pid, cf::key_tool_path, const_cast<char *const *>(argv));
    if (err != 0) {
        // Only these mean that no process could be made; every other error
        // is the program's start failing in the new process.
        if (err == EAGAIN || err == ENOMEM) {
            if (!quiet)
                CF_ERR("Fork failed (%s).", strerror(err));
            return SR_ERR_INTERNAL;
        }
        if (!quiet)
            CF_ERR("Exec failed (%s).", strerror(err));
        return SR_ERR_IO;
    }

    tool_run run{pid};
    tool_started(&run);
    if (meanwhile)
        meanwhile(arg);
    wait_outcome outcome = wait_outcome::ended;
    wait_ended(pid, limit_ms, &outcome);
    tool_ended(&run);
    // What the tool started and left behind ends with a run that the stop
    // ended, before the tool's collection frees the group's id: the stop's
    // SIGTERM may have ended the tool but not a process that ignores it.
    if (run.stopped)
        signal_tool(pid, SIGKILL);

    int status = 0;
    pid_t waited;
    do
        waited = cf::sys::waitpid(pid, &status, 0);
    while (waited < 0 && errno == EINTR);

    char why[32];
    const char *reason = why;
    if (waited < 0) {
        reason = strerror(errno); // the outcome is unknown: not a success
    } else if (run.stopped) {
        if (!quiet)
            CF_ERR("Key tool \"%s\" ended: the plug-in is stopping.", argv[0]);
        return SR_ERR_IO;
    } else if (outcome == wait_outcome::timed_out) {
        if (!quiet)
            CF_ERR("Key tool \"%s\" killed: no result after %d s.", argv[0], limit_ms / 1000);
        return SR_ERR_IO;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return SR_ERR_OK;
    } else if (WIFEXITED(status)) {
        snprintf(why, sizeof why, "exit status %d", WEXITSTATUS(status));
    } else {
        snprintf(why, sizeof why, "signal %d", WTERMSIG(status));
    }
    if (!quiet)
        CF_ERR("Key tool \"%s\" failed (%s).", argv[0], reason);
    return SR_ERR_IO;
}

} // namespace

int cf_key_tool_run(const char *const argv[]) { return run_tool(argv, -1); }

int cf::derive_run(const char *privkey_path, const char *pubkey_path, void (*meanwhile)(void *),
                   void *arg, bool quiet)
{
    const char *const argv[] = {"rsa",  "-pubout",   "-in",  privkey_path,
                                "-out", pubkey_path, nullptr};
    return run_tool(argv, cf::derive_time_limit_s * 1000, meanwhile, arg, quiet);
}

int cf_pubkey_derive(const char *privkey_path, const char *pubkey_path)
{
    return cf::derive_run(privkey_path, pubkey_path, nullptr, nullptr);
}

[[gnu::cold]] void cf::key_tools_terminate()
{
    pthread_once(&tools_once, make_tools_ended);
    mutex_guard guard(&tools_lock);
    tools_stopping = true;
    if (!tools_running)
        return;
    for (tool_run *r = tools_running; r; r = r->next) {
        r->stopped = true;
        signal_tool(r->pid, SIGTERM);
    }
    const timespec deadline = cf::monotonic_after(stop_grace_ms);
    while (tools_running &&
           pthread_cond_timedwait(&tools_ended, &tools_lock, &deadline) != ETIMEDOUT) {
    }
    for (tool_run *r = tools_running; r; r = r->next)
        signal_tool(r->pid, SIGKILL);
}

void cf::key_tools_resume()
{
    mutex_guard guard(&tools_lock);
    tools_stopping = false;
}
