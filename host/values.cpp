// Values and nodes of sysrepo 0.7 as libyang takes them and as a plug-in
// gets them, and their release (sr_free_val, sr_free_values, sr_free_tree).
#include "host/values.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "host/errors.h"
#include "host/export.h"
#include "interface/sr07_impl.h"

namespace srh {

namespace {

// Translates between sysrepo 0.7 values and libyang data in both directions, and frees the
// results. value_text turns a plug-in's value into text for libyang; fill_node walks a libyang
// tree and builds linked sr_node_t nodes, with fill_term doing the leaves. Texts and nodes come
// from malloc or calloc, and the value type decides whether the data union holds a text to free,
// so the type must be right before anything is released.
const lysc_type *leaf_type(const lysc_node *node)
{
    if (node->nodetype == LYS_LEAF)
        return reinterpret_cast<const lysc_node_leaf *>(node)->type;
    if (node->nodetype == LYS_LEAFLIST)
        return reinterpret_cast<const lysc_node_leaflist *>(node)->type;
    return nullptr;
}

// Types without a counterpart here, such as a union, give SR_UNKNOWN_T, which value_text takes as
// "do not check".
sr_type_t sr_type_of_base(LY_DATA_TYPE base)
{
    switch (base) {
    case LY_TYPE_BINARY:
        return SR_BINARY_T;
    case LY_TYPE_BITS:
        return SR_BITS_T;
    case LY_TYPE_BOOL:
        return SR_BOOL_T;
    case LY_TYPE_DEC64:
        return SR_DECIMAL64_T;
    case LY_TYPE_EMPTY:
        return SR_LEAF_EMPTY_T;
    case LY_TYPE_ENUM:
        return SR_ENUM_T;
    case LY_TYPE_IDENT:
        return SR_IDENTITYREF_T;
    case LY_TYPE_INST:
        return SR_INSTANCEID_T;
    case LY_TYPE_INT8:
        return SR_INT8_T;
    case LY_TYPE_INT16:
        return SR_INT16_T;
    case LY_TYPE_INT32:
        return SR_INT32_T;
    case LY_TYPE_INT64:
        return SR_INT64_T;
    case LY_TYPE_STRING:
        return SR_STRING_T;
    case LY_TYPE_UINT8:
        return SR_UINT8_T;
    case LY_TYPE_UINT16:
        return SR_UINT16_T;
    case LY_TYPE_UINT32:
        return SR_UINT32_T;
    case LY_TYPE_UINT64:
        return SR_UINT64_T;
    default:
        return SR_UNKNOWN_T;
    }
}

} // namespace

sr_type_t sr_type_of(const lysc_node *node)
{
    const lysc_type *type = leaf_type(node);
    if (!type)
        return SR_UNKNOWN_T;
    // A leafref has no type of its own in 0.7; the type of the leaf it points to counts.
    if (type->basetype == LY_TYPE_LEAFREF)
        type = reinterpret_cast<const lysc_type_leafref *>(type)->realtype;
    return sr_type_of_base(type->basetype);
}

// Decodes one character per round. The lead byte tells how many bytes follow and leaves its
// payload bits in c: for C3 A9, c starts as 3, takes in 29 hex from the second byte and becomes E9
// hex, which is accepted.
bool yang_text_ok(const char *text)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    while (*p) {
        uint32_t c = *p;
        int more = 0;
        if (c < 0x80)
            more = 0;
        else if ((c & 0xe0) == 0xc0)
            more = 1, c &= 0x1f;
        else if ((c & 0xf0) == 0xe0)
            more = 2, c &= 0x0f;
        else if ((c & 0xf8) == 0xf0)
            more = 3, c &= 0x07;
        else
            return false;
        ++p;
        for (int i = 0; i < more; ++i, ++p) {
            // Also stops at a text that ends inside a character: the final zero is no continuation
            // byte, so nothing beyond it is read.
            if ((*p & 0xc0) != 0x80)
                return false;
            c = (c << 6) | (*p & 0x3f);
        }
        static const uint32_t shortest[] = {0, 0x80, 0x800, 0x10000};
        // Indexed by the number of following bytes. C0 80 decodes to 0, which is below 80 hex for
        // a two-byte form, and is refused.
        if (c < shortest[more])
            return false; // an overlong form
        // XML's Char production, which YANG's string type follows.
        const bool ok = c == 0x9 || c == 0xa || c == 0xd || (c >= 0x20 && c <= 0xd7ff) ||
                        (c >= 0xe000 && c <= 0xfffd) || (c >= 0x10000 && c <= 0x10ffff);
        if (!ok)
            return false;
    }
    return true;
}

