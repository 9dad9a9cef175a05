// The commands of cofferbox-host: action, get, export, edit, delete, await.
#include "host/cli_commands.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

#include "host/cli_output.h"

namespace cfhost {

namespace {

// --- arguments ----------------------------------------------------------------

std::optional<std::string> read_file(const std::string &path)
{
    // Binary mode keeps the bytes as they are. Only a file that can't be opened gives nullopt. For
    // an empty file the insertion below sets the stream's failbit, but str() still gives an empty
    // string, so the file counts as read.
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
    // An empty argument is a valid literal, and testing for it first keeps arg[0] meaningful. A
    // literal that itself begins with @ has to be passed through a file.
    if (arg.empty() || arg[0] != '@')
        return arg;
    auto content = read_file(arg.substr(1));
    if (!content) {
        error = "cannot read \"" + arg.substr(1) + "\": " + strerror(errno);
        return std::nullopt;
    }
    // Just one line feed goes, the one editors add: "abc\n\n" becomes "abc\n".
    if (!content->empty() && content->back() == '\n')
        content->pop_back();
    return content;
}

// A path argument must be absolute; libyang's own message for a relative
// one speaks of its internals.
bool absolute_path(const std::string &cmd, const std::string &xpath)
{
    // Prints the usage error itself, so a caller only has to return exit_usage.
    if (!xpath.empty() && xpath[0] == '/')
        return true;
    usage_error(cmd + ": \"" + xpath + "\" is not an absolute path; a path starts with /, " +
                "e.g. /ietf-keystore:keystore/private-keys");
    return false;
}

// The last node name of an action path, without its module: "generate-private-key".
std::string action_name(const std::string &xpath)
{
    // "/m:keys/m:renew" is cut to "m:renew" and then to "renew". Without a slash find_last_of
    // gives npos, and npos + 1 wraps to 0, which keeps the whole text.
    std::string name = xpath.substr(xpath.find_last_of('/') + 1);
    const size_t colon = name.find(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

// An action's call into the host library, made on a thread of its own so
// that its client, the command, can give up on it while it goes on.
struct action_call {
    // Guards the handover. `answered` and `abandoned` are both settled under it, so exactly one
    // side reports the result: the command if the answer came in time, else the call's own thread.
    std::mutex m;
    std::condition_variable cv;
    bool answered = false;
    bool abandoned = false; // the client's wait ran out first
    int rc = SR_ERR_OK;
    // The error text is kept per thread, so the calling thread must copy it here before another
    // thread can report it.
    std::string detail; // srh_last_error() of the call's thread
    char *output = nullptr;
    action_call() = default;
    action_call(const action_call &) = delete;
    action_call &operator=(const action_call &) = delete;
    // Frees an output that nobody printed; the printing code takes the pointer out and leaves
    // null.
    ~action_call() { free(output); }
};

} // namespace

// The session ends before the connection it was started on. Either may be null, because
// open_session can fail between the two steps.
host::session::~session()
{
    if (s)
        sr_session_stop(s);
    if (conn)
        sr_disconnect(conn);
}

// Checks the YANG folder, connects, then loads the plug-ins in the order given. A failure may
// leave the connection and some plug-ins in place; stop() is what releases them, so it must follow
// a failed start too.
int host::start()
{
    // The connection's own message would not say where the folder came from.
    std::error_code ec;
    // The form with an error code doesn't throw. A set code gives the system's reason; otherwise
    // the path names something that isn't a folder.
    if (!std::filesystem::is_directory(opts_.yang, ec)) {
        const std::string why = ec ? ec.message() : "not a folder";
        report("connect", SR_ERR_INIT_FAILED,
               "the YANG folder \"" + opts_.yang + "\" (" +
                   (opts_.yang_is_default ? "the default of" : "given with") +
                   " --yang DIR) can't be used: " + why);
        return SR_ERR_INIT_FAILED;
    }
    // Connect without waiting first, to say whom the wait is for.
    srh_options_t conn_opts = opts_.host;
    conn_opts.lock_timeout_ms = 0;
    // An action's client gives up after the action timeout, but the host
    // is also the daemon: the action goes on, and the stop waits for it
    // (host::action).
    conn_opts.action_timeout_ms = UINT_MAX;
    int rc = srh_connect_with(opts_.yang.c_str(), opts_.repo.c_str(), &conn_opts, &conn_);
    // Only a held lock is worth a second try, and only if the user allows a wait; other errors are
    // final. With 30000 ms the notice says "up to 30 s", and the second call does the waiting.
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
            if (opts_.plugin_is_default)
                notice("that is the default plug-in: name one with --plugin PATH, or none with "
                       "--no-plugin");
            return rc;
        }
        std::lock_guard lock(plugins_m_);
        // Recorded as soon as it is loaded, so that a failure of the next one leaves this one for
        // unload_plugins to find.
        plugins_.push_back(plugin);
    }
    return SR_ERR_OK;
}

// The order matters. Background commands end first, because an action among them can time out and
// add a thread to late_. Then the late actions end, as they still run plug-in code, and only then
// do the plug-ins and the connection go.
void host::stop()
{
    wait_background();
    wait_late_actions();
    unload_plugins();
    if (conn_)
        srh_disconnect(conn_);
    // With conn_ null, a second stop() doesn't disconnect again.
    conn_ = nullptr;
}

// Unloads in the reverse of the load order. The lock is held until the list is cleared, so a
// second caller waits and then finds nothing left to unload.
void host::unload_plugins()
{
    std::lock_guard lock(plugins_m_);
    for (auto it = plugins_.rbegin(); it != plugins_.rend(); ++it)
        srh_plugin_unload(*it);
    plugins_.clear();
}

// `words` must hold at least the command's name. The result is 0 on success, else exit_usage or a
// sysrepo error code. `foreground` matters only to action, which shows its progress then.
int host::run(const std::vector<std::string> &words, bool foreground)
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

// The words are moved into the thread, which outlives the script line they came from. A command
// that ends at once waits in note() for bg_m_ until its thread is in the list.
void host::run_background(std::vector<std::string> words)
{
    std::lock_guard lock(bg_m_);
    background_.emplace_back([this, words = std::move(words)] { note(run(words, false)); });
}

void host::wait_background()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(bg_m_);
        // The threads are taken out of the list and joined without the lock: they need bg_m_
        // themselves in note() and when an action times out, so joining under it would deadlock.
        threads.swap(background_);
    }
    for (auto &t : threads)
        t.join();
}

