// Where an action's own time goes: runs load and generate actions one after
// another and times each system service that the action's thread calls,
// by defining those functions in this executable (forwarding to the C
// library), so that the plug-in's calls through its system seam land here.
// The key tool runs are timed by tool_timer. Writes one JSON object: per
// kind of action the means per action of each call on the action's own time
// ("calls") and of those made while a key tool ran ("meanwhile"), and each
// action's own share ("own_us", the action less its key tool runs):
//   action_phases RESULT.json [LOADS] [GENERATES]
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child.h"
#include "key_dir.h"
#include "plugin_calls.h"
#include "tool_timer.h"

namespace {

using bench::now_ns;

// These values index the counters below and op_names. op_count stays last, so that it equals the
// number of calls and sizes the arrays. A new call needs an enumerator before it, its name at the
// same position in op_names, and a forwarding function.
enum op {
    op_open,
    op_close,
    op_fchmod,
    op_fsync,
    op_link,
    op_rename,
    op_unlink,
    op_write,
    op_thread,
    op_fdopen,
    op_fwrite,
    op_fflush,
    op_fclose,
    op_lstat,
    op_fstat,
    op_getrandom,
    op_sigaction,
    op_openat,
    op_fstatat,
    op_renameat,
    op_linkat,
    op_unlinkat,
    op_pipe2,
    op_mmap,
    op_madvise,
    op_munmap,
    op_count
};
// Kept in the order of enum op, because run() prints op_names[o] beside the figures of o:
// op_rename is 5, and so is the index of "rename".
const char *const op_names[] = {
    "open",     "close",          "fchmod",    "fsync",   "link",    "rename",   "unlink",
    "write",    "pthread_create", "fdopen",    "fwrite",  "fflush",  "fclose",   "lstat",
    "fstat",    "getrandom",      "sigaction", "openat",  "fstatat", "renameat", "linkat",
    "unlinkat", "pipe2",          "mmap",      "madvise", "munmap"};
// Catches a name missing or one too many at compile time, but not two names in the wrong order.
static_assert(sizeof op_names / sizeof op_names[0] == op_count);

// Only the action's own thread is timed. Calls made while a key tool runs
// (the action waiting for it) are counted apart: they take no time of the
// action's own.
thread_local bool timing = false;
// Nanoseconds per kind of call, summed over one run(). Plain integers are enough: only a thread
// whose own `timing` is set adds to them, and run() sets it on its own thread alone.
int64_t spent[op_count], spent_meanwhile[op_count];
long made[op_count], made_meanwhile[op_count];

// Times the rest of the scope it is declared in. In `return real(...)` the call is made first and
// the destructor runs after it, so the span is that of the forwarded call.
struct timed {
    op o;
    int64_t t0;
    // Without timing the clock isn't read; the 0 is never used, as the destructor tests the same
    // flag and run() changes it only between actions.
    explicit timed(op which) : o(which), t0(timing ? now_ns() : 0) {}
    ~timed()
    {
        if (timing) {
            // Decided once, when the call ends: its whole duration goes to one side and is never
            // split, even if a key tool started or ended during it.
            const bool meanwhile = bench::tool_timer::running();
            (meanwhile ? spent_meanwhile : spent)[o] += now_ns() - t0;
            ++(meanwhile ? made_meanwhile : made)[o];
        }
    }
};

template <typename F> F next(const char *name)
{
    // RTLD_NEXT searches the objects loaded after this one. A plain lookup by name could find the
    // function defined here, which would then call itself without end.
    void *f = dlsym(RTLD_NEXT, name);
    if (!f)
        abort();
    // F must be the exact pointer type of the named function; nothing checks the cast.
    return reinterpret_cast<F>(f);
}

} // namespace

