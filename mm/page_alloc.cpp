// The buddy page allocator.
//
// Free memory is kept per zone in power-of-two blocks of orders 0 to 10, one free list per
// order and migrate type; a freed block merges with its free buddy as far as it can, an
// allocation splits the smallest fitting block. Each processor keeps a small cache of
// blocks of orders 0 to 3 and 9 per zone, refilled and drained in batches, so that most
// allocations and frees avoid the zone lock. Page blocks of 512 pages carry a migrate type
// so that unmovable, reclaimable and movable pages stay grouped; a request whose type has
// nothing free falls back to another type, preferably taking over a whole page block.
//
// This file holds the page-block flags, the zonelists, the preparation of allocated
// blocks, taking blocks from the buddy lists, the entry points and the watermarks; the
// per-CPU lists, freeing, the slow path and the failure report have files of their own
// (page_alloc_pcp.cpp, page_alloc_free.cpp, page_alloc_slowpath.cpp, page_alloc_report.cpp).
#define pr_fmt(fmt) fmt
#include "mm/page_alloc_internal.h"

extern "C" {

// Until the first kernel thread widens it, nothing allocated during start-up may sleep or
// recurse into I/O or file systems.
gfp_t gfp_allowed_mask = GFP_BOOT_MASK;

const char *const zone_names[MAX_NR_ZONES] = { "DMA32", "Normal", "Movable", "Device" };
const char *const migratetype_names[MIGRATE_TYPES] = { "Unmovable", "Movable", "Reclaimable",
							"HighAtomic", "Isolate" };

int page_group_by_mobility_disabled;
unsigned long totalreserve_pages;
atomic_long_t _totalram_pages;
unsigned long totalcma_pages;

int min_free_kbytes = 1024;
int user_min_free_kbytes = -1;
int watermark_scale_factor = 10;
int watermark_boost_factor = 15000;
int percpu_pagelist_high_fraction;
int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES] = { 256, 32, 0, 0 };

DEFINE_MUTEX(pcp_batch_high_lock);

} // extern "C"

// The list set and statistics every zone shares until it gets per-CPU ones of its own.
DEFINE_PER_CPU(struct per_cpu_pages, boot_pageset);
DEFINE_PER_CPU(struct per_cpu_zonestat, boot_zonestats);

DEFINE_MUTEX(pcpu_drain_mutex);
// The zonelist sequence: odd while the zonelists are rebuilt.
DEFINE_SPINLOCK(zonelist_update_lock);
unsigned int zonelist_update_seq;
// The failure report: at most one per 10 seconds.
DEFINE_RATELIMIT_STATE(nopage_rs, 10 * HZ, 1);
// The pages that the bad-page report has shown in the current window, and the ones it
// suppressed.
unsigned long bad_page_resume;
unsigned long bad_page_nr_shown;
unsigned long bad_page_nr_unshown;

extern "C" {

// ---------------------------------------------------------------------------------------
// Page-block flags

unsigned long get_pfnblock_flags_mask(const struct page *, unsigned long pfn, unsigned long mask)
{
	unsigned int bitidx;
	unsigned long *word = pageblock_word(pfn, &bitidx);
	if (!word)
		return 0;
	return (READ_ONCE(*word) >> bitidx) & mask;
}

void set_pfnblock_flags_mask(struct page *, unsigned long flags, unsigned long pfn,
			     unsigned long mask)
{
	unsigned int bitidx;
	unsigned long *word = pageblock_word(pfn, &bitidx);
	if (!word)
		return;
	mask <<= bitidx;
	flags <<= bitidx;
	unsigned long old = READ_ONCE(*word);
	while (!__atomic_compare_exchange_n(word, &old, (old & ~mask) | flags, false,
					    __ATOMIC_RELAXED, __ATOMIC_RELAXED))
		;
}

void set_pageblock_migratetype(struct page *page, int migratetype)
{
	if (unlikely(page_group_by_mobility_disabled && migratetype < MIGRATE_PCPTYPES))
		migratetype = MIGRATE_UNMOVABLE;
	set_pfnblock_flags_mask(page, (unsigned long)migratetype, page_to_pfn(page),
				MIGRATETYPE_MASK);
}

void change_pageblock_range(struct page *pageblock_page, int start_order, int migratetype)
{
	int nr_pageblocks = 1 << (start_order - (int)pageblock_order);
	while (nr_pageblocks--) {
		set_pageblock_migratetype(pageblock_page, migratetype);
		pageblock_page += pageblock_nr_pages;
	}
}

struct page *__pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn,
				     struct zone *zone)
{
	end_pfn--;
	if (!pfn_valid(end_pfn))
		return nullptr;
	if (!pfn_to_online_page_ok(start_pfn))
		return nullptr;
	struct page *start_page = pfn_to_page(start_pfn);
	if (page_zone(start_page) != zone)
		return nullptr;
	struct page *end_page = pfn_to_page(end_pfn);
	if (page_zone(end_page) != zone)
		return nullptr;
	return start_page;
}

// ---------------------------------------------------------------------------------------
// Node and zone iteration, zonelists

struct pglist_data *first_online_pgdat(void) { return NODE_DATA(0); }
struct pglist_data *next_online_pgdat(struct pglist_data *) { return nullptr; }

struct zone *next_zone(struct zone *zone)
{
	pg_data_t *pgdat = zone->zone_pgdat;
	if (zone < pgdat->node_zones + MAX_NR_ZONES - 1)
		return zone + 1;
	return nullptr;
}

struct zoneref *__next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx,
				      nodemask_t *)
{
	while (z->zone && z->zone_idx > (int)highest_zoneidx)
		z++;
	return z;
}

void build_zonelists(pg_data_t *pgdat)
{
	struct zoneref *zonerefs = pgdat->node_zonelists[ZONELIST_FALLBACK]._zonerefs;
	int nr = 0;
	for (int zt = MAX_NR_ZONES - 1; zt >= 0; zt--) {
		struct zone *zone = &pgdat->node_zones[zt];
		if (populated_zone(zone)) {
			zonerefs[nr].zone = zone;
			zonerefs[nr].zone_idx = zt;
			nr++;
		}
	}
	zonerefs[nr].zone = nullptr;
	zonerefs[nr].zone_idx = 0;
}

