// The datastore files of a repository: JSON instance data, each file
// replaced atomically so that a crash leaves either the old or the new one.
#include "host/store.h"

#include "host/errors.h"
#include "host/log.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace srh {

namespace {

std::string ds_file(const sr_conn_ctx_t *conn, sr_datastore_t ds)
{
    return conn->repo + (ds == SR_DS_STARTUP ? "/startup.json" : "/running.json");
}

int io_fail(const std::string &what, const std::string &path, int err)
{
    return fail(SR_ERR_IO, what + " \"" + path + "\": " + strerror(err));
}

// A temporary file of write_atomic: "startup.json." or "running.json." and
// the six characters that mkostemp puts in place of XXXXXX.
bool temporary_name(const char *name)
{
    for (const char *base : {"startup.json.", "running.json."}) {
        const size_t len = strlen(base);
        if (strncmp(name, base, len) != 0 || strlen(name) != len + 6)
            continue;
        for (const char *p = name + len; *p; ++p)
            if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9')))
                return false;
        return true;
    }
    return false;
}

// Removes the temporary files that a process ended during a write left.
// Only the lock holder writes, so under the lock none is in use.
void remove_temporaries(const std::string &repo)
{
    DIR *dir = opendir(repo.c_str());
    if (!dir)
        return;
    while (const dirent *entry = readdir(dir)) {
        if (!temporary_name(entry->d_name))
            continue;
        const std::string path = repo + "/" + entry->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (unlink(path.c_str()) == 0)
            log(level::wrn,
                "Removed \"%s\", a temporary datastore file that an ended process "
                "left.",
                path.c_str());
        else
            log(level::wrn, "Cannot remove the temporary datastore file \"%s\" (%s).", path.c_str(),
                strerror(errno));
    }
    closedir(dir);
}

} // namespace

int store_load(sr_conn_ctx_t *conn, sr_datastore_t ds, lyd_node **out)
{
    *out = nullptr;
    const std::string path = ds_file(conn, ds);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return SR_ERR_OK; // a new repository: empty datastore
        return io_fail("cannot read datastore file", path, errno);
    }
    std::string text;
    char buf[65536];
    int err = 0;
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            err = errno;
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (err)
        return io_fail("cannot read datastore file", path, err);
    if (text.empty())
        return SR_ERR_OK;
    // libyang reads a text only up to a NUL byte: a file of zeros (what a
    // crash can leave of a file) would pass as an empty datastore.
    if (text.find('\0') != std::string::npos)
        return fail(SR_ERR_INIT_FAILED,
                    "datastore file \"" + path + "\" is not valid: it holds a NUL byte");
    const LY_ERR ly_err =
        lyd_parse_data_mem(conn->ctx, text.c_str(), LYD_JSON, LYD_PARSE_STRICT | LYD_PARSE_NO_STATE,
                           LYD_VALIDATE_PRESENT | LYD_VALIDATE_NO_STATE, out);
    if (ly_err != LY_SUCCESS) {
        lyd_free_all(*out);
        *out = nullptr;
        return fail(SR_ERR_INIT_FAILED,
                    "datastore file \"" + path + "\" is not valid: " + ly_detail(conn->ctx));
    }
    return SR_ERR_OK;
}

int store_open(sr_conn_ctx_t *conn)
{
    remove_temporaries(conn->repo);
    int rc = store_load(conn, SR_DS_STARTUP, &conn->ds[SR_DS_STARTUP]);
    if (rc != SR_ERR_OK)
        return rc;
    rc = store_load(conn, SR_DS_RUNNING, &conn->ds[SR_DS_RUNNING]);
    if (rc != SR_ERR_INIT_FAILED)
        return rc;
    // Running is only a copy that startup gives again: rather than refuse
    // the repository, start it anew from startup.
    log(level::wrn, "%s; running rebuilt from startup.", last_error_text().c_str());
    clear_error();
    conn->ds[SR_DS_RUNNING] = dup_tree(conn->ds[SR_DS_STARTUP]).release();
    return store_save(conn, SR_DS_RUNNING, conn->ds[SR_DS_RUNNING]);
}

int write_atomic(const std::string &dir, const std::string &path, const std::string &content)
{
    std::string tmp = path + ".XXXXXX";
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return io_fail("cannot create", tmp, errno);
    size_t done = 0;
    int err = 0;
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (!err && fsync(fd) != 0)
        err = errno;
    if (close(fd) != 0 && !err)
        err = errno;
    if (!err && rename(tmp.c_str(), path.c_str()) != 0)
        err = errno;
    if (err) {
        unlink(tmp.c_str());
        return io_fail("cannot write", path, err);
    }
    const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return io_fail("cannot open", dir, errno);
    err = fsync(dfd) != 0 ? errno : 0;
    close(dfd);
    return err ? io_fail("cannot sync", dir, err) : SR_ERR_OK;
}

int store_save(sr_conn_ctx_t *conn, sr_datastore_t ds, const lyd_node *first)
{
    char *text = nullptr;
    if (first && lyd_print_mem(&text, first, LYD_JSON, LYD_PRINT_WITHSIBLINGS) != LY_SUCCESS)
        return ly_fail(conn->ctx, LY_EMEM, "cannot print the datastore");
    std::string content = text ? text : "{}\n";
    free(text);
    return write_atomic(conn->repo, ds_file(conn, ds), content);
}

} // namespace srh
