// The buddy page allocator.
//
// Free memory is kept per zone in power-of-two blocks of orders 0 to 10, one free list per
// order and migrate type; a freed block merges with its free buddy as far as it can, an
// allocation splits the smallest fitting block. Each processor keeps a small cache of
// blocks of orders 0 to 3 and 9 per zone, refilled and drained in batches, so that most
// allocations and frees avoid the zone lock. Page blocks of 512 pages carry a migrate type
// so that unmovable, reclaimable and movable pages stay grouped; a request whose type has
// nothing free falls back to another type, preferably taking over a whole page block.
#define pr_fmt(fmt) fmt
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

namespace {

DEFINE_MUTEX(pcpu_drain_mutex);

// Bit 1 of memcg_data: the page is charged as kernel memory.
constexpr unsigned long MEMCG_DATA_KMEM = 0x2;

// The zonelist sequence: odd while the zonelists are rebuilt.
DEFINE_SPINLOCK(zonelist_update_lock);
unsigned int zonelist_update_seq;

// The failure report: at most one per 10 seconds.
DEFINE_RATELIMIT_STATE(nopage_rs, 10 * HZ, 1);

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
					int migratetype, bool tail)
{
	struct free_area *area = &zone->free_area[order];
	if (tail)
		list_add_tail(&page->buddy_list, &area->free_list[migratetype]);
	else
		list_add(&page->buddy_list, &area->free_list[migratetype]);
	area->nr_free++;
}

__always_inline void move_to_free_list(struct page *page, struct zone *zone, unsigned int order,
				       int old_mt, int new_mt)
{
	struct free_area *area = &zone->free_area[order];
	list_move_tail(&page->buddy_list, &area->free_list[new_mt]);
	account_freepages(zone, -(1L << order), old_mt);
	account_freepages(zone, 1L << order, new_mt);
}

__always_inline void __del_page_from_free_list(struct page *page, struct zone *zone,
					       unsigned int order, int)
{
	list_del(&page->buddy_list);
	__ClearPageBuddy(page);
	page->private_ = 0;
	zone->free_area[order].nr_free--;
}

__always_inline void del_page_from_free_list(struct page *page, struct zone *zone,
					     unsigned int order, int migratetype)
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
unsigned long expand(struct zone *zone, struct page *page, unsigned int low, unsigned int high,
		     int migratetype)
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

void page_del_and_expand(struct zone *zone, struct page *page, unsigned int low,
			 unsigned int high, int migratetype)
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

const char *page_bad_reason(struct page *page, unsigned long flags)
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

bool free_page_is_bad(struct page *page)
{
	if (likely(page_expected_state(page, PAGE_FLAGS_CHECK_AT_FREE)))
		return false;
	bad_page(page, page_bad_reason(page, PAGE_FLAGS_CHECK_AT_FREE));
	return true;
}

bool check_new_pages(struct page *page, unsigned int order)
{
	if (!READ_ONCE(check_pages_enabled))
		return false;
	for (unsigned long i = 0; i < (1UL << order); i++)
		if (check_new_page(page + i))
			return true;
	return false;
}

void clear_pages(struct page *page, unsigned int order)
{
	for (unsigned long i = 0; i < (1UL << order); i++)
		clear_page(page_address(page + i));
}

// The pages that the report has shown in the current window, and the ones it suppressed.
unsigned long bad_page_resume;
unsigned long bad_page_nr_shown;
unsigned long bad_page_nr_unshown;

void dump_bad_page(struct page *page, const char *reason)
{
	pr_alert("page: refcount:%d mapcount:%d mapping:%p index:%#lx pfn:%#lx\n",
		 page_ref_count(page), (int)page->page_type + 1, (void *)page->mapping,
		 page->index, page_to_pfn(page));
	pr_alert("flags: %#lx(zone %u)\n", page->flags, (unsigned int)page_zonenum(page));
	pr_alert("page dumped because: %s\n", reason);
}

} // namespace

extern "C" void print_modules(void);
extern "C" int preempt_count(void);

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
	unsigned long flags;

	spin_lock_irqsave(&zonelist_update_lock, flags);
	WRITE_ONCE(zonelist_update_seq, zonelist_update_seq + 1);
	printk_deferred_enter();
	build_zonelists(NODE_DATA(0));
	printk_deferred_exit();
	WRITE_ONCE(zonelist_update_seq, zonelist_update_seq + 1);
	spin_unlock_irqrestore(&zonelist_update_lock, flags);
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

// ---------------------------------------------------------------------------------------
// Freeing and merging

void __free_one_page(struct page *page, unsigned long pfn, struct zone *zone, unsigned int order,
		     int migratetype, fpi_t fpi_flags)
{
	// Compaction is not built: no task carries a capture record.
	account_freepages(zone, 1L << order, migratetype);

	while (order < MAX_PAGE_ORDER) {
		unsigned long buddy_pfn = pfn ^ (1UL << order);
		struct page *buddy = page + (buddy_pfn - pfn);

		if (!page_is_buddy(page, buddy, order))
			break;

		int buddy_mt = migratetype;
		if (unlikely(order == pageblock_order)) {
			// Two page blocks become one order-10 block of the freed block's type,
			// unless either type keeps its pages apart.
			buddy_mt = get_pfnblock_migratetype(buddy, buddy_pfn);
			if (migratetype != buddy_mt && (!migratetype_is_mergeable(migratetype) ||
							!migratetype_is_mergeable(buddy_mt)))
				break;
		}
		__del_page_from_free_list(buddy, zone, order, buddy_mt);
		if (unlikely(buddy_mt != migratetype))
			set_pageblock_migratetype(buddy, migratetype);

		unsigned long combined_pfn = buddy_pfn & pfn;
		page = page + (combined_pfn - pfn);
		pfn = combined_pfn;
		order++;
	}

	set_buddy_order(page, order);

	bool to_tail;
	if (fpi_flags & FPIF_TO_TAIL) {
		to_tail = true;
	} else if (order < pageblock_order) {
		// When the block's own buddy one order up is free, this block is likely to
		// merge soon: keep it at the tail, away from allocations.
		unsigned long higher_pfn = pfn & ~(1UL << order);
		unsigned long higher_buddy_pfn = higher_pfn ^ (1UL << (order + 1));
		struct page *higher_page = page + (higher_pfn - pfn);
		struct page *higher_buddy = page + (higher_buddy_pfn - pfn);
		to_tail = page_is_buddy(higher_page, higher_buddy, order + 1);
	} else {
		to_tail = false;
	}
	__add_to_free_list(page, zone, order, migratetype, to_tail);
}

void split_large_buddy(struct zone *zone, struct page *page, unsigned long pfn,
		       unsigned int order, fpi_t fpi)
{
	unsigned long end = pfn + (1UL << order);

	if (order > pageblock_order)
		order = pageblock_order;
	do {
		int mt = get_pfnblock_migratetype(page, pfn);
		__free_one_page(page, pfn, zone, order, mt, fpi);
		pfn += 1UL << order;
		if (pfn == end)
			break;
		page = pfn_to_page(pfn);
	} while (true);
}

