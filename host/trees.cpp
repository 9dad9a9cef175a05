// libyang data trees: copies, removals, walks, 0.7's instance paths, and
// data as a client's text.
#include "host/trees.h"

#include <cstring>
#include <new>

#include "host/errors.h"
#include "host/values.h"

namespace srh {

// Helpers over libyang trees that the datastore and subscription code builds on. Those that edit a
// tree keep track of its first top-level sibling, since that pointer stands for the whole tree.
// Failures come back as an error code where a client's input or output is concerned, while a
// failed copy throws bad_alloc.
tree dup_tree(const lyd_node *first)
{
    lyd_node *copy = nullptr;
    if (first && lyd_dup_siblings(first, nullptr, LYD_DUP_RECURSIVE | LYD_DUP_WITH_FLAGS, &copy))
        throw std::bad_alloc();
    return tree(copy);
}

void free_nodes(lyd_node *&first, ly_set *set)
{
    for (uint32_t i = 0; i < set->count; ++i) {
        lyd_node *node = set->dnodes[i];
        bool inside = false; // an ancestor goes anyway
        // Freeing a node frees its subtree, so a node with an ancestor in the set is skipped;
        // otherwise it would be freed twice.
        for (lyd_node *up = lyd_parent(node); up && !inside; up = lyd_parent(up))
            inside = ly_set_contains(set, up, nullptr);
        if (inside)
            continue;
        // Step on before the node goes. If it was the only sibling, first becomes null, the empty
        // tree.
        if (node == first)
            first = first->next;
        lyd_free_tree(node);
    }
    // Later entries may have been freed with their ancestor: forget them all.
    ly_set_clean(set, nullptr);
}

lyd_node *top_first(lyd_node *node)
{
    if (!node)
        return nullptr;
    while (lyd_parent(node))
        node = lyd_parent(node);
    return lyd_first_sibling(node);
}

bool schema_covers(const lysc_node *ancestor, const lysc_node *node)
{
    for (; node; node = node->parent)
        if (node == ancestor)
            return true;
    return false;
}

// Built from the root down by recursion. The module name appears at the top and where the module
// changes, as in "/m:list[id='a']/name".
std::string instance_path(const lyd_node *node)
{
    const lyd_node *parent = lyd_parent(node);
    std::string path = parent ? instance_path(parent) : std::string();
    path += '/';
    if (!parent || parent->schema->module != node->schema->module)
        path += std::string(node->schema->module->name) + ":";
    path += node->schema->name;
    if (node->schema->nodetype == LYS_LIST) {
        // libyang keeps the keys ahead of the other children, so the loop can stop at the first
        // child that is no key.
        for (const lyd_node *key = lyd_child(node); key && (key->schema->flags & LYS_KEY);
             key = key->next) {
            const char *value = lyd_get_value(key);
            const char quote = strchr(value, '\'') ? '"' : '\'';
            path += std::string("[") + key->schema->name + "=" + quote + value + quote + "]";
        }
    }
    return path;
}

int data_format(const char *data, LYD_FORMAT &format)
{
    const char *p = data;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
        ++p;
    if (*p == '<')
        format = LYD_XML;
    else if (*p == '{')
        format = LYD_JSON;
    else
        return fail(SR_ERR_INVAL_ARG, "the data are neither XML (<...) nor JSON ({...})");
    return SR_ERR_OK;
}

namespace {

LYD_FORMAT ly_format(srh_format_t format) { return format == SRH_JSON ? LYD_JSON : LYD_XML; }

} // namespace

int print_tree(const ly_ctx *ctx, const lyd_node *first, srh_format_t format, char **text)
{
    char *out = nullptr;
    if (first && lyd_print_mem(&out, first, ly_format(format), LYD_PRINT_WITHSIBLINGS))
        return ly_fail(ctx, LY_EMEM, "cannot print the data");
    // An empty tree may leave no text at all, yet the client must get one that it can free.
    if (!out)
        out = dup_text(format == SRH_JSON ? "{\n}\n" : "");
    *text = out;
    return SR_ERR_OK;
}

} // namespace srh
