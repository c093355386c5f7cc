// Memory remapping, a kernel mapping of memory-like physical ranges, and device memory's page
// map: what the descriptor-array code reads of it.
#pragma once
#include <orvex/range.h>
#include <orvex/types.h>

struct device;

// Mapping types tried in this order; the encryption flags go to the architecture's RAM test.
constexpr unsigned long MEMREMAP_WB = 1;
constexpr unsigned long MEMREMAP_WT = 2;
constexpr unsigned long MEMREMAP_WC = 4;
constexpr unsigned long MEMREMAP_ENC = 8;
constexpr unsigned long MEMREMAP_DEC = 16;

__BEGIN_DECLS
void *memremap(resource_size_t offset, size_t size, unsigned long flags);
void memunmap(void *addr);
void *devm_memremap(struct device *dev, resource_size_t offset, size_t size, unsigned long flags);
void devm_memunmap(struct device *dev, void *addr);
__END_DECLS

struct dev_pagemap {
	unsigned long vmemmap_shift; // compound pages of 2^vmemmap_shift pages
	int nr_range;                // ranges set up so far; ranges[nr_range] is being added
	struct range *ranges;
};

static inline unsigned long pgmap_vmemmap_nr(const struct dev_pagemap *pgmap)
{
	return 1UL << pgmap->vmemmap_shift;
}