void __build_all_zonelists(void *)
{
	spin_irqsave_guard guard(&zonelist_update_lock);
	WRITE_ONCE(zonelist_update_seq, zonelist_update_seq + 1);
	printk_deferred_enter();
	build_zonelists(NODE_DATA(0));
	printk_deferred_exit();
	WRITE_ONCE(zonelist_update_seq, zonelist_update_seq + 1);
}

void lruvec_init(struct lruvec *lruvec)
{
	memset(lruvec, 0, sizeof(*lruvec));
	spin_lock_init(&lruvec->lru_lock);
	for (int lru = 0; lru < NR_LRU_LISTS; lru++)
		INIT_LIST_HEAD(&lruvec->lists[lru]);
	// Unevictable pages are never linked here: their link holds the mlock count.
	lruvec->lists[LRU_UNEVICTABLE].prev = LIST_POISON2;
	lruvec->lists[LRU_UNEVICTABLE].next = LIST_POISON1;
}

// ---------------------------------------------------------------------------------------
// Preparing allocated blocks

void bad_page(struct page *page, const char *reason)
{
	unsigned long now = jiffies;

	if (bad_page_nr_shown == 60) {
		if (time_before(now, bad_page_resume)) {
			bad_page_nr_unshown++;
			goto out;
		}
		if (bad_page_nr_unshown) {
			pr_alert("BUG: Bad page state: %lu messages suppressed\n",
				 bad_page_nr_unshown);
			bad_page_nr_unshown = 0;
		}
		bad_page_nr_shown = 0;
	}
	if (bad_page_nr_shown++ == 0)
		bad_page_resume = now + 60 * HZ;

	pr_alert("BUG: Bad page state in process %s  pfn:%05lx\n", current_task()->comm,
		 page_to_pfn(page));
	dump_bad_page(page, reason);
	print_modules();
	dump_stack();
out:
	if (PageBuddy(page))
		__ClearPageBuddy(page);
	add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

bool check_new_page(struct page *page)
{
	if (likely(page_expected_state(page, PAGE_FLAGS_CHECK_AT_PREP)))
		return false;
	bad_page(page, page_bad_reason(page, PAGE_FLAGS_CHECK_AT_PREP));
	return true;
}

void prep_compound_page(struct page *page, unsigned int order)
{
	unsigned long nr_pages = 1UL << order;

	__SetPageHead(page);
	for (unsigned long i = 1; i < nr_pages; i++) {
		struct page *p = page + i;
		p->mapping = TAIL_MAPPING;
		WRITE_ONCE(p->compound_head, (unsigned long)page + 1);
		p->private_ = 0;
	}
	struct folio *folio = (struct folio *)page;
	folio->_flags_1 = (folio->_flags_1 & ~0xffUL) | order;
	folio->_large_mapcount.counter = -1;
	folio->_entire_mapcount.counter = -1;
	folio->_nr_pages_mapped.counter = 0;
	folio->_pincount.counter = 0;
	folio->_folio_nr_pages = (unsigned int)nr_pages;
	if (order > 1)
		INIT_LIST_HEAD(&folio->_deferred_list);
}

void post_alloc_hook(struct page *page, unsigned int order, gfp_t gfp_flags)
{
	page->private_ = 0;
	set_page_refcounted(page);
	bool init = !READ_ONCE(init_on_free) &&
		    (READ_ONCE(init_on_alloc) || (gfp_flags & __GFP_ZERO));
	if (init && !(gfp_flags & __GFP_ZEROTAGS))
		clear_pages(page, order);
}

void prep_new_page(struct page *page, unsigned int order, gfp_t gfp_flags,
		   unsigned int alloc_flags)
{
	post_alloc_hook(page, order, gfp_flags);
	if (order && (gfp_flags & __GFP_COMP))
		prep_compound_page(page, order);
	if (alloc_flags & ALLOCF_NO_WATERMARKS)
		set_page_pfmemalloc(page);
	else
		clear_page_pfmemalloc(page);
}

void split_page(struct page *page, unsigned int order)
{
	for (unsigned long i = 1; i < (1UL << order); i++)
		set_page_refcounted(page + i);
}

} // extern "C"

// ---------------------------------------------------------------------------------------
// Taking blocks from the buddy lists

namespace {

enum rmqueue_mode {
	RMQUEUE_NORMAL,
	RMQUEUE_CLAIM,
	RMQUEUE_STEAL,
};

// Whether a fallback block of this order may be claimed whole for start_mt.
bool can_steal_fallback(unsigned int order, int start_mt)
{
	if (order >= pageblock_order / 2 || start_mt == MIGRATE_RECLAIMABLE ||
	    start_mt == MIGRATE_UNMOVABLE || page_group_by_mobility_disabled)
		return true;
	return false;
}

// Boosts the watermarks after a fragmenting fallback, so that reclaim repairs it.
bool boost_watermark(struct zone *zone)
{
	if (!watermark_boost_factor)
		return false;
	if ((pageblock_nr_pages * 4) > zone_managed_pages(zone))
		return false;
	unsigned long high = zone->_watermark[WMARK_HIGH];
	unsigned long q = high / 10000, r = high % 10000;
	unsigned long max_boost = q * (unsigned long)watermark_boost_factor +
				  r * (unsigned long)watermark_boost_factor / 10000;
	if (!max_boost)
		return false;
	max_boost = max(pageblock_nr_pages, max_boost);
	zone->watermark_boost = min(zone->watermark_boost + pageblock_nr_pages, max_boost);
	return true;
}

struct page *__rmqueue_claim(struct zone *zone, int order, int start_migratetype,
			     unsigned int alloc_flags)
{
	int min_order = order;
	bool can_steal;

	// Without fragmentation allowed, only whole page blocks may change hands.
	if (order < (int)pageblock_order && (alloc_flags & ALLOCF_NOFRAGMENT))
		min_order = pageblock_order;

	for (int current_order = MAX_PAGE_ORDER; current_order >= min_order; --current_order) {
		struct free_area *area = &zone->free_area[current_order];
		int fallback_mt = find_suitable_fallback(area, current_order, start_migratetype,
							 false, &can_steal);
		if (fallback_mt == -1)
			continue;
		if (!can_steal)
			break;
		struct page *page = get_page_from_free_area(area, fallback_mt);
		page = try_to_steal_block(zone, page, current_order, order, start_migratetype,
					  get_pageblock_migratetype(page), alloc_flags);
		if (page)
			return page;
	}
	return nullptr;
}

struct page *__rmqueue_steal(struct zone *zone, int order, int start_migratetype) __requires_lock(zone->lock)
{
	bool can_steal;

