/*
 * The device smoke test, run under qemu-mips with the musl sysroot as its
 * library root. It loads the plug-in (built for musl, with this test's key
 * directory and the tests' stand-in key tool) with dlopen(RTLD_LAZY), as
 * sysrepo 0.7's plug-in daemon does, and drives it through the host
 * stand-in of smoke_sysrepo.c: start, a load of a real key, a generation,
 * the three state leaves of both keys, refused input, failures whose texts
 * come from musl's strerror, a failed key tool run and the stop.
 *
 * usage: device_smoke PLUGIN KEY_DIR WORK
 * WORK holds what smoke.sh made with the build machine's openssl:
 *   load.b64      base64 body of an RSA private key (PKCS #1), on one line
 *   load.pub.pem  the public key file that openssl derives from that key
 *   load.pub.b64  its body as the public-key leaf gives it
 *   load.bits     the key's modulus length in bits
 * and gets gen.public-key, the public-key value read for the generated key,
 * which smoke.sh compares with that key's files afterwards.
 * The key tool writes its argument vectors to $CF_FAKE_KEYTOOL_LOG.
 *
 * Each failed check is reported as it happens; the exit status is then 1.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "smoke_host.h"

static const char list_path[] = "/ietf-keystore:keystore/private-keys/private-key";
static const char gen_path[] = "/ietf-keystore:keystore/private-keys/generate-private-key";
static const char load_path[] = "/ietf-keystore:keystore/private-keys/load-private-key";
static const char certs_path[] = "/ietf-keystore:keystore/trusted-certificates";

/* ------------------------------------------------------------------------ */
/* Checks */

static FILE *report; /* the test's own output: the standard error it started with */
static int passed, failed;
static const char *step = "load";

__attribute__((format(printf, 3, 4))) static bool check(bool ok, int line, const char *fmt, ...)
{
    if (ok) {
        ++passed;
        return true;
    }
    ++failed;
    fprintf(report, "FAIL [%s] smoke_test.c:%d: ", step, line);
    va_list args;
    va_start(args, fmt);
    vfprintf(report, fmt, args);
    va_end(args);
    fputc('\n', report);
    return false;
}
#define CHECK(cond, ...) check((cond), __LINE__, __VA_ARGS__)

static void fatal(const char *what)
{
    fprintf(report, "FATAL [%s]: %s\n", step, what);
    exit(2);
}

__attribute__((format(printf, 1, 2))) static char *text(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int n = vsnprintf(NULL, 0, fmt, args);
    va_end(args);
    char *s = n >= 0 ? malloc((size_t)n + 1) : NULL;
    if (!s)
        fatal("out of memory");
    va_start(args, fmt);
    vsnprintf(s, (size_t)n + 1, fmt, args);
    va_end(args);
    return s;
}

/* The whole file, NUL-terminated; null when it can't be read. */
static char *read_file(const char *path, size_t *len)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return NULL;
    struct stat st;
    char *buf = NULL;
    if (fstat(fd, &st) == 0 && (buf = malloc((size_t)st.st_size + 1))) {
        size_t got = 0;
        ssize_t n;
        while (got < (size_t)st.st_size && (n = read(fd, buf + got, (size_t)st.st_size - got)) > 0)
            got += (size_t)n;
        buf[got] = '\0';
        if (len)
            *len = got;
    }
    close(fd);
    return buf;
}

static char *read_fixture(const char *work, const char *name)
{
    char *path = text("%s/%s", work, name);
    char *content = read_file(path, NULL);
    if (!content)
        fatal(path);
    free(path);
    return content;
}

static void strip_newline(char *s)
{
    const size_t n = strlen(s);
    if (n > 0 && s[n - 1] == '\n')
        s[n - 1] = '\0';
}

/* ------------------------------------------------------------------------ */
/* What the plug-in leaves behind: log lines, key tool runs, key files */

static int log_fd = -1; /* the process's standard error, a file */
static off_t log_seen;

