#include "cofferbox/keytool.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

#include "cofferbox/host.h"
#include "cofferbox/keydir.h"
#include "cofferbox/log.h"

#ifndef COFFERBOX_GENERATE_TIME_LIMIT
#error "COFFERBOX_GENERATE_TIME_LIMIT must be set by the build"
#endif

namespace {

// A generation's time limit in seconds; 0: none.
constexpr int generate_time_limit_s = COFFERBOX_GENERATE_TIME_LIMIT;
static_assert(generate_time_limit_s >= 0 && generate_time_limit_s <= 86400);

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
// group's id is still its own. A tool that has no group yet (a start whose
// parent goes on before the exec, as under qemu-user) gets it by its id.
void signal_tool(pid_t pid, int sig)
{
    if (cf::sys::kill(-pid, sig) != 0 && errno == ESRCH)
        cf::sys::kill(pid, sig);
}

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

// What a tool writes to its standard error (a pipe that the plug-in reads
// while it waits): the first bytes kept for the log, the rest only counted
// in lines, so that a chatty tool never blocks and never costs memory.
struct tool_output {
    // Lines logged at most, of the first this many bytes.
    static constexpr int max_lines = 8;
    static constexpr size_t keep_bytes = 4096;
    // After the tool's end, what a process that it left behind still
    // writes is read only up to this (the pipe's usual capacity).
    static constexpr size_t after_end_bytes = 65536;

    cf::unique_fd pipe; // the end to read; closed once there is nothing more to read
    char kept[keep_bytes];
    size_t len = 0;     // of kept
    unsigned lines = 0; // lines of any length but 0, in everything read
    bool at_line_start = true;
    size_t after_end = 0; // bytes read after the tool's end was seen

