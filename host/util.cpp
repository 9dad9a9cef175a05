// Errors, the host's own log, tree and value helpers, callback threads.
#include "host/internal.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <syslog.h>

extern "C" {
// Gives the host its per-thread error text, its log, libyang tree helpers, value conversion and a
// pool of callback threads. A failing function stores a text and hands back a sysrepo code, so the
// text must be read on the same thread before the next failure or clearing. Values go both ways: a
// sysrepo value is checked against its leaf and becomes text, while a libyang node becomes a
// malloc-built sr_node_t tree released with free. Pool jobs are queued under a mutex but run
// outside it, and stopping drains the queue before joining the threads.
__attribute__((visibility("default"))) volatile uint8_t sr_ll_stderr = 0;
// Each sink has its own threshold, and 0 keeps it silent for the levels that have a tag in log().
// Being volatile, it is read anew at each check, so a changed value counts from the next message.
__attribute__((visibility("default"))) volatile uint8_t sr_ll_syslog = 0;
}

namespace srh {

namespace {
// One string per thread: failures on different threads can't overwrite each other's text, and no
// lock is needed.
thread_local std::string last_error;
thread_local bool callback_thread = false;
} // namespace

// Returns `rc` unchanged so that callers can write `return fail(...)`; the text replaces the
// thread's earlier one.
int fail(int rc, std::string detail)
{
    last_error = std::move(detail);
    return rc;
}

void clear_error() { last_error.clear(); }

// The reference is to the calling thread's own string: the next fail() or clear_error() there
// changes what it shows, so copy it to keep it.
const std::string &last_error_text() { return last_error; }

// Reads the error state kept in the context, so call it before another libyang call on `ctx`
// replaces that state. The path is added in brackets only when there is one.
std::string ly_detail(const ly_ctx *ctx)
{
    const char *msg = ly_errmsg(ctx);
    std::string text = msg ? msg : "unknown libyang error";
    const char *path = ly_errpath(ctx);
    if (path && *path)
        text += std::string(" (") + path + ")";
    return text;
}

// Maps a libyang error to the nearest sysrepo code and records `what` with libyang's own detail; a
// code without a case becomes SR_ERR_INTERNAL.
int ly_fail(const ly_ctx *ctx, LY_ERR err, const std::string &what)
{
    int rc;
    switch (err) {
    case LY_EMEM:
        rc = SR_ERR_NOMEM;
        break;
    case LY_EVALID:
        // libyang reports a bad XPath as a validation error too; only its validation code tells a
        // wrong path from wrong data.
        rc = ly_vecode(ctx) == LYVE_XPATH ? SR_ERR_BAD_ELEMENT : SR_ERR_VALIDATION_FAILED;
        break;
    case LY_ENOTFOUND:
        rc = SR_ERR_BAD_ELEMENT;
        break;
    case LY_EEXIST:
        rc = SR_ERR_DATA_EXISTS;
        break;
    case LY_EINVAL:
        rc = SR_ERR_INVAL_ARG;
        break;
    default:
        rc = SR_ERR_INTERNAL;
        break;
    }
    return fail(rc, what + ": " + ly_detail(ctx));
}

// `lvl` is also the index into both tables below, so a new level needs an entry in each.
void log(level lvl, const char *fmt, ...)
{
    const auto threshold = static_cast<uint8_t>(lvl);
    // Leaves before any formatting when neither sink wants the message, which keeps disabled debug
    // calls cheap.
    if (sr_ll_stderr < threshold && sr_ll_syslog < threshold)
        return;
    static const char *const tags[] = {"", "ERR", "WRN", "INF", "DBG"};
    // A longer message is cut to 1023 characters; vsnprintf still ends it with a null.
    char msg[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(msg, sizeof msg, fmt, args);
    va_end(args);
    if (sr_ll_stderr >= threshold)
        fprintf(stderr, "[%s] host: %s\n", tags[threshold], msg);
    if (sr_ll_syslog >= threshold) {
        static const int priorities[] = {0, LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG};
        // The finished text goes in as an argument, not as the format, so a percent sign in it is
        // printed as it is.
        syslog(priorities[threshold], "[%s] host: %s", tags[threshold], msg);
    }
}

// A null `first` gives an empty tree. Flags are copied along, so the copies keep their default and
// validation state.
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
        for (lyd_node *up = lyd_parent(node); up && !inside; up = lyd_parent(up))
            inside = ly_set_contains(set, up, nullptr);
        if (inside)
            continue;
        // The caller's head pointer must move on before its node is freed, or it would dangle.
        // When all top-level siblings go, it ends up null.
        if (node == first)
            first = first->next;
        lyd_free_tree(node);
    }
    // Later entries may have been freed with their ancestor: forget them all.
    ly_set_clean(set, nullptr);
}

// Climbs to the top level and then goes back to the first sibling there, the node that stands for
// the whole tree. Null gives null.
lyd_node *top_first(lyd_node *node)
{
    if (!node)
        return nullptr;
    while (lyd_parent(node))
        node = lyd_parent(node);
    return lyd_first_sibling(node);
}

