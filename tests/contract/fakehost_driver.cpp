// The contract suite's driver for the recording fake host: the plug-in's
// objects are linked in, the test's thread plays the host, and action input
// is built as the libyang host builds it from the same module (direct input
// leaves in schema order, identities of the module by their bare name).
#include "driver.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "cofferbox/cofferbox.h"
#include "cofferbox/registration.h"
#include "fakehost.h"
#include "testsys.h"

namespace contract {
namespace {

// Runs the contract suite's operations against an in-process fake host: it calls the plug-in's
// init and cleanup entry points itself, sends actions and state reads through fakehost, and
// reduces what comes back to plain text and sorted key names. A hook set in the constructor
// records, for each sr_commit made while the registrations' session is on running, the keys both
// datastores held. running_before_startup later judges the order from that record, which a mutex
// guards because the hook runs on whichever thread commits. registered stops a started plug-in
// before it reads the lists.
constexpr char own_module[] = "ietf-keystore";
const std::string own_prefix = std::string(own_module) + ":";

// The type decides in action() whether the text is parsed as a number, loses its module prefix or
// is passed on as it is.
struct leaf_type {
    std::string name;
    sr_type_t type;
};
// The input of the two actions in the module's schema order.
const std::map<std::string, std::vector<leaf_type>> action_inputs = {
    {gen_path,
     {{"name", SR_STRING_T}, {"algorithm", SR_IDENTITYREF_T}, {"key-length", SR_UINT32_T}}},
    {load_path, {{"name", SR_STRING_T}, {"private-key", SR_BINARY_T}}},
};

bool contains(const std::vector<std::string> &list, const std::string &item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The key name of a list entry path; any other path stays as it is.
std::string key_of(const std::string &path)
{
    const std::string head = std::string(list_path) + "[name='", tail = "']";
    // The head ends at the opening quote and the tail is the two characters that close the
    // predicate, so [name='k1'] after the list path leaves k1. The length test comes first, since
    // the subtraction for the tail would wrap on a shorter path.
    if (path.size() < head.size() + tail.size() || path.compare(0, head.size(), head) != 0 ||
        path.compare(path.size() - tail.size(), tail.size(), tail) != 0)
        return path;
    return path.substr(head.size(), path.size() - head.size() - tail.size());
}

std::vector<std::string> sorted_names(const std::vector<std::string> &paths)
{
    std::vector<std::string> names;
    for (const auto &p : paths)
        names.push_back(key_of(p));
    std::sort(names.begin(), names.end());
    // unique drops only equal neighbours, so the sort has to come first.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// A value handed back by the provider, in the suite's form.
std::optional<std::string> value_text(const sr_val_t &v)
{
    switch (v.type) {
    // An identity gives the same text with or without this module's prefix; the prefix of another
    // module stays.
    case SR_IDENTITYREF_T: {
        std::string id = v.data.identityref_val ? v.data.identityref_val : "";
        if (id.compare(0, own_prefix.size(), own_prefix) == 0)
            id.erase(0, own_prefix.size());
        return id;
    }
    case SR_BINARY_T: {
        std::string text = v.data.binary_val ? v.data.binary_val : "";
        // Base64 wrapped into lines has to compare equal to the same data on one line.
        std::erase(text, '\n');
        return text;
    }
    case SR_STRING_T:
        return std::string(v.data.string_val ? v.data.string_val : "");
    case SR_UINT32_T:
        return std::to_string(v.data.uint32_val);
    default:
        ADD_FAILURE() << "a value of type " << v.type << " for " << (v.xpath ? v.xpath : "");
        return std::nullopt;
    }
}

class fake_driver final : public host_driver {
  public:
    fake_driver()
    {
        // Both fakes are reached through free functions rather than objects of this driver, so
        // they are reset before each test's hook is set.
        fakehost::reset();
        testsys::reset();
        fakehost::on_call("sr_commit", [this] { note_commit(); });
    }
    ~fake_driver() override
    {
        // Cleanup is handed the fake host's session, so it runs before the fakes are reset.
        if (started_)
            stop();
        unsetenv("CF_FAKE_KEYTOOL");
        fakehost::reset();
        testsys::reset();
    }

    int start(key_tool tool) override
    {
        // The stand-in runs the real openssl unless told to fail.
        if (tool == key_tool::failing)
            setenv("CF_FAKE_KEYTOOL", "exit:1", 1);
        else
            unsetenv("CF_FAKE_KEYTOOL");
        const int rc = sr_plugin_init_cb(fakehost::session(), &ctx_);
        // Set only when init succeeded, so neither the destructor nor registered() calls cleanup
        // after a failed start.
        started_ = rc == SR_ERR_OK;
        // The registrations commit through the plug-in's own session.
        const auto sessions = fakehost::open_sessions();
        // The last open session is taken right after init; with none open, the host's own session
        // stands in. note_commit() asks this one for its datastore.
        registrations_ = sessions.empty() ? fakehost::session() : sessions.back();
        return rc;
    }

    void stop() override
    {
        sr_plugin_cleanup_cb(fakehost::session(), ctx_);
        started_ = false;
        ctx_ = nullptr;
    }

    int action(const std::string &path, const input &in) override
    {
        const auto schema = action_inputs.find(path);
        if (schema == action_inputs.end()) {
            ADD_FAILURE() << "no action " << path << " in the model";
            return SR_ERR_BAD_ELEMENT;
        }
        // Every given name is checked first, because the loop that builds the nodes walks the
        // schema and would pass over an unknown name in silence.
        for (const auto &[name, value] : in)
            if (std::none_of(schema->second.begin(), schema->second.end(),
                             [&](const leaf_type &l) { return l.name == name; })) {
                ADD_FAILURE() << "no input leaf " << name << " of " << path;
                return SR_ERR_VALIDATION_FAILED;
            }
        std::vector<std::string> texts;
        // Each schema leaf adds at most one text, and only when it was given, so the reserved room
        // is enough and no push_back moves a string.
        texts.reserve(in.size()); // the nodes point into them
        std::vector<sr_node_t> nodes;
        // A leaf that was not given yields no node, and of a repeated name the first value counts.
        for (const auto &leaf : schema->second) {
            const auto given = std::find_if(in.begin(), in.end(),
                                            [&](const auto &kv) { return kv.first == leaf.name; });
            if (given == in.end())
                continue;
            sr_node_t node{};
            node.name = const_cast<char *>(leaf.name.c_str());
            node.module_name = const_cast<char *>(own_module);
            node.type = leaf.type;
            std::string text = given->second;
            if (leaf.type == SR_UINT32_T) {
                char *end = nullptr;
                const unsigned long n = strtoul(text.c_str(), &end, 10);
                // With a 64-bit long, 2048 passes, 4294967296 fails the range test and 12x fails
                // because parsing stops at the x.
                if (text.empty() || *end || n > UINT32_MAX) {
                    ADD_FAILURE() << leaf.name << " '" << text << "' is not a uint32";
                    return SR_ERR_VALIDATION_FAILED;
                }
                node.data.uint32_val = static_cast<uint32_t>(n);
            } else {
                if (leaf.type == SR_IDENTITYREF_T &&
                    text.compare(0, own_prefix.size(), own_prefix) == 0)
                    text.erase(0, own_prefix.size());
                texts.push_back(std::move(text));
                node.data.string_val = const_cast<char *>(texts.back().c_str());
            }
            nodes.push_back(node);
        }
        return fakehost::action(path, nodes.data(), nodes.size());
    }

    answer state(const std::string &key, const std::string &leaf) override
    {
        const std::string path = entry(key) + "/" + leaf;
        sr_val_t *values = nullptr;
        size_t count = 0;
        answer a{fakehost::get_items(path, &values, &count), std::nullopt};
        // As a host does: only a value under the path asked for is taken.
        if (a.rc == SR_ERR_OK && values && count > 0 && values[0].xpath && path == values[0].xpath)
            a.value = value_text(values[0]);
        // Freed whatever the result code was, and also when the value was not taken.
        if (values)
            sr_free_values(values, count);
        return a;
    }

    int configure(const std::string &entry_path) override
    {
        const bool cert = entry_path.compare(0, strlen(certs_path), certs_path) == 0;
        const std::string subscribed =
            cert ? "/ietf-keystore:keystore/trusted-certificates" : list_path;
        // Plays the two phases of a commit: a refused verify is followed by an abort and its code
        // is returned; otherwise apply decides the result.
        int rc = fakehost::change(subscribed, SR_EV_VERIFY);
        if (rc != SR_ERR_OK) {
            fakehost::change(subscribed, SR_EV_ABORT);
            return rc;
        }
        rc = fakehost::change(subscribed, SR_EV_APPLY);
        // Certificates are left out, since registered() reports only keys of the private-key list.
        if (rc == SR_ERR_OK && !cert)
            configured_.push_back(entry_path);
        return rc;
    }

    bool running_before_startup(const std::string &key) override
    {
        cf_privkey_add_wait_all();
        const auto startup = sorted_names(fakehost::committed(SR_DS_STARTUP));
        if (!contains(startup, key)) {
            ADD_FAILURE() << key << " not registered in startup";
            return false;
        }
        std::lock_guard lock(m_);
        return running_took_it_first(running_commits_, key);
    }

    entries registered() override
    {
        if (started_)
            stop();
        std::vector<std::string> running = fakehost::committed(SR_DS_RUNNING);
        // These are whole entry paths; sorted_names() cuts them to keys and merges one that was
        // committed as well.
        running.insert(running.end(), configured_.begin(), configured_.end());
        return {sorted_names(running), sorted_names(fakehost::committed(SR_DS_STARTUP))};
    }

  private:
    // On the committing thread (a registration's), before the commit stores.
    void note_commit()
    {
        // Commits to other datastores are not recorded; startup's content is seen through the
        // snapshots taken at running's commits.
        if (fakehost::ds_of(registrations_) != SR_DS_RUNNING)
            return;
        // The snapshot is taken before the mutex, so the mutex is not held across calls into the
        // fake host.
        running_commit seen{sorted_names(fakehost::committed(SR_DS_RUNNING)),
                            sorted_names(fakehost::committed(SR_DS_STARTUP))};
        std::lock_guard lock(m_);
        running_commits_.push_back(std::move(seen));
    }

    void *ctx_ = nullptr;
    sr_session_ctx_t *registrations_ = nullptr;
    bool started_ = false;
    std::vector<std::string> configured_; // entries a client put into running
    std::mutex m_;
    std::vector<running_commit> running_commits_;
};

} // namespace

std::unique_ptr<host_driver> make_driver() { return std::make_unique<fake_driver>(); }

} // namespace contract