	for (int current_order = order; current_order < (int)NR_PAGE_ORDERS; current_order++) {
		struct free_area *area = &zone->free_area[current_order];
		int fallback_mt = find_suitable_fallback(area, current_order, start_migratetype,
							 false, &can_steal);
		if (fallback_mt == -1)
			continue;
		struct page *page = get_page_from_free_area(area, fallback_mt);
		page_del_and_expand(zone, page, order, current_order, fallback_mt);
		return page;
	}
	return nullptr;
}

struct page *__rmqueue(struct zone *zone, unsigned int order, int migratetype,
		       unsigned int alloc_flags, enum rmqueue_mode *mode) __requires_lock(zone->lock)
{
	struct page *page;

	switch (*mode) {
	case RMQUEUE_NORMAL:
		page = __rmqueue_smallest(zone, order, migratetype);
		if (page)
			return page;
		[[fallthrough]];
	case RMQUEUE_CLAIM:
		page = __rmqueue_claim(zone, (int)order, migratetype, alloc_flags);
		if (page) {
			// The claimed block fills the wanted type's lists again.
			*mode = RMQUEUE_NORMAL;
			return page;
		}
		[[fallthrough]];
	case RMQUEUE_STEAL:
		if (!(alloc_flags & ALLOCF_NOFRAGMENT)) {
			page = __rmqueue_steal(zone, (int)order, migratetype);
			if (page) {
				*mode = RMQUEUE_STEAL;
				return page;
			}
		}
	}
	return nullptr;
}

struct page *rmqueue_pcplist(struct zone *zone, unsigned int order, int migratetype,
			     unsigned int alloc_flags)
{
	struct per_cpu_pages *pcp = this_pcp(zone);

	if (!spin_trylock(&pcp->lock))
		return nullptr;
	pcp->free_count >>= 1;
	struct list_head *list = &pcp->lists[order_to_pindex(migratetype, order)];
	struct page *page = __rmqueue_pcplist(zone, order, migratetype, alloc_flags, pcp, list);
	spin_unlock(&pcp->lock);
	return page;
}

struct page *rmqueue_buddy(struct zone *zone, unsigned int order, unsigned int alloc_flags,
			   int migratetype)
{
	struct page *page;
	unsigned long flags;

	do {
		page = nullptr;
		spin_lock_irqsave(&zone->lock, flags);
		if (alloc_flags & ALLOCF_HIGHATOMIC)
			page = __rmqueue_smallest(zone, order, MIGRATE_HIGHATOMIC);
		if (!page) {
			enum rmqueue_mode rmqm = RMQUEUE_NORMAL;
			page = __rmqueue(zone, order, migratetype, alloc_flags, &rmqm);
			// The high-atomic reserve is a last resort for non-blocking requests and
			// out-of-memory victims.
			if (!page && (alloc_flags & (ALLOCF_OOM | ALLOCF_NON_BLOCK)))
				page = __rmqueue_smallest(zone, order, MIGRATE_HIGHATOMIC);
			if (!page) {
				spin_unlock_irqrestore(&zone->lock, flags);
				return nullptr;
			}
		}
		spin_unlock_irqrestore(&zone->lock, flags);
	} while (check_new_pages(page, order));
	return page;
}

// Reserves the page block of a block just taken with high-atomic rights.
void reserve_highatomic_pageblock(struct page *page, unsigned int order, struct zone *zone)
{
	unsigned long managed = zone_managed_pages(zone);
	if (managed / 100 < pageblock_nr_pages)
		return;
	unsigned long max_managed = ALIGN(managed / 100, pageblock_nr_pages);
	if (zone->nr_reserved_highatomic >= max_managed)
		return;

	spin_irqsave_guard guard(&zone->lock);
	if (zone->nr_reserved_highatomic >= max_managed)
		return;
	int mt = get_pageblock_migratetype(page);
	if (!migratetype_is_mergeable(mt))
		return;
	if (order < pageblock_order) {
		if (move_freepages_block(zone, page, mt, MIGRATE_HIGHATOMIC) == -1)
			return;
		zone->nr_reserved_highatomic += pageblock_nr_pages;
	} else {
		change_pageblock_range(page, (int)order, MIGRATE_HIGHATOMIC);
		zone->nr_reserved_highatomic += 1UL << order;
	}
}

// The watermark test of the fast path: cheap for order 0 when the zone is comfortably above
// the mark.
bool zone_watermark_fast(struct zone *z, unsigned int order, unsigned long mark,
			 int highest_zoneidx, unsigned int alloc_flags)
{
	long free_pages = (long)zone_page_state(z, NR_FREE_PAGES);

	if (!order) {
		long usable_free = free_pages;
		if (!(alloc_flags & ALLOCF_RESERVES))
			usable_free -= min(usable_free, (long)z->nr_free_highatomic);
		if (usable_free > (long)mark + z->lowmem_reserve[highest_zoneidx])
			return true;
	}
	if (__zone_watermark_ok(z, order, mark, highest_zoneidx, alloc_flags, free_pages))
		return true;
	// A boosted watermark must not make atomic order-0 requests fail below the bare min.
	if (unlikely(!order && (alloc_flags & ALLOCF_MIN_RESERVE) && z->watermark_boost &&
		     (alloc_flags & ALLOCF_WMARK_MASK) == WMARK_MIN)) {
		mark = z->_watermark[WMARK_MIN];
		return __zone_watermark_ok(z, order, mark, highest_zoneidx, alloc_flags, free_pages);
	}
	return false;
}

} // namespace

