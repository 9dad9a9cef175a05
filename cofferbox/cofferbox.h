// The plug-in's entry points and the callbacks it registers with the host.
#pragma once

#include "cofferbox/host.h"

struct cf_plugin_ctx {
    sr_subscription_ctx_t *subscription; // shared by all five subscriptions
    sr_session_ctx_t *session;           // the host's session given at start
    // The registrations' session, one of the plug-in's own connection `conn`;
    // null for either: the registrations use `session`.
    sr_conn_ctx_t *conn;
    sr_session_ctx_t *registrations;
};

#if CF_SR_PATCH >= 7
#define CF_DP_EXTRA_PARAMS                                                                         \
    [[maybe_unused]] uint64_t request_id, [[maybe_unused]] const char *original_xpath,
#elif CF_SR_PATCH >= 5
#define CF_DP_EXTRA_PARAMS [[maybe_unused]] uint64_t request_id,
#else
#define CF_DP_EXTRA_PARAMS
#endif

extern "C" {
__attribute__((visibility("default"))) int sr_plugin_init_cb(sr_session_ctx_t *session,
                                                             void **private_ctx);
__attribute__((visibility("default"))) void sr_plugin_cleanup_cb(sr_session_ctx_t *session,
                                                                 void *private_ctx);

int cf_privkey_change_cb(sr_session_ctx_t *session, const char *xpath, sr_notif_event_t event,
                         void *private_ctx);
int cf_cert_change_cb(sr_session_ctx_t *session, const char *xpath, sr_notif_event_t event,
                      void *private_ctx);
int cf_privkey_get_cb(const char *xpath, sr_val_t **values, size_t *values_cnt,
                      CF_DP_EXTRA_PARAMS void *private_ctx);
int cf_privkey_gen_cb(const char *xpath, const sr_node_t *input, const size_t input_cnt,
                      sr_node_t **output, size_t *output_cnt, void *private_ctx);
int cf_privkey_load_cb(const char *xpath, const sr_node_t *input, const size_t input_cnt,
                       sr_node_t **output, size_t *output_cnt, void *private_ctx);
}

// The key name of a requested node path: the text behind the first
// "private-key[name='" up to the next apostrophe, or to the end when none
// follows. It is a stretch of `xpath`, not a copy. False when there is no
// marker.
bool cf_key_name_from_path(const char *xpath, const char **name, size_t *len);
