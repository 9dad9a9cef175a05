// cofferbox-host: a sysrepo 0.7 plug-in daemon for the command line. It loads
// plug-ins into the project's own host library and runs commands against
// them: actions, reads with state data, edits, exports; one from the
// command line, or a script of them from standard input.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <iostream>
#include <string>
#include <vector>

#include "host/cli_commands.h"
#include "host/cli_options.h"
#include "host/cli_output.h"
#include "host/cli_signals.h"
#include "host/cli_words.h"

using namespace cfhost;

namespace {

// Runs the commands of standard input, one a line.
int run_script(host &h)
{
    std::string line;
    script_line parsed;
    unsigned number = 0;
    while (!stop_requested() && std::getline(std::cin, line)) {
        ++number;
        std::string error;
        if (!split_script_line(line, parsed, error)) {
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

// Puts /dev/null on each of descriptors 0-2 that is closed, in order, so
// that nothing the host opens later (its signal pipe, files, sockets) gets
// one of those numbers and has its own error output or input mixed in.
// Before anything else is opened: each open then takes the lowest number.
void open_standard_streams()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        const int null = open("/dev/null", O_RDWR);
        if (null < 0)
            _exit(71); // EX_OSERR: a system without /dev/null, and maybe nowhere to say so
        if (null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    open_standard_streams();
    options opts;
    int command = 0;
    if (const auto status = parse_command_line(argc, argv, opts, command))
        return *status;
    const bool script = !strcmp(argv[command], "-");

    sr_log_stderr(static_cast<sr_log_level_t>(opts.stderr_level));
    sr_log_syslog(static_cast<sr_log_level_t>(opts.syslog_level));

    host h(opts);
    signal_watch signals(h);
    int rc = h.start();
    if (rc == SR_ERR_OK)
        rc = script ? run_script(h)
                    : h.run(std::vector<std::string>(argv + command, argv + argc), true);
    h.stop();
    return rc;
}