/* The plug-in's lines written since the last call, each ending in '\n'. */
static char *new_plugin_lines(void)
{
    struct stat st;
    if (fstat(log_fd, &st) != 0)
        fatal("fstat of the log");
    const size_t n = (size_t)(st.st_size - log_seen);
    char *buf = malloc(n + 1), *out = malloc(n + 1);
    if (!buf || !out)
        fatal("out of memory");
    const ssize_t got = pread(log_fd, buf, n, log_seen);
    buf[got > 0 ? got : 0] = '\0';
    log_seen = st.st_size;
    size_t o = 0;
    for (char *line = buf; *line;) {
        char *end = strchr(line, '\n');
        const size_t len = end ? (size_t)(end - line) : strlen(line);
        /* The key tool writes here too; the plug-in's lines carry a tag. */
        if (!strncmp(line, "[ERR] ", 6) || !strncmp(line, "[INF] ", 6) ||
            !strncmp(line, "[DBG] ", 6)) {
            memcpy(out + o, line, len);
            o += len;
            out[o++] = '\n';
        }
        line += len + (end ? 1 : 0);
    }
    out[o] = '\0';
    free(buf);
    return out;
}

static void expect_log(int line, const char *const *want, size_t count)
{
    size_t size = 1;
    for (size_t i = 0; i < count; ++i)
        size += strlen(want[i]) + 1;
    char *joined = malloc(size);
    if (!joined)
        fatal("out of memory");
    joined[0] = '\0';
    for (size_t i = 0; i < count; ++i) {
        strcat(joined, want[i]);
        strcat(joined, "\n");
    }
    char *got = new_plugin_lines();
    check(!strcmp(got, joined), line, "log lines differ\n--- got:\n%s--- want:\n%s---", got,
          joined);
    free(got);
    free(joined);
}
#define EXPECT_LOG(...)                                                                            \
    do {                                                                                           \
        const char *const want_[] = {__VA_ARGS__};                                                 \
        expect_log(__LINE__, want_, sizeof want_ / sizeof want_[0]);                               \
    } while (0)
#define EXPECT_NO_LOG() expect_log(__LINE__, NULL, 0)

/* One key tool run: its argument vector. */
struct tool_run {
    int argc;
    char *argv[16];
};

static const char *tool_log;
static size_t tool_lines_seen;

/* The runs logged since the last call, at most `max`; returns their count. */
static int new_tool_runs(struct tool_run *runs, int max)
{
    char *content = read_file(tool_log, NULL);
    if (!content)
        return 0; /* no run yet */
    int count = 0;
    size_t lineno = 0;
    struct tool_run cur = {0, {NULL}};
    for (char *save = NULL, *line = strtok_r(content, "\n", &save); line;
         line = strtok_r(NULL, "\n", &save), ++lineno) {
        if (lineno < tool_lines_seen)
            continue;
        if (!strcmp(line, "--")) {
            if (count < max)
                runs[count] = cur;
            ++count;
            cur.argc = 0;
        } else if (cur.argc < 16) {
            cur.argv[cur.argc++] = strdup(line);
        }
    }
    tool_lines_seen = lineno;
    free(content); /* the vectors hold copies; a test process keeps them */
    return count;
}

static const char *key_dir;

/* True when `path` names a hidden file of the plug-in's directly in the key
 * directory: the key tool runs there and gets names relative to it. */
static bool in_key_dir(const char *path)
{
    return path && !strncmp(path, ".cf-", 4) && !strchr(path, '/');
}

static bool is_derive_run(const struct tool_run *r)
{
    return r->argc == 6 && !strcmp(r->argv[0], "rsa") && !strcmp(r->argv[1], "-pubout") &&
           !strcmp(r->argv[2], "-in") && in_key_dir(r->argv[3]) && !strcmp(r->argv[4], "-out") &&
           in_key_dir(r->argv[5]) && strcmp(r->argv[3], r->argv[5]);
}

static int by_name(const struct dirent **a, const struct dirent **b)
{
    return strcmp((*a)->d_name, (*b)->d_name);
}

/* The key directory's entries, sorted, each followed by a blank; the
 * plug-in's lock file (held from its start to its stop) apart. */