void free_one_page(struct zone *zone, struct page *page, unsigned long pfn, unsigned int order,
		   fpi_t fpi_flags)
{
	unsigned long flags;

	spin_lock_irqsave(&zone->lock, flags);
	split_large_buddy(zone, page, pfn, order, fpi_flags);
	spin_unlock_irqrestore(&zone->lock, flags);
	__count_vm_events(PGFREE, 1L << order);
}

int free_tail_page_prepare(struct page *head_page, struct page *page)
{
	struct folio *folio = (struct folio *)head_page;
	int ret = 1;

	if (!READ_ONCE(check_pages_enabled)) {
		ret = 0;
		goto out;
	}
	switch (page - head_page) {
	case 1:
		if (unlikely(folio->_entire_mapcount.counter != -1)) {
			bad_page(page, "nonzero entire_mapcount");
			goto out;
		}
		if (unlikely(folio->_large_mapcount.counter != -1)) {
			bad_page(page, "nonzero large_mapcount");
			goto out;
		}
		if (unlikely(folio->_nr_pages_mapped.counter)) {
			bad_page(page, "nonzero nr_pages_mapped");
			goto out;
		}
		if (unlikely(folio->_pincount.counter)) {
			bad_page(page, "nonzero pincount");
			goto out;
		}
		break;
	case 2:
		if (unlikely(!list_empty(&folio->_deferred_list))) {
			bad_page(page, "on deferred list");
			goto out;
		}
		break;
	default:
		if (page->mapping != TAIL_MAPPING) {
			bad_page(page, "corrupted mapping in tail page");
			goto out;
		}
		break;
	}
	if (unlikely(!PageTail(page))) {
		bad_page(page, "PageTail not set");
		goto out;
	}
	if (unlikely(compound_head(page) != head_page)) {
		bad_page(page, "compound_head not consistent");
		goto out;
	}
	ret = 0;
out:
	page->mapping = nullptr;
	page->compound_head = 0;
	return ret;
}

bool free_pages_prepare(struct page *page, unsigned int order)
{
	int bad = 0;
	bool compound = PageCompound(page);
	bool check = READ_ONCE(check_pages_enabled);

	if (memcg_kmem_online() && (page->memcg_data & MEMCG_DATA_KMEM))
		__memcg_kmem_uncharge_page(page, (int)order);
	if (unlikely(PageMlocked(page))) {
		long nr_pages = compound ? folio_nr_pages(page_folio(page)) : 1;
		__ClearPageMlocked(page);
		__mod_zone_page_state(page_zone(page), NR_MLOCK, -nr_pages);
		__count_vm_events(UNEVICTABLE_PGCLEARED, nr_pages);
	}

	if (unlikely(order)) {
		if (compound)
			page[1].flags &= ~PAGE_FLAGS_SECOND;
		for (unsigned long i = 1; i < (1UL << order); i++) {
			if (compound)
				bad += free_tail_page_prepare(page, page + i);
			if (check) {
				if (free_page_is_bad(page + i)) {
					bad++;
					continue;
				}
			}
			(page + i)->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
		}
	}
	if ((unsigned long)page->mapping & PAGE_MAPPING_FLAGS)
		page->mapping = nullptr;
	if (check) {
		if (free_page_is_bad(page))
			bad++;
		if (bad)
			return false;
	}
	page->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
	if (READ_ONCE(init_on_free))
		clear_pages(page, order);
	return true;
}

void __free_pages_ok(struct page *page, unsigned int order, fpi_t fpi_flags)
{
	if (!free_pages_prepare(page, order))
		return;
	free_one_page(page_zone(page), page, page_to_pfn(page), order, fpi_flags);
}

void __free_pages(struct page *page, unsigned int order)
{
	// The head flag is read before the reference goes: afterwards the page may be gone.
	bool head = PageHead(page);

	if (put_page_testzero(page)) {
		free_unref_page(page, order);
	} else if (!head) {
		// Somebody else still holds the first page of a plain block: free the upper
		// halves, which nobody references.
		while (order-- > 0)
			free_unref_page(page + (1UL << order), order);
	}
}

void free_pages(unsigned long addr, unsigned int order)
{
	if (addr)
		__free_pages(virt_to_page((void *)addr), order);
}

void __free_pages_core(struct page *page, unsigned int order, enum meminit_context context)
{
	unsigned long nr_pages = 1UL << order;
	struct page *p = page;

	if (context == MEMINIT_HOTPLUG) {
		for (unsigned long i = 0; i < nr_pages; i++, p++) {
			p->page_type = PAGE_TYPE_NONE;
			set_page_count(p, 0);
		}
		__atomic_fetch_add(&page_zone(page)->managed_pages.counter, (long)nr_pages,
				   __ATOMIC_RELAXED);
		totalram_pages_add((long)nr_pages);
	} else {
		for (unsigned long i = 0; i < nr_pages; i++, p++) {
			__ClearPageReserved(p);
			set_page_count(p, 0);
		}
		__atomic_fetch_add(&page_zone(page)->managed_pages.counter, (long)nr_pages,
				   __ATOMIC_RELAXED);
	}
	// No memory awaits acceptance from the host on this platform.
	__free_pages_ok(page, order, FPIF_TO_TAIL);
}

void adjust_managed_page_count(struct page *page, long count)
{
	__atomic_fetch_add(&page_zone(page)->managed_pages.counter, count, __ATOMIC_RELAXED);
	totalram_pages_add(count);
}

void free_reserved_page(struct page *page)
{
	ClearPageReserved(page);
	init_page_count(page);
	__free_pages(page, 0);
	adjust_managed_page_count(page, 1);
}

unsigned long free_reserved_area(void *start, void *end, int poison, const char *s)
{
	unsigned long pages = 0;

	start = (void *)ALIGN((unsigned long)start, PAGE_SIZE);
	end = (void *)((unsigned long)end & PAGE_MASK);
	for (char *pos = (char *)start; pos < (char *)end; pos += PAGE_SIZE, pages++) {
		if ((unsigned int)poison <= 0xFF)
			memset(pos, poison, PAGE_SIZE);
		free_reserved_page(virt_to_page(pos));
	}
	if (pages && s)
		pr_info("Freeing %s memory: %ldK\n", s, (long)(pages << (PAGE_SHIFT - 10)));
	return pages;
}

bool is_free_buddy_page(const struct page *page)
{
	unsigned long pfn = page_to_pfn(page);

	for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
		const struct page *head = page - (pfn & ((1UL << order) - 1));
		if (PageBuddy(head) && buddy_order(head) >= order)
			return true;
	}
	return false;
}

} // extern "C"

// ---------------------------------------------------------------------------------------
// Per-CPU page lists

