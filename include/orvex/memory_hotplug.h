// Memory hot-plug as the architecture sees it: the parameters of an addition and the calls
// between the generic code and the architecture.
#pragma once
#include <orvex/types.h>
#include <asm/pgtable_types.h>

struct vmem_altmap;
struct dev_pagemap;
struct notifier_block;

// Events of the memory notifier chain.
enum {
	MEM_ONLINE = 1,
	MEM_GOING_OFFLINE = 2,
	MEM_OFFLINE = 4,
	MEM_GOING_ONLINE = 8,
	MEM_CANCEL_ONLINE = 16,
	MEM_CANCEL_OFFLINE = 32,
};

struct mhp_params {
	struct vmem_altmap *altmap;
	pgprot_t pgprot;            // protection of the direct map
	struct dev_pagemap *pgmap;  // set for device memory
};

__BEGIN_DECLS
int __add_pages(int nid, unsigned long start_pfn, unsigned long nr_pages, struct mhp_params *params);
void __remove_pages(unsigned long start_pfn, unsigned long nr_pages, struct vmem_altmap *altmap);

int arch_add_memory(int nid, u64 start, u64 size, struct mhp_params *params);
int add_pages(int nid, unsigned long start_pfn, unsigned long nr_pages, struct mhp_params *params);
void arch_remove_memory(u64 start, u64 size, struct vmem_altmap *altmap);
void vmemmap_free(unsigned long start, unsigned long end, struct vmem_altmap *altmap);
unsigned long memory_block_size_bytes(void);
// Callers told of memory going on- and offline, highest priority first.
int register_memory_notifier(struct notifier_block *nb);
int set_memory_block_size_order(unsigned int order);
__END_DECLS