static char *key_dir_listing(void)
{
    struct dirent **names;
    const int n = scandir(key_dir, &names, NULL, by_name);
    if (n < 0)
        fatal("scandir of the key directory");
    size_t size = 1;
    for (int i = 0; i < n; ++i)
        size += strlen(names[i]->d_name) + 1;
    char *out = malloc(size);
    if (!out)
        fatal("out of memory");
    out[0] = '\0';
    for (int i = 0; i < n; ++i) {
        if (strcmp(names[i]->d_name, ".") && strcmp(names[i]->d_name, "..") &&
            strcmp(names[i]->d_name, ".cf-lock")) {
            strcat(out, names[i]->d_name);
            strcat(out, " ");
        }
        free(names[i]);
    }
    free(names);
    return out;
}

static void expect_listing(int line, const char *want)
{
    char *got = key_dir_listing();
    check(!strcmp(got, want), line, "key directory holds '%s', want '%s'", got, want);
    free(got);
}

static char *key_file(const char *name, const char *ending)
{
    return text("%s/%s%s", key_dir, name, ending);
}

static mode_t file_mode(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 ? st.st_mode & 07777 : (mode_t)-1;
}

/* ------------------------------------------------------------------------ */
/* Host calls and the plug-in's callbacks */

static void *plugin_ctx;
static sr_action_tree_cb gen_cb, load_cb;
static sr_dp_get_items_cb provider_cb;
static size_t calls_seen;
/* The session the plug-in's registrations use: its own, on its own connection. */
static sr_session_ctx_t *own_session;

static sr_node_t node(sr_type_t type, const char *value)
{
    sr_node_t n;
    memset(&n, 0, sizeof n);
    n.type = type;
    n.data.string_val = (char *)value; /* never written by the plug-in */
    return n;
}

static sr_node_t uint32_node(uint32_t value)
{
    sr_node_t n = node(SR_UINT32_T, NULL);
    n.data.uint32_val = value;
    return n;
}

/* Calls an action as the host does; its output parameters must stay. */
static int act(int line, sr_action_tree_cb cb, const char *path, const sr_node_t *in, size_t count)
{
    sr_node_t untouched;
    sr_node_t *out = &untouched;
    size_t out_count = 77;
    const int rc = cb(path, in, count, &out, &out_count, plugin_ctx);
    check(out == &untouched && out_count == 77, line, "the action wrote its output parameters");
    return rc;
}

struct read_result {
    int rc;
    size_t count;
    sr_val_t *values;
    char *xpath;
};

/* A data request for one state leaf of one key, as 0.7 makes it. */
static struct read_result read_leaf(const char *name, const char *leaf)
{
    struct read_result r = {0, 0, NULL, text("%s[name='%s']/%s", list_path, name, leaf)};
#if SR07_PATCH >= 7
    r.rc = provider_cb(r.xpath, &r.values, &r.count, 1, r.xpath, plugin_ctx);
#elif SR07_PATCH >= 5
    r.rc = provider_cb(r.xpath, &r.values, &r.count, 1, plugin_ctx);
#else
    r.rc = provider_cb(r.xpath, &r.values, &r.count, plugin_ctx);
#endif
    return r;
}

static void read_done(struct read_result *r)
{
    sr_free_values(r->values, r->count); /* as the host does after every call */
    free(r->xpath);
}

/* The one value of a successful read, with the requested path; or null. */
static const sr_val_t *the_value(int line, const struct read_result *r, sr_type_t type)
{
    if (!check(r->rc == SR_ERR_OK && r->count == 1 && r->values, line,
               "%s: result %d with %zu values, want 0 with one", r->xpath, r->rc, r->count))
        return NULL;
    const sr_val_t *v = r->values;
    check(v->xpath && !strcmp(v->xpath, r->xpath), line, "%s: value path '%s'", r->xpath,
          v->xpath ? v->xpath : "(null)");
    if (!check(v->type == type, line, "%s: value type %d, want %d", r->xpath, (int)v->type,
               (int)type))
        return NULL;
    return v;
}

static char *providing(const char *name, const char *leaf)
{
    return text("[INF] Providing node \"%s[name='%s']/%s\".", list_path, name, leaf);
}

