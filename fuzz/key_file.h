// The public key file that a key-reading fuzz target writes each input to,
// and the seam's state that each of its runs starts from.
#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include "cofferbox/host.h"
#include "testsys.h"

namespace fuzz {

// The file's path: one file per process, so that parallel workers don't
// share it.
inline std::string key_file_path(const char *stem)
{
    mkdir(FUZZ_WORK_DIR, 0700);
    return std::string(FUZZ_WORK_DIR) + "/" + stem + std::to_string(getpid()) + ".pub.pem";
}

// Writes `content` as the file at `path`; the run ends where it can't.
inline void put_key_file(const std::string &path, const std::string &content)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 ||
        write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
        close(fd) != 0) {
        perror(path.c_str());
        abort();
    }
}

// A run's start: `content` written as the file at `path`, and a fresh seam
// whose reads come back short, `read_limit` bytes at the most, with the
// errors captured by the seam.
inline void start_run(const std::string &path, const std::string &content, size_t read_limit)
{
    put_key_file(path, content);
    testsys::reset();
    testsys::limit_reads(read_limit);
    sr_ll_stderr = 1;
    sr_ll_syslog = 0;
}

} // namespace fuzz
