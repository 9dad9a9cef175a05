// cofferbox-host: a sysrepo 0.7 plug-in daemon for the command line. It loads
// plug-ins into the project's own host library and runs commands against
// them: actions, reads with state data, edits, exports.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "host/cli_words.h"
#include "host/sr_host.h"

namespace {

constexpr const char *prog = "cofferbox-host";
constexpr int exit_usage = 64;

const char *const usage_text = R"(Usage: cofferbox-host [OPTION]... COMMAND [ARG]...
       cofferbox-host [OPTION]... -

Runs sysrepo 0.7 plug-ins the way sysrepo's plug-in daemon does, on the
project's own host library (libsysrepo.so.0.7, on libyang 2), and runs one
COMMAND against them, or, with "-", the commands read from standard input.

Each plug-in is opened with dlopen(RTLD_LAZY); it must export
sr_plugin_init_cb and sr_plugin_cleanup_cb. sr_plugin_init_cb gets a session
of its own on the startup datastore; at the end sr_plugin_cleanup_cb is
called, then the session ends and the library is closed. As in sysrepo
0.7.4, every callback runs on one thread of the host (a long action holds
back every other callback: actions run one after the other, and a commit or
a read meanwhile waits for it up to its timeout).

Options (--NAME VALUE or --NAME=VALUE):
  --plugin PATH        load this plug-in (may be given several times)
  --repo DIR           repository folder: startup.json and running.json
                       (created when missing; required). One process at a
                       time uses a repository; another one waits for it.
  --yang DIR           folder of the YANG modules to load, every NAME.yang or
                       NAME@REVISION.yang in it (default: @YANG@)
  --format xml|json    output format (default: xml)
  --datastore running|startup
                       datastore that edit and delete change (default:
                       running); a command's own --datastore comes first
  --lock-timeout SECONDS
                       how long to wait for a repository that another process
                       uses (default: 30; 0: not at all), then fail with
                       "Requested resource is already locked"
  --log-level N        level of both log sinks, standard error and syslog:
                       0 none, 1 errors, 2 warnings, 3 information, 4 debug
                       (default: warnings on standard error, nothing to syslog)
  --stderr-level N     level of standard error alone
  --syslog-level N     level of syslog alone
  --callback-threads N run actions on a pool of N threads (change events and
                       data requests stay on one), so that several actions
                       run at once; 0.7 does not (default: 1, one thread for
                       every callback)
  --action-timeout S   seconds a client waits for an action's answer before
                       it fails with "Timeout has expired"; the action goes
                       on to its end (default: 15)
  --commit-timeout S   seconds a commit waits for its change subscribers'
                       verdicts (default: 10)
  --provider-timeout S seconds a read waits for each data provider call; the
                       read goes on without its values (default: 2)
  -h, --help           show this text
  --version            show the version

Commands (an XPATH is absolute: /module:node/...):
  action XPATH [NAME=VALUE]...
                       send the action XPATH with its input as leaf name and
                       value pairs (NAME relative to the action). A VALUE of
                       @FILE is the file's content, less one final line feed.
                       The input is validated against the schema first:
                       unknown leaves, bad values (unknown identity, bad
                       base64...) and missing mandatory leaves are refused
                       before any plug-in sees them. On success one line on
                       standard error says so; while an action runs for more
                       than a second, its time so far is shown there when it
                       is a terminal.
  action XPATH DATA    the same, the whole action given as XML or JSON data
                       (DATA, or @FILE): the action node with its parents
  get [XPATH]          print the subtrees that XPATH selects in running, with
                       the state data of the plug-ins' data providers merged
                       in (default XPATH: /*)
  export running|startup
                       print a whole datastore (configuration only)
  edit [--datastore running|startup] DATA
                       merge configuration data (XML or JSON, or @FILE) into
                       the datastore and commit; on running, change callbacks
                       fire. Running is rebuilt from startup at each start
                       of a plug-in that subscribes to it: an edit meant to
                       last goes to startup too.
  delete [--datastore running|startup] XPATH
                       delete what XPATH selects from the datastore and
                       commit; fails with "Item not found" when XPATH
                       selects nothing
  await running|startup XPATH [SECONDS]
                       wait until XPATH selects a node in the datastore, woken
                       by each commit (default: 30 s); fails with "Timeout
                       has expired" after that

Reading commands from standard input ("-"): one command per line, words
split at blanks, '...' and "..." quote, \ escapes (not inside '...'); an
XPath predicate [...] is taken as written, quotes and blanks included, so
  delete /ietf-keystore:keystore/private-keys/private-key[name='k 1']
deletes the key "k 1". Empty lines and lines starting with # are skipped. A
line ending in an unquoted & runs in the background; "wait" waits for every
background command; "unload" stops the plug-ins at once, as at the end,
while background commands go on; "quit" ends the input.

Output goes to standard output. A failed command prints
  cofferbox-host: COMMAND: <sysrepo's text for the code> (<code>): <detail>
on standard error. SIGINT (Ctrl-C), SIGTERM and SIGHUP stop the host: the
plug-ins' cleanup runs, even during a long action, then the host ends; a
second signal ends it at once. A signal ignored when the host starts (nohup)
stays ignored. The exit status is 0 when every command
succeeded, else the sysrepo error code of the first that failed (1 to 21),
64 for a usage error, or 128 + the signal's number when a signal stopped it
(130 for SIGINT, 143 for SIGTERM).
)";

struct options {
    std::vector<std::string> plugins;
    std::string repo;
    std::string yang;
    srh_format_t format = SRH_XML;
    sr_datastore_t edit_ds = SR_DS_RUNNING;
    int lock_timeout_ms = 30000;
    int stderr_level = SR_LL_WRN;
    int syslog_level = SR_LL_NONE;
    srh_options_t host{};
};

// --- output ----------------------------------------------------------------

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

void report(const std::string &what, int rc)
{
    std::lock_guard lock(out_m);
    wipe_progress();
    const char *detail = srh_last_error();
    fprintf(stderr, "%s: %s: %s (%d)%s%s\n", prog, what.c_str(), sr_strerror(rc), rc,
            *detail ? ": " : "", detail);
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
    free(text);
}

std::string seconds(std::chrono::steady_clock::duration d)
{
    char text[32];
    snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(d).count());
    return text;
}

// While an action runs on a terminal: "<what>: 12 s" on standard error,
// renewed every second from the first on, wiped at the end.
class progress {
  public:
    explicit progress(std::string what) : what_(std::move(what))
    {
        if (isatty(STDERR_FILENO))
            ticker_ = std::thread([this] { tick(); });
    }
    ~progress()
    {
        if (!ticker_.joinable())
            return;
        {
            std::lock_guard lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        ticker_.join();
        std::lock_guard lock(out_m);
        wipe_progress();
        fflush(stderr);
    }
    progress(const progress &) = delete;
    progress &operator=(const progress &) = delete;

  private:
    void tick()
    {
        const auto start = std::chrono::steady_clock::now();
        std::unique_lock lock(m_);
        for (int n = 1;; ++n) {
            if (cv_.wait_until(lock, start + std::chrono::seconds(n), [this] { return done_; }))
                return;
            std::lock_guard out(out_m);
            fprintf(stderr, "\r\033[K%s: %d s", what_.c_str(), n);
            fflush(stderr);
            progress_shown = true;
        }
    }

    std::string what_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread ticker_;
};

// --- arguments ----------------------------------------------------------------

std::optional<std::string> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// A value or data argument: @FILE reads the file, less one final line feed.
std::optional<std::string> argument_value(const std::string &arg, std::string &error)
{
    if (arg.empty() || arg[0] != '@')
        return arg;
    auto content = read_file(arg.substr(1));
    if (!content) {
        error = "cannot read \"" + arg.substr(1) + "\": " + strerror(errno);
        return std::nullopt;
    }
    if (!content->empty() && content->back() == '\n')
        content->pop_back();
    return content;
}

bool parse_ds(const std::string &word, sr_datastore_t &ds)
{
    if (word == "running")
        ds = SR_DS_RUNNING;
    else if (word == "startup")
        ds = SR_DS_STARTUP;
    else
        return false;
    return true;
}

const char *ds_name(sr_datastore_t ds) { return ds == SR_DS_STARTUP ? "startup" : "running"; }

// A path argument must be absolute; libyang's own message for a relative
// one speaks of its internals.
bool absolute_path(const std::string &cmd, const std::string &xpath)
{
    if (!xpath.empty() && xpath[0] == '/')
        return true;
    usage_error(cmd + ": \"" + xpath + "\" is not an absolute path; a path starts with /, " +
                "e.g. /ietf-keystore:keystore/private-keys");
    return false;
}

// The last node name of an action path, without its module: "generate-private-key".
std::string action_name(const std::string &xpath)
{
    std::string name = xpath.substr(xpath.find_last_of('/') + 1);
    const size_t colon = name.find(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

// --- stopping on a signal ---------------------------------------------------------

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

class host;
void stop_for_signal(host &h, int signo);

class host {
  public:
    explicit host(const options &opts) : opts_(opts) {}
    ~host() { stop(); }
    host(const host &) = delete;
    host &operator=(const host &) = delete;

    int start()
    {
        // Connect without waiting first, to say whom the wait is for.
        srh_options_t conn_opts = opts_.host;
        conn_opts.lock_timeout_ms = 0;
        int rc = srh_connect_with(opts_.yang.c_str(), opts_.repo.c_str(), &conn_opts, &conn_);
        if (rc == SR_ERR_LOCKED && opts_.lock_timeout_ms > 0) {
            notice(std::string(srh_last_error()) + "; waiting up to " +
                   std::to_string(opts_.lock_timeout_ms / 1000) + " s (--lock-timeout)");
            conn_opts.lock_timeout_ms = opts_.lock_timeout_ms;
            rc = srh_connect_with(opts_.yang.c_str(), opts_.repo.c_str(), &conn_opts, &conn_);
        }
        if (rc != SR_ERR_OK) {
            report("connect", rc);
            return rc;
        }
        for (const auto &path : opts_.plugins) {
            srh_plugin_t *plugin = nullptr;
            rc = srh_plugin_load(conn_, path.c_str(), &plugin);
            if (rc != SR_ERR_OK) {
                report("load plug-in " + path, rc);
                return rc;
            }
            std::lock_guard lock(plugins_m_);
            plugins_.push_back(plugin);
        }
        return SR_ERR_OK;
    }

    void stop()
    {
        wait_background();
        unload_plugins();
        if (conn_)
            srh_disconnect(conn_);
        conn_ = nullptr;
    }

    // Stops the plug-ins, last loaded first. Background commands may still
    // be running: an action of theirs that comes later finds no subscriber.
    // A second caller (the end, "unload", a signal) waits until the first
    // one is through.
    void unload_plugins()
    {
        std::lock_guard lock(plugins_m_);
        for (auto it = plugins_.rbegin(); it != plugins_.rend(); ++it)
            srh_plugin_unload(*it);
        plugins_.clear();
    }

    // Runs one command; 0, a sysrepo code, or exit_usage.
    int run(const std::vector<std::string> &words, bool foreground)
    {
        const std::string &cmd = words[0];
        if (cmd == "action")
            return action(words, foreground);
        if (cmd == "get")
            return get(words);
        if (cmd == "export")
            return export_ds(words);
        if (cmd == "edit")
            return edit(words);
        if (cmd == "delete")
            return delete_item(words);
        if (cmd == "await")
            return await(words);
        usage_error("unknown command \"" + cmd + "\"");
        return exit_usage;
    }

    void run_background(std::vector<std::string> words)
    {
        std::lock_guard lock(bg_m_);
        background_.emplace_back([this, words = std::move(words)] { note(run(words, false)); });
    }

    void wait_background()
    {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(bg_m_);
            threads.swap(background_);
        }
        for (auto &t : threads)
            t.join();
    }

    // The first failure's code is the exit status.
    void note(int rc)
    {
        std::lock_guard lock(bg_m_);
        if (rc != 0 && first_failure_ == 0)
            first_failure_ = rc;
    }
    int first_failure()
    {
        std::lock_guard lock(bg_m_);
        return first_failure_;
    }

  private:
    // A session of its own for each command: commands may run at once, and a
    // failed one leaves no pending edit behind.
    struct session {
        sr_session_ctx_t *s = nullptr;
        ~session()
        {
            if (s)
                srh_session_stop(s);
        }
    };

    int open_session(session &sess, sr_datastore_t ds, const std::string &what)
    {
        const int rc = srh_session_start(conn_, ds, &sess.s);
        if (rc != SR_ERR_OK)
            report(what, rc);
        return rc;
    }

    int action(const std::vector<std::string> &words, bool foreground)
    {
        if (words.size() < 2) {
            usage_error("action: an XPATH is needed");
            return exit_usage;
        }
        if (!absolute_path("action", words[1]))
            return exit_usage;
        const std::string what = "action " + words[1];
        // One argument opening with <, { or @ is the whole action as data; a
        // NAME=VALUE pair starts with a leaf name.
        const bool as_data = words.size() == 3 && !words[2].empty() &&
                             (words[2][0] == '<' || words[2][0] == '{' || words[2][0] == '@');
        std::vector<std::string> names, values;
        std::string data;
        std::string key; // the input "name", to say what was done
        for (size_t i = 2; i < words.size(); ++i) {
            std::string error;
            if (as_data) {
                auto text = argument_value(words[i], error);
                if (!text) {
                    usage_error(what + ": " + error);
                    return exit_usage;
                }
                data = *text;
                continue;
            }
            const size_t eq = words[i].find('=');
            if (eq == std::string::npos || eq == 0) {
                usage_error(what + ": \"" + words[i] + "\" is not NAME=VALUE");
                return exit_usage;
            }
            auto value = argument_value(words[i].substr(eq + 1), error);
            if (!value) {
                usage_error(what + ": " + error);
                return exit_usage;
            }
            names.push_back(words[i].substr(0, eq));
            values.push_back(*value);
            if (names.back() == "name")
                key = " (name=" + values.back() + ")";
        }
        session sess;
        int rc = open_session(sess, SR_DS_RUNNING, what);
        if (rc != SR_ERR_OK)
            return rc;
        // Only the key's name is repeated: other input (a private key) is
        // not for a terminal.
        const std::string done = "action " + action_name(words[1]) + key;
        char *output = nullptr;
        const auto start = std::chrono::steady_clock::now();
        {
            std::optional<progress> shown;
            if (foreground)
                shown.emplace(done);
            if (as_data) {
                rc = srh_action_send_data(sess.s, words[1].c_str(), data.c_str(), opts_.format,
                                          &output);
            } else {
                std::vector<const char *> n, v;
                for (size_t i = 0; i < names.size(); ++i) {
                    n.push_back(names[i].c_str());
                    v.push_back(values[i].c_str());
                }
                rc = srh_action_send(sess.s, words[1].c_str(), n.data(), v.data(), n.size(),
                                     opts_.format, &output);
            }
        }
        if (rc != SR_ERR_OK) {
            report(what, rc);
            return rc;
        }
        notice(done + ": done in " + seconds(std::chrono::steady_clock::now() - start));
        print_text(output);
        return SR_ERR_OK;
    }

    int get(const std::vector<std::string> &words)
    {
        if (words.size() > 2) {
            usage_error("get: one XPATH at most");
            return exit_usage;
        }
        const std::string xpath = words.size() == 2 ? words[1] : "/*";
        if (!absolute_path("get", xpath))
            return exit_usage;
        session sess;
        int rc = open_session(sess, SR_DS_RUNNING, "get " + xpath);
        if (rc != SR_ERR_OK)
            return rc;
        char *text = nullptr;
        rc = srh_get(sess.s, xpath.c_str(), opts_.format, &text);
        if (rc != SR_ERR_OK) {
            report("get " + xpath, rc);
            return rc;
        }
        print_text(text);
        return SR_ERR_OK;
    }

    int export_ds(const std::vector<std::string> &words)
    {
        sr_datastore_t ds;
        if (words.size() != 2 || !parse_ds(words[1], ds)) {
            usage_error("export: running or startup expected");
            return exit_usage;
        }
        char *text = nullptr;
        const int rc = srh_export(conn_, ds, opts_.format, &text);
        if (rc != SR_ERR_OK) {
            report("export " + words[1], rc);
            return rc;
        }
        print_text(text);
        return SR_ERR_OK;
    }

    // The words of an edit or delete after their own --datastore, if any.
    bool edit_words(const std::vector<std::string> &words, sr_datastore_t &ds,
                    std::vector<std::string> &rest)
    {
        ds = opts_.edit_ds;
        size_t i = 1;
        if (i < words.size() && words[i].rfind("--datastore", 0) == 0) {
            std::string value;
            if (words[i].size() > 11 && words[i][11] == '=') {
                value = words[i].substr(12);
            } else if (words[i] == "--datastore" && i + 1 < words.size()) {
                value = words[++i];
            }
            if (!parse_ds(value, ds)) {
                usage_error(words[0] + ": --datastore needs running or startup");
                return false;
            }
            ++i;
        }
        rest.assign(words.begin() + static_cast<long>(i), words.end());
        return true;
    }

    int commit_edit(const std::string &what, sr_datastore_t ds,
                    const std::function<int(sr_session_ctx_t *)> &add)
    {
        session sess;
        int rc = open_session(sess, ds, what);
        if (rc == SR_ERR_OK)
            rc = add(sess.s);
        if (rc == SR_ERR_OK)
            rc = sr_commit(sess.s);
        if (rc != SR_ERR_OK)
            report(what, rc);
        return rc;
    }

    int edit(const std::vector<std::string> &words)
    {
        sr_datastore_t ds;
        std::vector<std::string> rest;
        if (!edit_words(words, ds, rest))
            return exit_usage;
        if (rest.size() != 1) {
            usage_error("edit: one DATA argument expected");
            return exit_usage;
        }
        std::string error;
        auto data = argument_value(rest[0], error);
        if (!data) {
            usage_error("edit: " + error);
            return exit_usage;
        }
        return commit_edit(std::string("edit ") + ds_name(ds), ds,
                           [&](sr_session_ctx_t *s) { return srh_edit(s, data->c_str()); });
    }

    int delete_item(const std::vector<std::string> &words)
    {
        sr_datastore_t ds;
        std::vector<std::string> rest;
        if (!edit_words(words, ds, rest))
            return exit_usage;
        if (rest.size() != 1) {
            usage_error("delete: one XPATH expected");
            return exit_usage;
        }
        if (!absolute_path("delete", rest[0]))
            return exit_usage;
        return commit_edit("delete " + rest[0], ds, [&](sr_session_ctx_t *s) {
            return srh_delete_existing(s, rest[0].c_str());
        });
    }

    int await(const std::vector<std::string> &words)
    {
        sr_datastore_t ds;
        if (words.size() < 3 || words.size() > 4 || !parse_ds(words[1], ds)) {
            usage_error("await: running|startup XPATH [SECONDS] expected");
            return exit_usage;
        }
        if (!absolute_path("await", words[2]))
            return exit_usage;
        unsigned secs = 30;
        if (words.size() == 4) {
            char *end = nullptr;
            const unsigned long n = strtoul(words[3].c_str(), &end, 10);
            if (!*words[3].c_str() || *end || n > 86400) {
                usage_error("await: bad SECONDS \"" + words[3] + "\"");
                return exit_usage;
            }
            secs = static_cast<unsigned>(n);
        }
        const int rc = srh_await(conn_, ds, words[2].c_str(), secs * 1000);
        if (rc != SR_ERR_OK)
            report("await " + words[1] + " " + words[2], rc);
        return rc;
    }

    const options &opts_;
    sr_conn_ctx_t *conn_ = nullptr;
    std::mutex plugins_m_;
    std::vector<srh_plugin_t *> plugins_;
    std::mutex bg_m_;
    std::vector<std::thread> background_;
    int first_failure_ = 0;
};

// Held by the thread that stops the host on a signal; `finished` is set
// under it once main no longer needs the host, which then may be gone.
std::mutex stop_m;
bool finished = false;

std::string signal_name(int signo) { return std::string("SIG") + sigabbrev_np(signo); }

[[noreturn]] void end_now(int status)
{
    {
        std::lock_guard lock(out_m);
        fflush(stdout);
        fflush(stderr);
    }
    _exit(status);
}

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

// Installs on_signal for the stop signals and starts the thread that reads
// them; the destructor puts the default handling back.
class signal_watch {
  public:
    explicit signal_watch(host &h)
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
    ~signal_watch()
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
    signal_watch(const signal_watch &) = delete;
    signal_watch &operator=(const signal_watch &) = delete;

  private:
    std::vector<int> caught_;
    std::thread watcher_;
};

int run_script(host &h)
{
    std::string line;
    cfhost::script_line parsed;
    unsigned number = 0;
    while (!stopping && std::getline(std::cin, line)) {
        ++number;
        std::string error;
        if (!cfhost::split_script_line(line, parsed, error)) {
            usage_error("line " + std::to_string(number) + ": " + error);
            h.note(exit_usage);
            continue;
        }
        const auto &words = parsed.words;
        if (words.empty())
            continue;
        if (parsed.background) {
            h.run_background(words);
            continue;
        }
        if (words[0] == "quit" && words.size() == 1)
            break;
        if (words[0] == "wait" && words.size() == 1) {
            h.wait_background();
            continue;
        }
        if (words[0] == "unload" && words.size() == 1) {
            h.unload_plugins();
            continue;
        }
        h.note(h.run(words, true));
    }
    h.wait_background();
    return h.first_failure();
}

// Seconds, with up to three decimals, as milliseconds (at least 1).
bool parse_seconds(const std::string &text, unsigned &ms)
{
    char *end = nullptr;
    errno = 0;
    const double seconds = strtod(text.c_str(), &end);
    if (text.empty() || *end || errno || !(seconds > 0) || seconds > 86400)
        return false;
    ms = static_cast<unsigned>(seconds * 1000 + 0.5);
    if (ms == 0)
        ms = 1;
    return true;
}

bool parse_threads(const std::string &text, unsigned &n)
{
    char *end = nullptr;
    const long v = strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || v < 1 || v > 64)
        return false;
    n = static_cast<unsigned>(v);
    return true;
}

bool parse_level(const std::string &text, int &level)
{
    char *end = nullptr;
    const long n = strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || n < 0 || n > 4)
        return false;
    level = static_cast<int>(n);
    return true;
}

// The installed host finds its modules relative to its own place
// (<libexecdir>/cofferbox beside <datadir>/cofferbox/yang).
std::string default_yang_dir()
{
    const std::string dir = COFFERBOX_HOST_YANG;
    if (!dir.empty() && dir[0] == '/')
        return dir;
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return dir;
    const std::filesystem::path exe(std::string(self, static_cast<size_t>(n)));
    return (exe.parent_path() / dir).lexically_normal().string();
}

struct option_spec {
    const char *name;
    const char *value; // what it needs, for a message
};

constexpr option_spec option_specs[] = {
    {"--plugin", "PATH, a plug-in to load"},
    {"--repo", "DIR, the repository folder"},
    {"--yang", "DIR, the folder of the YANG modules"},
    {"--format", "xml or json"},
    {"--datastore", "running or startup"},
    {"--lock-timeout", "SECONDS to wait for the repository"},
    {"--log-level", "a level from 0 to 4"},
    {"--stderr-level", "a level from 0 to 4"},
    {"--syslog-level", "a level from 0 to 4"},
    {"--callback-threads", "a number of threads from 1 to 64"},
    {"--action-timeout", "seconds above 0 (e.g. 15 or 0.5)"},
    {"--commit-timeout", "seconds above 0 (e.g. 10 or 0.5)"},
    {"--provider-timeout", "seconds above 0 (e.g. 2 or 0.5)"},
};

const option_spec *find_option(const std::string &name)
{
    for (const auto &spec : option_specs)
        if (name == spec.name)
            return &spec;
    return nullptr;
}

// Sets one option; false after a usage message.
bool set_option(options &opts, const option_spec &spec, const std::string &value)
{
    const std::string name = spec.name;
    const auto bad = [&] {
        usage_error(name + ": " + spec.value + " expected, not \"" + value + "\"");
        return false;
    };
    if (name == "--plugin") {
        opts.plugins.push_back(value);
    } else if (name == "--repo") {
        opts.repo = value;
    } else if (name == "--yang") {
        opts.yang = value;
    } else if (name == "--format") {
        if (value == "xml")
            opts.format = SRH_XML;
        else if (value == "json")
            opts.format = SRH_JSON;
        else
            return bad();
    } else if (name == "--datastore") {
        if (!parse_ds(value, opts.edit_ds))
            return bad();
    } else if (name == "--lock-timeout") {
        char *end = nullptr;
        const unsigned long n = strtoul(value.c_str(), &end, 10);
        if (value.empty() || *end || value[0] == '-' || n > 86400)
            return bad();
        opts.lock_timeout_ms = static_cast<int>(n * 1000);
    } else if (name == "--callback-threads") {
        if (!parse_threads(value, opts.host.callback_threads))
            return bad();
    } else if (name == "--action-timeout" || name == "--commit-timeout" ||
               name == "--provider-timeout") {
        unsigned &ms = name == "--action-timeout"   ? opts.host.action_timeout_ms
                       : name == "--commit-timeout" ? opts.host.commit_timeout_ms
                                                    : opts.host.provider_timeout_ms;
        if (!parse_seconds(value, ms))
            return bad();
    } else {
        int level;
        if (!parse_level(value, level))
            return bad();
        if (name != "--syslog-level")
            opts.stderr_level = level;
        if (name != "--stderr-level")
            opts.syslog_level = level;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    options opts;
    srh_options_default(&opts.host);
    opts.yang = default_yang_dir();
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::string text = usage_text;
            text.replace(text.find("@YANG@"), 6, opts.yang);
            fputs(text.c_str(), stdout);
            return 0;
        }
        if (arg == "--version") {
            printf("%s %s (sysrepo %s interface, on libyang 2)\n", prog, COFFERBOX_VERSION,
                   COFFERBOX_SYSREPO_RELEASE);
            return 0;
        }
        if (arg.size() < 2 || arg.compare(0, 2, "--") != 0)
            break;
        const size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        const option_spec *spec = find_option(name);
        if (!spec) {
            usage_error("unknown option " + name);
            return exit_usage;
        }
        std::string value;
        if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
        } else {
            // Given last, or followed by another option: the value is missing.
            if (i + 1 >= argc || find_option(argv[i + 1]) || !strcmp(argv[i + 1], "--help")) {
                usage_error(name + " needs a value: " + spec->value);
                return exit_usage;
            }
            value = argv[++i];
        }
        if (!set_option(opts, *spec, value))
            return exit_usage;
    }
    if (opts.repo.empty()) {
        usage_error("--repo DIR is required");
        return exit_usage;
    }
    if (i >= argc) {
        usage_error("a COMMAND (or - for standard input) is needed");
        return exit_usage;
    }
    const bool script = !strcmp(argv[i], "-");
    if (script && i + 1 != argc) {
        usage_error("nothing may follow -");
        return exit_usage;
    }

    sr_log_stderr(static_cast<sr_log_level_t>(opts.stderr_level));
    sr_log_syslog(static_cast<sr_log_level_t>(opts.syslog_level));

    host h(opts);
    signal_watch signals(h);
    int rc = h.start();
    if (rc == SR_ERR_OK)
        rc = script ? run_script(h) : h.run(std::vector<std::string>(argv + i, argv + argc), true);
    h.stop();
    return rc;
}
