// Device memory's page map: what the descriptor-array code reads of it.
#pragma once
#include <orvex/types.h>

// A physical range [start, end], inclusive.
struct range {
	u64 start;
	u64 end;
};

struct dev_pagemap {
	unsigned long vmemmap_shift; // compound pages of 2^vmemmap_shift pages
	int nr_range;                // ranges set up so far; ranges[nr_range] is being added
	struct range *ranges;
};

static inline unsigned long pgmap_vmemmap_nr(const struct dev_pagemap *pgmap)
{
	return 1UL << pgmap->vmemmap_shift;
}
