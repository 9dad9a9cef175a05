/*
 * The part of sysrepo's 0.7-series C interface that cofferbox and its own
 * host use. Written for this project from the interface's published facts;
 * a build against an installed sysrepo 0.7 replaces this file by the real
 * <sysrepo.h> (see cofferbox/host.h), so nothing here may differ in name,
 * number or layout from the release selected by SR07_PATCH.
 *
 * The level bytes that plug-ins read live in <sysrepo/plugins.h>, as in a
 * 0.7 installation.
 *
 * SR07_PATCH selects the release: 0..4 (default 4) or 5.. for the releases
 * that inserted SR_NOTIFICATION_T at 6 and grew the data-provider callback.
 */
#ifndef COFFERBOX_INTERFACE_SYSREPO_H
#define COFFERBOX_INTERFACE_SYSREPO_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifndef SR07_PATCH
#define SR07_PATCH 4
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sr_conn_ctx_s sr_conn_ctx_t;
typedef struct sr_session_ctx_s sr_session_ctx_t;
typedef struct sr_subscription_ctx_s sr_subscription_ctx_t;
struct sr_mem_ctx_s;

typedef enum sr_type_e {
    SR_UNKNOWN_T,
    SR_TREE_ITERATOR_T,
    SR_LIST_T,
    SR_CONTAINER_T,
    SR_CONTAINER_PRESENCE_T,
    SR_LEAF_EMPTY_T,
#if SR07_PATCH >= 5
    SR_NOTIFICATION_T,
#endif
    SR_BINARY_T,
    SR_BITS_T,
    SR_BOOL_T,
    SR_DECIMAL64_T,
    SR_ENUM_T,
    SR_IDENTITYREF_T,
    SR_INSTANCEID_T,
    SR_INT8_T,
    SR_INT16_T,
    SR_INT32_T,
    SR_INT64_T,
    SR_STRING_T,
    SR_UINT8_T,
    SR_UINT16_T,
    SR_UINT32_T,
    SR_UINT64_T,
    SR_ANYXML_T,
    SR_ANYDATA_T,
} sr_type_t;

typedef union sr_data_u {
    char *binary_val;
    char *bits_val;
    bool bool_val;
    double decimal64_val;
    char *enum_val;
    char *identityref_val;
    char *instanceid_val;
    int8_t int8_val;
    int16_t int16_val;
    int32_t int32_val;
    int64_t int64_val;
    char *string_val;
    uint8_t uint8_val;
    uint16_t uint16_val;
    uint32_t uint32_val;
    uint64_t uint64_val;
    char *anyxml_val;
    char *anydata_val;
} sr_data_t;

typedef struct sr_val_s {
    struct sr_mem_ctx_s *_sr_mem;
    char *xpath;
    sr_type_t type;
    bool dflt;
    sr_data_t data;
} sr_val_t;

typedef struct sr_node_s {
    struct sr_mem_ctx_s *_sr_mem;
    char *name;
    sr_type_t type;
    bool dflt;
    sr_data_t data;
    char *module_name;
    struct sr_node_s *parent;
    struct sr_node_s *next;
    struct sr_node_s *prev;
    struct sr_node_s *first_child;
    struct sr_node_s *last_child;
} sr_node_t;

typedef enum sr_error_e {
    SR_ERR_OK = 0,
    SR_ERR_INVAL_ARG,
    SR_ERR_NOMEM,
    SR_ERR_NOT_FOUND,
    SR_ERR_INTERNAL,
    SR_ERR_INIT_FAILED,
    SR_ERR_IO,
    SR_ERR_DISCONNECT,
    SR_ERR_MALFORMED_MSG,
    SR_ERR_UNSUPPORTED,
    SR_ERR_UNKNOWN_MODEL,
    SR_ERR_BAD_ELEMENT,
    SR_ERR_VALIDATION_FAILED,
    SR_ERR_OPERATION_FAILED,
    SR_ERR_DATA_EXISTS,
    SR_ERR_DATA_MISSING,
    SR_ERR_UNAUTHORIZED,
    SR_ERR_INVAL_USER,
    SR_ERR_LOCKED,
    SR_ERR_TIME_OUT,
    SR_ERR_RESTART_NEEDED,
    SR_ERR_VERSION_MISMATCH,
} sr_error_t;

typedef enum sr_datastore_e {
    SR_DS_STARTUP = 0,
    SR_DS_RUNNING = 1,
    SR_DS_CANDIDATE = 2,
} sr_datastore_t;

