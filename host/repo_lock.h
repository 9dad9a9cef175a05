// The lock file that gives one process at a time a repository.
#pragma once

#include <string>

namespace srh {

// Takes `<repo>/.lock` for this process, waiting up to `timeout_ms` for the
// process that holds it (0: not at all; negative: without limit). The file
// is opened without following a symbolic link and must be a regular file.
// On success `fd` holds the lock and the file names this process; on
// failure `fd` is left alone: SR_ERR_LOCKED when another process still
// holds it (the detail names that process), SR_ERR_IO otherwise.
int repo_lock(const std::string &repo, int timeout_ms, int &fd);

} // namespace srh
