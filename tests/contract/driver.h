// What the contract suite (contract_test.cpp) needs of a host: the suite is
// compiled once against the recording fake host (fakehost_driver.cpp) and
// once against the project's libyang host (libyang_driver.cpp), so the
// plug-in's behaviour as the one host shows it is the behaviour the other
// shows. A driver speaks as a client of its host and gives back what the
// plug-in answered, in one form for both hosts.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// The host's result codes (0.7.0 to 0.7.3 give their header no C guards).
extern "C" {
#include <sysrepo.h>
}

namespace contract {

constexpr char gen_path[] = "/ietf-keystore:keystore/private-keys/generate-private-key";
constexpr char load_path[] = "/ietf-keystore:keystore/private-keys/load-private-key";
constexpr char list_path[] = "/ietf-keystore:keystore/private-keys/private-key";
constexpr char certs_path[] = "/ietf-keystore:keystore/trusted-certificates/certificate";

inline std::string entry(const std::string &key)
{
    return std::string(list_path) + "[name='" + key + "']";
}

// The input leaves of an action as a client writes them, by name.
using input = std::vector<std::pair<std::string, std::string>>;

// The plug-in's answer to a read of one state leaf: its result code and the
// value it handed back. Values as the plug-in means them: an identity by its
// bare name ("rsa"), binary as its base64 text without line feeds, a number
// in decimal. A read that no provider answers is SR_ERR_NOT_FOUND.
struct answer {
    int rc = 0;
    std::optional<std::string> value;
    bool operator==(const answer &) const = default;
};
inline std::ostream &operator<<(std::ostream &os, const answer &a)
{
    return os << "{rc " << a.rc << ", " << (a.value ? "\"" + *a.value + "\"" : "no value") << "}";
}

// The key names of the private-key list entries in running and startup,
// sorted.
struct entries {
    std::vector<std::string> running, startup;
    bool operator==(const entries &) const = default;
};
inline std::ostream &operator<<(std::ostream &os, const entries &e)
{
    auto list = [&](const std::vector<std::string> &names) {
        for (const auto &n : names)
            os << " " << n;
    };
    os << "{running";
    list(e.running);
    os << "; startup";
    list(e.startup);
    return os << "}";
}

// The private-key list entries that each datastore held when a commit of
// running was about to store its edit.
struct running_commit {
    std::vector<std::string> running, startup; // key names
};

// Did the key reach running before startup? The commit of running that
// stored it is the last one before which running lacked it; startup must
// have lacked it then too.
inline bool running_took_it_first(const std::vector<running_commit> &commits,
                                  const std::string &key)
{
    auto holds = [&](const std::vector<std::string> &names) {
        return std::find(names.begin(), names.end(), key) != names.end();
    };
    const running_commit *storing = nullptr;
    for (const auto &c : commits)
        if (!holds(c.running))
            storing = &c;
    return storing && !holds(storing->startup);
}

// The plug-in's key tool: openssl itself, or the tests' stand-in made to
// fail every run (exit status 1).
enum class key_tool { openssl, failing };

class host_driver {
  public:
    virtual ~host_driver() = default;

    // The plug-in's start in the host; its result code.
    virtual int start(key_tool tool = key_tool::openssl) = 0;
    // The plug-in's stop; it returns once the plug-in's registrations have
    // ended.
    virtual void stop() = 0;

    // Sends an action with its input; the result code the client gets.
    virtual int action(const std::string &path, const input &in) = 0;
    // Reads one state leaf of the key's list entry; once the plug-in is
    // started, the entry must be in running or about to be (a registration
    // on its way).
    virtual answer state(const std::string &key, const std::string &leaf) = 0;
    // Creates a list entry (`entry(...)`, or one under certs_path) in running
    // as a client's commit does; the result code of that commit. Only while
    // the plug-in is started: without its change subscriptions the hosts
    // refuse the commit with codes of their own.
    virtual int configure(const std::string &entry_path) = 0;

    // Waits until the key's entry is in startup, and tells whether running
    // took it first (running_took_it_first over the host's commits).
    virtual bool running_before_startup(const std::string &key) = 0;
    // Stops the plug-in if it is started (the stop waits for its
    // registrations), then lists the entries of both datastores.
    virtual entries registered() = 0;
};

// Each executable's driver, for the current test.
std::unique_ptr<host_driver> make_driver();

} // namespace contract