typedef enum sr_conn_flag_e {
    SR_CONN_DEFAULT = 0,
    SR_CONN_DAEMON_REQUIRED = 1,
    SR_CONN_DAEMON_START = 2,
} sr_conn_flag_t;
typedef uint32_t sr_conn_options_t;

typedef enum sr_session_flag_e {
    SR_SESS_DEFAULT = 0,
} sr_session_flag_t;
typedef uint32_t sr_sess_options_t;

typedef enum sr_subscr_flag_e {
    SR_SUBSCR_DEFAULT = 0,
    SR_SUBSCR_CTX_REUSE = 1,
    SR_SUBSCR_PASSIVE = 2,
    SR_SUBSCR_APPLY_ONLY = 4,
    SR_SUBSCR_EV_ENABLED = 8,
    SR_SUBSCR_NO_ABORT_FOR_REFUSED_CFG = 16,
    SR_SUBSCR_NOTIF_REPLAY_FIRST = 32,
} sr_subscr_flag_t;
typedef uint32_t sr_subscr_options_t;

typedef enum sr_edit_flag_e {
    SR_EDIT_DEFAULT = 0,
    SR_EDIT_NON_RECURSIVE = 1,
    SR_EDIT_STRICT = 2,
} sr_edit_flag_t;
typedef uint32_t sr_edit_options_t;

typedef enum sr_notif_event_e {
    SR_EV_VERIFY = 0,
    SR_EV_APPLY = 1,
    SR_EV_ABORT = 2,
    SR_EV_ENABLED = 3,
} sr_notif_event_t;

typedef enum sr_log_level_e {
    SR_LL_NONE = 0,
    SR_LL_ERR = 1,
    SR_LL_WRN = 2,
    SR_LL_INF = 3,
    SR_LL_DBG = 4,
} sr_log_level_t;

typedef int (*sr_subtree_change_cb)(sr_session_ctx_t *session, const char *xpath,
                                    sr_notif_event_t event, void *private_ctx);

#if SR07_PATCH >= 7
typedef int (*sr_dp_get_items_cb)(const char *xpath, sr_val_t **values, size_t *values_cnt,
                                  uint64_t request_id, const char *original_xpath,
                                  void *private_ctx);
#elif SR07_PATCH >= 5
typedef int (*sr_dp_get_items_cb)(const char *xpath, sr_val_t **values, size_t *values_cnt,
                                  uint64_t request_id, void *private_ctx);
#else
typedef int (*sr_dp_get_items_cb)(const char *xpath, sr_val_t **values, size_t *values_cnt,
                                  void *private_ctx);
#endif

typedef int (*sr_action_tree_cb)(const char *xpath, const sr_node_t *input, const size_t input_cnt,
                                 sr_node_t **output, size_t *output_cnt, void *private_ctx);
typedef sr_action_tree_cb sr_rpc_tree_cb;

int sr_connect(const char *app_name, const sr_conn_options_t opts, sr_conn_ctx_t **conn_ctx);
void sr_disconnect(sr_conn_ctx_t *conn_ctx);
int sr_session_start(sr_conn_ctx_t *conn_ctx, const sr_datastore_t datastore,
                     const sr_sess_options_t opts, sr_session_ctx_t **session);
int sr_session_stop(sr_session_ctx_t *session);
int sr_session_check(sr_session_ctx_t *session);

int sr_subtree_change_subscribe(sr_session_ctx_t *session, const char *xpath,
                                sr_subtree_change_cb callback, void *private_ctx, uint32_t priority,
                                sr_subscr_options_t opts, sr_subscription_ctx_t **subscription);
int sr_dp_get_items_subscribe(sr_session_ctx_t *session, const char *xpath,
                              sr_dp_get_items_cb callback, void *private_ctx,
                              sr_subscr_options_t opts, sr_subscription_ctx_t **subscription);
int sr_action_subscribe_tree(sr_session_ctx_t *session, const char *xpath,
                             sr_action_tree_cb callback, void *private_ctx,
                             sr_subscr_options_t opts, sr_subscription_ctx_t **subscription);
int sr_unsubscribe(sr_session_ctx_t *session, sr_subscription_ctx_t *subscription);

int sr_session_switch_ds(sr_session_ctx_t *session, sr_datastore_t ds);
int sr_set_item(sr_session_ctx_t *session, const char *xpath, const sr_val_t *value,
                const sr_edit_options_t opts);
int sr_commit(sr_session_ctx_t *session);
int sr_discard_changes(sr_session_ctx_t *session);

const char *sr_strerror(int err_code);

void sr_free_val(sr_val_t *value);
void sr_free_values(sr_val_t *values, size_t count);
void sr_free_tree(sr_node_t *tree);

#ifdef __cplusplus
}
#endif

#endif