namespace {

// The refill size for one empty list, adapting to consecutive allocations.
int nr_pcp_alloc(struct per_cpu_pages *pcp, struct zone *zone, unsigned int order)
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

// The effective high mark of a free; may lower or raise pcp->high.
int nr_pcp_high(struct per_cpu_pages *pcp, struct zone *zone, int batch, bool free_high)
{
	int high_min = READ_ONCE(pcp->high_min);
	int high_max = READ_ONCE(pcp->high_max);
	int high = pcp->high = clamp(pcp->high, high_min, high_max);

	if (unlikely(!high))
		return 0;
	if (unlikely(free_high)) {
		pcp->high = max(high - (batch << CONFIG_PCP_BATCH_SCALE_MAX), high_min);
		return 0;
	}
	if (test_bit(ZONE_RECLAIM_ACTIVE, &zone->flags)) {
		int free_count = max((int)pcp->free_count, batch);
		pcp->high = max(high - free_count, high_min);
		return min(batch << 2, pcp->high);
	}
	if (high_min == high_max)
		return high;
	if (test_bit(ZONE_BELOW_HIGH, &zone->flags)) {
		int free_count = max((int)pcp->free_count, batch);
		pcp->high = max(high - free_count, high_min);
		high = max(pcp->count, high_min);
	} else if (pcp->count >= high) {
		int need_high = pcp->free_count + batch;
		if (pcp->high < need_high)
			pcp->high = clamp(need_high, high_min, high_max);
	}
	return high;
}

int nr_pcp_free(struct per_cpu_pages *pcp, int batch, int high, bool free_high)
{
	if (unlikely(free_high))
		return min(pcp->count, batch << CONFIG_PCP_BATCH_SCALE_MAX);
	if (unlikely(high < batch))
		return 1;
	return min(max((int)pcp->free_count, batch), high - batch);
}

} // namespace

