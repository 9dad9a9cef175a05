// Makes the benchmark process look like a host of a given size: a number of
// MiB of touched heap and a number of idle threads. Creating a child costs
// what the parent is, so the key tool's start is measured against both.
#pragma once

#include <stddef.h>

namespace bench {

// Grows or shrinks the touched memory to `mib` MiB (private anonymous
// memory in 4 KiB pages, every page written) and the idle threads to
// `threads`.
void shape_host(size_t mib, int threads);

// The resident set size of this process in KiB, from /proc/self/status.
long resident_kib();

} // namespace bench
