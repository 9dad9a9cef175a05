// The contract suite's driver for the project's libyang host: the plug-in
// is loaded from its file into a connection of the host's default model
// (every callback on one thread), and the driver is a client session on
// running. A client of this host sees a provider's failure only as a leaf
// without a value; the plug-in's own code is in the host's log line for the
// failed call, which the driver takes from standard error.
#include "driver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "host/sr_host.h"
#include <sysrepo/plugins.h>

namespace contract {
namespace {

namespace fs = std::filesystem;

// Far beyond what a registration or a read takes; only a fault waits it out.
constexpr unsigned wait_ms = 60000;
const std::string own_prefix = "ietf-keystore:";

// The value of the first member `name` of a JSON text at `from` or later,
// as text (strings unquoted and unescaped), and where it ends.
std::optional<std::string> json_member(const std::string &text, const std::string &name,
                                       size_t *from)
{
    const std::string key = "\"" + name + "\"";
    for (size_t at = text.find(key, *from); at != std::string::npos; at = text.find(key, at + 1)) {
        size_t i = text.find_first_not_of(" \n\t", at + key.size());
        if (i == std::string::npos || text[i] != ':')
            continue;
        i = text.find_first_not_of(" \n\t", i + 1);
        if (i == std::string::npos)
            return std::nullopt;
        std::string value;
        if (text[i] != '"') {
            const size_t end = text.find_first_of(",}] \n\t", i);
            value = text.substr(i, end - i);
            *from = end;
            return value;
        }
        for (++i; i < text.size() && text[i] != '"'; ++i) {
            if (text[i] != '\\' || i + 1 == text.size()) {
                value += text[i];
                continue;
            }
            const char c = text[++i];
            value += c == 'n' ? '\n' : c == 't' ? '\t' : c; // \" \\ \/ as themselves
        }
        *from = i;
        return value;
    }
    return std::nullopt;
}

// The key names of the private-key list in a JSON text of the datastore.
std::vector<std::string> list_names(const std::string &text)
{
    std::vector<std::string> names;
    size_t at = text.find("\"private-key\"");
    if (at == std::string::npos)
        return names;
    const size_t open = text.find('[', at), close = text.find(']', open);
    if (open == std::string::npos || close == std::string::npos)
        return names;
    const std::string list = text.substr(open, close - open);
    size_t from = 0;
    while (auto name = json_member(list, "name", &from))
        names.push_back(*name);
    std::sort(names.begin(), names.end());
    return names;
}

// Takes what the process writes to standard error until finish(), then
// passes it on to the real standard error.
class stderr_capture {
  public:
    explicit stderr_capture(fs::path path) : path_(std::move(path))
    {
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (saved_ >= 0 && fd >= 0 && dup2(fd, STDERR_FILENO) >= 0)
            active_ = true;
        else
            ADD_FAILURE() << "standard error not captured: " << strerror(errno);
        if (fd >= 0)
            close(fd);
    }
    ~stderr_capture() { finish(); }
    stderr_capture(const stderr_capture &) = delete;
    stderr_capture &operator=(const stderr_capture &) = delete;

    std::string finish()
    {
        if (saved_ < 0)
            return "";
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
        if (!active_)
            return "";
        std::ifstream in(path_);
        std::ostringstream s;
        s << in.rdbuf();
        fputs(s.str().c_str(), stderr);
        return s.str();
    }

