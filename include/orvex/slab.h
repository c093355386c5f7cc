// The general kernel heap: allocation flags and the kmalloc family.
#pragma once
#include <orvex/types.h>

// Ordinary allocation: may sleep, do I/O and filesystem calls, and reclaim memory.
constexpr gfp_t GFP_KERNEL = 0xcc0;
// Never sleeps; may use the emergency reserves.
constexpr gfp_t GFP_ATOMIC = 0x820;
// Never sleeps and takes no reserves; may only wake background reclaim.
constexpr gfp_t GFP_NOWAIT = 0x800;

__BEGIN_DECLS
void *__kmalloc_noprof(size_t size, gfp_t flags);
// NULL is allowed.
void kfree(const void *objp);
// A new copy of s, or NULL for a NULL s or when out of memory.
char *kstrdup(const char *s, gfp_t gfp);
// A new copy of len bytes at src, or NULL.
void *kmemdup_noprof(const void *src, size_t len, gfp_t gfp);
__END_DECLS

// At least size bytes of uninitialised memory, or NULL.
static inline void *kmalloc(size_t size, gfp_t flags)
{
	return __kmalloc_noprof(size, flags);
}

static inline void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
	return kmemdup_noprof(src, len, gfp);
}
