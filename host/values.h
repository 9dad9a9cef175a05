// Values and nodes of sysrepo 0.7 as libyang takes them and as a plug-in
// gets them: types, texts, the sr_node_t input of an action.
#pragma once

#include <libyang/libyang.h>

#include <optional>
#include <string>

#include <sysrepo.h>

namespace srh {

// A copy from malloc, for a text that the plug-in or the client frees;
// throws bad_alloc.
char *dup_text(const char *text);
// The sysrepo type of a leaf's (resolved) value type; SR_UNKNOWN_T for none.
sr_type_t sr_type_of(const lysc_node *leaf);
// The JSON-format text libyang takes for a value, or a failure (detail set).
// Binary values lose their line feeds (libyang refuses them in base64).
int value_text(const sr_val_t *value, const lysc_node *leaf, std::optional<std::string> &text);
// Is `text` valid UTF-8 of characters that YANG data may hold (XML's Char)?
// libyang takes other bytes into a tree but can't parse them back, so a
// datastore holding them could not be loaded again.
bool yang_text_ok(const char *text);
// Fills `dst` (zeroed) from `node` as 0.7 builds action input; module_name
// is set when `parent` is null or of another module. Children are linked in.
bool fill_node(sr_node_t *dst, const lyd_node *node, const lyd_node *parent);
// Frees what a node holds (texts, children), not the node itself.
void free_node_content(sr_node_t *node);

} // namespace srh