  private:
    fs::path path_;
    int saved_ = -1;
    bool active_ = false;
};

// The code whose sysrepo text is `text`; what the host writes for a call
// that did not answer in time is a time-out.
int code_of(const std::string &text)
{
    for (int rc = SR_ERR_OK; rc <= SR_ERR_VERSION_MISMATCH; ++rc)
        if (text == sr_strerror(rc))
            return rc;
    if (text.compare(0, 16, "no answer within") == 0)
        return SR_ERR_TIME_OUT;
    ADD_FAILURE() << "a provider failure the suite doesn't know: " << text;
    return SR_ERR_INTERNAL;
}

std::string take(char *text)
{
    std::string out = text ? text : "";
    free(text);
    return out;
}

class libyang_driver final : public host_driver {
  public:
    libyang_driver()
    {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        work_ = fs::path(CONTRACT_WORK) / info->name();
        fs::remove_all(work_);
        fs::create_directories(work_);
        // Information lines, set while no thread of the host or the plug-in
        // runs: "Providing node" tells a provider called from one not asked.
        saved_level_ = sr_ll_stderr;
        sr_ll_stderr = SR_LL_INF;
        srh_options_t opts;
        srh_options_default(&opts);
        if (srh_connect_with(CONTRACT_YANG, (work_ / "repo").c_str(), &opts, &conn_) != SR_ERR_OK ||
            srh_session_start(conn_, SR_DS_RUNNING, &client_) != SR_ERR_OK) {
            const std::string why = srh_last_error();
            close_all();
            throw std::runtime_error("no host connection: " + why);
        }
        // Passive: it sees every commit of the list in running without
        // enabling running for it, which is the plug-in's subscription's job.
        if (sr_subtree_change_subscribe(client_, list_path, on_change, this, 0, SR_SUBSCR_PASSIVE,
                                        &watch_) != SR_ERR_OK) {
            const std::string why = srh_last_error();
            close_all();
            throw std::runtime_error("no watch of the private-key list: " + why);
        }
    }
    ~libyang_driver() override
    {
        close_all();
        fs::remove_all(work_);
    }

    int start(key_tool tool) override
    {
        const char *path = CONTRACT_PLUGIN;
        if (tool == key_tool::failing) {
            setenv("CF_FAKE_KEYTOOL", "exit:1", 1);
            path = CONTRACT_PLUGIN_FAKE_TOOL;
        } else {
            unsetenv("CF_FAKE_KEYTOOL");
        }
        const int rc = srh_plugin_load(conn_, path, &plugin_);
        if (rc != SR_ERR_OK) {
            plugin_ = nullptr;
            fprintf(stderr, "plug-in not loaded: %s\n", srh_last_error());
        }
        return rc;
    }

    void stop() override
    {
        srh_plugin_unload(plugin_);
        plugin_ = nullptr;
    }

    int action(const std::string &path, const input &in) override
    {
        std::vector<const char *> names, values;
        for (const auto &[name, value] : in) {
            names.push_back(name.c_str());
            values.push_back(value.c_str());
        }
        char *output = nullptr;
        const int rc = srh_action_send(client_, path.c_str(), names.data(), values.data(),
                                       in.size(), SRH_JSON, &output);
        if (rc != SR_ERR_OK)
            fprintf(stderr, "action %s: %s\n", path.c_str(), srh_last_error());
        free(output);
        return rc;
    }

    answer state(const std::string &key, const std::string &leaf) override
    {
        // The host asks providers only for list entries that running holds.
        if (plugin_ && srh_await(conn_, SR_DS_RUNNING, entry(key).c_str(), wait_ms) != SR_ERR_OK) {
            ADD_FAILURE() << entry(key) << " is not in running: " << srh_last_error();
            return {SR_ERR_NOT_FOUND, std::nullopt};
        }
        const std::string path = entry(key) + "/" + leaf;
        char *text = nullptr;
        stderr_capture capture(work_ / "stderr.txt");
        const int rc = srh_get(client_, path.c_str(), SRH_JSON, &text);
        const std::string last_error = srh_last_error();
        const std::string log = capture.finish();
        const std::string out = take(text);
        if (rc == SR_ERR_OK) {
            size_t from = 0;
            std::optional<std::string> value = json_member(out, leaf, &from);
            if (!value) {
                ADD_FAILURE() << "no " << leaf << " in " << out;
                return {rc, std::nullopt};
            }
            if (value->compare(0, own_prefix.size(), own_prefix) == 0)
                value->erase(0, own_prefix.size());
            std::erase(*value, '\n');
            return {rc, value};
        }
        if (rc != SR_ERR_NOT_FOUND) {
            fprintf(stderr, "read %s: %s\n", path.c_str(), last_error.c_str());
            return {rc, std::nullopt};
        }
        // The leaf has no value: the provider failed, answered without a
        // value, or was not there.
        const std::string failed =
            "Data provider of \"" + std::string(list_path) + "\" failed for \"" + path + "\" (";
        if (const size_t at = log.find(failed); at != std::string::npos) {
            const size_t begin = at + failed.size(), end = log.find(").\n", begin);
            return {code_of(log.substr(begin, end - begin)), std::nullopt};
        }
        if (log.find("Value for \"" + path + "\" dropped") != std::string::npos)
            ADD_FAILURE() << "the host dropped the provider's value:\n" << log;
        if (log.find("[INF] Providing node \"" + path + "\".") != std::string::npos)
            return {SR_ERR_OK, std::nullopt};
        return {SR_ERR_NOT_FOUND, std::nullopt};
    }

