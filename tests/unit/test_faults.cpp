// Every call of a request failing in turn. A request that succeeds is run
// once with its system and host calls recorded in order; each row of its
// table names one of those calls (the k-th of its kind, as the seam counts
// them) and what its failure must give: the result, the log lines, what is
// on disk and what reached the datastores afterwards. The recorded calls
// must be exactly the rows, so a call that the code gains without a row
// fails here, and failing the next call of any kind (one past the last)
// leaves the request successful. Leaks show under the address sanitizer.
#include <errno.h>
#include <gmock/gmock.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "cofferbox/cofferbox.h"
#include "dp_call.h"
#include "cofferbox/keystore.h"
#include "cofferbox/registration.h"
#include "action_input.h"
#include "keys_helpers.h"

using ::testing::ElementsAreArray;
using ::testing::Matcher;
using ::testing::UnorderedElementsAreArray;

namespace {

using testsys::op;

// The seam's kinds by the names used in the tables.
const std::map<std::string, op> seam_ops = {{"alloc", op::alloc},
                                            {"spawn", op::spawn},
                                            {"waitpid", op::waitpid},
                                            {"thread", op::thread},
                                            {"open", op::open},
                                            {"close", op::close},
                                            {"fstat", op::fstat},
                                            {"read", op::read},
                                            {"fchmod", op::fchmod},
                                            {"fsync", op::fsync},
                                            {"rename", op::rename},
                                            {"unlink", op::unlink},
                                            {"access", op::access},
                                            {"fdopen", op::fdopen},
                                            {"fwrite", op::fwrite},
                                            {"fflush", op::fflush},
                                            {"fclose", op::fclose},
                                            {"link", op::link},
                                            {"write", op::write},
                                            {"opendir", op::opendir},
                                            {"readdir", op::readdir},
                                            {"closedir", op::closedir},
                                            {"lstat", op::lstat},
                                            {"flock", op::flock},
                                            {"getrandom", op::getrandom},
                                            {"pidfd_open", op::pidfd_open},
                                            {"poll", op::poll},
                                            {"waitid", op::waitid},
                                            {"kill", op::kill},
                                            {"sigaction", op::sigaction},
                                            {"sched", op::sched},
                                            {"nice", op::nice},
                                            {"log_alloc", op::log_alloc},
                                            {"pipe", op::pipe},
                                            {"sigmask", op::sigmask},
                                            {"openat", op::openat},
                                            {"fstatat", op::fstatat},
                                            {"renameat", op::renameat},
                                            {"linkat", op::linkat},
                                            {"unlinkat", op::unlinkat},
                                            {"readlinkat", op::readlinkat},
                                            {"map_pages", op::map_pages},
                                            {"madvise", op::madvise},
                                            {"fdopendir", op::fdopendir}};

// Host calls whose failures the plug-in handles.
const char *const host_ops[] = {"sr_subtree_change_subscribe",
                                "sr_dp_get_items_subscribe",
                                "sr_action_subscribe_tree",
                                "sr_unsubscribe",
                                "sr_connect",
                                "sr_session_start",
                                "sr_session_stop",
                                "sr_session_switch_ds",
                                "sr_set_item",
                                "sr_commit"};

// Records "name#k" for every seam and host call, k counted per kind; calls
// from a thread other than the test's get "T:" in front, and are also kept
// per thread: the plug-in's threads (a registration, a replacement's
// removals) run side by side, each in its own order.
class call_trace {
  public:
    call_trace()
    {
        for (const auto &[name, o] : seam_ops)
            testsys::before(o, [this, n = name] { add(n); });
        for (const char *name : host_ops)
            fakehost::on_call(name, [this, n = std::string(name)] { add(n); });
    }
    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> g(m_);
        return calls_;
    }
    // The other threads' calls, one list for each thread.
    std::vector<std::vector<std::string>> threads()
    {
        std::lock_guard<std::mutex> g(m_);
        std::vector<std::vector<std::string>> out;
        for (const auto &[serial, calls] : threads_)
            out.push_back(calls);
        return out;
    }

  private:
    void add(const std::string &name)
    {
        std::lock_guard<std::mutex> g(m_);
        const bool other = std::this_thread::get_id() != test_thread_;
        const std::string call = (other ? "T:" : "") + name + "#" + std::to_string(++counts_[name]);
        calls_.push_back(call);
        // A thread's id can come again for a later thread (the system
        // reuses an ended thread's stack): each thread gets a number of its
        // own at its first call.
        thread_local const call_trace *numbered_by = nullptr;
        thread_local int serial = 0;
        if (other && numbered_by != this) {
            numbered_by = this;
            serial = ++threads_seen_;
        }
        if (other)
            threads_[serial].push_back(call);
    }
    std::mutex m_;
    const std::thread::id test_thread_ = std::this_thread::get_id();
    std::map<std::string, int> counts_;
    std::vector<std::string> calls_;
    std::map<int, std::vector<std::string>> threads_;
    int threads_seen_ = 0;
};

enum class disk { old_pair, new_pair, no_files };
enum class reg { none, running_only, both };

struct row {
    std::string call; // as the trace names it
    int err;          // errno for a seam call, the result for a host call
    int rc;
    std::vector<Matcher<std::string>> lines;
    disk after = disk::old_pair;
    reg registered = reg::none;
    int leftovers = 0; // staging-named files, commit and pending records left behind
};

// A row's call made on another thread than the request's: "T:" for the
// registration's thread (which makes the replacement's removals first).
bool on_other_thread(const std::string &call)
{
    return call.size() > 2 && call[0] == 'T' && call[1] == ':';
}

// "open" of "open#2" and of "T:open#2".
std::string kind_of(const std::string &call)
{
    const size_t start = on_other_thread(call) ? 2 : 0;
    return call.substr(start, call.find('#') - start);
}

