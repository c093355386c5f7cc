// The placement of the kernel's big regions, randomised when the loader asks for it.
#pragma once
#include <orvex/types.h>

// Where the direct map, the vmalloc area and the page-descriptor array go.
struct kaslr_layout {
	unsigned long base[3];
	u64 physmem_end;
};

__BEGIN_DECLS
extern u64 physmem_end;
void kernel_randomize_memory(void);
// The layout that one seed of the generator gives.
void kaslr_place_regions(u64 seed, struct kaslr_layout *out);
__END_DECLS