extern "C" {

void free_pcppages_bulk(struct zone *zone, int count, struct per_cpu_pages *pcp, int pindex)
{
	unsigned long flags;

	count = min(pcp->count, count);
	spin_lock_irqsave(&zone->lock, flags);
	while (count > 0) {
		struct list_head *list;
		// Round-robin over the lists, skipping the empty ones.
		do {
			if (++pindex > NR_PCP_LISTS - 1)
				pindex = 0;
			list = &pcp->lists[pindex];
		} while (list_empty(list));

		unsigned int order = pindex_to_order(pindex);
		int nr_pages = 1 << order;
		do {
			struct page *page = list_last_entry(list, struct page, pcp_list);
			unsigned long pfn = page_to_pfn(page);
			int mt = get_pfnblock_migratetype(page, pfn);
			list_del(&page->pcp_list);
			count -= nr_pages;
			pcp->count -= nr_pages;
			__free_one_page(page, pfn, zone, order, mt, FPIF_NONE);
		} while (count > 0 && !list_empty(list));
	}
	spin_unlock_irqrestore(&zone->lock, flags);
}

void free_unref_page_commit(struct zone *zone, struct per_cpu_pages *pcp, struct page *page,
			    int migratetype, unsigned int order)
{
	bool free_high = false;

	pcp->alloc_factor >>= 1;
	__count_vm_events(PGFREE, 1L << order);
	int pindex = order_to_pindex(migratetype, order);
	list_add(&page->pcp_list, &pcp->lists[pindex]);
	pcp->count += 1 << order;

	int batch = READ_ONCE(pcp->batch);
	if (order && order <= PAGE_ALLOC_COSTLY_ORDER) {
		// A burst of high-order frees drains at once unless this processor's cache
		// holds enough pages to make caching them worthwhile.
		free_high = pcp->free_count >= batch && (pcp->flags & PCPFL_PREV_FREE_HIGH_ORDER) &&
			    (!(pcp->flags & PCPFL_FREE_HIGH_BATCH) || pcp->count >= batch);
		pcp->flags |= PCPFL_PREV_FREE_HIGH_ORDER;
	} else if (pcp->flags & PCPFL_PREV_FREE_HIGH_ORDER) {
		pcp->flags &= ~PCPFL_PREV_FREE_HIGH_ORDER;
	}
	if (pcp->free_count < (batch << CONFIG_PCP_BATCH_SCALE_MAX))
		pcp->free_count += 1 << order;

	int high = nr_pcp_high(pcp, zone, batch, free_high);
	if (pcp->count >= high) {
		free_pcppages_bulk(zone, nr_pcp_free(pcp, batch, high, free_high), pcp, pindex);
		if (test_bit(ZONE_BELOW_HIGH, &zone->flags) &&
		    (long)zone_page_state(zone, NR_FREE_PAGES) - (long)zone->nr_free_highatomic >
			    (long)(high_wmark_pages(zone) + zone->lowmem_reserve[ZONE_MOVABLE]))
			clear_bit(ZONE_BELOW_HIGH, &zone->flags);
	}
}

void free_unref_page(struct page *page, unsigned int order)
{
	if (!pcp_allowed_order(order)) {
		__free_pages_ok(page, order, FPIF_NONE);
		return;
	}
	if (!free_pages_prepare(page, order))
		return;

	unsigned long pfn = page_to_pfn(page);
	int migratetype = get_pfnblock_migratetype(page, pfn);
	struct zone *zone = page_zone(page);
	if (unlikely(migratetype >= MIGRATE_PCPTYPES)) {
		if (unlikely(is_migrate_isolate(migratetype))) {
			free_one_page(zone, page, pfn, order, FPIF_NONE);
			return;
		}
		migratetype = MIGRATE_MOVABLE;
	}

	struct per_cpu_pages *pcp = this_pcp(zone);
	if (spin_trylock(&pcp->lock)) {
		free_unref_page_commit(zone, pcp, page, migratetype, order);
		spin_unlock(&pcp->lock);
	} else {
		free_one_page(zone, page, pfn, order, FPIF_NONE);
	}
}

void free_unref_folios(struct folio_batch *folios)
{
	struct per_cpu_pages *pcp = nullptr;
	struct zone *locked_zone = nullptr;
	int j = 0;

	for (int i = 0; i < folios->nr; i++) {
		struct folio *folio = folios->folios[i];
		unsigned long pfn = folio_pfn(folio);
		unsigned int order = folio_order(folio);

		if (!free_pages_prepare(&folio->page, order))
			continue;
		if (!pcp_allowed_order(order)) {
			free_one_page(page_zone(&folio->page), &folio->page, pfn, order, FPIF_NONE);
			continue;
		}
		folio->private_ = order;
		folios->folios[j++] = folio;
	}
	folios->nr = (u8)j;

	for (int i = 0; i < folios->nr; i++) {
		struct folio *folio = folios->folios[i];
		struct zone *zone = page_zone(&folio->page);
		unsigned long pfn = folio_pfn(folio);
		unsigned int order = (unsigned int)folio->private_;
		int migratetype;

		folio->private_ = 0;
		migratetype = get_pfnblock_migratetype(&folio->page, pfn);

		if (zone != locked_zone || is_migrate_isolate(migratetype)) {
			if (pcp) {
				spin_unlock(&pcp->lock);
				locked_zone = nullptr;
				pcp = nullptr;
			}
			if (is_migrate_isolate(migratetype)) {
				free_one_page(zone, &folio->page, pfn, order, FPIF_NONE);
				continue;
			}
			pcp = this_pcp(zone);
			if (!spin_trylock(&pcp->lock)) {
				pcp = nullptr;
				free_one_page(zone, &folio->page, pfn, order, FPIF_NONE);
				continue;
			}
			locked_zone = zone;
		}
		if (unlikely(migratetype >= MIGRATE_PCPTYPES))
			migratetype = MIGRATE_MOVABLE;
		free_unref_page_commit(zone, pcp, &folio->page, migratetype, order);
	}
	if (pcp)
		spin_unlock(&pcp->lock);
	folios->nr = 0;
	folios->i = 0;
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

struct page *__rmqueue_steal(struct zone *zone, int order, int start_migratetype)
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
		       unsigned int alloc_flags, enum rmqueue_mode *mode)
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

	unsigned long flags;
	spin_lock_irqsave(&zone->lock, flags);
	if (zone->nr_reserved_highatomic >= max_managed)
		goto out_unlock;
	{
		int mt = get_pageblock_migratetype(page);
		if (!migratetype_is_mergeable(mt))
			goto out_unlock;
		if (order < pageblock_order) {
			if (move_freepages_block(zone, page, mt, MIGRATE_HIGHATOMIC) == -1)
				goto out_unlock;
			zone->nr_reserved_highatomic += pageblock_nr_pages;
		} else {
			change_pageblock_range(page, (int)order, MIGRATE_HIGHATOMIC);
			zone->nr_reserved_highatomic += 1UL << order;
		}
	}
out_unlock:
	spin_unlock_irqrestore(&zone->lock, flags);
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

struct page *__rmqueue_smallest(struct zone *zone, unsigned int order, int migratetype)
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

int __move_freepages_block(struct zone *zone, unsigned long start_pfn, int old_mt, int new_mt)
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

int move_freepages_block(struct zone *zone, struct page *page, int old_mt, int new_mt)
{
	unsigned long start_pfn;
	if (!prep_move_freepages_block(zone, page, &start_pfn, nullptr, nullptr))
		return -1;
	return __move_freepages_block(zone, start_pfn, old_mt, new_mt);
}

struct page *try_to_steal_block(struct zone *zone, struct page *page, int current_order,
				int order, int start_type, int block_type,
				unsigned int alloc_flags)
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
	unsigned long flags;
	unsigned long i;

	spin_lock_irqsave(&zone->lock, flags);
	for (i = 0; i < count; ++i) {
		struct page *page = __rmqueue(zone, order, migratetype, alloc_flags, &rmqm);
		if (unlikely(!page))
			break;
		list_add_tail(&page->pcp_list, list);
	}
	spin_unlock_irqrestore(&zone->lock, flags);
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

// ---------------------------------------------------------------------------------------
// The allocation slow path

namespace {

__always_inline unsigned int zonelist_seq_begin(void)
{
	unsigned int seq;
	while ((seq = READ_ONCE(zonelist_update_seq)) & 1)
		cpu_relax();
	return seq;
}

__always_inline bool zonelist_seq_retry(unsigned int seq)
{
	return READ_ONCE(zonelist_update_seq) != seq;
}

// Whether the cpuset or the zonelists changed since the restart point.
bool check_retry_cpuset(unsigned int, const struct alloc_context *)
{
	// Cpusets are not enabled: nothing to compare but the zonelists.
	return false;
}

bool check_retry_zonelist(unsigned int seq)
{
	return zonelist_seq_retry(seq);
}

// Scoped constraints of the current task.
gfp_t current_gfp_context(gfp_t flags)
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

unsigned int gfp_to_alloc_flags(gfp_t gfp_mask, unsigned int order)
{
	unsigned int alloc_flags = ALLOCF_WMARK_MIN | ALLOCF_CPUSET;

	if (gfp_mask & __GFP_HIGH)
		alloc_flags |= ALLOCF_MIN_RESERVE;
	alloc_flags |= gfp_mask & __GFP_KSWAPD_RECLAIM;

	if (!(gfp_mask & __GFP_DIRECT_RECLAIM)) {
		// Not allowed to sleep: may use part of the reserves, and high-order atomic
		// requests may take and create high-atomic blocks.
		if (!(gfp_mask & __GFP_NOMEMALLOC)) {
			alloc_flags |= ALLOCF_NON_BLOCK;
			if (order > 0 && (alloc_flags & ALLOCF_MIN_RESERVE))
				alloc_flags |= ALLOCF_HIGHATOMIC;
		}
		if (alloc_flags & ALLOCF_MIN_RESERVE)
			alloc_flags &= ~ALLOCF_CPUSET;
	} else if (task_is_realtime(current_task()) && in_task()) {
		alloc_flags |= ALLOCF_MIN_RESERVE;
	}
	return alloc_flags;
}

__always_inline bool oom_reserves_allowed(struct task_struct *tsk)
{
	return tsk_is_oom_victim(tsk);
}

// The reserve rights of a request: ALLOCF_NO_WATERMARKS, ALLOCF_OOM or none.
unsigned int __gfp_pfmemalloc_flags(gfp_t gfp_mask)
{
	if (unlikely(gfp_mask & __GFP_NOMEMALLOC))
		return 0;
	if (gfp_mask & __GFP_MEMALLOC)
		return ALLOCF_NO_WATERMARKS;
	unsigned int pc = (unsigned int)preempt_count();
	if ((pc & 0xff00) && !(pc & 0x1f0000) && (current_task()->flags & PF_MEMALLOC))
		return ALLOCF_NO_WATERMARKS;
	if (in_task()) {
		if (current_task()->flags & PF_MEMALLOC)
			return ALLOCF_NO_WATERMARKS;
		if (oom_reserves_allowed(current_task()))
			return ALLOCF_OOM;
	}
	return 0;
}

struct page *__alloc_pages_cpuset_fallback(gfp_t gfp_mask, unsigned int order,
					   unsigned int alloc_flags,
					   const struct alloc_context *ac)
{
	struct page *page = get_page_from_freelist(gfp_mask, order, alloc_flags | ALLOCF_CPUSET, ac);
	if (!page)
		page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	return page;
}

struct page *__alloc_pages_may_oom(gfp_t gfp_mask, unsigned int order,
				   const struct alloc_context *ac,
				   unsigned long *did_some_progress)
{
	struct page *page;

	*did_some_progress = 0;
	if (!mutex_trylock(&oom_lock)) {
		*did_some_progress = 1;
		schedule_timeout_uninterruptible(1);
		return nullptr;
	}

	// A kill that just happened may have freed enough: look once more, high and hard.
	page = get_page_from_freelist((gfp_mask | __GFP_HARDWALL) & ~__GFP_DIRECT_RECLAIM, order,
				      ALLOCF_WMARK_HIGH | ALLOCF_CPUSET, ac);
	if (page)
		goto out;

	if (current_task()->flags & PF_DUMPCORE)
		goto out;
	if (order > PAGE_ALLOC_COSTLY_ORDER)
		goto out;
	if (gfp_mask & (__GFP_RETRY_MAYFAIL | __GFP_THISNODE))
		goto out;
	if (ac->highest_zoneidx < ZONE_NORMAL)
		goto out;

	if (out_of_memory(nullptr) || (gfp_mask & __GFP_NOFAIL)) {
		*did_some_progress = 1;
		if (gfp_mask & __GFP_NOFAIL) {
			WARN_ONCE(!(gfp_mask & __GFP_NOWARN),
				  "page allocation: __GFP_NOFAIL request met the out-of-memory killer\n");
			page = __alloc_pages_cpuset_fallback(gfp_mask, order, ALLOCF_NO_WATERMARKS, ac);
		}
	}
out:
	mutex_unlock(&oom_lock);
	return page;
}

bool should_compact_retry(struct alloc_context *ac, unsigned int order, unsigned int alloc_flags,
			  enum compact_result compact_result, enum compact_priority *compact_priority,
			  int *compaction_retries)
{
	int max_retries = 16;
	int min_priority;
	bool ret = false;

	if (!order)
		return false;
	if (order > PAGE_ALLOC_COSTLY_ORDER)
		max_retries = 4;

	if (compact_result == COMPACT_SKIPPED) {
		ret = compaction_zonelist_suitable(ac, (int)order, (int)alloc_flags);
		goto out;
	}
	if (compact_result == COMPACT_SUCCESS) {
		if (++(*compaction_retries) <= max_retries) {
			ret = true;
			goto out;
		}
	}
	min_priority = (order > PAGE_ALLOC_COSTLY_ORDER) ? MIN_COMPACT_COSTLY_PRIORITY
							 : MIN_COMPACT_PRIORITY;
	if (*compact_priority > min_priority) {
		*compact_priority = (enum compact_priority)(*compact_priority - 1);
		*compaction_retries = 0;
		ret = true;
	}
out:
	return ret;
}

struct page *__alloc_pages_direct_reclaim(gfp_t gfp_mask, unsigned int order,
					  unsigned int alloc_flags, const struct alloc_context *ac,
					  unsigned long *did_some_progress)
{
	struct task_struct *task = current_task();
	unsigned int old_flags = task->flags;

	cond_resched();
	task->flags |= PF_MEMALLOC;
	*did_some_progress = try_to_free_pages(ac->zonelist, (int)order, gfp_mask, ac->nodemask);
	task->flags = (task->flags & ~PF_MEMALLOC) | (old_flags & PF_MEMALLOC);
	cond_resched();
	if (unlikely(!*did_some_progress))
		return nullptr;

	struct page *page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	if (!page) {
		unreserve_highatomic_pageblock(ac, false);
		drain_all_pages(nullptr);
		page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	}
	return page;
}

// The task name, message, flags and node mask of a failure report, without the log's
// pointer extensions.
void format_gfp_flags(char *buf, size_t size, gfp_t gfp)
{
	static const struct {
		gfp_t mask;
		const char *name;
	} names[] = {
		{ GFP_HIGHUSER_MOVABLE, "GFP_HIGHUSER_MOVABLE" },
		{ GFP_HIGHUSER, "GFP_HIGHUSER" },
		{ GFP_USER, "GFP_USER" },
		{ GFP_KERNEL_ACCOUNT, "GFP_KERNEL_ACCOUNT" },
		{ GFP_KERNEL, "GFP_KERNEL" },
		{ GFP_NOFS, "GFP_NOFS" },
		{ GFP_ATOMIC, "GFP_ATOMIC" },
		{ GFP_NOIO, "GFP_NOIO" },
		{ GFP_NOWAIT, "GFP_NOWAIT" },
		{ GFP_DMA, "GFP_DMA" },
		{ __GFP_HIGHMEM, "__GFP_HIGHMEM" },
		{ GFP_DMA32, "GFP_DMA32" },
		{ __GFP_HIGH, "__GFP_HIGH" },
		{ __GFP_IO, "__GFP_IO" },
		{ __GFP_FS, "__GFP_FS" },
		{ __GFP_NOWARN, "__GFP_NOWARN" },
		{ __GFP_RETRY_MAYFAIL, "__GFP_RETRY_MAYFAIL" },
		{ __GFP_NOFAIL, "__GFP_NOFAIL" },
		{ __GFP_NORETRY, "__GFP_NORETRY" },
		{ __GFP_COMP, "__GFP_COMP" },
		{ __GFP_ZERO, "__GFP_ZERO" },
		{ __GFP_NOMEMALLOC, "__GFP_NOMEMALLOC" },
		{ __GFP_MEMALLOC, "__GFP_MEMALLOC" },
		{ __GFP_HARDWALL, "__GFP_HARDWALL" },
		{ __GFP_THISNODE, "__GFP_THISNODE" },
		{ __GFP_RECLAIMABLE, "__GFP_RECLAIMABLE" },
		{ __GFP_MOVABLE, "__GFP_MOVABLE" },
		{ __GFP_ACCOUNT, "__GFP_ACCOUNT" },
		{ __GFP_WRITE, "__GFP_WRITE" },
		{ __GFP_RECLAIM, "__GFP_RECLAIM" },
		{ __GFP_DIRECT_RECLAIM, "__GFP_DIRECT_RECLAIM" },
		{ __GFP_KSWAPD_RECLAIM, "__GFP_KSWAPD_RECLAIM" },
		{ __GFP_ZEROTAGS, "__GFP_ZEROTAGS" },
		{ __GFP_NO_OBJ_EXT, "__GFP_NO_OBJ_EXT" },
	};
	size_t len = 0;
	buf[0] = '\0';
	if (!gfp) {
		snprintf(buf, size, "none");
		return;
	}
	for (const auto &n : names) {
		if ((gfp & n.mask) != n.mask)
			continue;
		gfp &= ~n.mask;
		len += (size_t)snprintf(buf + len, len < size ? size - len : 0, "%s%s",
					len ? "|" : "", n.name);
	}
	if (gfp)
		snprintf(buf + len, len < size ? size - len : 0, "%s%#x", len ? "|" : "", gfp);
}

void warn_alloc_show_mem(gfp_t gfp_mask, nodemask_t *nodemask)
{
	unsigned int filter = 1; // only the nodes the request could use
	struct task_struct *task = current_task();

	if (!(gfp_mask & __GFP_NOMEMALLOC))
		if (tsk_is_oom_victim(task) || (task->flags & (PF_MEMALLOC | PF_EXITING)))
			filter = 0;
	if (!in_task() || !(gfp_mask & __GFP_DIRECT_RECLAIM))
		filter = 0;
	__show_mem(filter, nodemask, gfp_zone(gfp_mask));
}

} // namespace

extern "C" {

bool gfp_pfmemalloc_allowed(gfp_t gfp_mask)
{
	return !!__gfp_pfmemalloc_flags(gfp_mask);
}

void warn_alloc(gfp_t gfp_mask, nodemask_t *nodemask, const char *fmt, ...)
{
	// There is no DMA zone: a GFP_DMA request never has managed memory to report on.
	if ((gfp_mask & __GFP_NOWARN) || (gfp_mask & __GFP_DMA) || !__ratelimit(&nopage_rs))
		return;

	char message[128], flags[256], nodes[16];
	va_list args;
	va_start(args, fmt);
	vsnprintf(message, sizeof(message), fmt, args);
	va_end(args);
	format_gfp_flags(flags, sizeof(flags), gfp_mask);
	nodes[0] = '\0';
	if (nodemask && (nodemask->bits[0] & 1))
		snprintf(nodes, sizeof(nodes), "0");

	pr_warn("%s: %s, mode:%#x(%s), nodemask=%s", current_task()->comm, message, gfp_mask,
		flags, nodes);
	cpuset_print_current_mems_allowed();
	pr_cont("\n");
	dump_stack();
	warn_alloc_show_mem(gfp_mask, nodemask);
}

void wake_all_kswapds(unsigned int order, gfp_t gfp_mask, const struct alloc_context *ac)
{
	struct zoneref *z;
	struct zone *zone;
	pg_data_t *last_pgdat = nullptr;

	for_each_zone_zonelist_nodemask(zone, z, ac->zonelist, ac->highest_zoneidx, ac->nodemask)
	{
		if (!managed_zone(zone))
			continue;
		if (last_pgdat == zone->zone_pgdat)
			continue;
		wakeup_kswapd(zone, gfp_mask, (int)order, ac->highest_zoneidx);
		last_pgdat = zone->zone_pgdat;
	}
}

struct page *__alloc_pages_direct_compact(gfp_t gfp_mask, unsigned int order,
					  unsigned int alloc_flags,
					  const struct alloc_context *ac,
					  enum compact_priority prio,
					  enum compact_result *compact_result)
{
	struct page *page = nullptr;

	if (!order)
		return nullptr;

	struct task_struct *task = current_task();
	unsigned int old_flags = task->flags;
	task->flags |= PF_MEMALLOC;
	*compact_result = try_to_compact_pages(gfp_mask, order, alloc_flags, ac, prio, &page);
	task->flags = (task->flags & ~PF_MEMALLOC) | (old_flags & PF_MEMALLOC);

	if (*compact_result == COMPACT_SKIPPED)
		return nullptr;

	count_vm_event(COMPACTSTALL);
	if (page)
		prep_new_page(page, order, gfp_mask, alloc_flags);
	if (!page)
		page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	if (page) {
		struct zone *zone = page_zone(page);
		zone->compact_blockskip_flush = false;
		count_vm_event(COMPACTSUCCESS);
		return page;
	}
	count_vm_event(COMPACTFAIL);
	cond_resched();
	return nullptr;
}

bool should_reclaim_retry(gfp_t gfp_mask, unsigned int order, struct alloc_context *ac,
			  int alloc_flags, bool did_some_progress, int *no_progress_loops)
{
	struct zone *zone;
	struct zoneref *z;
	bool ret = false;

	if (did_some_progress && order <= PAGE_ALLOC_COSTLY_ORDER)
		*no_progress_loops = 0;
	else
		(*no_progress_loops)++;

	if (*no_progress_loops > 16)
		goto out;

	for_each_zone_zonelist_nodemask(zone, z, ac->zonelist, ac->highest_zoneidx, ac->nodemask)
	{
		unsigned long available = zone_reclaimable_pages(zone);
		available += zone_page_state_snapshot(zone, NR_FREE_PAGES);
		if (__zone_watermark_ok(zone, order, min_wmark_pages(zone), (int)ac->highest_zoneidx,
					(unsigned int)alloc_flags, (long)available)) {
			ret = true;
			break;
		}
	}
	if (current_task()->flags & PF_WQ_WORKER)
		schedule_timeout_uninterruptible(1);
	else
		cond_resched();
	if (ret)
		return true;
out:
	// Give the high-atomic reserve back before the out-of-memory killer runs.
	(void)gfp_mask;
	return unreserve_highatomic_pageblock(ac, true);
}

bool unreserve_highatomic_pageblock(const struct alloc_context *ac, bool force)
{
	struct zonelist *zonelist = ac->zonelist;
	unsigned long flags;
	struct zoneref *z;
	struct zone *zone;

	for_each_zone_zonelist_nodemask(zone, z, zonelist, ac->highest_zoneidx, ac->nodemask)
	{
		if (!force && zone->nr_reserved_highatomic <= pageblock_nr_pages)
			continue;

		spin_lock_irqsave(&zone->lock, flags);
		for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
			struct free_area *area = &zone->free_area[order];
			struct page *page = get_page_from_free_area(area, MIGRATE_HIGHATOMIC);
			if (!page)
				continue;

			int mt = get_pageblock_migratetype(page);
			if (is_migrate_highatomic(mt)) {
				unsigned long size = max(pageblock_nr_pages, 1UL << order);
				size = min(size, zone->nr_reserved_highatomic);
				zone->nr_reserved_highatomic -= size;
			}

			int ret;
			if (order < pageblock_order) {
				ret = move_freepages_block(zone, page, mt, ac->migratetype);
			} else {
				move_to_free_list(page, zone, order, mt, ac->migratetype);
				change_pageblock_range(page, (int)order, ac->migratetype);
				ret = 1;
			}
			if (WARN_ON_ONCE(ret == -1))
				continue;
			if (ret > 0) {
				spin_unlock_irqrestore(&zone->lock, flags);
				return true;
			}
		}
		spin_unlock_irqrestore(&zone->lock, flags);
	}
	return false;
}

struct page *__alloc_pages_slowpath(gfp_t gfp_mask, unsigned int order, struct alloc_context *ac)
{
	bool can_direct_reclaim = gfp_mask & __GFP_DIRECT_RECLAIM;
	bool costly_order = order > PAGE_ALLOC_COSTLY_ORDER;
	struct page *page = nullptr;
	unsigned int alloc_flags;
	unsigned long did_some_progress;
	enum compact_priority compact_priority;
	enum compact_result compact_result;
	int compaction_retries;
	int no_progress_loops;
	unsigned int zonelist_iter_cookie;
	unsigned int reserve_flags;
	struct task_struct *task = current_task();

	if (unlikely(gfp_mask & __GFP_NOFAIL)) {
		WARN_ON_ONCE(order > 1);
		WARN_ON_ONCE(!can_direct_reclaim);
		WARN_ON_ONCE(task->flags & PF_MEMALLOC);
	}

restart:
	compaction_retries = 0;
	no_progress_loops = 0;
	compact_result = COMPACT_SKIPPED;
	compact_priority = (enum compact_priority)DEF_COMPACT_PRIORITY;
	zonelist_iter_cookie = zonelist_seq_begin();

	alloc_flags = gfp_to_alloc_flags(gfp_mask, order);
	ac->preferred_zoneref = first_zones_zonelist(ac->zonelist, ac->highest_zoneidx, ac->nodemask);
	if (!ac->preferred_zoneref->zone)
		goto nopage;

	if (alloc_flags & ALLOCF_KSWAPD)
		wake_all_kswapds(order, gfp_mask, ac);

	page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	if (page)
		goto got_pg;

	// Costly and unmovable high-order requests compact before they reclaim.
	if (can_direct_reclaim && (gfp_mask & __GFP_IO) &&
	    (costly_order || (order > 0 && ac->migratetype != MIGRATE_MOVABLE)) &&
	    !gfp_pfmemalloc_allowed(gfp_mask)) {
		page = __alloc_pages_direct_compact(gfp_mask, order, alloc_flags, ac,
						    (enum compact_priority)INIT_COMPACT_PRIORITY,
						    &compact_result);
		if (page)
			goto got_pg;
		if (costly_order && (gfp_mask & __GFP_NORETRY)) {
			if (compact_result == COMPACT_SKIPPED || compact_result == COMPACT_DEFERRED)
				goto nopage;
			compact_priority = (enum compact_priority)INIT_COMPACT_PRIORITY;
		}
	}

retry:
	if (check_retry_cpuset(0, ac) || check_retry_zonelist(zonelist_iter_cookie))
		goto restart;

	if (alloc_flags & ALLOCF_KSWAPD)
		wake_all_kswapds(order, gfp_mask, ac);

	reserve_flags = __gfp_pfmemalloc_flags(gfp_mask);
	if (reserve_flags)
		alloc_flags = reserve_flags | (alloc_flags & ALLOCF_KSWAPD);

	if (!(alloc_flags & ALLOCF_CPUSET) || reserve_flags) {
		ac->nodemask = nullptr;
		ac->preferred_zoneref =
			first_zones_zonelist(ac->zonelist, ac->highest_zoneidx, ac->nodemask);
	}

	page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	if (page)
		goto got_pg;

	if (!can_direct_reclaim)
		goto nopage;
	// No reclaim recursion from reclaim or compaction themselves.
	if (task->flags & PF_MEMALLOC)
		goto nopage;

	page = __alloc_pages_direct_reclaim(gfp_mask, order, alloc_flags, ac, &did_some_progress);
	if (page)
		goto got_pg;

	page = __alloc_pages_direct_compact(gfp_mask, order, alloc_flags, ac, compact_priority,
					    &compact_result);
	if (page)
		goto got_pg;

	if (gfp_mask & __GFP_NORETRY)
		goto nopage;
	if (costly_order && (!(gfp_mask & __GFP_RETRY_MAYFAIL) || !(gfp_mask & __GFP_IO)))
		goto nopage;

	if (should_reclaim_retry(gfp_mask, order, ac, (int)alloc_flags, did_some_progress > 0,
				 &no_progress_loops))
		goto retry;

	if (did_some_progress > 0 && (gfp_mask & __GFP_IO) &&
	    should_compact_retry(ac, order, alloc_flags, compact_result, &compact_priority,
				 &compaction_retries))
		goto retry;

	if (check_retry_cpuset(0, ac) || check_retry_zonelist(zonelist_iter_cookie))
		goto restart;

	page = __alloc_pages_may_oom(gfp_mask, order, ac, &did_some_progress);
	if (page)
		goto got_pg;

	if (tsk_is_oom_victim(task) &&
	    ((alloc_flags & ALLOCF_OOM) || (gfp_mask & __GFP_NOMEMALLOC)))
		goto nopage;

	if (did_some_progress) {
		no_progress_loops = 0;
		goto retry;
	}

nopage:
	if (check_retry_cpuset(0, ac) || check_retry_zonelist(zonelist_iter_cookie))
		goto restart;

	if (gfp_mask & __GFP_NOFAIL) {
		if (can_direct_reclaim) {
			page = __alloc_pages_cpuset_fallback(gfp_mask, order, ALLOCF_MIN_RESERVE, ac);
			if (page)
				goto got_pg;
			cond_resched();
			goto retry;
		}
	}
	warn_alloc(gfp_mask, ac->nodemask, "page allocation failure: order:%u", order);
got_pg:
	return page;
}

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
	if (nr_pages - nr_populated == 1)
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

// ---------------------------------------------------------------------------------------
// Draining and sizing the per-CPU lists

namespace {

// Per-CPU list sets and statistics of every zone once the zones get their own: static
// per-CPU storage, one entry per zone index.
DEFINE_PER_CPU(struct per_cpu_pages, zone_pagesets[MAX_NR_ZONES]);
DEFINE_PER_CPU(struct per_cpu_zonestat, zone_stats[MAX_NR_ZONES]);
DEFINE_PER_CPU(struct per_cpu_nodestat, node_stats);

struct cpumask cpus_with_pcps;

bool pcp_has_pages(unsigned int cpu, struct zone *zone)
{
	if (zone)
		return per_cpu_ptr(zone->per_cpu_pageset, cpu)->count;
	struct zone *z;
	for_each_populated_zone(z) {
		if (per_cpu_ptr(z->per_cpu_pageset, cpu)->count)
			return true;
	}
	return false;
}

void drain_pages(unsigned int cpu)
{
	struct zone *zone;
	for_each_populated_zone(zone)
		drain_pages_zone(cpu, zone);
}

void drain_local_pages_of(unsigned int cpu, struct zone *zone)
{
	if (zone)
		drain_pages_zone(cpu, zone);
	else
		drain_pages(cpu);
}

} // namespace

extern "C" {

int decay_pcp_high(struct zone *zone, struct per_cpu_pages *pcp)
{
	int high_min = READ_ONCE(pcp->high_min);
	int batch = READ_ONCE(pcp->batch);
	int todo = 0;

	if (pcp->high > high_min) {
		pcp->high = max(max(pcp->count - (batch << CONFIG_PCP_BATCH_SCALE_MAX),
				    pcp->high - (pcp->high >> 3)),
				high_min);
		if (pcp->high > high_min)
			todo++;
	}
	int to_drain = pcp->count - pcp->high;
	while (to_drain > 0) {
		spin_lock(&pcp->lock);
		free_pcppages_bulk(zone, min(to_drain, batch), pcp, 0);
		spin_unlock(&pcp->lock);
		todo++;
		to_drain = pcp->count - pcp->high;
	}
	return todo;
}

void drain_pages_zone(unsigned int cpu, struct zone *zone)
{
	struct per_cpu_pages *pcp = per_cpu_ptr(zone->per_cpu_pageset, cpu);
	int count;

	do {
		spin_lock(&pcp->lock);
		count = pcp->count;
		if (count) {
			int to_drain = min(count, pcp->batch << CONFIG_PCP_BATCH_SCALE_MAX);
			free_pcppages_bulk(zone, to_drain, pcp, 0);
			count -= to_drain;
		}
		spin_unlock(&pcp->lock);
	} while (count);
}

void drain_local_pages(struct zone *zone)
{
	drain_local_pages_of((unsigned int)smp_processor_id(), zone);
}

void __drain_all_pages(struct zone *zone, bool force_all_cpus)
{
	// A system-wide drain that finds another running has nothing to add.
	if (unlikely(!mutex_trylock(&pcpu_drain_mutex))) {
		if (!zone)
			return;
		mutex_lock(&pcpu_drain_mutex);
	}

	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (force_all_cpus || pcp_has_pages(cpu, zone))
			cpumask_set_cpu(cpu, &cpus_with_pcps);
		else
			cpumask_clear_cpu(cpu, &cpus_with_pcps);
	}
	for_each_cpu(cpu, &cpus_with_pcps)
		drain_local_pages_of(cpu, zone);

	mutex_unlock(&pcpu_drain_mutex);
}

void drain_all_pages(struct zone *zone)
{
	__drain_all_pages(zone, false);
}

int zone_batchsize(struct zone *zone)
{
	unsigned long managed = zone_managed_pages(zone);

	// About a quarter of a megabyte per batch, a power of two minus one.
	if (managed <= 4095)
		return 0;
	unsigned long batch = min(managed >> 10, 256UL);
	batch = (batch >> 2) + (batch >> 3);
	return (int)((1UL << __fls(batch)) - 1);
}

int zone_highsize(struct zone *zone, int batch, int cpu_online, int high_fraction)
{
	unsigned long total_pages;

	if (!high_fraction)
		total_pages = low_wmark_pages(zone);
	else
		total_pages = zone_managed_pages(zone) / (unsigned long)high_fraction;

	int nr_split_cpus = (int)cpumask_weight(cpu_online_mask) + cpu_online;
	if (!nr_split_cpus)
		nr_split_cpus = (int)num_online_cpus();
	int high = (int)(total_pages / (unsigned long)nr_split_cpus);
	return max(high, batch << 2);
}

void __zone_set_pageset_high_and_batch(struct zone *zone, unsigned long high_min,
				       unsigned long high_max, unsigned long batch)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct per_cpu_pages *pcp = per_cpu_ptr(zone->per_cpu_pageset, cpu);
		WRITE_ONCE(pcp->high_min, (int)high_min);
		WRITE_ONCE(pcp->high_max, (int)high_max);
		WRITE_ONCE(pcp->batch, (int)batch);
	}
}

