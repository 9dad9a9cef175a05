#include "cofferbox/cofferbox.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cofferbox/keydir.h"
#include "cofferbox/keypool.h"
#include "cofferbox/keystore.h"
#include "cofferbox/log.h"
#include "cofferbox/pending.h"
#include "cofferbox/privkey.h"
#include "cofferbox/pubkey.h"
#include "cofferbox/registration.h"
#include "cofferbox/sys.h"
#include "cofferbox/util.h"

namespace {
constexpr char privkey_list_path[] = "/ietf-keystore:keystore/private-keys/private-key";
constexpr char gen_action_path[] = "/ietf-keystore:keystore/private-keys/generate-private-key";
constexpr char load_action_path[] = "/ietf-keystore:keystore/private-keys/load-private-key";
constexpr char certs_path[] = "/ietf-keystore:keystore/trusted-certificates";

// The five subscriptions, in order; the first makes the shared handle.
int subscribe_all(cf_plugin_ctx *ctx, sr_session_ctx_t *session)
{
    sr_subscription_ctx_t **handle = &ctx->subscription;
    int rc = sr_subtree_change_subscribe(session, privkey_list_path, cf_privkey_change_cb, ctx, 0,
                                         SR_SUBSCR_DEFAULT, handle);
    if (rc == SR_ERR_OK)
        rc = sr_dp_get_items_subscribe(session, privkey_list_path, cf_privkey_get_cb, ctx,
                                       SR_SUBSCR_CTX_REUSE, handle);
    if (rc == SR_ERR_OK)
        rc = sr_action_subscribe_tree(session, gen_action_path, cf_privkey_gen_cb, ctx,
                                      SR_SUBSCR_CTX_REUSE, handle);
    if (rc == SR_ERR_OK)
        rc = sr_action_subscribe_tree(session, load_action_path, cf_privkey_load_cb, ctx,
                                      SR_SUBSCR_CTX_REUSE, handle);
    if (rc == SR_ERR_OK)
        rc = sr_subtree_change_subscribe(session, certs_path, cf_cert_change_cb, ctx, 0,
                                         SR_SUBSCR_CTX_REUSE, handle);
    return rc;
}

// A daemon may run with descriptors 0-2 closed; the plug-in's own files
// (the lock, a staging file) would then get those numbers, and its log
// lines to standard error, or anything else of the daemon's written there,
// would land in a key file. Each closed one gets /dev/null, open for good
// (not closed on exec: they are the process's standard streams).
void fill_standard_streams()
{
    int fd;
    while ((fd = cf::sys::open("/dev/null", O_RDWR, 0)) >= 0 && fd <= 2) {
    }
    if (fd > 2)
        cf::sys::close(fd);
}

// A key whose pending registration record the start (or an action that
// took the key directory's lock) found: registered again.
void resume_one(const char *name, const char *record, void *session)
{
    cf_privkey_add(static_cast<sr_session_ctx_t *>(session), name, {}, record);
}

} // namespace

extern "C" int sr_plugin_init_cb(sr_session_ctx_t *session, void **private_ctx)
{
    cf::unique_malloc<cf_plugin_ctx> ctx(
        static_cast<cf_plugin_ctx *>(cf::sys::calloc(1, sizeof(cf_plugin_ctx))));
    if (!ctx) {
        CF_ERR("cofferbox plugin initialization failed (%s).", sr_strerror(SR_ERR_NOMEM));
        return SR_ERR_NOMEM;
    }
    // Set before the first subscription: an action may arrive during the start.
    ctx->session = session;
    // The key directory's lock, and what a crash left there, before any
    // action can come.
    fill_standard_streams();
    cf::key_dir_start();
    cf_registrations_connect(session, &ctx->conn, &ctx->registrations);
    const int rc = subscribe_all(ctx.get(), session);
    if (rc != SR_ERR_OK) {
        CF_ERR("cofferbox plugin initialization failed (%s).", sr_strerror(rc));
        sr_unsubscribe(session, ctx->subscription);
        cf_registrations_disconnect(&ctx->conn, &ctx->registrations, session);
        cf::key_dir_release(); // a failed start leaves nothing held
        return rc;
    }
    // Running takes entries once the private-key list is subscribed: the
    // pending registrations that the lock's holder finds go from here on.
    cf::key_dir_on_lock(cf::pending_scan, resume_one, ctx->registrations);
    CF_DBG("cofferbox plugin initialized successfully.");
    // What a device's integrator looks for first in the daemon's log.
    CF_INF("cofferbox %s: key directory \"%s\", key tool \"%s\", spare keys \"%s\".",
           COFFERBOX_VERSION, cf::key_dir, cf::key_tool_path,
           *COFFERBOX_KEY_POOL ? COFFERBOX_KEY_POOL : "none");
    *private_ctx = ctx.release();
    return SR_ERR_OK;
}