/* The six calls of a registration of `name`: running first, then startup. */
static void expect_registration(int line, const char *name)
{
    if (!check(smoke_wait_calls(calls_seen + 6, 120), line,
               "registration of '%s': %zu of its 6 host calls in 120 s", name,
               smoke_call_count() - calls_seen)) {
        calls_seen = smoke_call_count();
        return;
    }
    char *path = text("%s[name='%s']", list_path, name);
    const sr_datastore_t order[] = {SR_DS_RUNNING, SR_DS_STARTUP};
    for (int d = 0; d < 2; ++d) {
        struct smoke_call sw, set, commit;
        smoke_call_at(calls_seen++, &sw);
        smoke_call_at(calls_seen++, &set);
        smoke_call_at(calls_seen++, &commit);
        check(sw.kind == SMOKE_SWITCH_DS && sw.ds == order[d] && sw.session == own_session, line,
              "registration of '%s', call %d: not the switch to datastore %d", name, 3 * d,
              (int)order[d]);
        check(set.kind == SMOKE_SET_ITEM && !strcmp(set.path, path) && !set.with_value &&
                  set.opts == SR_EDIT_DEFAULT && set.ds == order[d] && set.session == own_session,
              line, "registration of '%s', call %d: not the set of '%s' without a value", name,
              3 * d + 1, path);
        check(commit.kind == SMOKE_COMMIT && commit.ds == order[d] && commit.session == own_session,
              line, "registration of '%s', call %d: not the commit of datastore %d", name,
              3 * d + 2, (int)order[d]);
    }
    free(path);
}

static void expect_no_host_calls(int line)
{
    check(smoke_call_count() == calls_seen, line, "%zu unexpected host calls",
          smoke_call_count() - calls_seen);
}

/* The private key file as the load stores it: the RSA PRIVATE KEY armour
 * around exactly the base64 characters sent, in whatever lines. */
static void expect_loaded_privkey(int line, const char *path, const char *body)
{
    size_t len = 0;
    char *content = read_file(path, &len);
    if (!check(content != NULL, line, "%s can't be read", path))
        return;
    static const char header[] = "-----BEGIN RSA PRIVATE KEY-----\n";
    static const char footer[] = "\n-----END RSA PRIVATE KEY-----\n";
    const size_t hl = sizeof header - 1, fl = sizeof footer - 1;
    bool ok =
        len >= hl + fl && !memcmp(content, header, hl) && !memcmp(content + len - fl, footer, fl);
    if (ok) {
        size_t b = 0;
        for (size_t i = hl; i < len - fl && ok; ++i)
            if (content[i] != '\n')
                ok = body[b] != '\0' && content[i] == body[b++];
        ok = ok && body[b] == '\0';
    }
    check(ok, line, "%s is not the key sent in RSA PRIVATE KEY armour:\n%s", path, content);
    free(content);
}

/* ------------------------------------------------------------------------ */