// Arms the failure of the row's call; the name's k is the seam's count.
void arm(const row &r)
{
    const std::string name = kind_of(r.call);
    const int nth = std::stoi(r.call.substr(r.call.find('#') + 1));
    if (name.compare(0, 3, "sr_") == 0) {
        fakehost::script(name, nth, r.err);
    } else if (name == "waitpid") {
        // The one way a wait fails for real: someone else (a host that
        // ignores SIGCHLD, or reaps every child) has waited for the child,
        // which has ended; the plug-in's wait then finds none.
        testsys::before(op::waitpid, [nth, seen = std::make_shared<int>(0)] {
            if (++*seen == nth)
                waitpid(-1, nullptr, 0);
        });
    } else {
        testsys::fail_nth(seam_ops.at(name), nth, r.err);
    }
}

std::vector<std::string> calls_of(const std::vector<row> &rows)
{
    std::vector<std::string> out;
    for (const auto &r : rows)
        out.push_back(r.call);
    return out;
}

// The calls of the test's thread keep their order.
std::vector<std::string> on_test_thread(const std::vector<std::string> &calls)
{
    std::vector<std::string> out;
    for (const auto &c : calls)
        if (!on_other_thread(c))
            out.push_back(c);
    return out;
}

// The rows' calls on other threads, one list for each thread (by its
// prefix), named as the trace names them.
std::vector<std::vector<std::string>> other_threads(const std::vector<std::string> &calls)
{
    std::map<char, std::vector<std::string>> by_thread;
    for (const auto &c : calls)
        if (on_other_thread(c))
            by_thread[c[0]].push_back("T:" + c.substr(2));
    std::vector<std::vector<std::string>> out;
    for (const auto &[prefix, list] : by_thread)
        out.push_back(list);
    return out;
}

// Descriptors of this process open on the key directory's lock file.
int lock_holders()
{
    int n = 0;
    const std::string lock = TEST_KEY_DIR "/.cf-lock";
    if (DIR *fds = opendir("/proc/self/fd")) {
        while (const dirent *e = readdir(fds)) {
            char target[4096];
            const ssize_t len = readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(),
                                         target, sizeof target - 1);
            n += len > 0 && std::string(target, len).compare(0, lock.size(), lock) == 0;
        }
        closedir(fds);
    }
    return n;
}

// Children that nobody waited for; each is waited for now.
int reap_children()
{
    int n = 0;
    while (waitpid(-1, nullptr, 0) > 0)
        ++n;
    return n;
}

const std::string priv_path = cftest::key_path("k1.pem");
const std::string pub_path = cftest::key_path("k1.pub.pem");
const std::string entry = "/ietf-keystore:keystore/private-keys/private-key[name='k1']";

Matcher<std::string> sourced(const std::string &prefix, const std::string &file)
{
    return ::testing::Truly([=](const std::string &line) {
        return keytest::is_sourced(line, "[ERR] " + prefix, file, ").");
    });
}
Matcher<std::string> line(const std::string &text) { return ::testing::Eq(text); }

const Matcher<std::string> no_memory =
    line("[ERR] Memory allocation failed (Cannot allocate memory).");
Matcher<std::string> write_failed(const char *why)
{
    return line("[ERR] Failed to write to \"" + priv_path + "\" (" + why + ").");
}
// A link's EPERM: a file system without hard links.
const Matcher<std::string> no_hard_links =
    line("[ERR] Key directory \"" TEST_KEY_DIR "\" is on a file system without hard links: a "
         "key's files can't be kept aside there, so a key that has files can't be replaced.");
Matcher<std::string> open_failed(const char *why)
{
    return line("[ERR] Failed to open file \"" + priv_path + "\" for writing (" + why + ").");
}
Matcher<std::string> mode_failed(const char *why)
{
    return line(std::string("[ERR] Changing private key permissions failed (") + why + ").");
}
Matcher<std::string> fork_failed(const char *why)
{
    return line(std::string("[ERR] Fork failed (") + why + ").");
}
Matcher<std::string> tool_failed(const char *sub)
{
    return line(std::string("[ERR] Key tool \"") + sub + "\" failed (No child processes).");
}

Matcher<std::string> not_created(const char *why)
{
    return line(
        std::string("[ERR] Can't create files in the key directory \"" TEST_KEY_DIR "\" (") + why +
        ").");
}
Matcher<std::string> lock_unusable(const char *why)
{
    return line(std::string("[ERR] Key directory \"" TEST_KEY_DIR
                            "\" can't be locked (\"" TEST_KEY_DIR "/.cf-lock\": ") +
                why + ").");
}
Matcher<std::string> dir_unusable(const char *why)
{
    return line(std::string("[ERR] Key directory \"" TEST_KEY_DIR "\" can't be used (") + why +
                ").");
}

// "op#n": the n-th call of a kind, counted from 1 after `before` calls.
std::string nth(const char *op, int before, int n)
{
    return std::string(op) + "#" + std::to_string(before + n);
}

// Folders from "/" to the key directory, the directory included.
int walk_depth()
{
    int n = 0;
    for (const char *c = TEST_KEY_DIR; *c; ++c)
        n += *c == '/';
    return n;
}

// The walk from "/" to the key directory (cofferbox/keydir.h), at the
// start: "/" and each folder opened without following a link (O_PATH) and
// looked at, the folder before it closed once the next is open; the
// directory itself opened for reading, then both of its O_PATH descriptors
// closed. A failed step keeps the directory from being used (`unusable`
// gives the line); a failed close changes nothing. `closes`: closes before.
std::vector<row> walk_rows(const std::function<Matcher<std::string>(const char *)> &unusable,
                           int closes = 0)
{
    std::vector<row> rows;
    const int depth = walk_depth();
    for (int k = 0; k <= depth; ++k) {
        rows.push_back({nth("openat", k, 1), EACCES, SR_ERR_OK, {unusable("Permission denied")}});
        rows.push_back({nth("fstat", k, 1), EIO, SR_ERR_OK, {unusable("Input/output error")}});
        if (k > 0 && k < depth)
            rows.push_back({nth("close", closes + k - 1, 1), EIO, SR_ERR_OK, {}});
    }
    rows.push_back(
        {nth("openat", depth + 1, 1), EMFILE, SR_ERR_OK, {unusable("Too many open files")}});
    rows.push_back({nth("close", closes + depth - 1, 1), EIO, SR_ERR_OK, {}});
    rows.push_back({nth("close", closes + depth - 1, 2), EIO, SR_ERR_OK, {}});
    return rows;
}

