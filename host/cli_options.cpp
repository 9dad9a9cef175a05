// The command line of cofferbox-host: the help text, the options and the
// checks of their values.
#include "host/cli_options.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>

#include "host/cli_output.h"

namespace cfhost {

namespace {

// Turns the command line into an options struct. parse_command_line fills in the defaults, then
// walks the leading words that start with "--", looks those that take a value up in option_table
// and hands them to set_option, which checks and stores the value. The walk ends at the first
// other word, whose index the caller gets as the start of the command. What depends on several
// options together, such as the default plug-in, is settled after the walk. A bad command line is
// reported through usage_error and ends in exit_usage.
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
  --plugin PATH        load this plug-in; may be given several times
                       (default: @PLUGIN@)
  --no-plugin          no default plug-in: only those that --plugin names,
                       if any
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
  --action-timeout S   seconds a command waits for its action's answer
                       before it fails with "Timeout has expired"; the action
                       goes on to its end, and the host waits for that end
                       before it stops the plug-ins (default: 15)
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

// Seconds, with up to three decimals, as milliseconds (at least 1).
bool parse_seconds(const std::string &text, unsigned &ms)
{
    char *end = nullptr;
    // strtod sets errno on a range error but does not clear it, so a value left by an earlier call
    // would make a good number fail.
    errno = 0;
    const double seconds = strtod(text.c_str(), &end);
    // *end refuses trailing text such as "5s". The test is !(seconds > 0) because strtod also
    // reads "nan", for which seconds <= 0 would be false; "inf" fails at the upper bound. That
    // bound also keeps the result at 86400000 ms or less, which fits an unsigned.
    if (text.empty() || *end || errno || !(seconds > 0) || seconds > 86400)
        return false;
    // Adding 0.5 makes the cast round to the nearest millisecond: 0.0016 gives 1.6 + 0.5 = 2.1, so
    // 2. For 0.0001 it is 0.1 + 0.5 = 0.6, so 0, which is raised to 1 below: a positive time never
    // turns into zero.
    ms = static_cast<unsigned>(seconds * 1000 + 0.5);
    if (ms == 0)
        ms = 1;
    return true;
}

// Takes a whole decimal number from 1 to 64 and leaves n alone on anything else. errno isn't
// needed here: on overflow strtol returns LONG_MAX or LONG_MIN, which the range check refuses.
bool parse_threads(const std::string &text, unsigned &n)
{
    char *end = nullptr;
    const long v = strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || v < 1 || v > 64)
        return false;
    n = static_cast<unsigned>(v);
    return true;
}

// Works like parse_threads, for 0 to 4. The check for an empty text matters more here, since
// strtol turns "" into 0 with nothing left over, and 0 is a valid level.
bool parse_level(const std::string &text, int &level)
{
    char *end = nullptr;
    const long n = strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || n < 0 || n > 4)
        return false;
    level = static_cast<int>(n);
    return true;
}

// The folder of the running program; empty when it can't be told.
std::filesystem::path own_folder()
{
    char self[PATH_MAX];
    // readlink does not end the text with a null byte, so the string is built from the length n; a
    // failure (-1) gives the empty path that set_defaults checks for.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return {};
    return std::filesystem::path(std::string(self, static_cast<size_t>(n))).parent_path();
}

// The defaults of --yang and --plugin. The host of the build tree takes the
// source's modules and the build's plug-in; an installed one finds them
// relative to its own place (<libexecdir>/cofferbox beside
// <datadir>/cofferbox/yang and the plug-in folder), so that a prefix given
// at install time moves them together.
void set_defaults(options &opts)
{
    const std::filesystem::path folder = own_folder();
    std::error_code ec;
    // With an error code passed in, equivalent returns false instead of throwing when a folder
    // can't be looked up, as when the build folder does not exist on this machine; the installed
    // places are used then.
    if (!folder.empty() && std::filesystem::equivalent(folder, COFFERBOX_BUILD_HOST_DIR, ec)) {
        opts.yang = COFFERBOX_BUILD_YANG;
        opts.default_plugin = COFFERBOX_BUILD_PLUGIN;
        return;
    }
    const auto installed = [&](const std::string &place) {
        // An absolute place stands as it is, and so does a relative one when the program's folder
        // is unknown.
        if (folder.empty() || (!place.empty() && place[0] == '/'))
            return place;
        // With the program in /usr/libexec/cofferbox, a place of ../../share/cofferbox/yang
        // becomes /usr/share/cofferbox/yang. lexically_normal resolves the ".." parts on the text
        // alone, so the folder need not exist.
        return (folder / place).lexically_normal().string();
    };
    opts.yang = installed(COFFERBOX_HOST_YANG);
    opts.default_plugin = installed(COFFERBOX_HOST_PLUGIN);
}

// Puts `value` in place of `marker` in the help text.
void fill_in(std::string &text, const std::string &marker, const std::string &value)
{
    // The marker must be in the text: without it find gives npos and replace throws
    // std::out_of_range. Only the first occurrence is replaced, so a marker used twice in the help
    // needs two calls.
    text.replace(text.find(marker), marker.size(), value);
}

struct option_entry {
    const char *name;
    const char *value; // what it needs, for a message
};