void zone_set_pageset_high_and_batch(struct zone *zone, int cpu_online)
{
	int new_high_min, new_high_max;
	int new_batch = max(1, zone_batchsize(zone));

	if (percpu_pagelist_high_fraction) {
		new_high_min = zone_highsize(zone, new_batch, cpu_online,
					     percpu_pagelist_high_fraction);
		new_high_max = new_high_min;
	} else {
		new_high_min = zone_highsize(zone, new_batch, cpu_online, 0);
		new_high_max = zone_highsize(zone, new_batch, cpu_online, 8);
	}
	if (zone->pageset_high_min == new_high_min && zone->pageset_high_max == new_high_max &&
	    zone->pageset_batch == new_batch)
		return;
	zone->pageset_high_min = new_high_min;
	zone->pageset_high_max = new_high_max;
	zone->pageset_batch = new_batch;
	__zone_set_pageset_high_and_batch(zone, (unsigned long)new_high_min,
					  (unsigned long)new_high_max, (unsigned long)new_batch);
}

void per_cpu_pages_init(struct per_cpu_pages *pcp, struct per_cpu_zonestat *pzstats)
{
	memset(pcp, 0, sizeof(*pcp));
	memset(pzstats, 0, sizeof(*pzstats));
	spin_lock_init(&pcp->lock);
	for (int pindex = 0; pindex < NR_PCP_LISTS; pindex++)
		INIT_LIST_HEAD(&pcp->lists[pindex]);
	// Boot values: every free passes straight to the buddy lists, every refill takes
	// one page.
	pcp->high_min = 0;
	pcp->high_max = 0;
	pcp->batch = 1;
}

