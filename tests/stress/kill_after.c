/*
 * Preloaded into cofferbox-host by the crash test: ends the process with
 * SIGKILL right after the N-th successful call of one kind on the key
 * store's staging files, so that a crash lands exactly between two steps of
 * a pair's replacement. CF_KILL_AFTER="KIND:N", KIND one of
 *   link    a second name given to a key's file (the target is a staging name)
 *   rename  a staging file renamed over a key's file, or the commit record
 *           renamed from its staging name to its record name
 *   unlink  a staging name removed, or a pending registration's record
 *   save    a datastore file of the host's repository put in place
 *           ("running.json" or "startup.json": a commit's end)
 * A rename of a pending registration's record (from its staging name) is a
 * rename; other calls on the host's datastore files are only counted as
 * saves. CF_KILL_BEFORE="KIND:N" ends it right before that call instead.
 * The plug-in makes its calls relative to the key directory's descriptor
 * (renameat, linkat, unlinkat, on names); the path-based calls count too.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char stage_mark[] = ".cf-stage-";
static const char pending_mark[] = ".cf-reg-";

/* The last component of `path`. */
static const char *base_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

/* Whether `path` is one of the files that `kind` counts. */
static bool counted(const char *kind, const char *path)
{
    if (!path)
        return false;
    const char *name = base_name(path);
    if (!strcmp(kind, "save"))
        return !strcmp(name, "running.json") || !strcmp(name, "startup.json");
    return !strncmp(name, stage_mark, sizeof stage_mark - 1) ||
           (strcmp(kind, "link") && !strncmp(name, pending_mark, sizeof pending_mark - 1));
}

/* Kills the process at the chosen call of `kind` on `path` (`var`:
 * CF_KILL_AFTER or CF_KILL_BEFORE, each counted on its own). */
static void count_in(const char *var, int *seen, const char *kind, const char *path)
{
    const char *kill_at = getenv(var);
    const size_t n = strlen(kind);
    if (!kill_at || strncmp(kill_at, kind, n) != 0 || kill_at[n] != ':' || !counted(kind, path))
        return;
    if (__atomic_add_fetch(seen, 1, __ATOMIC_SEQ_CST) == atoi(kill_at + n + 1))
        kill(getpid(), SIGKILL);
}

static void count(const char *kind, const char *path)
{
    static int seen;
    count_in("CF_KILL_AFTER", &seen, kind, path);
}

static void count_before(const char *kind, const char *path)
{
    static int seen;
    count_in("CF_KILL_BEFORE", &seen, kind, path);
}

int rename(const char *from, const char *to)
{
    static int (*real)(const char *, const char *);
    if (!real)
        *(void **)&real = dlsym(RTLD_NEXT, "rename"); /* POSIX: dlsym of a function */
    count_before("save", to);
    const int rc = real(from, to);
    if (rc == 0) {
        count("rename", from);
        count("save", to);
    }
    return rc;
}

int link(const char *from, const char *to)
{
    static int (*real)(const char *, const char *);
    if (!real)
        *(void **)&real = dlsym(RTLD_NEXT, "link");
    const int rc = real(from, to);
    if (rc == 0)
        count("link", to);
    return rc;
}

int unlink(const char *path)
{
    static int (*real)(const char *);
    if (!real)
        *(void **)&real = dlsym(RTLD_NEXT, "unlink");
    const int rc = real(path);
    if (rc == 0)
        count("unlink", path);
    return rc;
}

int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    static int (*real)(int, const char *, int, const char *);
    if (!real)
        *(void **)&real = dlsym(RTLD_NEXT, "renameat");
    const int rc = real(from_dir, from, to_dir, to);
    if (rc == 0)
        count("rename", from);
    return rc;
}

int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags)
{
    static int (*real)(int, const char *, int, const char *, int);
    if (!real)
        *(void **)&real = dlsym(RTLD_NEXT, "linkat");
    const int rc = real(from_dir, from, to_dir, to, flags);
    if (rc == 0)
        count("link", to);
    return rc;
}

int unlinkat(int dir, const char *path, int flags)
{
    static int (*real)(int, const char *, int);
    if (!real)
        *(void **)&real = dlsym(RTLD_NEXT, "unlinkat");
    const int rc = real(dir, path, flags);
    if (rc == 0)
        count("unlink", path);
    return rc;
}
