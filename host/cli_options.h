// The command line of cofferbox-host: its options and their checks.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/sr_host.h"

namespace cfhost {

struct options {
    std::vector<std::string> plugins;
    // The default plug-in is loaded when no --plugin and no --no-plugin is
    // given; the YANG folder is the default one unless --yang is given.
    bool no_plugin = false;
    bool plugin_is_default = false;
    bool yang_is_default = true;
    std::string default_plugin;
    std::string repo;
    std::string yang;
    srh_format_t format = SRH_XML;
    sr_datastore_t edit_ds = SR_DS_RUNNING;
    int lock_timeout_ms = 30000;
    int stderr_level = SR_LL_WRN;
    int syslog_level = SR_LL_NONE;
    srh_options_t host{};
};

// Reads the options before the command into `opts` (the host library's
// defaults for what is not given); the command, or "-", starts at
// argv[command]. An exit status when the host ends right here: 0 after
// --help or --version, exit_usage after a usage message.
std::optional<int> parse_command_line(int argc, char **argv, options &opts, int &command);

// "running" or "startup" as a datastore, and back.
bool parse_ds(const std::string &word, sr_datastore_t &ds);
const char *ds_name(sr_datastore_t ds);

} // namespace cfhost
