/*
 * Preloaded into cofferbox-host by the crash test: ends the process with
 * SIGKILL right after the N-th successful call of one kind on the key
 * store's staging files, so that a crash lands exactly between two steps of
 * a pair's replacement. CF_KILL_AFTER="KIND:N", KIND one of
 *   link    a second name given to a key's file (the target is a staging name)
 *   rename  a staging file renamed over a key's file, or the commit record
 *           renamed from its staging name to its record name
 *   unlink  a staging name removed
 * Calls on other files (the host's datastore files) are not counted.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char stage_mark[] = "/.cf-stage-";

static void count(const char *kind, const char *path)
{
    static int seen;
    const char *kill_at = getenv("CF_KILL_AFTER");
    const size_t n = strlen(kind);
    if (!kill_at || !path || !strstr(path, stage_mark) || strncmp(kill_at, kind, n) != 0 ||
        kill_at[n] != ':')
        return;
    if (__atomic_add_fetch(&seen, 1, __ATOMIC_SEQ_CST) == atoi(kill_at + n + 1))
        kill(getpid(), SIGKILL);
}

int rename(const char *from, const char *to)
{
    static int (*real)(const char *, const char *);
    if (!real)
        *(void **)&real = dlsym(RTLD_NEXT, "rename"); /* POSIX: dlsym of a function */
    const int rc = real(from, to);
    if (rc == 0)
        count("rename", from);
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