void host::wait_late_actions()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(bg_m_);
        // Joined outside the lock for the same reason, since a late action that fails calls
        // note().
        threads.swap(late_);
    }
    for (auto &t : threads)
        t.join();
}

void host::note(int rc)
{
    std::lock_guard lock(bg_m_);
    // Only the first failure is kept: results of 0, 5 and 3 leave 5. For background commands,
    // first means the first to end.
    if (rc != 0 && first_failure_ == 0)
        first_failure_ = rc;
}

int host::first_failure()
{
    std::lock_guard lock(bg_m_);
    return first_failure_;
}

// sr_connect attaches to the engine that start() brought up in this process. If the session can't
// be started, the connection stays in `sess`, whose destructor closes it. The error is reported
// here under `what`.
int host::open_session(session &sess, sr_datastore_t ds, const std::string &what)
{
    int rc = sr_connect("cofferbox-host", SR_CONN_DEFAULT, &sess.conn);
    if (rc == SR_ERR_OK)
        rc = sr_session_start(sess.conn, ds, SR_SESS_DEFAULT, &sess.s);
    if (rc != SR_ERR_OK)
        report(what, rc);
    return rc;
}

// Parses the input, makes the blocking call on a separate thread and waits for it up to the action
// timeout. An answer in time is reported here. After a timeout the function returns
// SR_ERR_TIME_OUT, and the thread goes to late_ and reports the end itself.
int host::action(const std::vector<std::string> &words, bool foreground)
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
        // The first = splits the pair, so a value may contain more of them: "data=ab==" gives
        // "data" and "ab==". "=x" has no name and is refused.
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
    // Shared with the call's thread, because after a timeout this function returns while the
    // library still uses the session.
    auto sess = std::make_shared<session>();
    const int rc = open_session(*sess, SR_DS_RUNNING, what);
    if (rc != SR_ERR_OK)
        return rc;
    // Only the key's name is repeated: other input (a private key) is
    // not for a terminal.
    const std::string done = "action " + action_name(words[1]) + key;
    const auto start = std::chrono::steady_clock::now();
    std::shared_ptr<progress> shown;
    if (foreground)
        shown = std::make_shared<progress>(done);
    // The host library's wait has no limit (see start); the command, as
    // the action's client, waits up to the action timeout.
    auto call = std::make_shared<action_call>();
    // Everything is captured by value, so that the thread can go on after this function has
    // returned. `this` is the exception: the host must live until wait_late_actions() has joined
    // the thread.
    std::thread caller([this, call, sess, shown, as_data, xpath = words[1], data = std::move(data),
                        names = std::move(names), values = std::move(values), what, done,
                        start]() mutable {
        char *output = nullptr;
        int result;
        if (as_data) {
            result =
                srh_action_send_data(sess->s, xpath.c_str(), data.c_str(), opts_.format, &output);
        } else {
            // These pointers refer to the strings in the thread's own names and values, which stay
            // unchanged until the library call returns.
            std::vector<const char *> n, v;
            for (size_t i = 0; i < names.size(); ++i) {
                n.push_back(names[i].c_str());
                v.push_back(values[i].c_str());
            }
            result = srh_action_send(sess->s, xpath.c_str(), n.data(), v.data(), n.size(),
                                     opts_.format, &output);
        }
        bool late;
        {
            std::lock_guard lock(call->m);
            call->rc = result;
            if (result != SR_ERR_OK)
                call->detail = srh_last_error();
            call->output = output;
            call->answered = true;
            late = call->abandoned;
        }
        call->cv.notify_all();
        // The command is still waiting and reports the result; from here on the client has given
        // up, and this thread has to do it.
        if (!late)
            return;
        shown.reset();
        const std::string after = seconds(std::chrono::steady_clock::now() - start);
        if (result != SR_ERR_OK) {
            report(what + " (its end, after " + after + ")", result, call->detail);
            note(result);
            return;
        }
        notice(done + ": done in " + after + ", after its client's timeout");
        // The pointer is taken out before printing, so that ~action_call finds null and doesn't
        // free the text a second time.
        print_text(std::exchange(call->output, nullptr));
    });
    const auto limit = std::chrono::milliseconds(opts_.host.action_timeout_ms);
    bool answered;
    {
        std::unique_lock lock(call->m);
        // The predicate covers an answer that came before the wait began as well as spurious
        // wakeups. On a timeout it is checked once more, so an answer at the last moment still
        // counts.
        answered = call->cv.wait_for(lock, limit, [&] { return call->answered; });
        call->abandoned = !answered;
    }
    if (!answered) {
        shown.reset(); // the call's thread keeps it until the action's end
        report(what, SR_ERR_TIME_OUT,
               "no answer within " + seconds(limit) +
                   " (--action-timeout); the action goes on, and the host waits for its end "
                   "before it stops the plug-ins (a signal stops them at once)");
        std::lock_guard lock(bg_m_);
        // The thread must be moved to a place that outlives this call: destroying a std::thread
        // that is still joinable ends the program.
        late_.push_back(std::move(caller));
        return SR_ERR_TIME_OUT;
    }
    // The thread has only its notification left to do, so the join is short. After it, the fields
    // of `call` can be read without the lock.
    caller.join();
    shown.reset();
    if (call->rc != SR_ERR_OK) {
        report(what, call->rc, call->detail);
        return call->rc;
    }
    notice(done + ": done in " + seconds(std::chrono::steady_clock::now() - start));
    print_text(std::exchange(call->output, nullptr));
    return SR_ERR_OK;
}

