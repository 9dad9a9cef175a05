// cofferbox-host: a sysrepo 0.7 plug-in daemon for the command line. It loads
// plug-ins into the project's own host library and runs commands against
// them: actions, reads with state data, edits of running, exports.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

Options:
  --plugin PATH        load this plug-in (may be given several times)
  --repo DIR           repository folder: startup.json and running.json
                       (created when missing; required)
  --yang DIR           folder of the YANG modules to load, every NAME.yang or
                       NAME@REVISION.yang in it (default: )" COFFERBOX_HOST_YANG_DIR R"()
  --format xml|json    output format (default: xml)
  --log-level N        level of both log sinks, standard error and syslog:
                       0 none, 1 errors, 2 warnings, 3 information, 4 debug
                       (default: errors on standard error, nothing to syslog)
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

Commands:
  action XPATH [NAME=VALUE]...
                       send the action XPATH with its input as leaf name and
                       value pairs (NAME relative to the action). A VALUE of
                       @FILE is the file's content, less one final line feed.
                       The input is validated against the schema first:
                       unknown leaves, bad values (unknown identity, bad
                       base64...) and missing mandatory leaves are refused
                       before any plug-in sees them.
  action XPATH DATA    the same, the whole action given as XML or JSON data
                       (DATA, or @FILE): the action node with its parents
  get [XPATH]          print the subtrees that XPATH selects in running, with
                       the state data of the plug-ins' data providers merged
                       in (default XPATH: /*)
  export running|startup
                       print a whole datastore (configuration only)
  edit DATA            merge configuration data (XML or JSON, or @FILE) into
                       running and commit, so that change callbacks fire
  delete XPATH         delete what XPATH selects from running and commit
  await running|startup XPATH [SECONDS]
                       wait until XPATH selects a node in the datastore, woken
                       by each commit (default: 30 s); fails with "Timeout
                       has expired" after that

Reading commands from standard input ("-"): one command per line, words
split at blanks, '...' and "..." quote, \ escapes; empty lines and lines
starting with # are skipped. A line ending in & runs in the background;
"wait" waits for every background command; "unload" stops the plug-ins at
once, as at the end, while background commands go on; "quit" ends the input.

Output goes to standard output. A failed command prints
  cofferbox-host: COMMAND: <sysrepo's text for the code> (<code>): <detail>
on standard error. The exit status is 0 when every command succeeded, else
the sysrepo error code of the first that failed (1 to 21), or 64 for a
usage error.
)";

struct options {
    std::vector<std::string> plugins;
    std::string repo;
    std::string yang = COFFERBOX_HOST_YANG_DIR;
    srh_format_t format = SRH_XML;
    int stderr_level = SR_LL_ERR;
    int syslog_level = SR_LL_NONE;
    srh_options_t host{};
};

std::mutex out_m;

void report(const std::string &what, int rc)
{
    std::lock_guard lock(out_m);
    const char *detail = srh_last_error();
    fprintf(stderr, "%s: %s: %s (%d)%s%s\n", prog, what.c_str(), sr_strerror(rc), rc,
            *detail ? ": " : "", detail);
}

void usage_error(const std::string &msg)
{
    std::lock_guard lock(out_m);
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

class host {
  public:
    explicit host(const options &opts) : opts_(opts) {}
    ~host() { stop(); }
    host(const host &) = delete;
    host &operator=(const host &) = delete;

    int start()
    {
        int rc = srh_connect_with(opts_.yang.c_str(), opts_.repo.c_str(), &opts_.host, &conn_);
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
    void unload_plugins()
    {
        for (auto it = plugins_.rbegin(); it != plugins_.rend(); ++it)
            srh_plugin_unload(*it);
        plugins_.clear();
    }

    // Runs one command; 0, a sysrepo code, or exit_usage.
    int run(const std::vector<std::string> &words)
    {
        const std::string &cmd = words[0];
        if (cmd == "action")
            return action(words);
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
        background_.emplace_back([this, words = std::move(words)] { note(run(words)); });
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

    int open_session(session &sess, const std::string &what)
    {
        const int rc = srh_session_start(conn_, SR_DS_RUNNING, &sess.s);
        if (rc != SR_ERR_OK)
            report(what, rc);
        return rc;
    }

    int action(const std::vector<std::string> &words)
    {
        if (words.size() < 2) {
            usage_error("action: an XPATH is needed");
            return exit_usage;
        }
        const std::string what = "action " + words[1];
        // One argument opening with <, { or @ is the whole action as data; a
        // NAME=VALUE pair starts with a leaf name.
        const bool as_data = words.size() == 3 && !words[2].empty() &&
                             (words[2][0] == '<' || words[2][0] == '{' || words[2][0] == '@');
        std::vector<std::string> names, values;
        std::string data;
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
        }
        session sess;
        int rc = open_session(sess, what);
        if (rc != SR_ERR_OK)
            return rc;
        char *output = nullptr;
        if (as_data) {
            rc =
                srh_action_send_data(sess.s, words[1].c_str(), data.c_str(), opts_.format, &output);
        } else {
            std::vector<const char *> n, v;
            for (size_t i = 0; i < names.size(); ++i) {
                n.push_back(names[i].c_str());
                v.push_back(values[i].c_str());
            }
            rc = srh_action_send(sess.s, words[1].c_str(), n.data(), v.data(), n.size(),
                                 opts_.format, &output);
        }
        if (rc != SR_ERR_OK) {
            report(what, rc);
            return rc;
        }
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
        session sess;
        int rc = open_session(sess, "get " + xpath);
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

    int commit_edit(const std::string &what, const std::function<int(sr_session_ctx_t *)> &add)
    {
        session sess;
        int rc = open_session(sess, what);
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
        if (words.size() != 2) {
            usage_error("edit: one DATA argument expected");
            return exit_usage;
        }
        std::string error;
        auto data = argument_value(words[1], error);
        if (!data) {
            usage_error("edit: " + error);
            return exit_usage;
        }
        return commit_edit("edit", [&](sr_session_ctx_t *s) { return srh_edit(s, data->c_str()); });
    }

    int delete_item(const std::vector<std::string> &words)
    {
        if (words.size() != 2) {
            usage_error("delete: one XPATH expected");
            return exit_usage;
        }
        return commit_edit("delete " + words[1], [&](sr_session_ctx_t *s) {
            return srh_delete_item(s, words[1].c_str());
        });
    }

    int await(const std::vector<std::string> &words)
    {
        sr_datastore_t ds;
        if (words.size() < 3 || words.size() > 4 || !parse_ds(words[1], ds)) {
            usage_error("await: running|startup XPATH [SECONDS] expected");
            return exit_usage;
        }
        unsigned seconds = 30;
        if (words.size() == 4) {
            char *end = nullptr;
            const unsigned long n = strtoul(words[3].c_str(), &end, 10);
            if (!*words[3].c_str() || *end || n > 86400) {
                usage_error("await: bad SECONDS \"" + words[3] + "\"");
                return exit_usage;
            }
            seconds = static_cast<unsigned>(n);
        }
        const int rc = srh_await(conn_, ds, words[2].c_str(), seconds * 1000);
        if (rc != SR_ERR_OK)
            report("await " + words[1] + " " + words[2], rc);
        return rc;
    }

    const options &opts_;
    sr_conn_ctx_t *conn_ = nullptr;
    std::vector<srh_plugin_t *> plugins_;
    std::mutex bg_m_;
    std::vector<std::thread> background_;
    int first_failure_ = 0;
};

// Splits a command line: blanks separate words, '...' and "..." quote, a
// backslash escapes the next character (not inside '...').
bool split_line(const std::string &line, std::vector<std::string> &words)
{
    words.clear();
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote) {
            if (c == quote)
                quote = 0;
            else if (c == '\\' && quote == '"' && i + 1 < line.size())
                word += line[++i];
            else
                word += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            in_word = true;
        } else if (c == '\\' && i + 1 < line.size()) {
            word += line[++i];
            in_word = true;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            if (in_word)
                words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (quote)
        return false;
    if (in_word)
        words.push_back(word);
    return true;
}

int run_script(host &h)
{
    std::string line;
    std::vector<std::string> words;
    unsigned number = 0;
    while (std::getline(std::cin, line)) {
        ++number;
        if (!split_line(line, words)) {
            usage_error("line " + std::to_string(number) + ": unbalanced quote");
            h.note(exit_usage);
            continue;
        }
        if (words.empty() || words[0][0] == '#')
            continue;
        if (words[0] == "quit")
            break;
        if (words[0] == "wait" && words.size() == 1) {
            h.wait_background();
            continue;
        }
        if (words[0] == "unload" && words.size() == 1) {
            h.unload_plugins();
            continue;
        }
        if (words.back() == "&") {
            words.pop_back();
            if (!words.empty())
                h.run_background(words);
            continue;
        }
        h.note(h.run(words));
    }
    h.wait_background();
    return h.first_failure();
}

// Seconds, with up to three decimals, as milliseconds (at least 1).
bool parse_seconds(const char *text, unsigned &ms)
{
    char *end = nullptr;
    errno = 0;
    const double seconds = strtod(text, &end);
    if (!*text || *end || errno || !(seconds > 0) || seconds > 86400)
        return false;
    ms = static_cast<unsigned>(seconds * 1000 + 0.5);
    if (ms == 0)
        ms = 1;
    return true;
}

bool parse_threads(const char *text, unsigned &n)
{
    char *end = nullptr;
    const long v = strtol(text, &end, 10);
    if (!*text || *end || v < 1 || v > 64)
        return false;
    n = static_cast<unsigned>(v);
    return true;
}

bool parse_level(const char *text, int &level)
{
    char *end = nullptr;
    const long n = strtol(text, &end, 10);
    if (!*text || *end || n < 0 || n > 4)
        return false;
    level = static_cast<int>(n);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    options opts;
    srh_options_default(&opts.host);
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            fputs(usage_text, stdout);
            return 0;
        }
        if (arg.size() < 2 || arg.compare(0, 2, "--") != 0)
            break;
        if (i + 1 >= argc) {
            usage_error(arg + " needs a value");
            return exit_usage;
        }
        const char *value = argv[++i];
        int level;
        if (arg == "--plugin") {
            opts.plugins.emplace_back(value);
        } else if (arg == "--repo") {
            opts.repo = value;
        } else if (arg == "--yang") {
            opts.yang = value;
        } else if (arg == "--format") {
            if (!strcmp(value, "xml")) {
                opts.format = SRH_XML;
            } else if (!strcmp(value, "json")) {
                opts.format = SRH_JSON;
            } else {
                usage_error("--format: xml or json expected");
                return exit_usage;
            }
        } else if (arg == "--log-level" || arg == "--stderr-level" || arg == "--syslog-level") {
            if (!parse_level(value, level)) {
                usage_error(arg + ": a level from 0 to 4 expected");
                return exit_usage;
            }
            if (arg != "--syslog-level")
                opts.stderr_level = level;
            if (arg != "--stderr-level")
                opts.syslog_level = level;
        } else if (arg == "--callback-threads") {
            if (!parse_threads(value, opts.host.callback_threads)) {
                usage_error(arg + ": a number of threads from 1 to 64 expected");
                return exit_usage;
            }
        } else if (arg == "--action-timeout" || arg == "--commit-timeout" ||
                   arg == "--provider-timeout") {
            unsigned &ms = arg == "--action-timeout"   ? opts.host.action_timeout_ms
                           : arg == "--commit-timeout" ? opts.host.commit_timeout_ms
                                                       : opts.host.provider_timeout_ms;
            if (!parse_seconds(value, ms)) {
                usage_error(arg + ": seconds above 0 expected (e.g. 15 or 0.5)");
                return exit_usage;
            }
        } else {
            usage_error("unknown option " + arg);
            return exit_usage;
        }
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
    int rc = h.start();
    if (rc != SR_ERR_OK)
        return rc;
    if (script) {
        rc = run_script(h);
    } else {
        rc = h.run(std::vector<std::string>(argv + i, argv + argc));
    }
    h.stop();
    return rc;
}
