// Boot-memory allocator: memory handed out before the page allocator runs.
#pragma once
#include <orvex/types.h>

__BEGIN_DECLS
// Zeroed memory in the direct map, aligned to align, or NULL.
void *memblock_alloc(size_t size, size_t align);
// Returns a range obtained from memblock_alloc before the page allocator runs.
void memblock_free(void *ptr, size_t size);
__END_DECLS