// The start of both actions, up to the staging files: the checks of the
// key store (the host's SIGCHLD disposition, the key directory), the paths,
// two staging files under random names. `created` is the message of a
// staging file that can't be made.
std::vector<row> request_start(bool old)
{
    const disk kept = old ? disk::old_pair : disk::no_files;
    return {
        // The disposition can't be told: the request goes on.
        {"sigaction#1", EINVAL, SR_ERR_OK, {}, disk::new_pair, reg::both},
        // The directory's path, then its lock file's name: still the ones held.
        {"fstatat#1", EACCES, SR_ERR_IO, {dir_unusable("Permission denied")}, kept},
        {"fstatat#2", EACCES, SR_ERR_IO, {lock_unusable("Permission denied")}, kept},
        {"alloc#1", ENOMEM, SR_ERR_NOMEM, {no_memory}, kept},
        {"alloc#2", ENOMEM, SR_ERR_NOMEM, {no_memory}, kept},
        // No random bytes: a name of the fallback kind.
        {"getrandom#1", EAGAIN, SR_ERR_OK, {}, disk::new_pair, reg::both},
        {"openat#1", EACCES, SR_ERR_IO, {not_created("Permission denied")}, kept},
        {"fchmod#1", EPERM, SR_ERR_IO, {not_created("Operation not permitted")}, kept},
        // Its inode number, for the commit record.
        {"fstat#1", EIO, SR_ERR_IO, {not_created("Input/output error")}, kept},
        {"getrandom#2", ENOSYS, SR_ERR_OK, {}, disk::new_pair, reg::both},
        {"openat#2", ENOSPC, SR_ERR_IO, {not_created("No space left on device")}, kept},
        {"fchmod#2", EROFS, SR_ERR_IO, {not_created("Read-only file system")}, kept},
        {"fstat#2", EIO, SR_ERR_IO, {not_created("Input/output error")}, kept},
    };
}

template <typename T> void append(std::vector<T> *to, const std::vector<T> &rows)
{
    to->insert(to->end(), rows.begin(), rows.end());
}

// One key tool run: the pipe for the tool's error output (without it the
// run goes on, unheard), the start, the pipe's other end closed,
// `meanwhile` (the calls the request makes while the tool runs, before it
// waits for it), the wait (with a process descriptor, or without when none
// is to be had) reading the pipe up to its end (the Faults' tool writes
// nothing there) and closing it, and the collection of the tool's status.
// `spawn`: which run it is; `closes`: closes before it.
std::vector<row> tool_run(const char *sub, int spawn, int closes, bool old,
                          const std::vector<row> &meanwhile = {})
{
    const disk kept = old ? disk::old_pair : disk::no_files;
    const int k = spawn - 1; // runs before this one
    const int closes_meanwhile =
        static_cast<int>(std::count_if(meanwhile.begin(), meanwhile.end(),
                                       [](const row &r) { return kind_of(r.call) == "close"; }));
    std::vector<row> rows = {
        {nth("pipe", k, 1), EMFILE, SR_ERR_OK, {}, disk::new_pair, reg::both},
        {nth("spawn", k, 1),
         spawn == 1 ? EAGAIN : ENOMEM,
         SR_ERR_INTERNAL,
         {fork_failed(spawn == 1 ? "Resource temporarily unavailable" : "Cannot allocate memory")},
         kept},
        {nth("close", closes, 1), EIO, SR_ERR_OK, {}, disk::new_pair, reg::both},
    };
    append(&rows, meanwhile);
    const int after = closes + 1 + closes_meanwhile;
    const std::vector<row> wait = {
        {nth("pidfd_open", k, 1), ENOSYS, SR_ERR_OK, {}, disk::new_pair, reg::both},
        {nth("poll", 2 * k, 1), ENOMEM, SR_ERR_OK, {}, disk::new_pair, reg::both},
        {nth("read", k, 1), EIO, SR_ERR_OK, {}, disk::new_pair, reg::both},
        {nth("close", after, 1), EIO, SR_ERR_OK, {}, disk::new_pair, reg::both},
        {nth("poll", 2 * k, 2), ENOMEM, SR_ERR_OK, {}, disk::new_pair, reg::both},
        {nth("close", after, 2), EIO, SR_ERR_OK, {}, disk::new_pair, reg::both},
        {nth("waitpid", k, 1), ECHILD, SR_ERR_IO, {tool_failed(sub)}, kept},
    };
    append(&rows, wait);
    return rows;
}