// Walks up from `node` itself, so a node covers itself; a null `node` is covered by nothing. Nodes
// are compared by address, so both must come from the same compiled schema.
bool schema_covers(const lysc_node *ancestor, const lysc_node *node)
{
    for (; node; node = node->parent)
        if (node == ancestor)
            return true;
    return false;
}

namespace {

// The node type must be tested before the cast, because only these two structures hold a type at
// the place read here.
const lysc_type *leaf_type(const lysc_node *node)
{
    if (node->nodetype == LYS_LEAF)
        return reinterpret_cast<const lysc_node_leaf *>(node)->type;
    if (node->nodetype == LYS_LEAFLIST)
        return reinterpret_cast<const lysc_node_leaflist *>(node)->type;
    return nullptr;
}

// Base types without a case, such as union, give SR_UNKNOWN_T, which value_text() takes as "no
// particular type expected".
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
    // One step is enough: libyang's realtype is already the first type in a chain of leafrefs that
    // isn't a leafref.
    if (type->basetype == LY_TYPE_LEAFREF)
        type = reinterpret_cast<const lysc_type_leafref *>(type)->realtype;
    return sr_type_of_base(type->basetype);
}

// Decodes one character per round and checks its length, its form and its code point. For the
// bytes e2 82 ac, the first gives 0x2 with two more to come, then 0x82, then 0x20ac, which passes.
// An empty text passes.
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
            // The terminating null isn't a continuation byte either, so a sequence cut off at the
            // end fails here before anything behind the text is read.
            if ((*p & 0xc0) != 0x80)
                return false;
            c = (c << 6) | (*p & 0x3f);
        }
        // The smallest code point that needs each number of further bytes. The bytes c0 af decode
        // to 0x2f, below the 0x80 for one further byte, and are refused.
        static const uint32_t shortest[] = {0, 0x80, 0x800, 0x10000};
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