// On success an unset text means that the node carries no value: a null value, a list, a container
// or an empty leaf. That differs from a set but empty string.
int value_text(const sr_val_t *value, const lysc_node *leaf, std::optional<std::string> &text)
{
    text.reset();
    if (!value)
        return SR_ERR_OK;
    if (leaf && (leaf->nodetype & (LYS_LEAF | LYS_LEAFLIST))) {
        const sr_type_t expected = sr_type_of(leaf);
        // The types must match exactly; an int8 for an int16 leaf is refused, not widened. A leaf
        // whose type has no sysrepo counterpart accepts what is given.
        if (expected != SR_UNKNOWN_T && expected != value->type)
            return fail(SR_ERR_INVAL_ARG, "a value of type " + std::to_string(value->type) +
                                              " for the leaf '" + leaf->name + "' of type " +
                                              std::to_string(expected));
    }
    const sr_data_t &d = value->data;
    char num[64];
    switch (value->type) {
    case SR_LIST_T:
    case SR_CONTAINER_T:
    case SR_CONTAINER_PRESENCE_T:
    case SR_LEAF_EMPTY_T:
        return SR_ERR_OK;
    case SR_BOOL_T:
        text = d.bool_val ? "true" : "false";
        return SR_ERR_OK;
    case SR_DECIMAL64_T: {
        // The leaf's own fraction-digits win, so 1.5 for a leaf with two digits becomes "1.50".
        // Six is used when no leaf is given or its type is not decimal64 itself, as with a union.
        int digits = 6;
        const lysc_type *type = leaf ? leaf_type(leaf) : nullptr;
        if (type && type->basetype == LY_TYPE_DEC64)
            digits = reinterpret_cast<const lysc_type_dec *>(type)->fraction_digits;
        snprintf(num, sizeof num, "%.*f", digits, d.decimal64_val);
        text = num;
        return SR_ERR_OK;
    }
    case SR_INT8_T:
        text = std::to_string(d.int8_val);
        return SR_ERR_OK;
    case SR_INT16_T:
        text = std::to_string(d.int16_val);
        return SR_ERR_OK;
    case SR_INT32_T:
        text = std::to_string(d.int32_val);
        return SR_ERR_OK;
    case SR_INT64_T:
        text = std::to_string(d.int64_val);
        return SR_ERR_OK;
    case SR_UINT8_T:
        text = std::to_string(d.uint8_val);
        return SR_ERR_OK;
    case SR_UINT16_T:
        text = std::to_string(d.uint16_val);
        return SR_ERR_OK;
    case SR_UINT32_T:
        text = std::to_string(d.uint32_val);
        return SR_ERR_OK;
    case SR_UINT64_T:
        text = std::to_string(d.uint64_val);
        return SR_ERR_OK;
    default:
        break;
    }
    // What is left must be a type that holds its value as text. This check comes before string_val
    // is read, since for another type the union need not hold a pointer.
    if (!sr07_text_type(value->type))
        return fail(SR_ERR_INVAL_ARG, "unknown value type " + std::to_string(value->type));
    if (!d.string_val)
        return fail(SR_ERR_INVAL_ARG,
                    "a value of type " + std::to_string(value->type) + " without its text");
    std::string s = d.string_val;
    if (value->type == SR_BINARY_T)
        std::erase(s, '\n');
    text = std::move(s);
    return SR_ERR_OK;
}

char *dup_text(const char *text)
{
    char *copy = strdup(text);
    if (!copy)
        throw std::bad_alloc();
    return copy;
}

namespace {

// Uses the type that the stored value really has, so a union leaf gets the type of its matching
// member, not SR_UNKNOWN_T.
void fill_term(sr_node_t *dst, const lyd_node *node)
{
    const lyd_value &v = reinterpret_cast<const lyd_node_term *>(node)->value;
    const char *canon = lyd_get_value(node);
    // Set before any text is copied. If that copy fails, the text pointer is still null from the
    // zeroed node and can be freed as it is.
    dst->type = sr_type_of_base(v.realtype->basetype);
    switch (v.realtype->basetype) {
    case LY_TYPE_IDENT:
        // The bare name for an identity of the leaf's own module.
        if (v.ident->module == node->schema->module) {
            dst->data.identityref_val = dup_text(v.ident->name);
        } else {
            std::string qualified = std::string(v.ident->module->name) + ":" + v.ident->name;
            dst->data.identityref_val = dup_text(qualified.c_str());
        }
        break;
    case LY_TYPE_BOOL:
        dst->data.bool_val = v.boolean;
        break;
    case LY_TYPE_DEC64:
        // Read from the canonical text, which already has its decimal point in place; the result
        // is the nearest double.
        dst->data.decimal64_val = strtod(canon, nullptr);
        break;
    case LY_TYPE_INT8:
        dst->data.int8_val = v.int8;
        break;
    case LY_TYPE_INT16:
        dst->data.int16_val = v.int16;
        break;
    case LY_TYPE_INT32:
        dst->data.int32_val = v.int32;
        break;
    case LY_TYPE_INT64:
        dst->data.int64_val = v.int64;
        break;
    case LY_TYPE_UINT8:
        dst->data.uint8_val = v.uint8;
        break;
    case LY_TYPE_UINT16:
        dst->data.uint16_val = v.uint16;
        break;
    case LY_TYPE_UINT32:
        dst->data.uint32_val = v.uint32;
        break;
    case LY_TYPE_UINT64:
        dst->data.uint64_val = v.uint64;
        break;
    case LY_TYPE_EMPTY:
        break;
    default: // binary (its base64 text), bits, enum, instance-identifier, string
        dst->data.string_val = dup_text(canon);
        break;
    }
}

} // namespace