void zone_pcp_init(struct zone *zone)
{
	zone->per_cpu_pageset = &boot_pageset;
	zone->per_cpu_zonestats = &boot_zonestats;
	zone->pageset_high_min = 0;
	zone->pageset_high_max = 0;
	zone->pageset_batch = 1;
	if (populated_zone(zone))
		pr_debug("  %s zone: %lu pages, LIFO batch:%u\n", zone->name, zone->present_pages,
			 (unsigned int)zone_batchsize(zone));
}

void setup_zone_pageset(struct zone *zone)
{
	int idx = zone_idx(zone);
	unsigned int cpu;

	zone->per_cpu_pageset = &zone_pagesets[idx];
	zone->per_cpu_zonestats = &zone_stats[idx];
	for_each_possible_cpu(cpu) {
		per_cpu_pages_init(per_cpu_ptr(zone->per_cpu_pageset, cpu),
				   per_cpu_ptr(zone->per_cpu_zonestats, cpu));
	}
	zone_set_pageset_high_and_batch(zone, 0);
}

void setup_per_cpu_pageset(void)
{
	struct pglist_data *pgdat;
	struct zone *zone;
	unsigned int cpu;

	for_each_populated_zone(zone)
		setup_zone_pageset(zone);

	// The boot statistics must be empty once the zones stop using them.
	for_each_possible_cpu(cpu) {
		struct per_cpu_zonestat *pzstats = per_cpu_ptr(&boot_zonestats, cpu);
		for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
			WARN_ON_ONCE(pzstats->vm_stat_diff[i]);
	}

	for_each_online_pgdat(pgdat) {
		pgdat->per_cpu_nodestats = &node_stats;
		for_each_possible_cpu(cpu)
			memset(per_cpu_ptr(pgdat->per_cpu_nodestats, cpu), 0,
			       sizeof(struct per_cpu_nodestat));
	}
	refresh_zone_stat_thresholds();
}