extern "C" void sr_plugin_cleanup_cb(sr_session_ctx_t *session, void *private_ctx)
{
    cf::unique_malloc<cf_plugin_ctx> ctx(static_cast<cf_plugin_ctx *>(private_ctx));
    // Spares and refills first: a refill is worth nothing now.
    cf::key_pool_stop();
    // No key tool starts from here on, and running ones are ended (a
    // generation can take hours): their actions fail.
    cf::key_tools_terminate();
    // No action starts from here on; those in progress end and so do their
    // registrations, while the private-key list is still subscribed:
    // running takes no entry after the unsubscribe, and no registration may
    // use the session after the stop.
    cf_actions_stop();
    sr_unsubscribe(session, ctx->subscription);
    cf_privkey_add_wait_all();
    cf::key_dir_on_lock(nullptr, nullptr, nullptr); // before its session goes
    cf_registrations_disconnect(&ctx->conn, &ctx->registrations, session);
    cf::key_dir_release();
    // No callback comes any more: a later start takes actions again.
    cf::key_tools_resume();
    cf_actions_resume();
    ctx.reset();
    CF_DBG("cofferbox plugin cleanup finished.");
}

extern "C" int cf_privkey_change_cb(sr_session_ctx_t *, const char *, sr_notif_event_t, void *)
{
    return SR_ERR_OK;
}

extern "C" int cf_cert_change_cb(sr_session_ctx_t *, const char *, sr_notif_event_t, void *)
{
    return SR_ERR_OK;
}

namespace {
constexpr char key_marker[] = "private-key[name='";

struct val_deleter {
    void operator()(sr_val_t *v) const noexcept { sr_free_val(v); }
};
// A value record being built; the host's sr_free_val releases it with the
// texts it holds at that moment.
using unique_val = cf::unique_owner<sr_val_t, val_deleter>;

int alloc_failed(int err)
{
    CF_ERR("Memory allocation failed (%s).", strerror(err));
    return SR_ERR_NOMEM;
}

unique_val new_val()
{
    return unique_val(static_cast<sr_val_t *>(cf::sys::calloc(1, sizeof(sr_val_t))));
}

int provide_algorithm(const char *xpath, sr_val_t **values, size_t *values_cnt)
{
    unique_val val = new_val();
    if (!val)
        return alloc_failed(errno);
    val->type = SR_IDENTITYREF_T;
    val->xpath = cf::sys::strdup(xpath);
    const int xpath_errno = errno;
    val->data.identityref_val = cf::sys::strdup("rsa");
    if (!val->xpath)
        return alloc_failed(xpath_errno);
    if (!val->data.identityref_val)
        return alloc_failed(errno);
    *values = val.release();
    *values_cnt = 1;
    return SR_ERR_OK;
}

// `fd` is the public key file opened for reading, or -1 with `open_errno`.
int provide_public_key(const char *xpath, const char *pubkey_path, cf::unique_fd fd, int open_errno,
                       sr_val_t **values, size_t *values_cnt)
{
    unique_val val = new_val();
    if (!val)
        return alloc_failed(errno);
    val->type = SR_BINARY_T;
    val->xpath = cf::sys::strdup(xpath);
    const int xpath_errno = errno;
    int rc = SR_ERR_IO;
    if (fd)
        val->data.binary_val = cf::pubkey_read_open(std::move(fd), pubkey_path, &rc);
    else
        CF_ERR("Opening the file \"%s\" failed (%s).", pubkey_path, strerror(open_errno));
    // A file that can't be read or isn't a public key has been reported by
    // the reading; only a failed allocation adds a line of its own.
    if (!val->data.binary_val)
        return rc == SR_ERR_NOMEM ? alloc_failed(errno) : rc;
    if (!val->xpath)
        return alloc_failed(xpath_errno);
    *values = val.release();
    *values_cnt = 1;
    return SR_ERR_OK;
}

// The modulus length of the key in its public key file; `fd` as above.
int provide_key_length(const char *xpath, const char *pubkey_path, cf::unique_fd fd, int open_errno,
                       sr_val_t **values, size_t *values_cnt)
{
    unique_val val = new_val();
    if (!val)
        return alloc_failed(errno);
    val->type = SR_UINT32_T;
    val->xpath = cf::sys::strdup(xpath);
    const int xpath_errno = errno;
    int rc = SR_ERR_IO;
    uint32_t bits = 0;
    if (fd)
        rc = cf::pubkey_bits(std::move(fd), pubkey_path, &bits);
    else
        CF_ERR("Opening the file \"%s\" failed (%s).", pubkey_path, strerror(open_errno));
    // As for the public key, the reading has reported its own failures.
    if (rc != SR_ERR_OK)
        return rc == SR_ERR_NOMEM ? alloc_failed(errno) : rc;
    if (!val->xpath)
        return alloc_failed(xpath_errno);
    val->data.uint32_val = bits;
    *values = val.release();
    *values_cnt = 1;
    return SR_ERR_OK;
}

bool ends_with(const char *text, size_t len, const char *tail)
{
    const size_t tail_len = strlen(tail);
    return len >= tail_len && memcmp(text + len - tail_len, tail, tail_len) == 0;
}
} // namespace

