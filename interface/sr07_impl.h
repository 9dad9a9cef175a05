/*
 * Facts of sysrepo 0.7 that every implementation of interface/sysrepo.h
 * needs alike (the project's host and the tests' recording fake): the texts
 * of sr_strerror, which value types hold a heap text that the free
 * functions release, and the release of values and trees made with malloc.
 */
#ifndef COFFERBOX_INTERFACE_SR07_IMPL_H
#define COFFERBOX_INTERFACE_SR07_IMPL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdlib.h>

#include <sysrepo.h>

static inline const char *sr07_error_text(int err_code)
{
    static const char *const texts[] = {
        "Operation succeeded",
        "Invalid argument",
        "Out of memory",
        "Item not found",
        "Sysrepo-internal error",
        "Initialization failed",
        "Input/output error",
        "The peer disconnected",
        "Malformed message",
        "Operation not supported",
        "Requested schema model is not known",
        "Request contains unknown element",
        "Validation of the changes failed",
        "The operation failed",
        "The item already exists",
        "The item expected to exist is missing",
        "Operation not authorized",
        "Invalid username",
        "Requested resource is already locked",
        "Timeout has expired",
        "Sysrepo Engine restart is needed",
        "Sysrepo client library versions are not compatible",
    };
    if (err_code < 0 || (size_t)err_code >= sizeof texts / sizeof texts[0])
        return "Unknown error";
    return texts[err_code];
}

/* True for the types whose data is a text owned by the value. */
static inline bool sr07_text_type(sr_type_t type)
{
    switch (type) {
    case SR_BINARY_T:
    case SR_BITS_T:
    case SR_ENUM_T:
    case SR_IDENTITYREF_T:
    case SR_INSTANCEID_T:
    case SR_STRING_T:
    case SR_ANYXML_T:
    case SR_ANYDATA_T:
        return true;
    default:
        return false;
    }
}

/* Releases what `value` owns, not the value itself. */
static inline void sr07_free_val_content(sr_val_t *value)
{
    free(value->xpath);
    if (sr07_text_type(value->type))
        free(value->data.string_val);
}

/* Releases `value` with what it owns; nothing for null. */
static inline void sr07_free_val(sr_val_t *value)
{
    if (!value)
        return;
    sr07_free_val_content(value);
    free(value);
}

/* Releases the array of `count` values with what they own; nothing for null. */
static inline void sr07_free_values(sr_val_t *values, size_t count)
{
    if (!values)
        return;
    for (size_t i = 0; i < count; ++i)
        sr07_free_val_content(&values[i]);
    free(values);
}

/* Releases `tree`: its children through sr_free_tree, then its texts and
 * the node itself; nothing for null. */
static inline void sr07_free_tree(sr_node_t *tree)
{
    if (!tree)
        return;
    for (sr_node_t *child = tree->first_child; child;) {
        sr_node_t *next = child->next;
        sr_free_tree(child);
        child = next;
    }
    free(tree->name);
    free(tree->module_name);
    if (sr07_text_type(tree->type))
        free(tree->data.string_val);
    free(tree);
}

#endif