// Holds the options that take a value; --help, --version and --no-plugin are handled in
// parse_command_line. A name added here needs its own branch in set_option, whose last else treats
// whatever is left as a log level.
constexpr option_entry option_table[] = {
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

// Matches the whole name, so an abbreviation is unknown. parse_command_line also uses it on the
// word after an option, to tell a missing value from a given one.
const option_entry *find_option(const std::string &name)
{
    for (const auto &entry : option_table)
        if (name == entry.name)
            return &entry;
    return nullptr;
}

// Sets one option; false after a usage message.
bool set_option(options &opts, const option_entry &entry, const std::string &value)
{
    const std::string name = entry.name;
    // Returns false itself so that a branch can report and leave in one step; --format yaml gives:
    // --format: xml or json expected, not "yaml".
    const auto bad = [&] {
        usage_error(name + ": " + entry.value + " expected, not \"" + value + "\"");
        return false;
    };
    if (name == "--plugin") {
        opts.plugins.push_back(value);
    } else if (name == "--repo") {
        opts.repo = value;
    } else if (name == "--yang") {
        opts.yang = value;
        opts.yang_is_default = false;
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
        // strtoul accepts a minus sign and wraps the number around, so a leading '-' is refused by
        // hand. 0 is allowed here, unlike for the other timeouts. At most 86400 * 1000 = 86400000
        // ms is stored, which fits an int.
        if (value.empty() || *end || value[0] == '-' || n > 86400)
            return bad();
        opts.lock_timeout_ms = static_cast<int>(n * 1000);
    } else if (name == "--callback-threads") {
        if (!parse_threads(value, opts.host.callback_threads))
            return bad();
    } else if (name == "--action-timeout" || name == "--commit-timeout" ||
               name == "--provider-timeout") {
        // ms refers to the field that the name picks, so parse_seconds stores straight into it and
        // leaves it as it was when the value is bad.
        unsigned &ms = name == "--action-timeout"   ? opts.host.action_timeout_ms
                       : name == "--commit-timeout" ? opts.host.commit_timeout_ms
                                                    : opts.host.provider_timeout_ms;
        if (!parse_seconds(value, ms))
            return bad();
    } else {
        int level;
        if (!parse_level(value, level))
            return bad();
        // --log-level passes both tests and sets both sinks; the other two pass one each. Options
        // apply in order: --log-level 3 --syslog-level 0 ends with 3 for standard error and 0 for
        // syslog, while the reverse order ends with 3 for both.
        if (name != "--syslog-level")
            opts.stderr_level = level;
        if (name != "--stderr-level")
            opts.syslog_level = level;
    }
    return true;
}

} // namespace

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

// Gives "running" for every value other than SR_DS_STARTUP. The text is a literal, so the caller
// must not free it.
const char *ds_name(sr_datastore_t ds) { return ds == SR_DS_STARTUP ? "startup" : "running"; }

// command is set only when the result is std::nullopt. Words are taken from left to right, so
// --help or --version ends the walk with 0 even without --repo, but a bad option before it is
// reported first.
std::optional<int> parse_command_line(int argc, char **argv, options &opts, int &command)
{
    // Both calls must come before the walk, since the options given overwrite what they store.
    srh_options_default(&opts.host);
    set_defaults(opts);
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::string text = usage_text;
            fill_in(text, "@PLUGIN@", opts.default_plugin);
            fill_in(text, "@YANG@", opts.yang);
            fputs(text.c_str(), stdout);
            return 0;
        }
        if (arg == "--no-plugin") {
            opts.no_plugin = true;
            continue;
        }
        if (arg == "--version") {
            printf("%s %s (sysrepo %s interface, on libyang 2)\n", prog, COFFERBOX_VERSION,
                   COFFERBOX_SYSREPO_RELEASE);
            return 0;
        }
        // The first word without "--" in front ends the options, a lone "-" included. What follows
        // belongs to the command, so a --datastore after edit or delete is not read here.
        if (arg.size() < 2 || arg.compare(0, 2, "--") != 0)
            break;
        // The split is at the first '=', so a value may hold more of them: --repo=/srv/a=b gives
        // --repo and /srv/a=b. Without one, eq is npos and substr returns the whole word.
        const size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        const option_entry *entry = find_option(name);
        if (!entry) {
            usage_error("unknown option " + name);
            return exit_usage;
        }
        std::string value;
        if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
        } else {
            // Given last, or followed by another option: the value is missing.
            if (i + 1 >= argc || find_option(argv[i + 1]) || !strcmp(argv[i + 1], "--help") ||
                !strcmp(argv[i + 1], "--no-plugin")) {
                usage_error(name + " needs a value: " + entry->value);
                return exit_usage;
            }
            value = argv[++i];
        }
        if (!set_option(opts, *entry, value))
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
    if (!strcmp(argv[i], "-") && i + 1 != argc) {
        usage_error("nothing may follow -");
        return exit_usage;
    }
    // Decided after the walk so that --plugin and --no-plugin work in either order; given
    // together, they load just the plug-ins named.
    if (opts.plugins.empty() && !opts.no_plugin) {
        opts.plugins.push_back(opts.default_plugin);
        opts.plugin_is_default = true;
    }
    command = i;
    return std::nullopt;
}

} // namespace cfhost
