// The plug-in's view of its host: sysrepo 0.7's C interface, either the
// project's own declaration (interface/) or, with COFFERBOX_SYSTEM_SYSREPO,
// an installed release's headers: <sysrepo.h>, and <sysrepo/plugins.h> for
// the log level bytes. The headers of 0.7.0 to 0.7.3 carry no extern "C"
// guards, hence the wrapping.
#pragma once

#include <cstddef>

extern "C" {
#include <sysrepo.h>
#include <sysrepo/plugins.h>
}

#ifndef CF_SR_PATCH
#define CF_SR_PATCH 4
#endif

// The plug-in is a binary drop-in: the records it fills and reads must have
// the host's exact layout and the type numbers of the selected release.
namespace cf::layout {
constexpr size_t ptr = sizeof(void *);
constexpr size_t data_align = alignof(sr_data_t);
constexpr size_t round_up(size_t n, size_t a) { return (n + a - 1) / a * a; }

static_assert(sizeof(sr_data_t) == 8, "sr_data_t is an 8-byte union");
static_assert(sizeof(sr_type_t) == 4, "sr_type_t is a 4-byte enum");
static_assert(offsetof(sr_val_t, _sr_mem) == 0);
static_assert(offsetof(sr_val_t, xpath) == ptr);
static_assert(offsetof(sr_val_t, type) == 2 * ptr);
static_assert(offsetof(sr_val_t, dflt) == 2 * ptr + 4);
static_assert(offsetof(sr_val_t, data) == round_up(2 * ptr + 5, data_align));
static_assert(sizeof(sr_val_t) == offsetof(sr_val_t, data) + 8);

static_assert(offsetof(sr_node_t, _sr_mem) == 0);
static_assert(offsetof(sr_node_t, name) == ptr);
static_assert(offsetof(sr_node_t, type) == 2 * ptr);
static_assert(offsetof(sr_node_t, dflt) == 2 * ptr + 4);
static_assert(offsetof(sr_node_t, data) == offsetof(sr_val_t, data));
static_assert(offsetof(sr_node_t, module_name) == offsetof(sr_node_t, data) + 8);
static_assert(offsetof(sr_node_t, parent) == offsetof(sr_node_t, module_name) + ptr);
static_assert(offsetof(sr_node_t, next) == offsetof(sr_node_t, parent) + ptr);
static_assert(offsetof(sr_node_t, prev) == offsetof(sr_node_t, next) + ptr);
static_assert(offsetof(sr_node_t, first_child) == offsetof(sr_node_t, prev) + ptr);
static_assert(offsetof(sr_node_t, last_child) == offsetof(sr_node_t, first_child) + ptr);
static_assert(sizeof(sr_node_t) == round_up(offsetof(sr_node_t, last_child) + ptr, data_align));

#if defined(__x86_64__)
static_assert(sizeof(sr_val_t) == 32 && offsetof(sr_val_t, data) == 24);
static_assert(sizeof(sr_node_t) == 80 && offsetof(sr_node_t, last_child) == 72);
#endif
// The device: 32-bit MIPS (o32), where the 8-byte union is 8-aligned.
#if defined(__mips__) && _MIPS_SIM == _ABIO32
static_assert(sizeof(sr_val_t) == 24 && offsetof(sr_val_t, data) == 16);
static_assert(sizeof(sr_node_t) == 48 && offsetof(sr_node_t, module_name) == 24 &&
              offsetof(sr_node_t, last_child) == 44);
#endif

static_assert(SR_ERR_OK == 0 && SR_ERR_NOMEM == 2 && SR_ERR_INTERNAL == 4 && SR_ERR_IO == 6 &&
              SR_ERR_UNSUPPORTED == 9 && SR_ERR_TIME_OUT == 19);
static_assert(SR_DS_STARTUP == 0 && SR_DS_RUNNING == 1);
static_assert(SR_SUBSCR_DEFAULT == 0 && SR_SUBSCR_CTX_REUSE == 1 && SR_EDIT_DEFAULT == 0);
#if CF_SR_PATCH >= 5
static_assert(SR_BINARY_T == 7 && SR_IDENTITYREF_T == 12 && SR_STRING_T == 18 && SR_UINT32_T == 21);
#else
static_assert(SR_BINARY_T == 6 && SR_IDENTITYREF_T == 11 && SR_STRING_T == 17 && SR_UINT32_T == 20);
#endif
} // namespace cf::layout