bool cf_key_name_from_path(const char *xpath, const char **name, size_t *len)
{
    const char *marker = strstr(xpath, key_marker);
    if (!marker)
        return false;
    *name = marker + sizeof(key_marker) - 1;
    *len = strcspn(*name, "'");
    return true;
}

extern "C" int cf_privkey_get_cb(const char *xpath, sr_val_t **values, size_t *values_cnt,
                                 CF_DP_EXTRA_PARAMS void *)
{
    CF_INF("Providing node \"%s\".", xpath);
    const char *name = nullptr;
    size_t name_len = 0;
    if (!cf_key_name_from_path(xpath, &name, &name_len)) {
        CF_ERR("Internal error (%s:%d).", CF_HERE);
        return SR_ERR_INTERNAL;
    }
    // "%.*s" takes an int length; no host path comes near that size.
    if (!cf_key_name_ok(name, name_len) || name_len > INT_MAX) {
        CF_ERR("Internal error (%s:%d).", CF_HERE);
        return SR_ERR_INTERNAL;
    }
    const size_t path_size = cf::pubkey_path_size(name_len);
    cf::unique_cstr path(static_cast<char *>(cf::sys::malloc(path_size)));
    if (!path) {
        CF_ERR("Memory allocation failed (%s:%d).", CF_HERE);
        return SR_ERR_NOMEM;
    }
    snprintf(path.get(), path_size, "%s/%.*s.pub.pem", cf::key_dir, static_cast<int>(name_len),
             name);
    // Only the ending counts; the path is at least as long as the marker.
    const size_t xpath_len = strlen(xpath);
    // Existence only, before the leaf is looked at: without its public key
    // file a key has no state at all. For the two leaves read from the file
    // the open that the reading needs is the test; only when it fails does
    // a look at the name tell a missing file from one that can't be opened.
    // The file is reached in the key directory held (cf::key_dir_fd); by
    // its path only while the plug-in holds none (a start that could not
    // take it), as a read that changes nothing.
    const int dir = cf::key_dir_fd();
    const char *at = dir >= 0 ? path.get() + cf::key_dir_len + 1 : path.get();
    const int at_dir = dir >= 0 ? dir : AT_FDCWD;
    cf::unique_fd fd;
    int open_errno = 0;
    if (ends_with(xpath, xpath_len, "public-key") || ends_with(xpath, xpath_len, "key-length")) {
        fd.reset(cf::pubkey_open_at(at_dir, at));
        open_errno = errno;
    }
    struct stat st;
    if (!fd && cf::sys::fstatat(at_dir, at, &st, 0) != 0) {
        CF_ERR("File \"%s\" could not be accessed (%s).", path.get(), strerror(errno));
        return SR_ERR_IO;
    }
    if (ends_with(xpath, xpath_len, "algorithm"))
        return provide_algorithm(xpath, values, values_cnt);
    if (ends_with(xpath, xpath_len, "key-length"))
        return provide_key_length(xpath, path.get(), std::move(fd), open_errno, values, values_cnt);
    if (ends_with(xpath, xpath_len, "public-key"))
        return provide_public_key(xpath, path.get(), std::move(fd), open_errno, values, values_cnt);
    CF_ERR("Unknown node \"%s\" value requested.", xpath);
    return SR_ERR_INTERNAL;
}