extern "C" {

struct page *__rmqueue_smallest(struct zone *zone, unsigned int order, int migratetype) __requires_lock(zone->lock)
{
	for (unsigned int current_order = order; current_order < NR_PAGE_ORDERS; ++current_order) {
		struct free_area *area = &zone->free_area[current_order];
		struct page *page = get_page_from_free_area(area, migratetype);
		if (!page)
			continue;
		page_del_and_expand(zone, page, order, current_order, migratetype);
		return page;
	}
	return nullptr;
}

int find_suitable_fallback(struct free_area *area, unsigned int order, int migratetype,
			   bool only_stealable, bool *can_steal)
{
	if (area->nr_free == 0)
		return -1;

	*can_steal = false;
	for (int i = 0; i < MIGRATE_PCPTYPES - 1; i++) {
		int fallback_mt = fallbacks[migratetype][i];
		if (free_area_empty(area, fallback_mt))
			continue;
		if (can_steal_fallback(order, migratetype))
			*can_steal = true;
		if (!only_stealable)
			return fallback_mt;
		if (*can_steal)
			return fallback_mt;
	}
	return -1;
}

bool prep_move_freepages_block(struct zone *zone, struct page *page, unsigned long *start_pfn,
			       int *num_free, int *num_movable)
{
	unsigned long pfn = page_to_pfn(page);
	unsigned long start = pageblock_start_pfn(pfn);
	unsigned long end = pageblock_end_pfn(pfn);

	// The whole block must lie inside the zone's span.
	if (!zone_spans_pfn(zone, start) || !zone_spans_pfn(zone, end - 1))
		return false;
	*start_pfn = start;
	if (num_free) {
		*num_free = 0;
		*num_movable = 0;
		for (pfn = start; pfn < end;) {
			page = pfn_to_page(pfn);
			if (PageBuddy(page)) {
				int nr = 1 << buddy_order(page);
				*num_free += nr;
				pfn += (unsigned long)nr;
				continue;
			}
			if (PageLRU(compound_head(page)) ||
			    ((unsigned long)page->mapping & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_MOVABLE)
				(*num_movable)++;
			pfn++;
		}
	}
	return true;
}

int __move_freepages_block(struct zone *zone, unsigned long start_pfn, int old_mt, int new_mt) __requires_lock(zone->lock)
{
	unsigned long end_pfn = start_pfn + pageblock_nr_pages;
	int pages_moved = 0;

	for (unsigned long pfn = start_pfn; pfn < end_pfn;) {
		struct page *page = pfn_to_page(pfn);
		if (!PageBuddy(page)) {
			pfn++;
			continue;
		}
		unsigned int order = buddy_order(page);
		move_to_free_list(page, zone, order, old_mt, new_mt);
		pfn += 1UL << order;
		pages_moved += 1 << order;
	}
	set_pageblock_migratetype(pfn_to_page(start_pfn), new_mt);
	return pages_moved;
}

int move_freepages_block(struct zone *zone, struct page *page, int old_mt, int new_mt) __requires_lock(zone->lock)
{
	unsigned long start_pfn;
	if (!prep_move_freepages_block(zone, page, &start_pfn, nullptr, nullptr))
		return -1;
	return __move_freepages_block(zone, start_pfn, old_mt, new_mt);
}

struct page *try_to_steal_block(struct zone *zone, struct page *page, int current_order,
				int order, int start_type, int block_type,
				unsigned int alloc_flags) __requires_lock(zone->lock)
{
	// The high-atomic reserve is never taken over.
	if (is_migrate_highatomic(block_type))
		return nullptr;

	// A whole page block or more: retype it all.
	if (current_order >= (int)pageblock_order) {
		del_page_from_free_list(page, zone, (unsigned int)current_order, block_type);
		change_pageblock_range(page, current_order, start_type);
		long nr_added = (long)expand(zone, page, (unsigned int)order,
					     (unsigned int)current_order, start_type);
		account_freepages(zone, nr_added, start_type);
		return page;
	}

	if (boost_watermark(zone) && (alloc_flags & ALLOCF_KSWAPD))
		set_bit(ZONE_BOOSTED_WATERMARK, &zone->flags);

	unsigned long start_pfn;
	int free_pages, movable_pages, alike_pages;
	if (!prep_move_freepages_block(zone, page, &start_pfn, &free_pages, &movable_pages))
		return nullptr;

	// Pages already used in a way compatible with the new type.
	if (start_type == MIGRATE_MOVABLE)
		alike_pages = movable_pages;
	else if (block_type == MIGRATE_MOVABLE)
		alike_pages = (int)pageblock_nr_pages - (free_pages + movable_pages);
	else
		alike_pages = 0;

	if (free_pages + alike_pages >= (1 << (pageblock_order - 1)) ||
	    page_group_by_mobility_disabled) {
		__move_freepages_block(zone, start_pfn, block_type, start_type);
		return __rmqueue_smallest(zone, (unsigned int)order, start_type);
	}
	return nullptr;
}

int rmqueue_bulk(struct zone *zone, unsigned int order, unsigned long count,
		 struct list_head *list, int migratetype, unsigned int alloc_flags)
{
	enum rmqueue_mode rmqm = RMQUEUE_NORMAL;
	unsigned long i;

	spin_irqsave_guard guard(&zone->lock);
	for (i = 0; i < count; ++i) {
		struct page *page = __rmqueue(zone, order, migratetype, alloc_flags, &rmqm);
		if (unlikely(!page))
			break;
		list_add_tail(&page->pcp_list, list);
	}
	return (int)i;
}

struct page *__rmqueue_pcplist(struct zone *zone, unsigned int order, int migratetype,
			       unsigned int alloc_flags, struct per_cpu_pages *pcp,
			       struct list_head *list)
{
	struct page *page;

	do {
		if (list_empty(list)) {
			int batch = nr_pcp_alloc(pcp, zone, order);
			int alloced = rmqueue_bulk(zone, order, (unsigned long)batch, list,
						   migratetype, alloc_flags);
			pcp->count += alloced << order;
			if (unlikely(list_empty(list)))
				return nullptr;
		}
		page = list_first_entry(list, struct page, pcp_list);
		list_del(&page->pcp_list);
		pcp->count -= 1 << order;
	} while (check_new_pages(page, order));
	return page;
}

struct page *rmqueue(struct zone *zone, unsigned int order, unsigned int alloc_flags,
		     int migratetype)
{
	struct page *page = nullptr;

	if (likely(pcp_allowed_order(order)))
		page = rmqueue_pcplist(zone, order, migratetype, alloc_flags);
	if (!page)
		page = rmqueue_buddy(zone, order, alloc_flags, migratetype);
	if (!page)
		return nullptr;

	__count_zid_vm_events(PGALLOC_DMA32, page_zonenum(page), 1L << order);
	if ((alloc_flags & ALLOCF_KSWAPD) && unlikely(test_bit(ZONE_BOOSTED_WATERMARK, &zone->flags))) {
		clear_bit(ZONE_BOOSTED_WATERMARK, &zone->flags);
		wakeup_kswapd(zone, 0, 0, (enum zone_type)zone_idx(zone));
	}
	return page;
}

bool __zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark,
			 int highest_zoneidx, unsigned int alloc_flags, long free_pages)
{
	long min = (long)mark;

	free_pages -= (1L << order) - 1;
	if (likely(!(alloc_flags & ALLOCF_RESERVES)))
		free_pages -= (long)z->nr_free_highatomic;

	if (alloc_flags & ALLOCF_MIN_RESERVE) {
		min -= min / 2;
		if (alloc_flags & ALLOCF_NON_BLOCK)
			min -= min / 4;
	}
	if (alloc_flags & ALLOCF_OOM)
		min -= min / 2;

	if (free_pages <= min + z->lowmem_reserve[highest_zoneidx])
		return false;
	if (!order)
		return true;

	for (unsigned int o = order; o < NR_PAGE_ORDERS; o++) {
		struct free_area *area = &z->free_area[o];
		if (!area->nr_free)
			continue;
		for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++)
			if (!free_area_empty(area, mt))
				return true;
		if ((alloc_flags & (ALLOCF_HIGHATOMIC | ALLOCF_OOM)) &&
		    !free_area_empty(area, MIGRATE_HIGHATOMIC))
			return true;
	}
	return false;
}

bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark,
		       int highest_zoneidx, unsigned int alloc_flags)
{
	return __zone_watermark_ok(z, order, mark, highest_zoneidx, alloc_flags,
				   (long)zone_page_state(z, NR_FREE_PAGES));
}

bool zone_watermark_ok_safe(struct zone *z, unsigned int order, unsigned long mark,
			    int highest_zoneidx)
{
	long free_pages = (long)zone_page_state(z, NR_FREE_PAGES);
	if (z->percpu_drift_mark && free_pages < (long)z->percpu_drift_mark)
		free_pages = (long)zone_page_state_snapshot(z, NR_FREE_PAGES);
	return __zone_watermark_ok(z, order, mark, highest_zoneidx, 0, free_pages);
}

struct page *get_page_from_freelist(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
				    const struct alloc_context *ac)
{
	struct zoneref *z;
	struct zone *zone;

retry:
	bool no_fallback = alloc_flags & ALLOCF_NOFRAGMENT;
	z = ac->preferred_zoneref;
	for_next_zone_zonelist_nodemask(zone, z, ac->highest_zoneidx, ac->nodemask)
	{
		unsigned long mark;
		struct page *page;

		if (cpusets_enabled() && (alloc_flags & ALLOCF_CPUSET) &&
		    !cpuset_node_allowed(zone_to_nid(zone), gfp_mask))
			continue;
		if (ac->spread_dirty_pages && !node_dirty_ok(zone->zone_pgdat))
			continue;

		if (test_bit(ZONE_BELOW_HIGH, &zone->flags))
			goto check_alloc_wmark;
		mark = high_wmark_pages(zone);
		if (zone_watermark_fast(zone, order, mark, (int)ac->highest_zoneidx, alloc_flags))
			goto try_this_zone;
		set_bit(ZONE_BELOW_HIGH, &zone->flags);

check_alloc_wmark:
		mark = wmark_pages(zone, (enum zone_watermarks)(alloc_flags & ALLOCF_WMARK_MASK));
		if (!zone_watermark_fast(zone, order, mark, (int)ac->highest_zoneidx, alloc_flags)) {
			if (!(alloc_flags & ALLOCF_NO_WATERMARKS))
				continue;
		}

try_this_zone:
		page = rmqueue(zone, order, alloc_flags, ac->migratetype);
		if (page) {
			prep_new_page(page, order, gfp_mask, alloc_flags);
			if (unlikely(alloc_flags & ALLOCF_HIGHATOMIC))
				reserve_highatomic_pageblock(page, order, zone);
			return page;
		}
	}

	// Fragmenting foreign page blocks is better than failing.
	if (no_fallback) {
		alloc_flags &= ~ALLOCF_NOFRAGMENT;
		goto retry;
	}
	return nullptr;
}

} // extern "C"

