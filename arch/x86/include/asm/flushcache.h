// Copies towards persistent memory that leave no dirty cache line of the destination, and
// the write-back of a range of cache lines. Callers issue the fence.
#pragma once
#include <orvex/types.h>

extern "C" {

void clean_cache_range(void *addr, size_t size);
void arch_wb_cache_pmem(void *addr, size_t size);
void __memcpy_flushcache(void *dst, const void *src, size_t size);

} // extern "C"