// While the derive run runs: the private staging file synced (its failure
// fails the request, after the run), then the commit record prepared: the
// key's files looked at, the second names chosen, the record written and
// synced under a staging name, the directory opened. A failure of the
// preparation only leaves the record to the commit, which writes its own.
std::vector<row> derive_window(bool old, int closes, int fchmods)
{
    const disk kept = old ? disk::old_pair : disk::no_files;
    std::vector<row> rows = {
        {"fsync#1", EIO, SR_ERR_IO, {write_failed("Input/output error")}, kept},
    };
    const std::pair<std::string, int> preparation[] = {{"fstatat#3", EACCES},
                                                       {"getrandom#3", EAGAIN},
                                                       {"fstatat#4", EIO},
                                                       {"getrandom#4", ENOSYS},
                                                       {"getrandom#5", EAGAIN},
                                                       {"openat#3", EMFILE},
                                                       {nth("fchmod", fchmods, 1), EPERM},
                                                       {"write#1", ENOSPC},
                                                       {"write#2", EIO},
                                                       {"write#3", EFBIG},
                                                       {"write#4", EDQUOT},
                                                       {"write#5", ENOSPC},
                                                       {"write#6", EIO},
                                                       // The four inode numbers.
                                                       {"write#7", ENOSPC},
                                                       {"write#8", EIO},
                                                       {"write#9", EFBIG},
                                                       {"write#10", EDQUOT},
                                                       {"fsync#2", EIO},
                                                       {nth("close", closes, 1), EIO},
                                                       // The pending registration's record.
                                                       {"getrandom#6", EAGAIN},
                                                       {"openat#4", EMFILE},
                                                       {nth("fchmod", fchmods, 2), EPERM},
                                                       {"write#11", ENOSPC},
                                                       {"fsync#3", EIO},
                                                       {nth("close", closes, 2), EIO}};
    for (const auto &[call, err] : preparation)
        rows.push_back({call, err, SR_ERR_OK, {}, disk::new_pair, reg::both});
    return rows;
}

// The end of both actions, from the replacement of the pair on: what fails
// there keeps the old pair (or no files, for a new key); what fails after
// the replacement leaves the new pair, with the registration as far as it
// got. The previous files get second names (none for a new key), the
// commit record naming them is written and synced, with the directory,
// before the renames, and removed first of all afterwards. `closes`,
// `fchmods` and `allocs`: calls of that kind before the commit.
std::vector<row> replacement_and_registration(bool old, int fchmods, int allocs,
                                              const std::vector<row> &closes)
{
    const disk kept = old ? disk::old_pair : disk::no_files;
    // The fsyncs from the commit on: one more after the second names'
    // links of an old pair.
    const int f = old ? 1 : 0;
    std::vector<row> rows = {
        // The public key file's mode 0644 before it is in place, synced with
        // its content: without it the pair stays as it was.
        {nth("fchmod", fchmods, 1), EIO, SR_ERR_IO, {write_failed("Input/output error")}, kept},
        {"fsync#4", ENOSPC, SR_ERR_IO, {write_failed("No space left on device")}, kept},
        {"linkat#1", EMLINK, SR_ERR_IO, {write_failed("Too many links")}, kept},
    };
    // Each second name made is looked at: its inode number must be the
    // record's (a new key has none).
    const int looked = old ? 2 : 0;
    if (old)
        rows.push_back({"fstatat#5", EIO, SR_ERR_IO, {write_failed("Input/output error")}, kept});
    rows.push_back({"linkat#2",
                    EPERM,
                    SR_ERR_IO,
                    {no_hard_links, write_failed("Operation not permitted")},
                    kept});
    if (old) {
        rows.push_back({"fstatat#6", EIO, SR_ERR_IO, {write_failed("Input/output error")}, kept});
        // The second names on disk before the record that names them.
        rows.push_back({"fsync#5", EIO, SR_ERR_IO, {write_failed("Input/output error")}, kept});
    }
    const std::vector<row> more = {
        // The prepared record's name looked up, then the record put in place.
        {nth("fstatat", looked + 4, 1),
         EACCES,
         SR_ERR_IO,
         {write_failed("Permission denied")},
         kept},
        {"renameat#1", EIO, SR_ERR_IO, {write_failed("Input/output error")}, kept},
        {nth("fsync", 5 + f, 0), EIO, SR_ERR_IO, {write_failed("Input/output error")}, kept},
        // The pending registration's record gets a free name of its own
        // before the pair moves: without it the pair stays as it was.
        {"getrandom#7", EAGAIN, SR_ERR_OK, {}, disk::new_pair, reg::both},
        {nth("fstatat", looked + 5, 1),
         EACCES,
         SR_ERR_IO,
         {write_failed("Permission denied")},
         kept},
        {"renameat#2", EIO, SR_ERR_IO, {write_failed("Input/output error")}, kept},
        {"renameat#3", EIO, SR_ERR_IO, {write_failed("Input/output error")}, kept},
        {"renameat#4", EROFS, SR_ERR_IO, {write_failed("Read-only file system")}, kept},
        {nth("fsync", 6 + f, 0), EIO, SR_ERR_IO, {write_failed("Input/output error")}, kept},
        // Removals that can't be left to the registration's thread are
        // made at once.
        {nth("alloc", allocs, 1), ENOMEM, SR_ERR_OK, {}, disk::new_pair, reg::both},
    };
    append(&rows, more);
    // The stage's descriptors, closed before the registration starts.
    append(&rows, closes);
    // A registration that does not start keeps the key's pending record
    // for the next start.
    const std::vector<row> registration = {
        {nth("alloc", allocs, 2),
         ENOMEM,
         SR_ERR_OK,
         {sourced("Memory allocation failed ", "registration.cpp")},
         disk::new_pair,
         reg::none,
         1},
        {nth("alloc", allocs, 3),
         ENOMEM,
         SR_ERR_OK,
         {sourced("Memoy allocation failed ", "registration.cpp")},
         disk::new_pair,
         reg::none,
         1},
        // Without the record's path the record just stays.
        {nth("alloc", allocs, 4), ENOMEM, SR_ERR_OK, {}, disk::new_pair, reg::both, 1},
        {"thread#1",
         EAGAIN,
         SR_ERR_OK,
         {line("[ERR] Creating new thread failed (Resource temporarily unavailable).")},
         disk::new_pair,
         reg::none,
         1},
    };
    append(&rows, registration);
    return rows;
}

