// libyang data trees and sets with their owners, walks over them, and data
// as a client's text.
#pragma once

#include <libyang/libyang.h>

#include <memory>
#include <string>

#include "host/sr_host.h"

namespace srh {

struct tree_deleter {
    void operator()(lyd_node *node) const { lyd_free_siblings(node); }
};
using tree = std::unique_ptr<lyd_node, tree_deleter>;

// A tree whose first top-level sibling may change while it is edited.
struct owned_tree {
    lyd_node *first = nullptr;
    owned_tree() = default;
    explicit owned_tree(lyd_node *f) : first(f) {}
    ~owned_tree() { lyd_free_all(first); }
    owned_tree(const owned_tree &) = delete;
    owned_tree &operator=(const owned_tree &) = delete;
    lyd_node *release()
    {
        lyd_node *f = first;
        first = nullptr;
        return f;
    }
};

// A libyang set (of schema or data nodes; the nodes are not its own), freed
// with its owner. out() is for the libyang call that makes it.
class owned_set {
  public:
    owned_set() = default;
    ~owned_set() { ly_set_free(set_, nullptr); }
    owned_set(const owned_set &) = delete;
    owned_set &operator=(const owned_set &) = delete;
    ly_set **out()
    {
        ly_set_free(set_, nullptr);
        set_ = nullptr;
        return &set_;
    }
    ly_set *get() const { return set_; }
    ly_set *operator->() const { return set_; }
    explicit operator bool() const { return set_ != nullptr; }

  private:
    ly_set *set_ = nullptr;
};

// Copies all siblings of `first` (null for an empty tree).
tree dup_tree(const lyd_node *first);
// Frees the nodes of `set`, keeping `first` the first top-level sibling.
void free_nodes(lyd_node *&first, ly_set *set);
// First top-level sibling of the tree that `node` is in (null stays null).
lyd_node *top_first(lyd_node *node);

// 0.7's printed instance path: single-quoted key predicates, double quotes
// only for a key value that holds an apostrophe.
std::string instance_path(const lyd_node *node);

// Does `ancestor` equal `node` or lie above it in the schema?
bool schema_covers(const lysc_node *ancestor, const lysc_node *node);

// The format of a client's data text: XML (<...) or JSON ({...}).
int data_format(const char *data, LYD_FORMAT &format);
// Prints the siblings from `first` for a client: text from malloc, an empty
// tree as an empty XML text or an empty JSON object.
int print_tree(const ly_ctx *ctx, const lyd_node *first, srh_format_t format, char **text);

} // namespace srh