extern "C" {

// ---------------------------------------------------------------------------------------
// The entry points

struct page *__alloc_pages_noprof(gfp_t gfp, unsigned int order, int, nodemask_t *nodemask)
{
	struct alloc_context ac = {};

	if (order > MAX_PAGE_ORDER) {
		if (!(gfp & __GFP_NOWARN))
			WARN_ON_ONCE(order > MAX_PAGE_ORDER);
		return nullptr;
	}

	gfp &= gfp_allowed_mask;
	gfp = current_gfp_context(gfp);

	ac.highest_zoneidx = (enum zone_type)gfp_zone(gfp);
	ac.zonelist = &NODE_DATA(0)->node_zonelists[ZONELIST_FALLBACK];
	ac.nodemask = nodemask;
	ac.migratetype = gfp_migratetype(gfp);
	ac.spread_dirty_pages = gfp & __GFP_WRITE;
	ac.preferred_zoneref = first_zones_zonelist(ac.zonelist, ac.highest_zoneidx, ac.nodemask);

	unsigned int alloc_flags = ALLOCF_WMARK_LOW | (gfp & __GFP_KSWAPD_RECLAIM);
	struct zone *preferred = ac.preferred_zoneref->zone;
	if (preferred && zone_idx(preferred) == ZONE_NORMAL)
		alloc_flags |= ALLOCF_NOFRAGMENT;

	struct page *page = nullptr;
	if (preferred)
		page = get_page_from_freelist(gfp, order, alloc_flags, &ac);
	if (unlikely(!page)) {
		ac.spread_dirty_pages = false;
		ac.nodemask = nodemask;
		page = __alloc_pages_slowpath(gfp, order, &ac);
	}
	if (memcg_kmem_online() && (gfp & __GFP_ACCOUNT) && page &&
	    unlikely(__memcg_kmem_charge_page(page, gfp, (int)order) != 0)) {
		__free_pages(page, order);
		page = nullptr;
	}
	return page;
}

struct folio *__folio_alloc_noprof(gfp_t gfp, unsigned int order, int preferred_nid,
				   nodemask_t *nodemask)
{
	struct page *page = __alloc_pages_noprof(gfp | __GFP_COMP, order, preferred_nid, nodemask);
	struct folio *folio = (struct folio *)page;
	if (folio && order > 0)
		folio_set_large_rmappable(folio);
	return folio;
}

unsigned long get_free_pages_noprof(gfp_t gfp_mask, unsigned int order)
{
	struct page *page = __alloc_pages_noprof(gfp_mask & ~__GFP_HIGHMEM, order, 0, nullptr);
	if (!page)
		return 0;
	return (unsigned long)page_address(page);
}

unsigned long get_zeroed_page_noprof(gfp_t gfp_mask)
{
	return get_free_pages_noprof(gfp_mask | __GFP_ZERO, 0);
}

// ---------------------------------------------------------------------------------------
// Exact, bulk and fragment allocations

void make_alloc_exact(unsigned long addr, unsigned int order, size_t size)
{
	if (!addr)
		return;
	struct page *page = virt_to_page((void *)addr);
	struct page *last = page + (1UL << order);
	unsigned long nr = DIV_ROUND_UP(size, PAGE_SIZE);

	for (unsigned long i = 1; i < nr; i++)
		set_page_refcounted(page + i);
	for (struct page *p = page + nr; p < last; p++)
		__free_pages_ok(p, 0, FPIF_TO_TAIL);
}

void *alloc_pages_exact_noprof(size_t size, gfp_t gfp_mask)
{
	unsigned int order = get_order(size);

	if (WARN_ON_ONCE(gfp_mask & (__GFP_COMP | __GFP_HIGHMEM)))
		gfp_mask &= ~(__GFP_COMP | __GFP_HIGHMEM);
	unsigned long addr = get_free_pages_noprof(gfp_mask, order);
	make_alloc_exact(addr, order, size);
	return (void *)addr;
}

void *alloc_pages_exact_nid_noprof(int, size_t size, gfp_t gfp_mask)
{
	return alloc_pages_exact_noprof(size, gfp_mask);
}

void free_pages_exact(void *virt, size_t size)
{
	unsigned long addr = (unsigned long)virt;
	unsigned long end = addr + ALIGN(size, PAGE_SIZE);

	while (addr < end) {
		free_page(addr);
		addr += PAGE_SIZE;
	}
}

unsigned long alloc_pages_bulk_noprof(gfp_t gfp, int preferred_nid, nodemask_t *nodemask,
				      int nr_pages, struct list_head *page_list,
				      struct page **page_array)
{
	struct alloc_context ac = {};
	struct per_cpu_pages *pcp;
	struct list_head *pcp_list;
	struct zoneref *z;
	struct zone *zone;
	struct page *page;
	int nr_populated = 0, nr_account = 0;

	// Skip the entries the caller already filled.
	while (page_array && nr_populated < nr_pages && page_array[nr_populated])
		nr_populated++;
	if (unlikely(nr_pages <= 0))
		goto out;
	if (unlikely(page_array && nr_pages - nr_populated == 0))
		goto out;
	// Charged pages, or a single one, take the normal path.
	if ((memcg_kmem_online() && (gfp & __GFP_ACCOUNT)) || nr_pages - nr_populated == 1)
		goto failed;

	gfp &= gfp_allowed_mask;
	ac.highest_zoneidx = (enum zone_type)gfp_zone(gfp);
	ac.zonelist = &NODE_DATA(0)->node_zonelists[ZONELIST_FALLBACK];
	ac.nodemask = nodemask;
	ac.migratetype = gfp_migratetype(gfp);
	ac.spread_dirty_pages = gfp & __GFP_WRITE;
	ac.preferred_zoneref = first_zones_zonelist(ac.zonelist, ac.highest_zoneidx, ac.nodemask);

	// One watermark check sized for the whole request.
	z = ac.preferred_zoneref;
	for_next_zone_zonelist_nodemask(zone, z, ac.highest_zoneidx, ac.nodemask)
	{
		unsigned long mark = wmark_pages(zone, WMARK_LOW) + (unsigned long)nr_pages;
		if (zone_watermark_fast(zone, 0, mark, zonelist_zone_idx(ac.preferred_zoneref),
					ALLOCF_WMARK_LOW))
			break;
	}
	if (unlikely(!zone))
		goto failed;

	pcp = this_pcp(zone);
	if (!spin_trylock(&pcp->lock))
		goto failed;
	pcp_list = &pcp->lists[order_to_pindex(ac.migratetype, 0)];
	while (nr_populated < nr_pages) {
		if (page_array && page_array[nr_populated]) {
			nr_populated++;
			continue;
		}
		page = __rmqueue_pcplist(zone, 0, ac.migratetype, ALLOCF_WMARK_LOW, pcp, pcp_list);
		if (unlikely(!page)) {
			if (!nr_account) {
				spin_unlock(&pcp->lock);
				goto failed;
			}
			break;
		}
		nr_account++;
		prep_new_page(page, 0, gfp, 0);
		if (page_list)
			list_add(&page->lru, page_list);
		else
			page_array[nr_populated] = page;
		nr_populated++;
	}
	spin_unlock(&pcp->lock);
	__count_zid_vm_events(PGALLOC_DMA32, zone_idx(zone), nr_account);
out:
	return (unsigned long)nr_populated;

failed:
	page = __alloc_pages_noprof(gfp, 0, preferred_nid, nodemask);
	if (page) {
		if (page_list)
			list_add(&page->lru, page_list);
		else
			page_array[nr_populated] = page;
		nr_populated++;
	}
	goto out;
}

} // extern "C"