int host::get(const std::vector<std::string> &words)
{
    if (words.size() > 2) {
        usage_error("get: one XPATH at most");
        return exit_usage;
    }
    // Without a path, all top-level nodes are read.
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

int host::export_ds(const std::vector<std::string> &words)
{
    sr_datastore_t ds;
    // The count is tested first, so words[1] is read only when it exists. The export goes through
    // the host's own connection and needs no session.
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

// Takes an optional --datastore off the front of the arguments and leaves the others in `rest`. It
// is recognised only directly after the command; without it the datastore is the one set in the
// options.
bool host::edit_words(const std::vector<std::string> &words, sr_datastore_t &ds,
                      std::vector<std::string> &rest)
{
    ds = opts_.edit_ds;
    size_t i = 1;
    if (i < words.size() && words[i].rfind("--datastore", 0) == 0) {
        std::string value;
        // Position 11 is the first character after "--datastore". "--datastore=startup" has its =
        // there and its value from position 12; in "--datastore startup" the value is the next
        // word, and i moves on to it. Any other ending leaves the value empty.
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

// Opens a session on `ds`, lets `add` put its change there and commits. The commit is reached only
// if `add` succeeded, so a refused change is never committed.
int host::commit_edit(const std::string &what, sr_datastore_t ds,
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

int host::edit(const std::vector<std::string> &words)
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
    // The lambda may refer to `data`, because commit_edit calls it before returning.
    return commit_edit(std::string("edit ") + ds_name(ds), ds,
                       [&](sr_session_ctx_t *s) { return srh_edit(s, data->c_str()); });
}

int host::delete_item(const std::vector<std::string> &words)
{
    sr_datastore_t ds;
    std::vector<std::string> rest;
    if (!edit_words(words, ds, rest))
        return exit_usage;
    if (rest.size() != 1) {
        usage_error("delete: one XPATH expected");
        return exit_usage;
    }
    // Tested before a session is opened, so a bad path costs no connection.
    if (!absolute_path("delete", rest[0]))
        return exit_usage;
    return commit_edit("delete " + rest[0], ds, [&](sr_session_ctx_t *s) {
        return srh_delete_existing(s, rest[0].c_str());
    });
}

int host::await(const std::vector<std::string> &words)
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
        // The whole word must be a number: "12x" stops at the x and is refused, as is an empty
        // word. The limit of 86400, one day, also keeps the product below in range: 86400 * 1000
        // is 86400000, which fits in 32 bits.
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
} // namespace cfhost
