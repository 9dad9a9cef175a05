// The datastore files of a repository folder.
#pragma once

#include "host/records.h"

namespace srh {

// Opens the datastores of a repository whose lock the connection holds:
// removes the temporary files that an ended process left, loads startup (a
// file that is not valid is refused, SR_ERR_INIT_FAILED) and running; a
// running file that is not valid is rebuilt from startup, with a warning.
int store_open(sr_conn_ctx_t *conn);
// Reads a datastore file; a missing or empty file is an empty datastore.
int store_load(sr_conn_ctx_t *conn, sr_datastore_t ds, lyd_node **out);
// Replaces a datastore file: temporary file, fsync, rename, folder fsync.
int store_save(sr_conn_ctx_t *conn, sr_datastore_t ds, const lyd_node *first);
int write_atomic(const std::string &dir, const std::string &path, const std::string &content);

} // namespace srh
