// What the parts of the page allocator share: the free-list, per-CPU-list and page-block
// helpers, the descriptor checks and the state the parts read together. Private to mm/.
#pragma once
#include "mm/internal.h"
#include <orvex/bug.h>
#include <orvex/cpumask.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/math.h>
#include <orvex/mutex.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/sched.h>
#include <orvex/sprintf.h>
#include <orvex/start_kernel.h>
#include <orvex/string.h>
#include <asm/page_64.h>
#include <asm/stacktrace.h>

// The list set and statistics every zone shares until it gets per-CPU ones of its own.
DECLARE_PER_CPU(struct per_cpu_pages, boot_pageset);
DECLARE_PER_CPU(struct per_cpu_zonestat, boot_zonestats);

extern struct mutex pcpu_drain_mutex;

// Bit 1 of memcg_data: the page is charged as kernel memory.
constexpr unsigned long MEMCG_DATA_KMEM = 0x2;

// The zonelist sequence: odd while the zonelists are rebuilt.
extern spinlock_t zonelist_update_lock;
extern unsigned int zonelist_update_seq;

// The failure report: at most one per 10 seconds.
extern struct ratelimit_state nopage_rs;

// Indexed by the requested type (unmovable, movable, reclaimable), in order of preference.
constexpr int fallbacks[MIGRATE_PCPTYPES][MIGRATE_PCPTYPES - 1] = {
	{ MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE },
	{ MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE },
	{ MIGRATE_UNMOVABLE, MIGRATE_MOVABLE },
};
static_assert(MIGRATE_UNMOVABLE == 0 && MIGRATE_MOVABLE == 1 && MIGRATE_RECLAIMABLE == 2);

__always_inline struct task_struct *current_task() { return get_current(); }

// ---------------------------------------------------------------------------------------
// Page-block flags: four bits per block in the section's usage record.

__always_inline unsigned long *pageblock_word(unsigned long pfn, unsigned int *bitidx)
{
	if (pfn >= PHYSMEM_END_PFN)
		return nullptr;
	struct mem_section *ms = __pfn_to_section(pfn);
	if (!ms || !ms->usage)
		return nullptr;
	*bitidx = (unsigned int)((pfn >> pageblock_order) & 15) * NR_PAGEBLOCK_BITS;
	return &ms->usage->pageblock_flags[(pfn >> (pageblock_order + 4)) & 3];
}

__always_inline int get_pfnblock_migratetype(const struct page *page, unsigned long pfn)
{
	return (int)get_pfnblock_flags_mask(page, pfn, MIGRATETYPE_MASK);
}

__always_inline int get_pageblock_migratetype(const struct page *page)
{
	return get_pfnblock_migratetype(page, page_to_pfn(page));
}

// ---------------------------------------------------------------------------------------
// Free lists

__always_inline void set_buddy_order(struct page *page, unsigned int order)
{
	page->private_ = order;
	__SetPageBuddy(page);
}

__always_inline unsigned int buddy_order(const struct page *page)
{
	return (unsigned int)page->private_;
}

__always_inline bool free_area_empty(const struct free_area *area, int migratetype)
{
	return list_empty(&area->free_list[migratetype]);
}

// Account nr free pages (possibly negative) of type migratetype.
__always_inline void account_freepages(struct zone *zone, long nr_pages, int migratetype)
{
	if (is_migrate_isolate(migratetype))
		return;
	__mod_zone_page_state(zone, NR_FREE_PAGES, nr_pages);
	if (is_migrate_highatomic(migratetype))
		zone->nr_free_highatomic += nr_pages;
}

__always_inline void __add_to_free_list(struct page *page, struct zone *zone, unsigned int order,
					int migratetype, bool tail) __requires_lock(zone->lock)
{
	struct free_area *area = &zone->free_area[order];
	if (tail)
		list_add_tail(&page->buddy_list, &area->free_list[migratetype]);
	else
		list_add(&page->buddy_list, &area->free_list[migratetype]);
	area->nr_free++;
}

__always_inline void move_to_free_list(struct page *page, struct zone *zone, unsigned int order,
				       int old_mt, int new_mt) __requires_lock(zone->lock)
{
	struct free_area *area = &zone->free_area[order];
	list_move_tail(&page->buddy_list, &area->free_list[new_mt]);
	account_freepages(zone, -(1L << order), old_mt);
	account_freepages(zone, 1L << order, new_mt);
}