void setup_pcp_cacheinfo(unsigned int cpu)
{
	struct zone *zone;
	for_each_populated_zone(zone) {
		struct per_cpu_pages *pcp = per_cpu_ptr(zone->per_cpu_pageset, cpu);
		// The data-cache slice size is not known yet: treat it as small.
		spin_lock(&pcp->lock);
		pcp->flags &= ~PCPFL_FREE_HIGH_BATCH;
		spin_unlock(&pcp->lock);
	}
}

void zone_pcp_disable(struct zone *zone)
{
	mutex_lock(&pcp_batch_high_lock);
	__zone_set_pageset_high_and_batch(zone, 0, 0, 1);
	__drain_all_pages(zone, true);
}

void zone_pcp_enable(struct zone *zone)
{
	__zone_set_pageset_high_and_batch(zone, (unsigned long)zone->pageset_high_min,
					  (unsigned long)zone->pageset_high_max,
					  (unsigned long)zone->pageset_batch);
	mutex_unlock(&pcp_batch_high_lock);
}

void zone_pcp_reset(struct zone *zone)
{
	if (zone->per_cpu_pageset != &boot_pageset) {
		unsigned int cpu;
		for_each_online_cpu(cpu)
			drain_zonestat(zone, per_cpu_ptr(zone->per_cpu_zonestats, cpu));
		zone->per_cpu_pageset = &boot_pageset;
		zone->per_cpu_zonestats = &boot_zonestats;
	}
}

