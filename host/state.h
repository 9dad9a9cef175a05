// The state that the data providers give to a read of running.
#pragma once

#include <string>

#include "host/records.h"

namespace srh {

// Merges into `data` the state that the data providers give for the state
// leaves that the read covers (`targets`, the schema nodes of the read's
// path `original`).
void add_state(sr_conn_ctx_t *conn, owned_tree &data, const ly_set *targets,
               const std::string &original);

} // namespace srh
