// Stubs standing in until the memory core, the general heap, virtual memory and the page
// cache are built. The heap hands out boot memory that is never given back; everything else
// does nothing.
#include <orvex/memblock.h>
#include <orvex/types.h>

extern "C" {

// Before the heap exists every allocation flag is allowed through unchanged.
gfp_t gfp_allowed_mask = 0x1ffffff;
void *high_memory;

void setup_initial_init_mm(void *, void *, void *, void *) {}
bool movable_node_is_enabled(void) { return false; }
void mm_core_init(void) {}
void kmem_cache_init_late(void) {}
void setup_per_cpu_pageset(void) {}
void init_mm_internals(void) {}
void page_alloc_init_late(void) {}
void anon_vma_init(void) {}
void pagecache_init(void) {}
// The slab allocator does not exist: boot-time users take boot memory instead.
bool slab_is_available(void) { return false; }

// The general heap stand-in: zeroed boot memory (the boot allocator's memory is never reused)
// with the heap's minimum alignment; freeing keeps the memory.
void *__kmalloc_noprof(size_t size, gfp_t) { return memblock_alloc(size ? size : 1, 16); }
void kfree(const void *) {}

} // extern "C"