namespace {

// Held by an action from its start until it returns, its registration
// started by then: the stop waits for it, and refuses it once begun.
struct action_ticket {
    const bool held = cf_action_enter();
    ~action_ticket()
    {
        if (held)
            cf_action_leave();
    }
};

// OPENSSL_RSA_MAX_MODULUS_BITS: larger keys fail every public-key operation.
constexpr unsigned max_key_bits = COFFERBOX_MAX_KEY_BITS;

// Input that the host's schema should never have let through.
int unexpected_input()
{
    CF_ERR("Unexpected input from sysrepo.");
    return SR_ERR_INTERNAL;
}

int refused_while_stopping()
{
    CF_ERR("cofferbox plugin is stopping.");
    return SR_ERR_INTERNAL;
}

// The two key file paths of one action; the private key file's goes first.
struct key_paths {
    cf::unique_cstr priv, pub;
    ~key_paths() { priv.reset(); }
};

// Names that the host's schema lets through but that can't be a key: "/"
// and "'" (a path, an entry path), control bytes, an ending ".pub".
bool creatable_name(const char *name)
{
    const size_t len = strlen(name);
    return cf_key_name_ok(name, len) && cf::key_name_creatable(name, len);
}

// The common start of both actions once their input is checked: the key's
// files can exist, the key store is ready, the paths are formed and the
// staging files made. 0, or the request's result after its ERR line.
int begin_request(const char *name, key_paths *paths, cf::key_stage *stage)
{
    if (!cf::key_files_fit(strlen(name))) {
        CF_ERR("Failed to write to \"%s/%s.pem\" (%s).", cf::key_dir, name, strerror(ENAMETOOLONG));
        return SR_ERR_IO;
    }
    if (const int rc = cf::key_store_ready(); rc != SR_ERR_OK)
        return rc;
    if (cf_privkey_paths(name, &paths->priv, &paths->pub) != SR_ERR_OK)
        return SR_ERR_NOMEM;
    stage->registers();
    if (const int err = stage->create(); err != 0) {
        CF_ERR("Can't create files in the key directory \"%s\" (%s).", cf::key_dir, strerror(err));
        return SR_ERR_IO;
    }
    return SR_ERR_OK;
}

// The common end of both actions once the staged private key file is
// complete: derive the public key (unless `derived` already), replace the
// key's pair, register the key.
int derive_replace_register(cf::key_stage *stage, const key_paths &paths, void *private_ctx,
                            const char *name, bool derived = false)
{
    int rc = derived ? SR_ERR_OK : stage->derive(paths.priv.get(), paths.pub.get());
    if (rc != SR_ERR_OK)
        return rc;
    cf::deferred removals; // left to the registration's thread
    rc = stage->commit(paths.priv.get(), paths.pub.get(), &removals);
    if (rc != SR_ERR_OK)
        return rc;
    // The action's descriptors go before its registration's thread starts
    // working in the key directory.
    stage->close_files();
    // Its failures reach the log only; the key itself is in place, and so
    // is its pending registration record for the next start.
    const auto *ctx = static_cast<const cf_plugin_ctx *>(private_ctx);
    cf_privkey_add(ctx->registrations ? ctx->registrations : ctx->session, name, removals,
                   stage->pending_path());
    return SR_ERR_OK;
}

} // namespace