// The removals, first on the registration's thread after the reply: what
// they can't remove stays for the next start. The record first (every move
// is made), then the previous files' second names.
// The record's removal reaches the disk (the directory synced through the
// descriptor held: `fsyncs` before it) before the second names go; a
// record that stays keeps them for the next start.
std::vector<row> removals(bool old, int fsyncs)
{
    std::vector<row> rows = {
        {"T:unlinkat#1", EIO, SR_ERR_OK, {}, disk::new_pair, reg::both, old ? 3 : 1}};
    if (old) {
        const std::vector<row> rest = {
            {"T:" + nth("fsync", fsyncs, 1), EIO, SR_ERR_OK, {}, disk::new_pair, reg::both},
            {"T:unlinkat#2", EIO, SR_ERR_OK, {}, disk::new_pair, reg::both, 1},
            {"T:unlinkat#3", EIO, SR_ERR_OK, {}, disk::new_pair, reg::both, 1},
        };
        append(&rows, rest);
    }
    return rows;
}

// The registration on its thread; what fails there keeps the key's pending
// record, which is removed (and the directory synced) once startup holds
// the entry (through the descriptor held). `unlinks` and `fsyncs`: calls
// of that kind on the thread before the record's removal.
std::vector<row> registration_thread(int allocs_before, int unlinks, int fsyncs)
{
    const char *internal = "(Sysrepo-internal error).";
    std::vector<row> rows = {
        {"T:alloc#" + std::to_string(allocs_before + 4),
         ENOMEM,
         SR_ERR_OK,
         {no_memory},
         disk::new_pair,
         reg::none,
         1},
        {"T:sr_session_switch_ds#1",
         SR_ERR_INTERNAL,
         SR_ERR_OK,
         {line(std::string("[ERR] Failed to switch datastore ") + internal)},
         disk::new_pair,
         reg::none,
         1},
        {"T:sr_set_item#1",
         SR_ERR_INTERNAL,
         SR_ERR_OK,
         {line(std::string("[ERR] Failed to set item ") + internal)},
         disk::new_pair,
         reg::none,
         1},
        {"T:sr_commit#1",
         SR_ERR_INTERNAL,
         SR_ERR_OK,
         {line(std::string("[ERR] Failed to commit ") + internal)},
         disk::new_pair,
         reg::none,
         1},
        {"T:sr_session_switch_ds#2",
         SR_ERR_INTERNAL,
         SR_ERR_OK,
         {line(std::string("[ERR] Failed to switch datastore ") + internal)},
         disk::new_pair,
         reg::running_only,
         1},
        {"T:sr_set_item#2",
         SR_ERR_INTERNAL,
         SR_ERR_OK,
         {line(std::string("[ERR] Failed to set item ") + internal)},
         disk::new_pair,
         reg::running_only,
         1},
        {"T:sr_commit#2",
         SR_ERR_INTERNAL,
         SR_ERR_OK,
         {line(std::string("[ERR] Failed to commit ") + internal)},
         disk::new_pair,
         reg::running_only,
         1},
        {"T:" + nth("unlinkat", unlinks, 1), EIO, SR_ERR_OK, {}, disk::new_pair, reg::both, 1},
        {"T:" + nth("fsync", fsyncs, 1), EIO, SR_ERR_OK, {}, disk::new_pair, reg::both},
    };
    return rows;
}

std::vector<row> generate_rows(bool old)
{
    const disk kept = old ? disk::old_pair : disk::no_files;
    std::vector<row> rows = request_start(old);
    append(&rows, tool_run("genrsa", 1, 0, old));
    rows.push_back({"fchmod#3", EIO, SR_ERR_IO, {mode_failed("Input/output error")}, kept});
    append(&rows, tool_run("rsa", 2, 3, old, derive_window(old, 4, 3)));
    // The staging files' descriptors.
    append(&rows, replacement_and_registration(
                      old, 5, 2,
                      {{"close#9", EIO, SR_ERR_OK, {}, disk::new_pair, reg::both},
                       {"close#10", EIO, SR_ERR_OK, {}, disk::new_pair, reg::both}}));
    append(&rows, removals(old, 7));
    append(&rows, old ? registration_thread(3, 3, 8) : registration_thread(3, 1, 6));
    return rows;
}

// `lines`: the base64 lines of the loaded file, one write each.
std::vector<row> load_rows(int lines)
{
    const disk kept = disk::old_pair;
    std::vector<row> rows = request_start(true);
    // The pages that hold the whole file, left out of core dumps (a kernel
    // that can't still gets the key), then its stream.
    rows.push_back(
        {"map_pages#1", ENOMEM, SR_ERR_IO, {open_failed("Cannot allocate memory")}, kept});
    rows.push_back({"madvise#1", EINVAL, SR_ERR_OK, {}, disk::new_pair, reg::both});
    rows.push_back({"fdopen#1", ENOMEM, SR_ERR_IO, {open_failed("Cannot allocate memory")}, kept});
    rows.push_back({"fwrite#1", EIO, SR_ERR_IO, {write_failed("Input/output error")}, kept});
    for (int k = 2; k <= lines + 1; ++k)
        rows.push_back({"fwrite#" + std::to_string(k),
                        k % 2 ? EIO : ENOSPC,
                        SR_ERR_IO,
                        {write_failed(k % 2 ? "Input/output error" : "No space left on device")},
                        kept});
    const std::vector<row> more = {
        {"fwrite#" + std::to_string(lines + 2),
         EFBIG,
         SR_ERR_IO,
         {write_failed("File too large")},
         kept},
        {"fflush#1", EDQUOT, SR_ERR_IO, {write_failed("Disk quota exceeded")}, kept},
    };
    append(&rows, more);
    append(&rows, tool_run("rsa", 1, 0, true, derive_window(true, 1, 2)));
    append(&rows, replacement_and_registration(
                      true, 4, 2,
                      {{"fclose#1", EIO, SR_ERR_OK, {}, disk::new_pair, reg::both},
                       {"close#6", EIO, SR_ERR_OK, {}, disk::new_pair, reg::both}}));
    append(&rows, removals(true, 7));
    append(&rows, registration_thread(3, 3, 8));
    return rows;
}