    // One read, as the pipe has something to say (poll said so, so it does
    // not block). False once there is nothing more to read: its end, an
    // error, or past after_end_bytes once `ended`.
    bool read_once(bool ended)
    {
        char scratch[256];
        char *into = len < keep_bytes ? kept + len : scratch;
        const size_t room = len < keep_bytes ? keep_bytes - len : sizeof scratch;
        const ssize_t n = cf::sys::read(pipe.get(), into, room);
        if (n < 0 && errno == EINTR)
            return true;
        if (n <= 0)
            return stop();
        for (ssize_t i = 0; i < n; ++i) {
            if (into[i] == '\n')
                at_line_start = true;
            else if (at_line_start) {
                at_line_start = false;
                ++lines;
            }
        }
        if (into != scratch)
            len += static_cast<size_t>(n);
        if (ended && (after_end += static_cast<size_t>(n)) > after_end_bytes)
            return stop();
        return true;
    }
    // Closed, so that what still writes into it gets SIGPIPE rather than
    // waiting for a reader.
    bool stop()
    {
        pipe.reset();
        return false;
    }
};

// Logs the kept lines of `out` (at most tool_output::max_lines): ERR when
// they may tell why the run failed, else DBG. `sub` is the tool's
// sub-command, `subject` the file the run is about (may be null). The log
// escapes what could pass for a line of its own.
void log_output(const tool_output &out, const char *sub, const char *subject, bool failed)
{
    const auto line = [&](const char *text) {
        const char *on = subject ? "\" on \"" : "";
        const char *file = subject ? subject : "";
        if (failed)
            CF_ERR("Key tool \"%s%s%s\" wrote: %s", sub, on, file, text);
        else
            CF_DBG("Key tool \"%s%s%s\" wrote: %s", sub, on, file, text);
    };
    char text[1024];
    int logged = 0;
    size_t i = 0;
    while (i < out.len && logged < tool_output::max_lines) {
        size_t n = 0;
        bool cut = false;
        for (; i < out.len && out.kept[i] != '\n'; ++i) {
            // The log writes control bytes and the like visibly; only a
            // zero byte, which would end the line's text, is left out.
            if (out.kept[i] == '\0')
                continue;
            if (n + 1 + sizeof "..." > sizeof text) {
                cut = true;
                continue;
            }
            text[n++] = out.kept[i];
        }
        ++i; // the line feed
        if (n == 0 && !cut)
            continue; // an empty line, not counted
        if (cut) {
            memcpy(text + n, "...", 3);
            n += 3;
        }
        text[n] = '\0';
        line(text);
        ++logged;
    }
    if (out.lines > static_cast<unsigned>(logged)) {
        char more[64];
        snprintf(more, sizeof more, "(%u more lines not logged)",
                 out.lines - static_cast<unsigned>(logged));
        line(more);
    }
}

// The file a run of `argv` is about: the one after "-in", else after "-out".
const char *run_subject(const char *const argv[])
{
    const char *out = nullptr;
    for (int i = 1; argv[i] && argv[i + 1]; ++i) {
        if (strcmp(argv[i], "-in") == 0)
            return argv[i + 1];
        if (strcmp(argv[i], "-out") == 0 && !out)
            out = argv[i + 1];
    }
    return out;
}

// Waits until process `pid` has ended, without collecting it, reading what
// it writes to `out` meanwhile; past `limit_ms` (-1: none) it is killed
// and waited for. When the process can't be waited for (someone else
// collected it), returns early: the collecting wait that follows finds
// that out and says so.
void wait_ended(pid_t pid, int limit_ms, tool_output *out, wait_outcome *outcome)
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
    const auto ended = [&] {
        *outcome = timed_out ? wait_outcome::timed_out : wait_outcome::ended;
    };
    cf::unique_fd pidfd(cf::sys::pidfd_open(pid));
    while (pidfd) {
        // The process descriptor first: a poll that finds the process
        // ended then finds in the pipe everything the process wrote.
        pollfd p[2] = {{pidfd.get(), POLLIN, 0}, {out->pipe.get(), POLLIN, 0}};
        const int n = cf::sys::poll(p, out->pipe ? 2 : 1, remaining());
        if (n > 0) {
            // The end counts in a poll where the pipe has nothing left to
            // say; until then it is read.
            if (out->pipe && p[1].revents != 0) {
                out->read_once(p[0].revents != 0);
                continue;
            }
            ended();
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
    // looks at the process, in between reading the pipe or napping a little
    // longer each time.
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
        const bool end = info.si_pid != 0;
        if (!end && remaining() == 0)
            time_out();
        if (out->pipe || !end) {
            pollfd p = {out->pipe.get(), POLLIN, 0};
            const int n =
                cf::sys::poll(out->pipe ? &p : nullptr, out->pipe ? 1 : 0, end ? 0 : nap_ms);
            if (n > 0 && p.revents != 0) {
                out->read_once(end);
                continue;
            }
        }
        if (end) {
            ended();
            return;
        }
        nap_ms = nap_ms < 32 ? nap_ms * 2 : 50;
    }
}

// One run of the key tool, with a time limit in milliseconds (-1: none).
// `meanwhile(arg)`, when given, runs once the tool has started and before
// it is waited for: work of the action that does not need the tool's result.
// `quiet` leaves the run's failures unlogged (the result says them); the
// tool's own lines are then DBG lines.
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
    // The tool's standard error: without the pipe it goes to /dev/null.
    int ends[2] = {-1, -1};
    if (cf::sys::pipe(ends) != 0)
        CF_DBG("Key tool \"%s\" runs without its error output (%s).", argv[0], strerror(errno));
    tool_output out;
    out.pipe.reset(ends[0]);
    pid_t pid = 0;
    // posix_spawn takes the vector as char *const[] but does not change it.
    const int err = cf::sys::spawn(&pid, cf::key_tool_path, const_cast<char *const *>(argv),
                                   ends[1], cf::key_dir_fd());
    if (ends[1] >= 0)
        cf::sys::close(ends[1]); // the tool's copy is its own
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
    wait_ended(pid, limit_ms, &out, &outcome);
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
    int rc = SR_ERR_IO;
    if (waited < 0) {
        reason = strerror(errno); // the outcome is unknown: not a success
    } else if (run.stopped) {
        if (!quiet)
            CF_ERR("Key tool \"%s\" ended: the plug-in is stopping.", argv[0]);
        reason = nullptr;
    } else if (outcome == wait_outcome::timed_out) {
        if (!quiet)
            CF_ERR("Key tool \"%s\" killed: no result after %d s.", argv[0], limit_ms / 1000);
        reason = nullptr;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        rc = SR_ERR_OK;
        reason = nullptr;
    } else if (WIFEXITED(status)) {
        snprintf(why, sizeof why, "exit status %d", WEXITSTATUS(status));
    } else {
        snprintf(why, sizeof why, "signal %d", WTERMSIG(status));
    }
    if (reason && !quiet)
        CF_ERR("Key tool \"%s\" failed (%s).", argv[0], reason);
    // A run the stop ended failed for the stop, not for what it wrote.
    log_output(out, argv[0], run_subject(argv), rc != SR_ERR_OK && !quiet && !run.stopped);
    return rc;
}

} // namespace

int cf::generate_run(const char *const argv[], int limit_s)
{
    return run_tool(argv, limit_s > 0 ? limit_s * 1000 : -1);
}

int cf_key_tool_run(const char *const argv[])
{
    return cf::generate_run(argv, generate_time_limit_s);
}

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