extern "C" int cf_privkey_gen_cb(const char *, const sr_node_t *input, const size_t input_cnt,
                                 sr_node_t **, size_t *, void *private_ctx)
{
    const action_ticket ticket;
    if (!ticket.held)
        return refused_while_stopping();
    if (input_cnt < 2 || input[0].type != SR_STRING_T || !input[0].data.string_val ||
        input[1].type != SR_IDENTITYREF_T || !input[1].data.identityref_val ||
        (input_cnt == 3 && input[2].type != SR_UINT32_T)) {
        return unexpected_input();
    }
    const char *name = input[0].data.string_val;
    if (!creatable_name(name)) {
        return unexpected_input();
    }
    if (strcmp(input[1].data.identityref_val, "rsa") != 0) {
        CF_ERR("Generating EC private keys not supported yet.");
        return SR_ERR_UNSUPPORTED;
    }
    const bool with_length = input_cnt == 3;
    // OpenSSL refuses to use a modulus beyond this, and its key tool would
    // spend hours or days generating one, holding the host's thread.
    if (with_length && input[2].data.uint32_val > max_key_bits) {
        CF_ERR("Key length %u not supported (at most %u bits).",
               static_cast<unsigned>(input[2].data.uint32_val), max_key_bits);
        return SR_ERR_UNSUPPORTED;
    }
    // "genrsa" takes the length in bits as a plain number after its options.
    char bits[sizeof "4294967295"];
    if (with_length)
        snprintf(bits, sizeof bits, "%u", static_cast<unsigned>(input[2].data.uint32_val));

    key_paths paths;
    cf::key_stage stage;
    if (const int rc = begin_request(name, &paths, &stage); rc != SR_ERR_OK)
        return rc;
    // A spare key that the pool made with exactly this argument, its public
    // key derived, saves the generation run; otherwise the tool runs now.
    // The spare's refill waits for the end of the action.
    cf::spare_claim claim;
    const bool spare = cf::key_pool_take(with_length, with_length ? input[2].data.uint32_val : 0,
                                         name, paths.priv.get(), paths.pub.get(), &stage, &claim);
    if (!spare) {
        // The key tool runs in the key directory: a name relative to it.
        const char *const argv[] = {"genrsa", "-out", cf::name_in_key_dir(stage.privkey_path()),
                                    with_length ? bits : nullptr, nullptr};
        if (const int rc = cf_key_tool_run(argv); rc != SR_ERR_OK)
            return rc;
    }
    // The tool writes into the staging file and keeps its mode; whatever it
    // did, the key's file is exactly 0600.
    if (cf::sys::fchmod(stage.privkey_fd(), 0600) != 0) {
        CF_ERR("Changing private key permissions failed (%s).", strerror(errno));
        return SR_ERR_IO;
    }
    return derive_replace_register(&stage, paths, private_ctx, name, spare);
}

extern "C" int cf_privkey_load_cb(const char *, const sr_node_t *input, const size_t input_cnt,
                                  sr_node_t **, size_t *, void *private_ctx)
{
    const action_ticket ticket;
    if (!ticket.held)
        return refused_while_stopping();
    if (input_cnt != 2 || input[0].type != SR_STRING_T || !input[0].data.string_val ||
        input[1].type != SR_BINARY_T || !input[1].data.binary_val) {
        return unexpected_input();
    }
    const char *name = input[0].data.string_val;
    if (!creatable_name(name)) {
        return unexpected_input();
    }
    CF_INF("Only RSA keys can be loaded, key presumed to be RSA.");
    const char *body = input[1].data.binary_val;
    cf::privkey_pem pem;
    if (const int rc = cf::privkey_pem_of(name, body, &pem); rc != SR_ERR_OK)
        return rc;

    key_paths paths;
    cf::key_stage stage;
    if (const int rc = begin_request(name, &paths, &stage); rc != SR_ERR_OK)
        return rc;
    const char *path = paths.priv.get(); // messages name the key's file
    FILE *stream = stage.privkey_stream(pem.file_size);
    if (!stream) {
        CF_ERR("Failed to open file \"%s\" for writing (%s).", path, strerror(errno));
        return SR_ERR_IO;
    }
    if (!cf::privkey_pem_write(stream, path, body, pem))
        return SR_ERR_IO;
    // The key tool reads the file next: every byte must have reached it.
    if (cf::sys::fflush(stream) != 0) {
        CF_ERR("Failed to write to \"%s\" (%s).", path, strerror(errno));
        return SR_ERR_IO;
    }
    // The stream is closed when the stage goes, after the registration started.
    return derive_replace_register(&stage, paths, private_ctx, name);
}
