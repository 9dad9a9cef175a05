#include "cofferbox/cofferbox.h"

#include "cofferbox/keystore.h"
#include "cofferbox/log.h"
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
    const int rc = subscribe_all(ctx.get(), session);
    if (rc != SR_ERR_OK) {
        CF_ERR("cofferbox plugin initialization failed (%s).", sr_strerror(rc));
        sr_unsubscribe(session, ctx->subscription);
        return rc;
    }
    CF_DBG("cofferbox plugin initialized successfully.");
    *private_ctx = ctx.release();
    return SR_ERR_OK;
}

extern "C" void sr_plugin_cleanup_cb(sr_session_ctx_t *session, void *private_ctx)
{
    cf::unique_malloc<cf_plugin_ctx> ctx(static_cast<cf_plugin_ctx *>(private_ctx));
    // Let running registrations finish while their subtree is still
    // subscribed, then catch any that an action started before the
    // unsubscribe returned: none may use the session after the stop.
    cf_privkey_add_wait_all();
    sr_unsubscribe(session, ctx->subscription);
    cf_privkey_add_wait_all();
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

// Built next; until then the requests are refused.
extern "C" int cf_privkey_get_cb(const char *, sr_val_t **, size_t *, CF_DP_EXTRA_PARAMS void *)
{
    return SR_ERR_INTERNAL;
}

extern "C" int cf_privkey_gen_cb(const char *, const sr_node_t *, const size_t, sr_node_t **,
                                 size_t *, void *)
{
    return SR_ERR_INTERNAL;
}

extern "C" int cf_privkey_load_cb(const char *, const sr_node_t *, const size_t, sr_node_t **,
                                  size_t *, void *)
{
    return SR_ERR_INTERNAL;
}