extern "C" {

int open(const char *path, int flags, ...)
{
    // The static is filled on the first call only, and before `timed` starts, so the symbol lookup
    // isn't charged to the call. The other functions here keep the same order.
    static auto real = next<int (*)(const char *, int, ...)>("open");
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
    timed t(op_open);
    return real(path, flags, mode);
}
int close(int fd)
{
    static auto real = next<int (*)(int)>("close");
    timed t(op_close);
    return real(fd);
}
int fchmod(int fd, mode_t mode)
{
    static auto real = next<int (*)(int, mode_t)>("fchmod");
    timed t(op_fchmod);
    return real(fd, mode);
}
int fsync(int fd)
{
    static auto real = next<int (*)(int)>("fsync");
    timed t(op_fsync);
    return real(fd);
}
int link(const char *from, const char *to)
{
    static auto real = next<int (*)(const char *, const char *)>("link");
    timed t(op_link);
    return real(from, to);
}
int rename(const char *from, const char *to)
{
    static auto real = next<int (*)(const char *, const char *)>("rename");
    timed t(op_rename);
    return real(from, to);
}
int unlink(const char *path)
{
    static auto real = next<int (*)(const char *)>("unlink");
    timed t(op_unlink);
    return real(path);
}
ssize_t write(int fd, const void *buf, size_t count)
{
    static auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
    timed t(op_write);
    return real(fd, buf, count);
}
// Counts what it takes to start the thread, not what the thread does: `timing` is thread_local and
// begins as false there, so the new thread's own calls go uncounted.
int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    static auto real =
        next<int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)>(
            "pthread_create");
    timed t(op_thread);
    return real(thread, attr, start, arg);
}
FILE *fdopen(int fd, const char *mode)
{
    static auto real = next<FILE *(*)(int, const char *)>("fdopen");
    timed t(op_fdopen);
    return real(fd, mode);
}
// Often only a copy into the stream's buffer; the cost of writing the data out then shows under
// fflush or fclose.
size_t fwrite(const void *buf, size_t size, size_t count, FILE *stream)
{
    static auto real = next<size_t (*)(const void *, size_t, size_t, FILE *)>("fwrite");
    timed t(op_fwrite);
    return real(buf, size, count, stream);
}
int fflush(FILE *stream)
{
    static auto real = next<int (*)(FILE *)>("fflush");
    timed t(op_fflush);
    return real(stream);
}
// Includes writing out what the stream still buffers, so it can cost more than a bare close.
int fclose(FILE *stream)
{
    static auto real = next<int (*)(FILE *)>("fclose");
    timed t(op_fclose);
    return real(stream);
}

int lstat(const char *path, struct stat *st)
{
    static auto real = next<int (*)(const char *, struct stat *)>("lstat");
    timed t(op_lstat);
    return real(path, st);
}
int fstat(int fd, struct stat *st)
{
    static auto real = next<int (*)(int, struct stat *)>("fstat");
    timed t(op_fstat);
    return real(fd, st);
}
ssize_t getrandom(void *buf, size_t count, unsigned flags)
{
    static auto real = next<ssize_t (*)(void *, size_t, unsigned)>("getrandom");
    timed t(op_getrandom);
    return real(buf, count, flags);
}
// `struct` is needed in the parameter types, since the function's name hides the type's, as with
// stat.
int sigaction(int sig, const struct sigaction *action, struct sigaction *old)
{
    static auto real =
        next<int (*)(int, const struct sigaction *, struct sigaction *)>("sigaction");
    timed t(op_sigaction);
    return real(sig, action, old);
}

// The key directory's files are reached relative to its descriptor.
int openat(int dir, const char *name, int flags, ...)
{
    static auto real = next<int (*)(int, const char *, int, ...)>("openat");
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
    timed t(op_openat);
    return real(dir, name, flags, mode);
}
int fstatat(int dir, const char *name, struct stat *st, int flags)
{
    static auto real = next<int (*)(int, const char *, struct stat *, int)>("fstatat");
    timed t(op_fstatat);
    return real(dir, name, st, flags);
}
int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    static auto real = next<int (*)(int, const char *, int, const char *)>("renameat");
    timed t(op_renameat);
    return real(from_dir, from, to_dir, to);
}
int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags)
{
    static auto real = next<int (*)(int, const char *, int, const char *, int)>("linkat");
    timed t(op_linkat);
    return real(from_dir, from, to_dir, to, flags);
}
int unlinkat(int dir, const char *name, int flags)
{
    static auto real = next<int (*)(int, const char *, int)>("unlinkat");
    timed t(op_unlinkat);
    return real(dir, name, flags);
}
int pipe2(int fds[2], int flags)
{
    static auto real = next<int (*)(int *, int)>("pipe2");
    timed t(op_pipe2);
    return real(fds, flags);
}
// A load's key text in pages of their own.
void *mmap(void *addr, size_t size, int prot, int flags, int fd, off_t offset)
{
    static auto real = next<void *(*)(void *, size_t, int, int, int, off_t)>("mmap");
    timed t(op_mmap);
    return real(addr, size, prot, flags, fd, offset);
}
int madvise(void *addr, size_t size, int advice)
{
    static auto real = next<int (*)(void *, size_t, int)>("madvise");
    timed t(op_madvise);
    return real(addr, size, advice);
}
int munmap(void *addr, size_t size)
{
    static auto real = next<int (*)(void *, size_t)>("munmap");
    timed t(op_munmap);
    return real(addr, size);
}

} // extern "C"