__always_inline void __del_page_from_free_list(struct page *page, struct zone *zone,
					       unsigned int order, int) __requires_lock(zone->lock)
{
	list_del(&page->buddy_list);
	__ClearPageBuddy(page);
	page->private_ = 0;
	zone->free_area[order].nr_free--;
}

__always_inline void del_page_from_free_list(struct page *page, struct zone *zone,
					     unsigned int order, int migratetype) __requires_lock(zone->lock)
{
	__del_page_from_free_list(page, zone, order, migratetype);
	account_freepages(zone, -(1L << order), migratetype);
}

__always_inline struct page *get_page_from_free_area(struct free_area *area, int migratetype)
{
	return list_first_entry_or_null(&area->free_list[migratetype], struct page, buddy_list);
}

// The buddy is mergeable when it heads a free block of the same order in the same zone.
__always_inline bool page_is_buddy(const struct page *page, const struct page *buddy,
				   unsigned int order)
{
	if (!PageBuddy(buddy) || buddy_order(buddy) != order)
		return false;
	return page_zonenum(page) == page_zonenum(buddy);
}

// Splits a block of order high taken from a list down to order low, putting each upper half
// at the head of the list of its order; returns the pages that went back.
inline unsigned long expand(struct zone *zone, struct page *page, unsigned int low, unsigned int high,
		     int migratetype) __requires_lock(zone->lock)
{
	unsigned long size = 1UL << high;
	unsigned long nr_added = 0;

	while (high > low) {
		high--;
		size >>= 1;
		__add_to_free_list(&page[size], zone, high, migratetype, false);
		set_buddy_order(&page[size], high);
		nr_added += size;
	}
	return nr_added;
}

inline void page_del_and_expand(struct zone *zone, struct page *page, unsigned int low,
			 unsigned int high, int migratetype) __requires_lock(zone->lock)
{
	long nr_pages = 1L << high;
	__del_page_from_free_list(page, zone, high, migratetype);
	long nr_added = (long)expand(zone, page, low, high, migratetype);
	account_freepages(zone, -nr_pages + nr_added, migratetype);
}

// ---------------------------------------------------------------------------------------
// Per-CPU lists

__always_inline bool pcp_allowed_order(unsigned int order)
{
	return order <= PAGE_ALLOC_COSTLY_ORDER || order == pageblock_order;
}

__always_inline int order_to_pindex(int migratetype, unsigned int order)
{
	if (order > PAGE_ALLOC_COSTLY_ORDER)
		return NR_LOWORDER_PCP_LISTS + (migratetype == MIGRATE_MOVABLE);
	return (int)(MIGRATE_PCPTYPES * order) + migratetype;
}

__always_inline unsigned int pindex_to_order(int pindex)
{
	return pindex < NR_LOWORDER_PCP_LISTS ? (unsigned int)(pindex / MIGRATE_PCPTYPES)
					      : pageblock_order;
}

__always_inline struct per_cpu_pages *this_pcp(struct zone *zone)
{
	return this_cpu_ptr(zone->per_cpu_pageset);
}

// ---------------------------------------------------------------------------------------
// Descriptor checks

inline const char *page_bad_reason(struct page *page, unsigned long flags)
{
	const char *reason = nullptr;

	if (page->page_type != PAGE_TYPE_NONE)
		reason = "nonzero mapcount";
	if (page->mapping)
		reason = "non-NULL mapping";
	if (page_ref_count(page))
		reason = "nonzero _refcount";
	if (page->flags & flags) {
		if (flags == PAGE_FLAGS_CHECK_AT_PREP)
			reason = "PAGE_FLAGS_CHECK_AT_PREP flag(s) set";
		else
			reason = "PAGE_FLAGS_CHECK_AT_FREE flag(s) set";
	}
	if (page->memcg_data)
		reason = "page still charged to cgroup";
	if ((page->compound_head & 0xffffff800000007cUL) == 0xdead000000000040UL)
		reason = "page_pool leak";
	return reason;
}