namespace {

constexpr unsigned int PAGE_FRAG_BIAS = PAGE_FRAG_CACHE_MAX_SIZE + 1;

struct page *__page_frag_cache_refill(struct page_frag_cache *nc, gfp_t gfp_mask)
{
	gfp_t gfp = (gfp_mask & ~__GFP_DIRECT_RECLAIM) | __GFP_COMP | __GFP_NOWARN |
		    __GFP_NORETRY | __GFP_NOMEMALLOC;
	struct page *page = __alloc_pages_noprof(gfp, PAGE_FRAG_CACHE_MAX_ORDER, 0, nullptr);
	nc->size = page ? (u16)PAGE_FRAG_CACHE_MAX_SIZE : (u16)PAGE_SIZE;
	if (unlikely(!page))
		page = __alloc_pages_noprof(gfp_mask, 0, 0, nullptr);
	nc->va = page ? page_address(page) : nullptr;
	return page;
}

} // namespace

extern "C" {

void __page_frag_cache_drain(struct page *page, unsigned int count)
{
	if (page_ref_sub_and_test(page, (int)count))
		free_unref_page(page, compound_order(page));
}

void page_frag_cache_drain(struct page_frag_cache *nc)
{
	if (!nc->va)
		return;
	__page_frag_cache_drain(virt_to_page(nc->va), nc->pagecnt_bias);
	nc->va = nullptr;
}

void *__page_frag_alloc_align(struct page_frag_cache *nc, unsigned int fragsz, gfp_t gfp_mask,
			      unsigned int align_mask)
{
	struct page *page;
	int offset;

	if (unlikely(!nc->va)) {
refill:
		page = __page_frag_cache_refill(nc, gfp_mask);
		if (!page)
			return nullptr;
		// One atomic add covers every fragment this page will hand out.
		page_ref_add(page, (int)PAGE_FRAG_CACHE_MAX_SIZE);
		nc->pfmemalloc = page_is_pfmemalloc(page);
		nc->pagecnt_bias = PAGE_FRAG_BIAS;
		nc->offset = nc->size;
	}

	offset = (int)nc->offset - (int)fragsz;
	if (unlikely(offset < 0)) {
		page = virt_to_page(nc->va);
		if (!page_ref_sub_and_test(page, (int)nc->pagecnt_bias))
			goto refill; // fragments still in use: their last free frees the page
		if (unlikely(nc->pfmemalloc)) {
			free_unref_page(page, compound_order(page));
			goto refill;
		}
		// Every fragment came back: reuse the page.
		set_page_count(page, (int)PAGE_FRAG_BIAS);
		nc->pagecnt_bias = PAGE_FRAG_BIAS;
		offset = (int)nc->size - (int)fragsz;
		if (unlikely(offset < 0)) {
			// Larger than the fallback page; the cache keeps it.
			nc->offset = nc->size;
			return nullptr;
		}
	}

	nc->pagecnt_bias--;
	offset &= (int)align_mask;
	nc->offset = (u16)offset;
	return (char *)nc->va + offset;
}

void page_frag_free(void *addr)
{
	struct page *page = compound_head(virt_to_page(addr));
	if (unlikely(put_page_testzero(page)))
		free_unref_page(page, compound_order(page));
}

} // extern "C"

extern "C" {

// ---------------------------------------------------------------------------------------
// Zonelists and the boot per-CPU state

// Boot: one processor, nothing allocates concurrently. The boot task may use every node
// from the start (there is one).
void build_all_zonelists_init(void)
{
	__build_all_zonelists(nullptr);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		per_cpu_pages_init(per_cpu_ptr(&boot_pageset, cpu), per_cpu_ptr(&boot_zonestats, cpu));
}

void build_all_zonelists(pg_data_t *)
{
	if (system_state == SYSTEM_BOOTING)
		build_all_zonelists_init();
	else
		__build_all_zonelists(nullptr);

	unsigned long vm_total_pages = nr_free_zone_pages(ZONE_MOVABLE);
	// Too little memory to keep five types apart in whole page blocks.
	page_group_by_mobility_disabled = vm_total_pages < pageblock_nr_pages * MIGRATE_TYPES;
	pr_info("Built %u zonelists, mobility grouping %s.  Total pages: %ld\n", 1U,
		page_group_by_mobility_disabled ? "off" : "on", (long)vm_total_pages);
}

// ---------------------------------------------------------------------------------------
// Watermarks and reserves

unsigned long nr_free_zone_pages(int offset)
{
	struct zoneref *z;
	struct zone *zone;
	unsigned long sum = 0;
	struct zonelist *zonelist = &NODE_DATA(0)->node_zonelists[ZONELIST_FALLBACK];

	for_each_zone_zonelist(zone, z, zonelist, (enum zone_type)offset) {
		unsigned long size = zone_managed_pages(zone);
		unsigned long high = high_wmark_pages(zone);
		if (size > high)
			sum += size - high;
	}
	return sum;
}

unsigned long nr_free_buffer_pages(void)
{
	return nr_free_zone_pages(ZONE_NORMAL);
}

void calculate_totalreserve_pages(void)
{
	struct pglist_data *pgdat;
	unsigned long reserve_pages = 0;

	for_each_online_pgdat(pgdat) {
		pgdat->totalreserve_pages = 0;
		for (int i = 0; i < MAX_NR_ZONES; i++) {
			struct zone *zone = pgdat->node_zones + i;
			long max = 0;
			unsigned long managed_pages = zone_managed_pages(zone);

			for (int j = i; j < MAX_NR_ZONES; j++)
				if (zone->lowmem_reserve[j] > max)
					max = zone->lowmem_reserve[j];
			max += (long)high_wmark_pages(zone);
			if ((unsigned long)max > managed_pages)
				max = (long)managed_pages;
			pgdat->totalreserve_pages += (unsigned long)max;
			reserve_pages += (unsigned long)max;
		}
	}
	totalreserve_pages = reserve_pages;
}

void setup_per_zone_lowmem_reserve(void)
{
	setup_pgdat_lowmem_reserve(NODE_DATA(0));
	calculate_totalreserve_pages();
}

} // extern "C"

