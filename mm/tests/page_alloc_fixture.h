// Test fixture: a zone of the test's own, made of order-10 blocks borrowed from the real
// allocator, with its own statistics deltas and per-CPU list set. Blocks are handed to the
// zone's buddy lists with the same free path the allocator uses; at the end every page is
// taken back out (so the zone's free count returns to 0) and the blocks go back to the
// real allocator.
#pragma once
#include "mm/internal.h"
#include <orvex/cpumask.h>
#include <orvex/string.h>

// A per-CPU pointer under which the running processor's copy is obj itself.
template <typename T> static inline T *as_this_cpu(T *obj)
{
	return (T *)((unsigned long)obj - this_cpu_read(this_cpu_off));
}

struct test_zone {
	static constexpr int MAX_BLOCKS = 4;

	struct zone zone;
	struct per_cpu_zonestat stats;
	struct per_cpu_pages pcp;
	struct page *blocks[MAX_BLOCKS];
	int saved_mt[MAX_BLOCKS][2];
	int nr_blocks;

	// Borrows n order-10 blocks; false when the allocator could not give them.
	bool init(int n)
	{
		memset(this, 0, sizeof(*this));
		zone.zone_pgdat = NODE_DATA(0);
		zone.name = "test";
		spin_lock_init(&zone.lock);
		for (unsigned int o = 0; o < NR_PAGE_ORDERS; o++)
			for (int t = 0; t < MIGRATE_TYPES; t++)
				INIT_LIST_HEAD(&zone.free_area[o].free_list[t]);
		per_cpu_pages_init(&pcp, &stats);
		zone.per_cpu_pageset = as_this_cpu(&pcp);
		zone.per_cpu_zonestats = as_this_cpu(&stats);

		unsigned long lo = ~0UL, hi = 0;
		for (nr_blocks = 0; nr_blocks < n; nr_blocks++) {
			struct page *page = alloc_pages(GFP_KERNEL, MAX_PAGE_ORDER);
			if (!page) {
				fini();
				return false;
			}
			blocks[nr_blocks] = page;
			unsigned long pfn = page_to_pfn(page);
			saved_mt[nr_blocks][0] = (int)get_pfnblock_flags_mask(page, pfn, MIGRATETYPE_MASK);
			saved_mt[nr_blocks][1] =
				(int)get_pfnblock_flags_mask(page, pfn + 512, MIGRATETYPE_MASK);
			lo = min(lo, pfn);
			hi = max(hi, pfn + MAX_ORDER_NR_PAGES);
		}
		zone.zone_start_pfn = lo;
		zone.spanned_pages = hi - lo;
		zone.present_pages = hi - lo;
		__atomic_store_n(&zone.managed_pages.counter, (long)(n * MAX_ORDER_NR_PAGES),
				 __ATOMIC_RELAXED);
		return true;
	}

	unsigned long pfn(int block, unsigned long offset) const
	{
		return page_to_pfn(blocks[block]) + offset;
	}
	struct page *page(int block, unsigned long offset) const
	{
		return pfn_to_page(pfn(block, offset));
	}

	// Types the two page blocks of a borrowed block.
	void set_types(int block, int mt0, int mt1)
	{
		set_pfnblock_flags_mask(page(block, 0), (unsigned long)mt0, pfn(block, 0),
					MIGRATETYPE_MASK);
		set_pfnblock_flags_mask(page(block, 512), (unsigned long)mt1, pfn(block, 512),
					MIGRATETYPE_MASK);
	}

	int type_of(int block, unsigned long offset) const
	{
		return (int)get_pfnblock_flags_mask(page(block, offset), pfn(block, offset),
						    MIGRATETYPE_MASK);
	}

	// Frees [offset, offset + 2^order) of a block into the zone, as the buddy free path
	// does after the free-time checks.
	void give(int block, unsigned long offset, unsigned int order, fpi_t fpi = FPIF_NONE)
	{
		struct page *p = page(block, offset);
		for (unsigned long i = 0; i < (1UL << order); i++)
			clean(p + i);
		int mt = type_of(block, offset);
		spin_lock(&zone.lock);
		__free_one_page(p, pfn(block, offset), &zone, order, mt, fpi);
		spin_unlock(&zone.lock);
	}

	long nr_free_pages() const
	{
		return __atomic_load_n(&zone.vm_stat[NR_FREE_PAGES].counter, __ATOMIC_RELAXED) +
		       stats.vm_stat_diff[NR_FREE_PAGES];
	}

	// Free pages counted from the free lists themselves.
	unsigned long listed_pages() const
	{
		unsigned long sum = 0;
		for (unsigned int o = 0; o < NR_PAGE_ORDERS; o++)
			for (int t = 0; t < MIGRATE_TYPES; t++)
				sum += list_count_nodes(&zone.free_area[o].free_list[t]) << o;
		return sum;
	}

	unsigned long nr_listed(unsigned int order, int mt) const
	{
		return list_count_nodes(&zone.free_area[order].free_list[mt]);
	}

	struct page *first(unsigned int order, int mt)
	{
		return list_first_entry_or_null(&zone.free_area[order].free_list[mt], struct page,
						buddy_list);
	}
	struct page *last(unsigned int order, int mt)
	{
		struct list_head *head = &zone.free_area[order].free_list[mt];
		return list_empty(head) ? nullptr : list_last_entry(head, struct page, buddy_list);
	}

	// Takes every free page back out of the zone and returns the blocks.
	void fini()
	{
		spin_lock(&zone.lock);
		for (int mt = 0; mt < MIGRATE_TYPES; mt++)
			while (__rmqueue_smallest(&zone, 0, mt))
				;
		spin_unlock(&zone.lock);
		for (int b = 0; b < nr_blocks; b++) {
			struct page *head = blocks[b];
			for (unsigned long i = 0; i < MAX_ORDER_NR_PAGES; i++)
				clean(head + i);
			set_types(b, saved_mt[b][0], saved_mt[b][1]);
			set_page_count(head, 1);
			__free_pages(head, MAX_PAGE_ORDER);
		}
		nr_blocks = 0;
	}

	static void clean(struct page *p)
	{
		p->flags &= ZONES_MASK << ZONES_PGSHIFT;
		p->page_type = PAGE_TYPE_NONE;
		p->private_ = 0;
		p->mapping = nullptr;
		p->memcg_data = 0;
		INIT_LIST_HEAD(&p->lru);
		set_page_count(p, 0);
	}
};

// The running processor's real list set of a zone, replaced for the length of a test by one
// the test sizes itself.
struct pcp_swap {
	struct zone *zone;
	struct per_cpu_pages *saved;
	struct per_cpu_pages pcp;
	struct per_cpu_zonestat unused;

	pcp_swap(struct zone *z, int batch, int high_min, int high_max) : zone(z)
	{
		saved = z->per_cpu_pageset;
		per_cpu_pages_init(&pcp, &unused);
		pcp.batch = batch;
		pcp.high_min = high_min;
		pcp.high_max = high_max;
		pcp.high = high_min;
		z->per_cpu_pageset = as_this_cpu(&pcp);
	}
	~pcp_swap()
	{
		drain_pages_zone((unsigned int)smp_processor_id(), zone);
		zone->per_cpu_pageset = saved;
	}
	pcp_swap(const pcp_swap &) = delete;
	pcp_swap &operator=(const pcp_swap &) = delete;
};