class Faults : public cftest::PluginTest {
  protected:
    static void SetUpTestSuite()
    {
        // A real PKCS #1 key for the load: the derive run must succeed.
        const std::string pem =
            cftest::run_command(REAL_OPENSSL " genrsa -traditional 1024 2>/dev/null");
        const std::string head = "-----BEGIN RSA PRIVATE KEY-----\n";
        const std::string foot = "\n-----END RSA PRIVATE KEY-----\n";
        ASSERT_EQ(pem.compare(0, head.size(), head), 0) << pem;
        ASSERT_GE(pem.size(), head.size() + foot.size());
        body = pem.substr(head.size(), pem.size() - head.size() - foot.size());
        loaded = pem;
    }
    void SetUp() override
    {
        cftest::PluginTest::SetUp();
        // The fake tool runs the real openssl, whose messages (progress
        // dots, "writing RSA key") would make the reads of its error output
        // differ from run to run: they go to /dev/null.
        setenv("CF_FAKE_KEYTOOL", "quiet", 1);
        unsetenv("CF_FAKE_KEYTOOL_LOG");
    }
    void TearDown() override
    {
        cf_privkey_add_wait_all();
        unsetenv("CF_FAKE_KEYTOOL");
        cftest::PluginTest::TearDown();
    }

    static std::string pubout(const std::string &priv)
    {
        return cftest::run_command(REAL_OPENSSL " rsa -in '" + priv + "' -pubout 2>/dev/null");
    }

    // Runs the action once cleanly to check the table against its calls,
    // then once per row with that call failing.
    void sweep(const std::vector<sr_node_t> &input, bool load, bool old,
               const std::vector<row> &rows)
    {
        const auto action = [&] {
            cf_plugin_ctx ctx{nullptr, fakehost::session(), nullptr, nullptr};
            const auto cb = load ? cf_privkey_load_cb : cf_privkey_gen_cb;
            const int rc = cftest::call_action(cb, "", input, &ctx);
            cf_privkey_add_wait_all();
            cf::key_removals_wait();
            return rc;
        };
        const auto prepare = [&] {
            testsys::reset();
            fakehost::reset();
            cftest::clear_key_dir();
            cftest::set_levels(1, 0);
            return old ? keytest::put_old_pair("k1") : keytest::pair_state{};
        };
        {
            SCOPED_TRACE("no failure");
            prepare();
            call_trace trace;
            ASSERT_EQ(action(), SR_ERR_OK);
            const auto calls = trace.calls();
            const auto expected = calls_of(rows);
            EXPECT_THAT(on_test_thread(calls), ElementsAreArray(on_test_thread(expected)));
            EXPECT_THAT(trace.threads(), UnorderedElementsAreArray(other_threads(expected)));
            // One past the last call of every kind: nothing fails.
            for (const auto &[name, o] : seam_ops) {
                prepare();
                const int done = static_cast<int>(
                    std::count_if(calls.begin(), calls.end(),
                                  [n = name](const std::string &c) { return kind_of(c) == n; }));
                testsys::fail_nth(o, done + 1, EIO);
                EXPECT_EQ(action(), SR_ERR_OK) << name << " #" << done + 1;
                EXPECT_TRUE(testsys::stderr_lines().empty()) << name;
            }
        }
        for (const auto &r : rows) {
            SCOPED_TRACE(r.call);
            const keytest::pair_state before = prepare();
            arm(r);
            EXPECT_EQ(action(), r.rc);
            EXPECT_EQ(reap_children(), 0);
            EXPECT_THAT(testsys::stderr_lines(), ElementsAreArray(r.lines));
            check_disk(r, load, before);
            EXPECT_EQ(keytest::scan_key_dir_fds().open, 0);
            const auto running = fakehost::committed(SR_DS_RUNNING);
            const auto startup = fakehost::committed(SR_DS_STARTUP);
            EXPECT_EQ(running, r.registered == reg::none ? std::vector<std::string>{}
                                                         : std::vector<std::string>{entry});
            EXPECT_EQ(startup, r.registered == reg::both ? std::vector<std::string>{entry}
                                                         : std::vector<std::string>{});
        }
    }

    void check_disk(const row &r, bool load, const keytest::pair_state &before)
    {
        std::vector<std::string> keys, stage;
        int records = 0;
        for (const auto &f : keytest::key_dir_files()) {
            if (f.compare(0, 11, ".cf-commit-") == 0 || f.compare(0, 8, ".cf-reg-") == 0)
                ++records;
            else
                (keytest::is_stage_name(f) ? stage : keys).push_back(f);
        }
        EXPECT_EQ(static_cast<int>(stage.size()) + records, r.leftovers);
        for (const auto &f : stage) {
            // A failed removal keeps a second name of a previous file.
            const auto content = cftest::slurp(cftest::key_path(f));
            EXPECT_TRUE(content == before.priv || content == before.pub) << f;
        }
        switch (r.after) {
        case disk::old_pair:
            EXPECT_EQ(keytest::snapshot("k1"), before);
            break;
        case disk::no_files:
            EXPECT_TRUE(keys.empty());
            break;
        case disk::new_pair: {
            EXPECT_THAT(keys, ::testing::ElementsAre("k1.pem", "k1.pub.pem"));
            const auto now = keytest::snapshot("k1");
            if (load) {
                EXPECT_EQ(now.priv, loaded);
            }
            EXPECT_NE(now.pub, "");
            EXPECT_EQ(now.pub, pubout(priv_path));
            EXPECT_EQ(now.priv_mode, 0600u);
            break;
        }
        }
    }

    static inline std::string body, loaded;
};

// A kind that the seam gains must be traced too, or its calls go unseen.
TEST(FaultTables, EverySeamKindIsTraced)
{
    EXPECT_EQ(seam_ops.size(), static_cast<size_t>(op::count_));
}

TEST_F(Faults, LoadOverAnExistingKey)
{
    // Lines of 64 characters as openssl wrote them, the last one shorter.
    const int lines = static_cast<int>(std::count(body.begin(), body.end(), '\n')) + 1;
    ASSERT_GE(lines, 12);
    sweep({cftest::name("k1"), cftest::private_key(body.c_str())}, true, true, load_rows(lines));
}