__always_inline bool page_expected_state(struct page *page, unsigned long check_flags)
{
	if (unlikely(page->page_type != PAGE_TYPE_NONE))
		return false;
	if (unlikely(page->mapping || page_ref_count(page) || (page->flags & check_flags) ||
		     page->memcg_data))
		return false;
	if (unlikely((page->compound_head & 0xffffff800000007cUL) == 0xdead000000000040UL))
		return false;
	return true;
}

// The free-time page check: true, after the report, when the page is not fit to be freed.
inline bool free_page_is_bad_report(struct page *page)
{
	if (likely(page_expected_state(page, PAGE_FLAGS_CHECK_AT_FREE)))
		return false;
	bad_page(page, page_bad_reason(page, PAGE_FLAGS_CHECK_AT_FREE));
	return true;
}

inline bool check_new_pages(struct page *page, unsigned int order)
{
	if (!READ_ONCE(check_pages_enabled))
		return false;
	for (unsigned long i = 0; i < (1UL << order); i++)
		if (check_new_page(page + i))
			return true;
	return false;
}

inline void clear_pages(struct page *page, unsigned int order)
{
	for (unsigned long i = 0; i < (1UL << order); i++)
		clear_page(page_address(page + i));
}

// The pages that the report has shown in the current window, and the ones it suppressed.
extern unsigned long bad_page_resume;
extern unsigned long bad_page_nr_shown;
extern unsigned long bad_page_nr_unshown;

inline void dump_bad_page(struct page *page, const char *reason)
{
	pr_alert("page: refcount:%d mapcount:%d mapping:%p index:%#lx pfn:%#lx\n",
		 page_ref_count(page), (int)page->page_type + 1, (void *)page->mapping,
		 page->index, page_to_pfn(page));
	pr_alert("flags: %#lx(zone %u)\n", page->flags, (unsigned int)page_zonenum(page));
	pr_alert("page dumped because: %s\n", reason);
}


extern "C" void print_modules(void);
extern "C" int preempt_count(void);

// The refill size for one empty list, adapting to consecutive allocations.
inline int nr_pcp_alloc(struct per_cpu_pages *pcp, struct zone *zone, unsigned int order)
{
	int base = READ_ONCE(pcp->batch);
	int high_min = READ_ONCE(pcp->high_min);
	int high_max = READ_ONCE(pcp->high_max);
	int high = pcp->high = clamp(pcp->high, high_min, high_max);

	if (unlikely(high < base))
		return 1;

	int batch = order ? base : (base << pcp->alloc_factor);

	// Consecutive allocations raise the high mark so that the next frees stay cached.
	if (high_min != high_max && !test_bit(ZONE_BELOW_HIGH, &zone->flags))
		high = pcp->high = min(high + batch, high_max);

	if (!order) {
		int max_nr_alloc = max(high - pcp->count - base, base);
		if (batch <= max_nr_alloc && pcp->alloc_factor < CONFIG_PCP_BATCH_SCALE_MAX)
			pcp->alloc_factor++;
		batch = min(batch, max_nr_alloc);
	}
	if (batch > 1)
		batch = max(batch >> order, 2);
	return batch;
}

// Scoped constraints of the current task.
inline gfp_t current_gfp_context(gfp_t flags)
{
	unsigned int pflags = READ_ONCE(current_task()->flags);

	if (unlikely(pflags & (PF_MEMALLOC_NOIO | PF_MEMALLOC_NOFS | PF_MEMALLOC_PIN))) {
		if (pflags & PF_MEMALLOC_NOIO)
			flags &= ~(__GFP_IO | __GFP_FS);
		else if (pflags & PF_MEMALLOC_NOFS)
			flags &= ~__GFP_FS;
		if (pflags & PF_MEMALLOC_PIN)
			flags &= ~__GFP_MOVABLE;
	}
	return flags;
}

__always_inline int gfp_migratetype(gfp_t flags)
{
	if (unlikely(page_group_by_mobility_disabled))
		return MIGRATE_UNMOVABLE;
	return (int)((flags & GFP_MOVABLE_MASK) >> GFP_MOVABLE_SHIFT);
}

// Real-time and deadline tasks (priority below 100) may use part of the min reserve. The
// scheduler is not built: no task has such a priority yet.
__always_inline bool task_is_realtime(const struct task_struct *) { return false; }

__always_inline bool in_task(void)
{
	return !((unsigned int)preempt_count() & 0x1fff00);
}