int page_alloc_cpu_online(unsigned int)
{
	struct zone *zone;
	mutex_guard guard(&pcp_batch_high_lock);
	for_each_populated_zone(zone)
		zone_set_pageset_high_and_batch(zone, 1);
	return 0;
}

int page_alloc_cpu_dead(unsigned int cpu)
{
	struct zone *zone;

	lru_add_drain_cpu((int)cpu);
	mlock_drain_remote((int)cpu);
	drain_pages(cpu);
	vm_events_fold_cpu((int)cpu);
	cpu_vm_stats_fold((int)cpu);

	mutex_guard guard(&pcp_batch_high_lock);
	for_each_populated_zone(zone)
		zone_set_pageset_high_and_batch(zone, 0);
	return 0;
}

// ---------------------------------------------------------------------------------------
// Zonelists and the boot per-CPU state

void build_all_zonelists(pg_data_t *)
{
	if (system_state == SYSTEM_BOOTING) {
		// Boot: one processor, nothing allocates concurrently.
		__build_all_zonelists(nullptr);
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			per_cpu_pages_init(per_cpu_ptr(&boot_pageset, cpu),
					   per_cpu_ptr(&boot_zonestats, cpu));
	} else {
		__build_all_zonelists(nullptr);
	}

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
	unsigned long flags;

	for (int i = 0; i < MAX_NR_ZONES; i++) {
		if (i != ZONE_MOVABLE)
			lowmem_pages += zone_managed_pages(&pgdat->node_zones[i]);
	}

	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = &pgdat->node_zones[i];
		unsigned long managed = zone_managed_pages(zone);
		spin_lock_irqsave(&zone->lock, flags);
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
		spin_unlock_irqrestore(&zone->lock, flags);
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

	spin_lock(&wmark_lock);
	setup_pgdat_wmarks(NODE_DATA(0), min_free_kbytes);
	calculate_totalreserve_pages();
	spin_unlock(&wmark_lock);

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
