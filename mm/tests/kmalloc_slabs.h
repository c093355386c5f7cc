// Test helper: the slabs of every kmalloc cache, added up; a leak of even one small object
// per round of a long loop shows as many more.
#pragma once
#include "mm/slab.h"

inline long kmalloc_slabs()
{
	long n = 0;
	for (auto &type : kmalloc_caches)
		for (struct kmem_cache *s : type)
			if (s && s->node[0])
				n += atomic_long_read(&s->node[0]->nr_slabs);
	return n;
}