int main(int argc, char **argv)
{
    const int report_fd = dup(STDERR_FILENO);
    report = report_fd >= 0 ? fdopen(report_fd, "w") : NULL;
    if (!report)
        return 2;
    setvbuf(report, NULL, _IOLBF, 0);
    if (argc != 4) {
        fprintf(report, "usage: %s PLUGIN KEY_DIR WORK\n", argv[0]);
        return 2;
    }
    const char *plugin = argv[1], *work = argv[3];
    key_dir = argv[2];
    tool_log = getenv("CF_FAKE_KEYTOOL_LOG");
    if (!tool_log || !*tool_log)
        fatal("CF_FAKE_KEYTOOL_LOG is not set");

    /* The plug-in's log sink: standard error, into a file read back here. */
    char *log_path = text("%s/plugin.log", work);
    log_fd = open(log_path, O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0 || dup2(log_fd, STDERR_FILENO) < 0)
        fatal("can't send standard error to the log file");

    char *body = read_fixture(work, "load.b64");
    strip_newline(body);
    char *load_pub = read_fixture(work, "load.pub.pem");
    char *load_pub_b64 = read_fixture(work, "load.pub.b64");
    char *bits_text = read_fixture(work, "load.bits");
    const unsigned long load_bits = strtoul(bits_text, NULL, 10);

    /* -- start ------------------------------------------------------------ */
    step = "start";
    sr_ll_stderr = SR_LL_DBG;
    sr_ll_syslog = SR_LL_NONE; /* the build machine's syslog is none of ours */
    void *lib = dlopen(plugin, RTLD_LAZY);
    if (!lib) {
        fprintf(report, "dlopen: %s\n", dlerror());
        fatal("the plug-in does not load");
    }
    int (*init)(sr_session_ctx_t *, void **) = NULL;
    void (*cleanup)(sr_session_ctx_t *, void *) = NULL;
    void *sym = dlsym(lib, "sr_plugin_init_cb");
    memcpy(&init, &sym, sizeof sym);
    sym = dlsym(lib, "sr_plugin_cleanup_cb");
    memcpy(&cleanup, &sym, sizeof sym);
    if (!init || !cleanup)
        fatal("an entry point is missing");

    static int poison;
    plugin_ctx = &poison;
    CHECK(init(smoke_session(), &plugin_ctx) == SR_ERR_OK, "start failed");
    CHECK(plugin_ctx && plugin_ctx != &poison, "no private context handed back");
    {
        /* The start's line for the integrator: version, key directory, key
         * tool, spare keys (none in this build). */
        char *got = new_plugin_lines();
        char *dir = text(": key directory \"%s\", key tool \"", key_dir);
        const char *inf = strstr(got, "\n[INF] cofferbox ");
        CHECK(!strncmp(got, "[DBG] cofferbox plugin initialized successfully.\n", 49) && inf &&
                  strstr(inf, dir) && strstr(inf, "\", spare keys \"none\".\n"),
              "the start's lines:\n%s", got);
        free(dir);
        free(got);
    }

    const struct {
        enum smoke_call_kind kind;
        const char *path;
        uint32_t opts;
    } subscriptions[] = {
        {SMOKE_CHANGE_SUBSCRIBE, list_path, SR_SUBSCR_DEFAULT},
        {SMOKE_DP_SUBSCRIBE, list_path, SR_SUBSCR_CTX_REUSE},
        {SMOKE_ACTION_SUBSCRIBE, gen_path, SR_SUBSCR_CTX_REUSE},
        {SMOKE_ACTION_SUBSCRIBE, load_path, SR_SUBSCR_CTX_REUSE},
        {SMOKE_CHANGE_SUBSCRIBE, certs_path, SR_SUBSCR_CTX_REUSE},
    };
    /* First the registrations' own connection and session, on running. */
    CHECK(smoke_call_count() == 7,
          "%zu host calls at the start, want a connection, a session and the 5 subscriptions",
          smoke_call_count());
    struct smoke_call conn, sess;
    CHECK(smoke_call_at(0, &conn) && conn.kind == SMOKE_CONNECT && smoke_call_at(1, &sess) &&
              sess.kind == SMOKE_SESSION_START && sess.ds == SR_DS_RUNNING && sess.session &&
              sess.session != smoke_session(),
          "the start: no session of the plug-in's own before the subscriptions");
    own_session = sess.session;
    struct smoke_call sub[5];
    sr_subscription_ctx_t *handle = NULL;
    for (int i = 0; i < 5; ++i) {
        if (!CHECK(smoke_call_at(2 + i, &sub[i]), "subscription %d missing", i + 1))
            fatal("the start made too few subscriptions");
        CHECK(sub[i].kind == subscriptions[i].kind && !strcmp(sub[i].path, subscriptions[i].path) &&
                  sub[i].opts == subscriptions[i].opts && sub[i].session == smoke_session() &&
                  sub[i].private_ctx == plugin_ctx && sub[i].priority == 0,
              "subscription %d: kind %d, '%s', options %u", i + 1, (int)sub[i].kind, sub[i].path,
              sub[i].opts);
        /* One shared handle: the first makes it, the others add to it. */
        CHECK(sub[i].handle_in == handle, "subscription %d: not on the shared handle", i + 1);
        handle = sub[i].handle_out;
    }
    calls_seen = 7;
    provider_cb = sub[1].callback.provider;
    gen_cb = sub[2].callback.action;
    load_cb = sub[3].callback.action;
    if (!provider_cb || !gen_cb || !load_cb || !sub[0].callback.change || !sub[4].callback.change)
        fatal("a callback is missing");
    CHECK(sub[0].callback.change(smoke_session(), list_path, SR_EV_APPLY, plugin_ctx) == 0 &&
              sub[4].callback.change(smoke_session(), certs_path, SR_EV_VERIFY, plugin_ctx) == 0,
          "a configuration change was refused");
    expect_listing(__LINE__, "");

    struct tool_run runs[4];
    int n;

    /* -- load of a real key ----------------------------------------------- */
    step = "load";
    {
        const sr_node_t in[] = {node(SR_STRING_T, "k1"), node(SR_BINARY_T, body)};
        const int rc = act(__LINE__, load_cb, load_path, in, 2);
        CHECK(rc == SR_ERR_OK, "load of k1: %d", rc);
        n = new_tool_runs(runs, 4);
        CHECK(n == 1 && is_derive_run(&runs[0]), "load of k1: %d key tool runs, want the derive",
              n);
        /* openssl's own line, through the plug-in's log with its run's file. */
        char said[4200];
        snprintf(said, sizeof said, "[DBG] Key tool \"rsa\" on \"%s\" wrote: writing RSA key",
                 n == 1 ? runs[0].argv[3] : "?");
        EXPECT_LOG("[INF] Only RSA keys can be loaded, key presumed to be RSA.", said);
        expect_registration(__LINE__, "k1");
        expect_listing(__LINE__, "k1.pem k1.pub.pem ");
        char *priv = key_file("k1", ".pem"), *pub = key_file("k1", ".pub.pem");
        CHECK(file_mode(priv) == 0600, "k1.pem has mode %o", (unsigned)file_mode(priv));
        expect_loaded_privkey(__LINE__, priv, body);
        char *pub_content = read_file(pub, NULL);
        CHECK(pub_content && !strcmp(pub_content, load_pub),
              "k1.pub.pem is not the public key that openssl derives from the key sent");
        free(pub_content);
        free(priv);
        free(pub);
    }

    /* -- generation ------------------------------------------------------- */
    step = "generate";
    {
        const sr_node_t in[] = {node(SR_STRING_T, "k2"), node(SR_IDENTITYREF_T, "rsa"),
                                uint32_node(1024)};
        const int rc = act(__LINE__, gen_cb, gen_path, in, 3);
        CHECK(rc == SR_ERR_OK, "generation of k2: %d", rc);
        n = new_tool_runs(runs, 4);
        char said[4200];
        snprintf(said, sizeof said, "[DBG] Key tool \"rsa\" on \"%s\" wrote: writing RSA key",
                 n == 2 ? runs[1].argv[3] : "?");
        EXPECT_LOG(said);
        CHECK(n == 2 && runs[0].argc == 4 && !strcmp(runs[0].argv[0], "genrsa") &&
                  !strcmp(runs[0].argv[1], "-out") && in_key_dir(runs[0].argv[2]) &&
                  !strcmp(runs[0].argv[3], "1024") && is_derive_run(&runs[1]) &&
                  !strcmp(runs[1].argv[3], runs[0].argv[2]),
              "generation of k2: %d key tool runs, want genrsa -out <file> 1024 and the derive "
              "from that file",
              n);
        expect_registration(__LINE__, "k2");
        expect_listing(__LINE__, "k1.pem k1.pub.pem k2.pem k2.pub.pem ");
        char *priv = key_file("k2", ".pem"), *pub = key_file("k2", ".pub.pem");
        CHECK(file_mode(priv) == 0600, "k2.pem has mode %o", (unsigned)file_mode(priv));
        char *pub_content = read_file(pub, NULL);
        CHECK(pub_content && !strncmp(pub_content, "-----BEGIN PUBLIC KEY-----\n", 27),
              "k2.pub.pem is no PEM public key");
        free(pub_content);
        free(priv);
        free(pub);
    }

    /* -- state: algorithm, key-length, public-key of both keys ------------ */
    step = "state";
    {
        const struct {
            const char *name;
            unsigned long bits;
        } keys[] = {{"k1", load_bits}, {"k2", 1024}};
        for (int k = 0; k < 2; ++k) {
            const char *name = keys[k].name;
            struct read_result r = read_leaf(name, "algorithm");
            const sr_val_t *v = the_value(__LINE__, &r, SR_IDENTITYREF_T);
            CHECK(v && v->data.identityref_val && !strcmp(v->data.identityref_val, "rsa"),
                  "%s: algorithm is not rsa", name);
            read_done(&r);

            r = read_leaf(name, "key-length");
            v = the_value(__LINE__, &r, SR_UINT32_T);
            CHECK(v && v->data.uint32_val == keys[k].bits, "%s: key-length %lu, want %lu", name,
                  v ? (unsigned long)v->data.uint32_val : 0ul, keys[k].bits);
            read_done(&r);

            r = read_leaf(name, "public-key");
            v = the_value(__LINE__, &r, SR_BINARY_T);
            if (v && k == 0)
                CHECK(v->data.binary_val && !strcmp(v->data.binary_val, load_pub_b64),
                      "k1: public-key is not the body of the public key that openssl derives:\n"
                      "%s",
                      v->data.binary_val ? v->data.binary_val : "(null)");
            if (v && k == 1 && v->data.binary_val) {
                char *out = text("%s/gen.public-key", work);
                FILE *f = fopen(out, "w");
                CHECK(f && fputs(v->data.binary_val, f) >= 0 && fclose(f) == 0, "can't write %s",
                      out);
                free(out);
            }
            read_done(&r);
            char *a = providing(name, "algorithm"), *l = providing(name, "key-length"),
                 *p = providing(name, "public-key");
            EXPECT_LOG(a, l, p);
            free(a);
            free(l);
            free(p);
        }
        expect_no_host_calls(__LINE__);
    }

    /* -- refused input and reads ------------------------------------------ */
    step = "refused";
    {
        const sr_node_t slash[] = {node(SR_STRING_T, "a/b"), node(SR_IDENTITYREF_T, "rsa")};
        int rc = act(__LINE__, gen_cb, gen_path, slash, 2);
        CHECK(rc == SR_ERR_INTERNAL, "generation of a/b: %d, want 4", rc);
        EXPECT_LOG("[ERR] Unexpected input from sysrepo.");

        const sr_node_t ec[] = {node(SR_STRING_T, "k3"), node(SR_IDENTITYREF_T, "ec")};
        rc = act(__LINE__, gen_cb, gen_path, ec, 2);
        CHECK(rc == SR_ERR_UNSUPPORTED, "generation with ec: %d, want 9", rc);
        EXPECT_LOG("[ERR] Generating EC private keys not supported yet.");

        struct read_result r = read_leaf("k9", "algorithm");
        CHECK(r.rc == SR_ERR_IO && r.count == 0 && !r.values, "k9 without key files: %d, want 6",
              r.rc);
        read_done(&r);
        char *p = providing("k9", "algorithm");
        char *e = text("[ERR] File \"%s/k9.pub.pem\" could not be accessed (No such file or "
                       "directory).",
                       key_dir);
        EXPECT_LOG(p, e);
        free(p);
        free(e);

        CHECK(new_tool_runs(runs, 4) == 0, "a refused request ran the key tool");
        expect_listing(__LINE__, "k1.pem k1.pub.pem k2.pem k2.pub.pem ");
        expect_no_host_calls(__LINE__);
    }

    /* -- texts of the device's C library ---------------------------------- */
    /* A key name of 300 bytes makes file names too long for the file system:
     * musl calls that "Filename too long" (glibc: "File name too long"). */
    step = "musl texts";
    {
        char long_name[301];
        memset(long_name, 'x', 300);
        long_name[300] = '\0';

        struct read_result r = read_leaf(long_name, "algorithm");
        CHECK(r.rc == SR_ERR_IO && r.count == 0, "read for the long name: %d, want 6", r.rc);
        read_done(&r);
        char *p = providing(long_name, "algorithm");
        char *e = text("[ERR] File \"%s/%s.pub.pem\" could not be accessed (Filename too long).",
                       key_dir, long_name);
        EXPECT_LOG(p, e);
        free(p);
        free(e);

        const sr_node_t in[] = {node(SR_STRING_T, long_name), node(SR_BINARY_T, body)};
        const int rc = act(__LINE__, load_cb, load_path, in, 2);
        CHECK(rc == SR_ERR_IO, "load for the long name: %d, want 6", rc);
        e = text("[ERR] Failed to write to \"%s/%s.pem\" (Filename too long).", key_dir, long_name);
        EXPECT_LOG("[INF] Only RSA keys can be loaded, key presumed to be RSA.", e);
        free(e);
        /* Refused before any key tool runs: its files can't exist. */
        n = new_tool_runs(runs, 4);
        CHECK(n == 0, "load for the long name: %d key tool runs, want none", n);
        expect_listing(__LINE__, "k1.pem k1.pub.pem k2.pem k2.pub.pem ");
        expect_no_host_calls(__LINE__);
    }

    /* -- a failed key tool run -------------------------------------------- */
    step = "failed tool run";
    {
        char *priv = key_file("k1", ".pem"), *pub = key_file("k1", ".pub.pem");
        char *priv_before = read_file(priv, NULL), *pub_before = read_file(pub, NULL);
        setenv("CF_FAKE_KEYTOOL", "exit:3", 1); /* the tool inherits the environment */
        const sr_node_t in[] = {node(SR_STRING_T, "k1"), node(SR_IDENTITYREF_T, "rsa")};
        const int rc = act(__LINE__, gen_cb, gen_path, in, 2);
        unsetenv("CF_FAKE_KEYTOOL");
        CHECK(rc == SR_ERR_IO, "generation over k1 with a failing tool: %d, want 6", rc);
        EXPECT_LOG("[ERR] Key tool \"genrsa\" failed (exit status 3).");
        n = new_tool_runs(runs, 4);
        CHECK(n == 1 && runs[0].argc == 3 && !strcmp(runs[0].argv[0], "genrsa"),
              "generation with a failing tool: %d key tool runs, want the one genrsa", n);
        char *priv_after = read_file(priv, NULL), *pub_after = read_file(pub, NULL);
        CHECK(priv_before && priv_after && !strcmp(priv_before, priv_after) && pub_before &&
                  pub_after && !strcmp(pub_before, pub_after),
              "k1's key files changed");
        expect_listing(__LINE__, "k1.pem k1.pub.pem k2.pem k2.pub.pem ");
        expect_no_host_calls(__LINE__);
        free(priv_before);
        free(pub_before);
        free(priv_after);
        free(pub_after);
        free(priv);
        free(pub);
    }

    /* -- stop ------------------------------------------------------------- */
    step = "stop";
    cleanup(smoke_session(), plugin_ctx);
    EXPECT_LOG("[DBG] cofferbox plugin cleanup finished.");
    struct smoke_call unsub, stop, disc;
    CHECK(smoke_call_count() == calls_seen + 3 && smoke_call_at(calls_seen, &unsub) &&
              unsub.kind == SMOKE_UNSUBSCRIBE && unsub.session == smoke_session() &&
              unsub.handle_out == handle,
          "the stop: %zu host calls, want the unsubscribe of the shared handle first",
          smoke_call_count() - calls_seen);
    CHECK(smoke_call_at(calls_seen + 1, &stop) && stop.kind == SMOKE_SESSION_STOP &&
              stop.session == own_session && smoke_call_at(calls_seen + 2, &disc) &&
              disc.kind == SMOKE_DISCONNECT && !smoke_connected(),
          "the stop: the registrations' session and connection not ended after the unsubscribe");
    CHECK(dlclose(lib) == 0, "dlclose: %s", dlerror());

    fprintf(report, "device smoke: %d passed, %d failed\n", passed, failed);
    free(body);
    free(load_pub);
    free(load_pub_b64);
    free(bits_text);
    free(log_path);
    return failed ? 1 : 0;
}
