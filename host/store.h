// The datastore files of a repository folder.
#pragma once

#include "host/internal.h"

namespace srh {

// Reads a datastore file; a missing or empty file is an empty datastore.
int store_load(sr_conn_ctx_t *conn, sr_datastore_t ds, lyd_node **out);
// Replaces a datastore file: temporary file, fsync, rename, folder fsync.
int store_save(sr_conn_ctx_t *conn, sr_datastore_t ds, const lyd_node *first);
int write_atomic(const std::string &dir, const std::string &path, const std::string &content);

} // namespace srh