    int configure(const std::string &entry_path) override
    {
        int rc = sr_set_item(client_, entry_path.c_str(), nullptr, SR_EDIT_DEFAULT);
        if (rc == SR_ERR_OK)
            rc = sr_commit(client_);
        if (rc != SR_ERR_OK) {
            fprintf(stderr, "configure %s: %s\n", entry_path.c_str(), srh_last_error());
            sr_discard_changes(client_);
        }
        return rc;
    }

    bool running_before_startup(const std::string &key) override
    {
        if (srh_await(conn_, SR_DS_STARTUP, entry(key).c_str(), wait_ms) != SR_ERR_OK) {
            ADD_FAILURE() << entry(key) << " did not reach startup: " << srh_last_error();
            return false;
        }
        std::lock_guard lock(m_);
        return running_took_it_first(running_commits_, key);
    }

    entries registered() override
    {
        if (plugin_)
            stop();
        return {list_names(dump(SR_DS_RUNNING)), list_names(dump(SR_DS_STARTUP))};
    }

  private:
    // On the host's callback thread: a commit of running is being verified,
    // nothing of it stored yet.
    static int on_change(sr_session_ctx_t *, const char *, sr_notif_event_t event, void *ctx)
    {
        auto *self = static_cast<libyang_driver *>(ctx);
        if (event == SR_EV_VERIFY) {
            running_commit seen{list_names(self->dump(SR_DS_RUNNING)),
                                list_names(self->dump(SR_DS_STARTUP))};
            std::lock_guard lock(self->m_);
            self->running_commits_.push_back(std::move(seen));
        }
        return SR_ERR_OK;
    }

    std::string dump(sr_datastore_t ds)
    {
        char *text = nullptr;
        const int rc = srh_export(conn_, ds, SRH_JSON, &text);
        EXPECT_EQ(rc, SR_ERR_OK) << srh_last_error();
        return take(text);
    }

    void close_all()
    {
        if (plugin_)
            stop();
        if (watch_)
            sr_unsubscribe(client_, watch_);
        watch_ = nullptr;
        if (client_)
            srh_session_stop(client_);
        client_ = nullptr;
        if (conn_)
            srh_disconnect(conn_);
        conn_ = nullptr;
        unsetenv("CF_FAKE_KEYTOOL");
        sr_ll_stderr = saved_level_;
    }

    fs::path work_;
    uint8_t saved_level_ = 0;
    sr_conn_ctx_t *conn_ = nullptr;
    sr_session_ctx_t *client_ = nullptr;
    srh_plugin_t *plugin_ = nullptr;
    sr_subscription_ctx_t *watch_ = nullptr;
    std::mutex m_;
    std::vector<running_commit> running_commits_;
};

} // namespace

std::unique_ptr<host_driver> make_driver() { return std::make_unique<libyang_driver>(); }

} // namespace contract