// Returns false when memory runs out and frees nothing itself. What was built so far stays
// attached to dst, where free_node_content can release it.
bool fill_node(sr_node_t *dst, const lyd_node *node, const lyd_node *parent)
{
    try {
        dst->name = dup_text(node->schema->name);
        if (!parent || parent->schema->module != node->schema->module)
            dst->module_name = dup_text(node->schema->module->name);
        dst->dflt = node->flags & LYD_DEFAULT;
        switch (node->schema->nodetype) {
        case LYS_LEAF:
        case LYS_LEAFLIST:
            fill_term(dst, node);
            return true;
        case LYS_ANYXML:
        case LYS_ANYDATA: {
            dst->type = node->schema->nodetype == LYS_ANYXML ? SR_ANYXML_T : SR_ANYDATA_T;
            char *text = nullptr;
            if (lyd_any_value_str(node, &text) != LY_SUCCESS)
                throw std::bad_alloc();
            // An anyxml or anydata node without content gets an empty text, not a null pointer.
            dst->data.anydata_val = text ? text : dup_text("");
            return true;
        }
        case LYS_LIST:
            dst->type = SR_LIST_T;
            break;
        default:
            dst->type =
                (node->schema->flags & LYS_PRESENCE) ? SR_CONTAINER_PRESENCE_T : SR_CONTAINER_T;
            break;
        }
        for (const lyd_node *c = lyd_child(node); c; c = c->next) {
            auto *child = static_cast<sr_node_t *>(calloc(1, sizeof(sr_node_t)));
            if (!child)
                throw std::bad_alloc();
            // The child is linked in before it is filled, so that a failure halfway down leaves it
            // reachable from dst for the release.
            child->parent = dst;
            child->prev = dst->last_child;
            if (dst->last_child)
                dst->last_child->next = child;
            else
                dst->first_child = child;
            dst->last_child = child;
            // Passing node as the parent lets the child omit its module name when both are of the
            // same module.
            if (!fill_node(child, c, node))
                return false;
        }
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

void free_node_content(sr_node_t *node)
{
    free(node->name);
    free(node->module_name);
    // Only for text types: with a number in the union, the same bytes would be freed as a pointer.
    if (sr07_text_type(node->type))
        free(node->data.string_val);
    for (sr_node_t *child = node->first_child; child;) {
        // Read before the child is freed, as the link lies inside it. sr_free_tree releases the
        // child's content and then the child, so the two functions recurse through each other.
        sr_node_t *next = child->next;
        sr_free_tree(child);
        child = next;
    }
}

namespace {

void free_val_content(sr_val_t *value)
{
    free(value->xpath);
    if (sr07_text_type(value->type))
        free(value->data.string_val);
}

} // namespace

} // namespace srh

using namespace srh;

// Values with a memory context come from a sysrepo allocator this host does
// not have; it never makes them and leaves them alone.
SRH_EXPORT void sr_free_val(sr_val_t *value)
{
    if (!value || value->_sr_mem)
        return;
    free_val_content(value);
    free(value);
}

// The values lie in one block: each one's texts are freed by themselves, the array once at the
// end. Only the first value is asked for a memory context, and not even that when count is 0.
SRH_EXPORT void sr_free_values(sr_val_t *values, size_t count)
{
    if (!values || (count > 0 && values[0]._sr_mem))
        return;
    for (size_t i = 0; i < count; ++i)
        free_val_content(&values[i]);
    free(values);
}

SRH_EXPORT void sr_free_tree(sr_node_t *tree)
{
    if (!tree || tree->_sr_mem)
        return;
    free_node_content(tree);
    free(tree);
}
