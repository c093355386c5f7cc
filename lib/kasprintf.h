// The allocator behind the allocated-string helpers, replaceable by their tests (to make a
// chosen allocation fail and to see what is freed).
#pragma once
#include <orvex/types.h>

struct kasprintf_allocator {
	void *(*alloc)(size_t size, gfp_t gfp, unsigned long caller);
	void (*free)(const void *p);
};

extern struct kasprintf_allocator kasprintf_allocator;