TEST_F(Faults, GenerateOverAnExistingKey)
{
    sweep({cftest::name("k1"), cftest::algorithm("rsa"), cftest::key_length(1024)}, false, true,
          generate_rows(true));
}

TEST_F(Faults, GenerateNewKey)
{
    sweep({cftest::name("k1"), cftest::algorithm("rsa"), cftest::key_length(1024)}, false, false,
          generate_rows(false));
}

// ----------------------------------------------------------------------------
// State requests and the start and stop, each call failing in turn

int get_state(const std::string &xpath, sr_val_t **values, size_t *count)
{
    return cftest::call_provider(cf_privkey_get_cb, xpath.c_str(), values, count, nullptr);
}

// Runs `request` once cleanly against the table's calls, then once per row.
void sweep_rows(const std::vector<row> &rows, const std::function<void()> &prepare,
                const std::function<void(const row *)> &request)
{
    {
        SCOPED_TRACE("no failure");
        prepare();
        call_trace trace;
        request(nullptr);
        EXPECT_THAT(trace.calls(), ElementsAreArray(calls_of(rows)));
    }
    for (const auto &r : rows) {
        SCOPED_TRACE(r.call);
        prepare();
        arm(r);
        request(&r);
        EXPECT_THAT(testsys::stderr_lines(), ElementsAreArray(r.lines));
    }
}

TEST_F(Faults, StateLeaves)
{
    const std::string file = "-----BEGIN PUBLIC KEY-----\nAB\n-----END PUBLIC KEY-----\n";
    const std::string rsa_file = keytest::pem("PUBLIC KEY", keytest::rsa_spki(512));
    const std::string not_accessed =
        "[ERR] File \"" + pub_path + "\" could not be accessed (No such file or directory).";
    const std::string read_failed = "[ERR] Reading from \"" + pub_path + "\" failed (";
    const auto path_text = sourced("Memory allocation failed ", "cofferbox.cpp");
    // What the two leaves read from the file go through, call by call.
    const std::vector<row> read_rows = {
        {"alloc#1", ENOMEM, SR_ERR_NOMEM, {path_text}},
        {"openat#1",
         EACCES,
         SR_ERR_IO,
         {line("[ERR] Opening the file \"" + pub_path + "\" failed (Permission denied).")}},
        {"alloc#2", ENOMEM, SR_ERR_NOMEM, {no_memory}},
        {"alloc#3", ENOMEM, SR_ERR_NOMEM, {no_memory}},
        {"fstat#1", EIO, SR_ERR_IO, {line(read_failed + "Input/output error).")}},
        {"alloc#4",
         ENOMEM,
         SR_ERR_NOMEM,
         {line("[ERR] Memory allocation error (Cannot allocate memory)."), no_memory}},
        {"read#1", EIO, SR_ERR_IO, {line(read_failed + "Input/output error).")}},
        {"read#2", EIO, SR_ERR_IO, {line(read_failed + "Input/output error).")}},
        {"close#1", EIO, SR_ERR_OK, {}}};
    struct leaf_case {
        const char *leaf;
        const char *value; // the text handed back; null: the key length below
        std::vector<row> rows;
    };
    const leaf_case cases[] = {
        {"algorithm",
         "rsa",
         {{"alloc#1", ENOMEM, SR_ERR_NOMEM, {path_text}},
          {"fstatat#1", ENOENT, SR_ERR_IO, {line(not_accessed)}},
          {"alloc#2", ENOMEM, SR_ERR_NOMEM, {no_memory}},
          {"alloc#3", ENOMEM, SR_ERR_NOMEM, {no_memory}},
          {"alloc#4", ENOMEM, SR_ERR_NOMEM, {no_memory}}}},
        // The open is the existence test of these two; a file that exists but
        // can't be opened gets the open's message once the value is being built.
        {"key-length", nullptr, read_rows},
        {"public-key", "AB", read_rows},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.leaf);
        const std::string xpath = entry + "/" + c.leaf;
        const auto prepare = [&] {
            testsys::reset();
            fakehost::reset();
            cftest::clear_key_dir();
            cftest::set_levels(1, 0);
            cftest::put(pub_path, c.value ? file : rsa_file, 0644);
        };
        sweep_rows(c.rows, prepare, [&](const row *r) {
            sr_val_t *const untouched = reinterpret_cast<sr_val_t *>(0x5a5a);
            sr_val_t *values = untouched;
            size_t count = 77;
            const int rc = get_state(xpath, &values, &count);
            EXPECT_EQ(rc, r ? r->rc : SR_ERR_OK);
            if (rc == SR_ERR_OK) {
                ASSERT_EQ(count, 1u);
                EXPECT_EQ(std::string(values->xpath), xpath);
                if (c.value)
                    EXPECT_EQ(std::string(values->data.string_val), c.value);
                else
                    EXPECT_EQ(values->data.uint32_val, 512u);
                sr_free_val(values);
            } else {
                EXPECT_EQ(values, untouched);
                EXPECT_EQ(count, 77u);
            }
            EXPECT_EQ(keytest::scan_key_dir_fds().open, 0);
        });
    }
}

