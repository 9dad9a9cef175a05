// The commands of cofferbox-host, each run against the plug-ins that the
// host has loaded into a connection of the host library.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/cli_options.h"
#include "host/sr_host.h"

namespace cfhost {

class host {
  public:
    explicit host(const options &opts) : opts_(opts) {}
    ~host() { stop(); }
    host(const host &) = delete;
    host &operator=(const host &) = delete;

    // Connects to the repository (saying whom it waits for, if it must) and
    // loads the plug-ins; 0 or the code of the step that failed, reported.
    int start();
    // Waits for the background commands and for the actions that outlived
    // their client's timeout, stops the plug-ins, disconnects.
    void stop();
    // Stops the plug-ins, last loaded first. Background commands may still
    // be running: an action of theirs that comes later finds no subscriber.
    // A second caller (the end, "unload", a signal) waits until the first
    // one is through.
    void unload_plugins();

    // Runs one command; 0, a sysrepo code, or exit_usage.
    int run(const std::vector<std::string> &words, bool foreground);
    // Runs one command on a thread of its own ("... &" in a script).
    void run_background(std::vector<std::string> words);
    void wait_background();
    // Waits for the actions whose client gave up on them (--action-timeout).
    void wait_late_actions();

    // The first failure's code is the exit status.
    void note(int rc);
    int first_failure();

  private:
    // A connection and session of its own for each command, as a client in a
    // process of its own has: commands may run at once, one's requests never
    // wait for another's (or the plug-ins') request lock, and a failed one
    // leaves no pending edit behind.
    struct session {
        sr_conn_ctx_t *conn = nullptr;
        sr_session_ctx_t *s = nullptr;
        ~session();
    };

    int open_session(session &sess, sr_datastore_t ds, const std::string &what);
    int action(const std::vector<std::string> &words, bool foreground);
    int get(const std::vector<std::string> &words);
    int export_ds(const std::vector<std::string> &words);
    // The words of an edit or delete after their own --datastore, if any.
    bool edit_words(const std::vector<std::string> &words, sr_datastore_t &ds,
                    std::vector<std::string> &rest);
    int commit_edit(const std::string &what, sr_datastore_t ds,
                    const std::function<int(sr_session_ctx_t *)> &add);
    int edit(const std::vector<std::string> &words);
    int delete_item(const std::vector<std::string> &words);
    int await(const std::vector<std::string> &words);

    const options &opts_;
    sr_conn_ctx_t *conn_ = nullptr;
    std::mutex plugins_m_;
    std::vector<srh_plugin_t *> plugins_;
    std::mutex bg_m_;
    std::vector<std::thread> background_;
    // Calls of actions that outlived their client's timeout; guarded by bg_m_.
    std::vector<std::thread> late_;
    int first_failure_ = 0;
};

} // namespace cfhost