// SR_ERR_OK with `text` unset means that there is no text to give: a null value, a list, a
// container or an empty leaf.
int value_text(const sr_val_t *value, const lysc_node *leaf, std::optional<std::string> &text)
{
    text.reset();
    if (!value)
        return SR_ERR_OK;
    if (leaf && (leaf->nodetype & (LYS_LEAF | LYS_LEAFLIST))) {
        const sr_type_t expected = sr_type_of(leaf);
        // The types must match exactly: an SR_INT32_T value for a uint32 leaf is refused even if
        // the number would fit.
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
        // The leaf's fraction-digits set the precision: 2.5 becomes "2.50" with two digits.
        // Without a leaf whose own type is decimal64, six are printed.
        int digits = 6;
        const lysc_type *type = leaf ? leaf_type(leaf) : nullptr;
        if (type && type->basetype == LY_TYPE_DEC64)
            digits = reinterpret_cast<const lysc_type_dec *>(type)->fraction_digits;
        snprintf(num, sizeof num, "%.*f", digits, d.decimal64_val);
        text = num;
        return SR_ERR_OK;
    }
    case SR_INT8_T:
        // to_string takes the 8-bit value as an int, so 65 gives "65" and not a letter.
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
    // The data is a union, so string_val may be read as a pointer only once the type is known to
    // be a text type.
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

namespace {

// Copies with strdup because free_node_content() releases these texts with free(). `s` must not be
// null.
char *dup_or_throw(const char *s)
{
    char *copy = strdup(s);
    if (!copy)
        throw std::bad_alloc();
    return copy;
}

// Goes by the type the value is stored as, not the one in the schema: for a leafref that is its
// target's type.
void fill_term(sr_node_t *dst, const lyd_node *node)
{
    const lyd_value &v = reinterpret_cast<const lyd_node_term *>(node)->value;
    const char *canon = lyd_get_value(node);
    dst->type = sr_type_of_base(v.realtype->basetype);
    switch (v.realtype->basetype) {
    case LY_TYPE_IDENT:
        // The bare name for an identity of the leaf's own module.
        if (v.ident->module == node->schema->module) {
            dst->data.identityref_val = dup_or_throw(v.ident->name);
        } else {
            // An identity `eth` of another module `ex` becomes "ex:eth".
            std::string qualified = std::string(v.ident->module->name) + ":" + v.ident->name;
            dst->data.identityref_val = dup_or_throw(qualified.c_str());
        }
        break;
    case LY_TYPE_BOOL:
        dst->data.bool_val = v.boolean;
        break;
    case LY_TYPE_DEC64:
        // libyang stores a decimal64 as a scaled integer, so the number is taken from the
        // canonical text instead.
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
        dst->data.string_val = dup_or_throw(canon);
        break;
    }
}

} // namespace

// On false, `dst` is partly filled but consistent, and the caller still has to release its
// content. `node` must have a schema node, which libyang's opaque nodes lack.
bool fill_node(sr_node_t *dst, const lyd_node *node, const lyd_node *parent)
{
    try {
        dst->name = dup_or_throw(node->schema->name);
        if (!parent || parent->schema->module != node->schema->module)
            dst->module_name = dup_or_throw(node->schema->module->name);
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
            // `dst` takes over the string from libyang; a missing value becomes an empty string,
            // not a null pointer.
            dst->data.anydata_val = text ? text : dup_or_throw("");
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
            // calloc gives the zeroed node that the recursive call expects, with null for each
            // pointer not set yet.
            auto *child = static_cast<sr_node_t *>(calloc(1, sizeof(sr_node_t)));
            if (!child)
                throw std::bad_alloc();
            child->parent = dst;
            child->prev = dst->last_child;
            if (dst->last_child)
                dst->last_child->next = child;
            else
                dst->first_child = child;
            dst->last_child = child;
            // The child is linked in before it is filled, so after a failure it can be reached
            // from `dst` and freed with it.
            if (!fill_node(child, c, node))
                return false;
        }
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// Works on partly filled nodes, as free() accepts the nulls left from zeroing. The pointers aren't
// reset, so call it once per node.
void free_node_content(sr_node_t *node)
{
    free(node->name);
    free(node->module_name);
    // string_val stands for the other text members too, as they share the union's storage; for a
    // number these bytes must not be freed.
    if (sr07_text_type(node->type))
        free(node->data.string_val);
    for (sr_node_t *child = node->first_child; child;) {
        sr_node_t *next = child->next;
        sr_free_tree(child);
        child = next;
    }
}

// Builds the path from the root down by recursion, naming the module at the top and wherever it
// changes, for example /ex:box/item[name='a']/size.
std::string instance_path(const lyd_node *node)
{
    const lyd_node *parent = lyd_parent(node);
    std::string path = parent ? instance_path(parent) : std::string();
    path += '/';
    if (!parent || parent->schema->module != node->schema->module)
        path += std::string(node->schema->module->name) + ":";
    path += node->schema->name;
    if (node->schema->nodetype == LYS_LIST) {
        // libyang keeps the keys in front of a list entry's other children, so the loop can end at
        // the first child that isn't one.
        for (const lyd_node *key = lyd_child(node); key && (key->schema->flags & LYS_KEY);
             key = key->next) {
            const char *value = lyd_get_value(key);
            // A value with an apostrophe is put in double quotes, since XPath literals have no
            // escapes.
            const char quote = strchr(value, '\'') ? '"' : '\'';
            path += std::string("[") + key->schema->name + "=" + quote + value + quote + "]";
        }
    }
    return path;
}

// --- callback threads --------------------------------------------------------

worker_pool::worker_pool(unsigned n) : size_(n) {}

// The threads use the pool's members, so they must have ended before those are destroyed.
worker_pool::~worker_pool() { stop(); }

// Checking stopping_ and queueing happen under one lock, so an accepted job is in the queue before
// stop() can set the flag.
bool worker_pool::post(std::function<void()> job)
{
    {
        std::lock_guard lock(m_);
        if (stopping_)
            return false;
        jobs_.push_back(std::move(job));
        // Started with the first job, after the plug-ins have been loaded:
        // a dlopen while other threads run costs every one of them a TLB
        // flush for each mapping it makes.
        while (threads_.size() < size_)
            threads_.emplace_back([this] { run(); });
    }
    cv_.notify_one();
    return true;
}

// Must not be called from a job, as that thread would then join itself. A second call finds no
// threads left, so the destructor may follow an explicit stop().
void worker_pool::stop()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_);
        stopping_ = true;
        threads.swap(threads_);
    }
    cv_.notify_all();
    // Joined without the mutex, which the threads need in order to take the remaining jobs and
    // leave.
    for (auto &t : threads)
        if (t.joinable())
            t.join();
}

void worker_pool::run()
{
    callback_thread = true;
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_);
            cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // Reached with an empty queue only when stopping. While jobs remain, the thread goes
            // on taking them, so stop() drains the queue.
            if (jobs_.empty())
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        try {
            // Runs without the lock, so other threads can take jobs and a job may post another. An
            // exception leaving the thread function would end the process, hence the catch.
            job();
        } catch (...) {
            log(level::err, "A callback job failed (out of memory).");
        }
    }
}

bool in_callback() { return callback_thread; }

// Expects a time that isn't negative. 2500 ms gives "2", then ".500" cut to ".5", so "2.5 s"; 50
// ms gives "0.05 s".
std::string seconds_text(std::chrono::milliseconds ms)
{
    const auto n = ms.count();
    std::string text = std::to_string(n / 1000);
    if (n % 1000) {
        char frac[8];
        snprintf(frac, sizeof frac, ".%03d", static_cast<int>(n % 1000));
        std::string f = frac;
        // Stops at the latest at the first non-zero digit, which exists because the remainder
        // isn't 0.
        while (f.back() == '0')
            f.pop_back();
        text += f;
    }
    return text + " s";
}

} // namespace srh
