#include "cofferbox/keypool.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include "cofferbox/host.h"
#include "cofferbox/keydir.h"
#include "cofferbox/log.h"
#include "cofferbox/pubkey.h"
#include "cofferbox/sys.h"
#include "cofferbox/util.h"

namespace {

using cf::key_pool_setting;
using cf::key_pool_spares;

// Arrays of the pool have at least one element, also without a pool.
constexpr unsigned slot_count = key_pool_spares > 0 ? key_pool_spares : 1;
constexpr size_t entry_count = key_pool_setting.size > 0 ? key_pool_setting.size : 1;

// The room for one spare key of one entry of the setting. A spare that a
// generation took is `taken` until that action is over, and then `empty`.
struct slot {
    enum kind : unsigned char { empty, refilling, ready, taken } state = empty;
    unsigned entry = 0;
    char path[cf::key_stage::path_size] = {}; // when ready
    int fd = -1;                              // when ready: open on `path`
    uint32_t bits = 0;                        // when ready: the length of its key
};

// Everything below is under `lock`; `changed` (on CLOCK_MONOTONIC) is
// broadcast when the action that took a spare is over and when the stop
// begins. The pool's thread holds `lock` only for moments: takes never wait
// long for it, although the thread runs at the lowest priority.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t changed;
pthread_once_t changed_once = PTHREAD_ONCE_INIT;
slot slots[slot_count];
// Failures in a row of each entry's refills, and when the next may start
// (cf::sys::monotonic_ms).
unsigned failures[entry_count];
int64_t retry_at[entry_count];
bool running = false;  // from the start to the end of the stop
unsigned epoch = 0;    // counts the starts: a claim belongs to one of them
bool stopping = false; // the stop has begun
pthread_t thread;      // while running
pid_t refill_pid = 0;  // the refill's key tool, from its start until its end is seen

void make_changed() { cf::monotonic_cond_init(&changed); }

// "default length" or "2048 bits", for the log.
struct arg_text {
    char text[sizeof "4294967295 bits"];
    explicit arg_text(uint32_t bits)
    {
        if (bits == 0)
            snprintf(text, sizeof text, "default length");
        else
            snprintf(text, sizeof text, "%u bits", static_cast<unsigned>(bits));
    }
};

[[gnu::cold]] int retry_delay_ms(unsigned failures_in_a_row)
{
    int64_t ms = cf::pool_retry_first_ms;
    for (unsigned i = 1; i < failures_in_a_row && ms < cf::pool_retry_max_ms; ++i)
        ms *= 2;
    return ms < cf::pool_retry_max_ms ? static_cast<int>(ms) : cf::pool_retry_max_ms;
}

// The refills' tools get the lowest CPU priority there is: the thread that
// starts them takes it, and processes inherit it from their thread. Under
// SCHED_IDLE the nice value counts for nothing; without it (refused), the
// highest nice value is the least the thread can have.
[[gnu::cold]] void lower_priority()
{
    sched_param param{};
    param.sched_priority = 0;
    const int err = cf::sys::thread_setschedparam(SCHED_IDLE, &param);
    if (cf::sys::setpriority(PRIO_PROCESS, 0, 19) != 0 && err != 0)
        CF_DBG("Spare key refills run at the normal CPU priority (%s).", strerror(err));
}

// The first empty slot whose entry may be refilled now, or -1; then
// `*wait_ms` is how long until one may (-1: none is empty). Under `lock`.
[[gnu::cold]] int due_slot(int64_t *wait_ms)
{
    const int64_t now = cf::sys::monotonic_ms();
    *wait_ms = -1;
    for (unsigned i = 0; i < slot_count; ++i) {
        if (slots[i].state != slot::empty)
            continue;
        const int64_t left = retry_at[slots[i].entry] - now;
        if (left <= 0)
            return static_cast<int>(i);
        if (*wait_ms < 0 || left < *wait_ms)
            *wait_ms = left;
    }
    return -1;
}

// Waits for `changed`, at most `ms` milliseconds (-1: no limit). Under `lock`.
[[gnu::cold]] void wait_changed(int64_t ms)
{
    if (ms < 0) {
        pthread_cond_wait(&changed, &lock);
        return;
    }
    const timespec until =
        cf::monotonic_after(ms < UINT_MAX ? static_cast<unsigned>(ms) : UINT_MAX);
    pthread_cond_timedwait(&changed, &lock, &until);
}

enum class refill_result { ready, failed, stopped };

// What made a refill fail: the step, and an error number or a number of
// the key tool's end (exit status or signal), or neither. With `tool`, the
// step is that key tool run's: "key tool \"<tool>\"" and then `what`.
struct refill_failure {
    const char *what = nullptr;
    int err = 0;     // an error number, for strerror
    int number = -1; // else a number that goes after `what`
    const char *tool = nullptr;
};

// One key tool run of a refill, without `lock`: started, waited for and
// collected; the stop kills it meanwhile. `ready` when it exited with
// status 0; `stopped` when the stop had begun by its end; otherwise
// `failed`, and `*why` says why.
[[gnu::cold]] refill_result refill_tool(const char *const argv[], refill_failure *why)
{
    pid_t pid = 0;
    // posix_spawn takes the vector as char *const[] but does not change it.
    if (const int err = cf::sys::spawn(&pid, cf::key_tool_path, const_cast<char *const *>(argv), -1,
                                       cf::key_dir_fd());
        err != 0) {
        *why = {"starting the key tool", err};
        return refill_result::failed;
    }
    {
        cf::mutex_guard guard(&lock);
        refill_pid = pid;
        if (stopping)
            cf::sys::kill(pid, SIGKILL);
    }
    // Until the tool has ended, without collecting it: the stop may kill it
    // until then, and its process id can't have gone to another process.
    siginfo_t info;
    while (cf::sys::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    bool stopped;
    {
        cf::mutex_guard guard(&lock);
        refill_pid = 0;
        stopped = stopping;
    }
    int status = 0;
    pid_t waited;
    do
        waited = cf::sys::waitpid(pid, &status, 0);
    while (waited < 0 && errno == EINTR);
    if (stopped)
        return refill_result::stopped;
    if (waited < 0)
        *why = {"waiting for the key tool", errno}; // ECHILD: the host ignores SIGCHLD
    else if (!WIFEXITED(status))
        *why = {": signal", 0, WTERMSIG(status), argv[0]};
    else if (WEXITSTATUS(status) != 0)
        *why = {": exit status", 0, WEXITSTATUS(status), argv[0]};
    else
        return refill_result::ready;
    return refill_result::failed;
}

// The length of the key in the spare file `spare`, made without a length
// argument (the key tool's own default): its public key's modulus length,
// the key tool deriving it into a spare file of its own (removed again), as
// a generation derives a key's. Without `lock`.
[[gnu::cold]] refill_result measure(const char *spare, uint32_t *bits, refill_failure *why)
{
    char path[cf::key_stage::path_size];
    {
        cf::unique_fd made;
        if (const int err = cf::create_spare(path, &made); err != 0) {
            *why = {"making its public key's file", err};
            return refill_result::failed;
        }
    }
    cf::file_remover file{path};
    // The tool runs in the key directory: names relative to it.
    const char *in = cf::name_in_key_dir(spare), *out = cf::name_in_key_dir(path);
    const char *const argv[] = {"rsa", "-pubout", "-in", in, "-out", out, nullptr};
    if (const refill_result run = refill_tool(argv, why); run != refill_result::ready)
        return run;
    cf::unique_fd fd(cf::pubkey_open_at(cf::key_dir_fd(), out));
    if (!fd) {
        *why = {"reading its public key", errno};
        return refill_result::failed;
    }
    // A key of no length is no use to a generation, whose derive run would
    // fail the same way (logged by the reading).
    if (cf::pubkey_bits(std::move(fd), path, bits) != SR_ERR_OK) {
        *why = {"reading its public key's length"};
        return refill_result::failed;
    }
    return refill_result::ready;
}

// One refill, without `lock`: the key tool's generation run into a new spare
// file, waited for, then the file checked, made exactly 0600 and synced,
// and for a spare of the default length, that length read (measure()).
// On `ready`, `path` and `*fd` hold the spare and `*key_bits` the length of
// its key; otherwise its file is gone and, on `failed`, `*why` says what
// failed.
[[gnu::cold]] refill_result refill(uint32_t bits, char (&path)[cf::key_stage::path_size],
                                   int *fd_out, uint32_t *key_bits, refill_failure *why)
{
    cf::unique_fd fd;
    if (const int err = cf::create_spare(path, &fd); err != 0) {
        *why = {"making its file", err};
        return refill_result::failed;
    }
    // Until it is a spare, its file goes with this.
    cf::file_remover file{path};

    char length[sizeof "4294967295"];
    snprintf(length, sizeof length, "%u", static_cast<unsigned>(bits));
    const char *const argv[] = {"genrsa", "-out", cf::name_in_key_dir(path),
                                bits != 0 ? length : nullptr, nullptr};
    if (const refill_result run = refill_tool(argv, why); run != refill_result::ready)
        return run;

    struct stat st;
    if (cf::sys::fstat(fd.get(), &st) != 0)
        *why = {"looking at its file", errno};
    else if (st.st_size == 0)
        *why = {" wrote nothing", 0, -1, "genrsa"};
    else if (cf::sys::fchmod(fd.get(), 0600) != 0)
        *why = {"changing its mode", errno};
    else if (cf::sys::fsync(fd.get()) != 0)
        // On disk before it counts: the commit of a generation that takes
        // it then has nothing left to write.
        *why = {"syncing its file", errno};
    else {
        uint32_t made = bits; // the key tool makes a given length exactly
        if (bits == 0) {
            if (const refill_result m = measure(path, &made, why); m != refill_result::ready)
                return m;
        }
        file.keep = true;
        *fd_out = fd.release();
        *key_bits = made;
        return refill_result::ready;
    }
    return refill_result::failed;
}

[[gnu::cold]] void log_refill_failure(const char *arg, const refill_failure &why, int delay_ms)
{
    char step[sizeof "key tool \"\"" + 16 + 32];
    if (why.tool)
        snprintf(step, sizeof step, "key tool \"%s\"%s", why.tool, why.what);
    else
        snprintf(step, sizeof step, "%s", why.what);
    char number[sizeof " -2147483648"] = "";
    if (why.number >= 0)
        snprintf(number, sizeof number, " %d", why.number);
    CF_ERR("Spare key refill (%s) failed (%s%s%s%s); next try in %d s.", arg, step,
           why.err ? ": " : "", why.err ? strerror(why.err) : "", number, delay_ms / 1000);
}

extern "C" [[gnu::cold]] void *cf_key_pool_thread(void *)
{
    lower_priority();
    cf::mutex_guard guard(&lock);
    while (!stopping) {
        int64_t wait_ms = -1;
        const int i = due_slot(&wait_ms);
        if (i < 0) {
            wait_changed(wait_ms);
            continue;
        }
        slot &s = slots[i];
        s.state = slot::refilling;
        const unsigned entry = s.entry;
        const uint32_t bits = key_pool_setting.entries[entry].bits;
        const arg_text arg(bits);
        char path[cf::key_stage::path_size] = {};
        int fd = -1;
        uint32_t key_bits = 0;
        refill_failure why;
        refill_result result;
        {
            cf::unlock_guard unlocked(&lock);
            CF_DBG("Spare key refill (%s) started.", arg.text);
            result = refill(bits, path, &fd, &key_bits, &why);
        }
        if (result == refill_result::ready && stopping) {
            cf::dir_unlink(path);
            cf::sys::close(fd);
            result = refill_result::stopped;
        }
        s.state = result == refill_result::ready ? slot::ready : slot::empty;
        int delay_ms = 0;
        if (result == refill_result::ready) {
            memcpy(s.path, path, sizeof path);
            s.fd = fd;
            s.bits = key_bits;
            failures[entry] = 0;
        } else if (result == refill_result::failed) {
            delay_ms = retry_delay_ms(++failures[entry]);
            retry_at[entry] = cf::sys::monotonic_ms() + delay_ms;
        }
        cf::unlock_guard unlocked(&lock);
        if (result == refill_result::failed)
            log_refill_failure(arg.text, why, delay_ms);
        else
            CF_DBG("Spare key refill (%s) ended: %s.", arg.text,
                   result == refill_result::ready ? "the spare is ready"
                                                  : "the plug-in is stopping");
    }
    return nullptr;
}

// Whether a generation of this argument (a length of 0 excluded) may take
// the spare of slot `s`: one made with exactly that argument, or for a
// length, one made without a length whose key has it. Under `lock`.
bool fits(const slot &s, bool with_length, uint32_t bits)
{
    if (!running || s.state != slot::ready)
        return false;
    const uint32_t made_with = key_pool_setting.entries[s.entry].bits;
    return with_length ? made_with == bits || (made_with == 0 && s.bits == bits) : made_with == 0;
}

// The slot of the spare that a generation of this argument takes, or -1:
// one made with exactly its argument before one made without a length, so
// that a spare of the default length stays for a generation without one
// where it can. Under `lock`.
int fitting_slot(bool with_length, uint32_t bits)
{
    int found = -1;
    for (unsigned i = 0; i < slot_count; ++i) {
        if (!fits(slots[i], with_length, bits))
            continue;
        if (!with_length || key_pool_setting.entries[slots[i].entry].bits == bits)
            return static_cast<int>(i);
        if (found < 0)
            found = static_cast<int>(i);
    }
    return found;
}

} // namespace

[[gnu::cold]] void cf::key_pool_start()
{
    if constexpr (key_pool_spares == 0)
        return;
    pthread_once(&changed_once, make_changed);
    int err;
    {
        mutex_guard guard(&lock);
        if (running)
            return;
        unsigned n = 0;
        for (size_t e = 0; e < key_pool_setting.size; ++e) {
            failures[e] = 0;
            retry_at[e] = 0;
            for (unsigned k = 0; k < key_pool_setting.entries[e].count; ++k)
                slots[n++] = slot{slot::empty, static_cast<unsigned>(e), {}, -1};
        }
        stopping = false;
        ++epoch;
        err = sys::thread_create(&thread, cf_key_pool_thread, nullptr);
        running = err == 0;
    }
    // Generations then run the key tool as without a pool.
    if (err != 0)
        CF_ERR("Spare key pool not started (%s).", strerror(err));
}

[[gnu::cold]] void cf::key_pool_stop()
{
    if constexpr (key_pool_spares == 0)
        return;
    pthread_t joined;
    {
        mutex_guard guard(&lock);
        if (!running)
            return;
        stopping = true;
        if (refill_pid > 0)
            sys::kill(refill_pid, SIGKILL);
        pthread_cond_broadcast(&changed);
        joined = thread;
    }
    // It ends as soon as a killed tool has, and removes that refill's file.
    pthread_join(joined, nullptr);
    mutex_guard guard(&lock);
    for (unsigned i = 0; i < slot_count; ++i) {
        slot &s = slots[i];
        if (s.state == slot::ready) {
            cf::dir_unlink(s.path);
            sys::close(s.fd);
        }
        s = slot{};
    }
    running = stopping = false;
}

cf::spare_claim::~spare_claim()
{
    if constexpr (key_pool_spares == 0)
        return;
    if (slot_ < 0)
        return;
    mutex_guard guard(&lock);
    if (running && epoch == epoch_ && slots[slot_].state == slot::taken) {
        slots[slot_].state = slot::empty;
        pthread_cond_broadcast(&changed); // its refill
    }
}

bool cf::key_pool_take(bool with_length, uint32_t bits, const char *name,
                       const char *key_privkey_path, const char *key_pubkey_path, key_stage *stage,
                       spare_claim *claim)
{
    if constexpr (key_pool_spares == 0)
        return false;
    // A length of 0 is no length: no spare has it, "default" included.
    if (with_length && bits == 0)
        return false;
    char path[key_stage::path_size];
    unique_fd fd;
    uint32_t made_with = 0;
    {
        mutex_guard guard(&lock);
        if (!running || stopping)
            return false;
        const int found = fitting_slot(with_length, bits);
        if (found < 0)
            return false;
        // Out of the pool before the lock goes: no other generation gets it.
        slot &s = slots[found];
        memcpy(path, s.path, sizeof path);
        fd.reset(s.fd);
        made_with = key_pool_setting.entries[s.entry].bits;
        s = slot{slot::taken, s.entry, {}, -1};
        claim->slot_ = found;
        claim->epoch_ = epoch;
    }
    // The lines name the spare by the argument it was made with.
    const arg_text arg(made_with);
    const char *not_used = nullptr;
    if (const int err = stage->adopt_privkey(path, std::move(fd)); err != 0) {
        cf::dir_unlink(path);
        not_used = strerror(err);
    } else if (stage->derive(key_privkey_path, key_pubkey_path, true) != SR_ERR_OK) {
        not_used = "its public key could not be derived";
    }
    if (not_used)
        CF_DBG("Spare key (%s) not used for key \"%s\" (%s).", arg.text, name, not_used);
    else
        CF_DBG("Spare key (%s) used for key \"%s\".", arg.text, name);
    return !not_used;
}

unsigned cf::key_pool_ready(bool with_length, uint32_t bits)
{
    if constexpr (key_pool_spares == 0)
        return 0;
    if (with_length && bits == 0)
        return 0;
    mutex_guard guard(&lock);
    unsigned n = 0;
    for (const slot &s : slots)
        if (fits(s, with_length, bits))
            ++n;
    return n;
}