namespace {

// Runs `count` actions; appends their breakdown, per action, to `out`.
bool run(FILE *out, const char *label, sr_action_tree_cb cb, const char *path,
         const sr_node_t *input, size_t input_cnt, int count)
{
    // The counters are shared by all runs, so they start from zero here; otherwise the generate
    // figures would include those of the loads.
    memset(spent, 0, sizeof spent);
    memset(made, 0, sizeof made);
    memset(spent_meanwhile, 0, sizeof spent_meanwhile);
    memset(made_meanwhile, 0, sizeof made_meanwhile);
    int64_t total = 0, tool = 0;
    std::vector<int64_t> own; // each action's own share
    own.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Must come before each action: child_ns() is read below as the tool time of this action
        // alone.
        bench::tool_timer::reset();
        timing = true;
        const int64_t t0 = now_ns();
        const int rc = bench::call_action(cb, path, input, input_cnt);
        const int64_t took = now_ns() - t0;
        // Cleared before the bookkeeping, the wait for registrations and the printing, so that
        // none of their calls are counted.
        timing = false;
        total += took;
        tool += bench::tool_timer::child_ns();
        // An action of 9000 us whose key tool runs took 7000 us has an own share of 2000 us.
        own.push_back(took - bench::tool_timer::child_ns());
        // Waited for outside the measured span, and before the next action, so that a registration
        // still under way doesn't overlap its timing.
        bench::wait_for_registrations();
        if (rc != SR_ERR_OK) {
            fprintf(stderr, "action_phases: %s answered %d\n", label, rc);
            return false;
        }
    }
    const double n = count;
    // Sum of the calls on the action's own time. Those made meanwhile stay out, as their time
    // already lies within the tool's.
    int64_t listed = 0;
    fprintf(out, "  \"%s\": {\"actions\": %d, \"action_us\": %.1f, \"tool_us\": %.1f, \"calls\": {",
            label, count, static_cast<double>(total) / 1e3 / n,
            static_cast<double>(tool) / 1e3 / n);
    // Each entry is [calls, microseconds] per action, zeros included: 30 calls taking 600000 ns
    // over 20 actions give [1.50, 30.0].
    for (int o = 0; o < op_count; ++o) {
        listed += spent[o];
        fprintf(out, "%s\"%s\": [%.2f, %.1f]", o ? ", " : "", op_names[o],
                static_cast<double>(made[o]) / n, static_cast<double>(spent[o]) / 1e3 / n);
    }
    fputs("}, \"meanwhile\": {", out);
    // Only calls that occurred are listed, so the comma depends on `first` and not on the index:
    // the first one printed may have any o.
    for (int o = 0, first = 1; o < op_count; ++o)
        if (made_meanwhile[o]) {
            fprintf(out, "%s\"%s\": [%.2f, %.1f]", first ? "" : ", ", op_names[o],
                    static_cast<double>(made_meanwhile[o]) / n,
                    static_cast<double>(spent_meanwhile[o]) / 1e3 / n);
            first = 0;
        }
    // Own time spent in none of the timed calls. With means of 9000 us per action, 7000 in the
    // tool and 500 in listed calls, 1500 remain.
    fprintf(out, "}, \"rest_us\": %.1f, \"own_us\": [",
            static_cast<double>(total - tool - listed) / 1e3 / n);
    // One value per action in the order they ran, not a mean, so the spread and outliers stay
    // visible.
    for (size_t i = 0; i < own.size(); ++i)
        fprintf(out, "%s%.1f", i ? ", " : "", static_cast<double>(own[i]) / 1e3);
    fputs("]}", out);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s RESULT.json [LOADS] [GENERATES]\n", argv[0]);
        return 2;
    }
    const int loads = argc > 2 ? atoi(argv[2]) : 200;
    const int generates = argc > 3 ? atoi(argv[3]) : 20;
    if (!bench::make_key_dir())
        return 1;
    const auto body = bench::make_rsa_key("fixture.pem", bench::key_form::pkcs1);
    // The plug-in logs nothing: only the actions' own calls are counted.
    if (!body || !bench::start_plugin(0))
        return 1;
    // Opened only after the set-up has succeeded: "w" empties the file, and a failed set-up thus
    // leaves an earlier result as it was.
    FILE *out = fopen(argv[1], "w");
    if (!out)
        return 1;
    fprintf(out, "{\n  \"key_dir\": \"%s\",\n", KEY_DIR);
    // The counts passed to run() below, 2 and 3, must match the lengths of these arrays.
    const sr_node_t load_in[] = {cftest::name("load"), cftest::private_key(body->c_str())};
    const sr_node_t gen_in[] = {cftest::name("gen"), cftest::algorithm("rsa"),
                                cftest::key_length(2048)};
    bool ok;
    {
        // The result is still written, as `out` has a descriptor of its own. The block ends the
        // redirection before the plug-in is stopped.
        bench::quiet_stdio quiet;
        ok = run(out, "load", cf_privkey_load_cb, bench::load_path, load_in, 2, loads);
        fputs(",\n", out);
        // Skipped when the loads failed; the file is closed and the plug-in stopped either way,
        // and the exit status is then 1.
        ok = ok && run(out, "generate", cf_privkey_gen_cb, bench::gen_path, gen_in, 3, generates);
    }
    fputs("\n}\n", out);
    fclose(out);
    bench::stop_plugin();
    return ok ? 0 : 1;
}
