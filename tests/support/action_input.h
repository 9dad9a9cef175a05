// The input of an action as the host hands it to the plug-in: one node per
// leaf the client gave, in the model's order, each with its type and value
// (the plug-in goes by position and type, so the nodes carry no names).
// Without GoogleTest, for any program that calls the actions.
#pragma once

#include <stdint.h>

#include "cofferbox/host.h"

namespace cftest {

// A node of a type whose value is text (string, identity, binary); the
// text may be null.
inline sr_node_t text_node(sr_type_t type, const char *value)
{
    sr_node_t n{};
    n.type = type;
    n.data.string_val = const_cast<char *>(value);
    return n;
}

inline sr_node_t uint32_node(uint32_t value)
{
    sr_node_t n{};
    n.type = SR_UINT32_T;
    n.data.uint32_val = value;
    return n;
}

// The input leaves of the two actions.
inline sr_node_t name(const char *value) { return text_node(SR_STRING_T, value); }
inline sr_node_t algorithm(const char *value) { return text_node(SR_IDENTITYREF_T, value); }
inline sr_node_t private_key(const char *base64) { return text_node(SR_BINARY_T, base64); }
inline sr_node_t key_length(uint32_t bits) { return uint32_node(bits); }

} // namespace cftest