namespace {

DEFINE_SPINLOCK(wmark_lock);

} // namespace

// The watermarks of every zone of a node from a min_free_kbytes value.
void setup_pgdat_wmarks(pg_data_t *pgdat, int min_kbytes)
{
	unsigned long pages_min = (unsigned long)min_kbytes >> (PAGE_SHIFT - 10);
	unsigned long lowmem_pages = 0;

	for (int i = 0; i < MAX_NR_ZONES; i++) {
		if (i != ZONE_MOVABLE)
			lowmem_pages += zone_managed_pages(&pgdat->node_zones[i]);
	}

	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = &pgdat->node_zones[i];
		unsigned long managed = zone_managed_pages(zone);
		spin_irqsave_guard guard(&zone->lock);
		u64 tmp = lowmem_pages ? (u64)pages_min * managed / lowmem_pages : 0;
		if (i == ZONE_MOVABLE) {
			// Movable allocations never need the min reserve to make progress.
			zone->_watermark[WMARK_MIN] = clamp(managed / 1024, 32UL, 128UL);
		} else {
			zone->_watermark[WMARK_MIN] = tmp;
		}
		unsigned long q = managed / 10000, r = managed % 10000;
		unsigned long scaled = q * (unsigned long)watermark_scale_factor +
				       r * (unsigned long)watermark_scale_factor / 10000;
		tmp = max(tmp >> 2, (u64)scaled);

		zone->watermark_boost = 0;
		zone->_watermark[WMARK_LOW] = zone->_watermark[WMARK_MIN] + tmp;
		zone->_watermark[WMARK_HIGH] = zone->_watermark[WMARK_LOW] + tmp;
		zone->_watermark[WMARK_PROMO] = zone->_watermark[WMARK_HIGH] + tmp;
	}
}

// The lowmem reserves of every zone of a node.
void setup_pgdat_lowmem_reserve(pg_data_t *pgdat)
{
	for (int i = 0; i < MAX_NR_ZONES - 1; i++) {
		struct zone *zone = &pgdat->node_zones[i];
		int ratio = sysctl_lowmem_reserve_ratio[i];
		bool clear = !ratio || !zone_managed_pages(zone);
		unsigned long managed_pages = 0;

		for (int j = i + 1; j < MAX_NR_ZONES; j++) {
			managed_pages += zone_managed_pages(&pgdat->node_zones[j]);
			zone->lowmem_reserve[j] = clear ? 0 : (long)(managed_pages / (unsigned long)ratio);
		}
	}
}

// Pages of a node's zones up to offset above their high watermarks.
unsigned long pgdat_free_zone_pages(pg_data_t *pgdat, int offset)
{
	unsigned long sum = 0;
	for (int i = 0; i <= offset && i < MAX_NR_ZONES; i++) {
		struct zone *zone = &pgdat->node_zones[i];
		unsigned long size = zone_managed_pages(zone);
		unsigned long high = high_wmark_pages(zone);
		if (size > high)
			sum += size - high;
	}
	return sum;
}

// min_free_kbytes for this much free-able low memory: the square root of 16 times its
// size in KiB, between 128 KiB and 256 MiB.
int compute_min_free_kbytes(unsigned long lowmem_pages)
{
	unsigned long lowmem_kbytes = lowmem_pages * (PAGE_SIZE >> 10);
	return (int)int_sqrt(lowmem_kbytes * 16);
}

extern "C" {

void setup_per_zone_wmarks(void)
{
	struct zone *zone;

	{
		spin_guard guard(&wmark_lock);
		setup_pgdat_wmarks(NODE_DATA(0), min_free_kbytes);
		calculate_totalreserve_pages();
	}

	// The per-CPU high marks derive from the low watermark.
	for_each_zone(zone) {
		mutex_guard guard(&pcp_batch_high_lock);
		zone_set_pageset_high_and_batch(zone, 0);
	}
}

void calculate_min_free_kbytes(void)
{
	int new_min_free_kbytes = compute_min_free_kbytes(nr_free_buffer_pages());

	if (new_min_free_kbytes > user_min_free_kbytes)
		min_free_kbytes = clamp(new_min_free_kbytes, 128, 262144);
	else
		pr_warn("min_free_kbytes is not updated to %d because user defined value %d is preferred\n",
			new_min_free_kbytes, user_min_free_kbytes);
}

int init_per_zone_wmark_min(void)
{
	calculate_min_free_kbytes();
	setup_per_zone_wmarks();
	refresh_zone_stat_thresholds();
	setup_per_zone_lowmem_reserve();
	// The transparent-huge-page daemon, which may raise the minimum, is not built.
	return 0;
}

} // extern "C"

postcore_initcall(init_per_zone_wmark_min);
