// The functions that the host library exports: the sysrepo 0.7 interface
// and the host side of sr_host.h. Everything else stays hidden.
#pragma once

#define SRH_EXPORT extern "C" __attribute__((visibility("default")))