TEST_F(Faults, StartAndStop)
{
    const auto failed = [](const char *text) {
        return line(std::string("[ERR] cofferbox plugin initialization failed (") + text + ").");
    };
    // The key directory's recovery: its failures never fail the start.
    const auto recovery = [](const char *what, const char *why) {
        return line(std::string("[ERR] Key directory recovery: ") + what +
                    " \"" TEST_KEY_DIR "\" failed (" + why + ").");
    };
    // The key directory's rule and lock: what prevents them skips the
    // recovery, never the start.
    const auto skipped = [](const std::string &what) {
        return line("[ERR] Key directory \"" TEST_KEY_DIR "\" " + what + ": recovery skipped.");
    };
    const auto own_session = [](const char *why) {
        return line(std::string("[ERR] Failed to start a session of the plug-in's own (") + why +
                    "); registrations use the daemon's session.");
    };
    const std::string lock_file = TEST_KEY_DIR "/.cf-lock";
    const auto unusable = [&](const char *why) {
        return skipped(std::string("can't be used (") + why + ")");
    };
    const auto unlocked = [&](const char *why) {
        return skipped("can't be locked (\"" + lock_file + "\": " + why + ")");
    };
    std::vector<row> rows = {
        {"alloc#1", ENOMEM, SR_ERR_NOMEM, {failed("Out of memory")}},
        // Standard streams that are open need no /dev/null: the one it
        // opens to find out goes again.
        {"open#1", EMFILE, SR_ERR_OK, {}},
        {"close#1", EIO, SR_ERR_OK, {}},
    };
    append(&rows, walk_rows(unusable, 1));
    const int walk_closes = walk_depth() + 2;
    const std::vector<row> after_walk = {
        // The directory's identity, then its lock.
        {nth("fstat", walk_depth() + 1, 1), EIO, SR_ERR_OK, {unusable("Input/output error")}},
        {nth("openat", walk_depth() + 2, 1), EMFILE, SR_ERR_OK, {unlocked("Too many open files")}},
        {nth("fstat", walk_depth() + 2, 1), EIO, SR_ERR_OK, {unlocked("Input/output error")}},
        {"flock#1", ENOLCK, SR_ERR_OK, {unlocked("No locks available")}},
        // The recovery reads the directory through a descriptor of its own.
        {nth("openat", walk_depth() + 3, 1),
         EACCES,
         SR_ERR_OK,
         {recovery("opening", "Permission denied")}},
        {"fdopendir#1", ENOMEM, SR_ERR_OK, {recovery("opening", "Cannot allocate memory")}},
        {"readdir#1", EIO, SR_ERR_OK, {recovery("reading", "Input/output error")}},
        {"readdir#2", EIO, SR_ERR_OK, {recovery("reading", "Input/output error")}},
        {"readdir#3", EIO, SR_ERR_OK, {recovery("reading", "Input/output error")}},
        {"readdir#4", EIO, SR_ERR_OK, {recovery("reading", "Input/output error")}},
        {"closedir#1", EIO, SR_ERR_OK, {}},
        // Without a connection of its own, the registrations use the
        // daemon's session.
        {"sr_connect#1", SR_ERR_DISCONNECT, SR_ERR_OK, {own_session("The peer disconnected")}},
        {"sr_session_start#1", SR_ERR_INTERNAL, SR_ERR_OK, {own_session("Sysrepo-internal error")}},
        {"sr_subtree_change_subscribe#1", SR_ERR_NOMEM, SR_ERR_NOMEM, {failed("Out of memory")}},
        {"sr_dp_get_items_subscribe#1",
         SR_ERR_INTERNAL,
         SR_ERR_INTERNAL,
         {failed("Sysrepo-internal error")}},
        {"sr_action_subscribe_tree#1",
         SR_ERR_INTERNAL,
         SR_ERR_INTERNAL,
         {failed("Sysrepo-internal error")}},
        {"sr_action_subscribe_tree#2",
         SR_ERR_UNSUPPORTED,
         SR_ERR_UNSUPPORTED,
         {failed("Operation not supported")}},
        {"sr_subtree_change_subscribe#2",
         SR_ERR_INTERNAL,
         SR_ERR_INTERNAL,
         {failed("Sysrepo-internal error")}},
        // The pending registrations looked for, once subscribed: their
        // failures never fail the start.
        {nth("openat", walk_depth() + 4, 1),
         EACCES,
         SR_ERR_OK,
         {recovery("opening", "Permission denied")}},
        {"fdopendir#2", ENOMEM, SR_ERR_OK, {recovery("opening", "Cannot allocate memory")}},
        {"readdir#5", EIO, SR_ERR_OK, {recovery("reading", "Input/output error")}},
        {"readdir#6", EIO, SR_ERR_OK, {recovery("reading", "Input/output error")}},
        {"readdir#7", EIO, SR_ERR_OK, {recovery("reading", "Input/output error")}},
        {"readdir#8", EIO, SR_ERR_OK, {recovery("reading", "Input/output error")}},
        {"closedir#2", EIO, SR_ERR_OK, {}},
        // The stop does not look at the results.
        {"sr_unsubscribe#1", SR_ERR_INTERNAL, SR_ERR_OK, {}},
        {"sr_session_stop#1", SR_ERR_INTERNAL, SR_ERR_OK, {}},
        // The lock's and the directory's descriptors, closed at the stop.
        {nth("close", walk_closes, 1), EIO, SR_ERR_OK, {}},
        {nth("close", walk_closes, 2), EIO, SR_ERR_OK, {}},
    };
    append(&rows, after_walk);
    const auto prepare = [] {
        cf::key_dir_release(); // as in a new process: the start takes the lock
        testsys::reset();
        fakehost::reset();
        cftest::clear_key_dir(); // ".", "..", the lock file and the end: four reads
        cftest::set_levels(1, 0);
    };
    sweep_rows(rows, prepare, [](const row *r) {
        void *const untouched = reinterpret_cast<void *>(0x5a5a);
        void *ctx = untouched;
        const int rc = sr_plugin_init_cb(fakehost::session(), &ctx);
        EXPECT_EQ(rc, r ? r->rc : SR_ERR_OK);
        if (rc == SR_ERR_OK)
            sr_plugin_cleanup_cb(fakehost::session(), ctx);
        else
            EXPECT_EQ(ctx, untouched);
        EXPECT_EQ(lock_holders(), 0) << "the lock outlived the plug-in";
        for (const auto &sub : fakehost::subscriptions())
            EXPECT_FALSE(sub.active) << sub.path;
    });
}

} // namespace
