// Memory-map initialisation, zone sizing and the memory core's start-up.
//
// free_area_init decides the zone boundaries from the architecture's limits and the
// movable-zone boot parameters, sizes the zones and the node, and writes the page
// descriptor of every page frame, holes included. mm_core_init then builds the zonelists,
// applies the auto-initialisation policy and hands boot memory to the buddy allocator.
#define pr_fmt(fmt) fmt
#include "mm/internal.h"
#include <orvex/bug.h>
#include <orvex/cmdline.h>
#include <orvex/cpumask.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kstrtox.h>
#include <orvex/math.h>
#include <orvex/memblock.h>
#include <orvex/memory_hotplug.h>
#include <orvex/mm_struct.h>
#include <orvex/notifier.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/stackdepot.h>
#include <orvex/string.h>
#include <orvex/vmalloc.h>

__BEGIN_DECLS
void kmem_cache_init(void);
void pgtable_cache_init(void);
void pti_init(void);
void mm_cache_init(void);
void execmem_init(void);
void buffer_init(void);
void lru_gen_init_pgdat(struct pglist_data *pgdat);
bool movable_node_is_enabled(void);
extern char _text[], _etext[], _sdata[], _edata[], __start_rodata[], __end_rodata[];
extern char __init_begin[], __init_end[], _sinittext[], _einittext[], __bss_start[], __bss_stop[];
__END_DECLS

extern "C" {

struct pglist_data contig_page_data;
unsigned long max_mapnr;
unsigned long highest_memmap_pfn;
unsigned long nr_kernel_pages;
unsigned long nr_all_pages;
bool mirrored_kernelcore;
int movable_zone;

bool init_on_alloc;
bool init_on_free;
bool check_pages_enabled;
bool _init_on_alloc_enabled_early;
bool _init_on_free_enabled_early;

int vm_committed_as_batch = 32;

} // extern "C"

// Node statistics until the per-CPU areas give the node its own.
DEFINE_PER_CPU(struct per_cpu_nodestat, boot_nodestats);

namespace {

unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES];
unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES];
unsigned long zone_movable_pfn[MAX_NUMNODES];
unsigned long required_kernelcore;
unsigned long required_kernelcore_percent;
unsigned long required_movablecore;
unsigned long required_movablecore_percent;

// ---------------------------------------------------------------------------------------
// Boot parameters

int cmdline_parse_core(char *p, unsigned long *core, unsigned long *percent)
{
	if (!p)
		return -EINVAL;

	char *endptr;
	unsigned long long coremem = simple_strtoull(p, &endptr, 0);
	if (*endptr == '%') {
		// A percentage of memory.
		WARN_ON(coremem > 100);
		*percent = (unsigned long)coremem;
	} else {
		coremem = memparse(p, &p);
		*core = (unsigned long)(coremem >> PAGE_SHIFT);
		*percent = 0UL;
	}
	return 0;
}

int __init cmdline_parse_kernelcore(char *p)
{
	if (p && parse_option_str(p, "mirror")) {
		mirrored_kernelcore = true;
		return 0;
	}
	return cmdline_parse_core(p, &required_kernelcore, &required_kernelcore_percent);
}
early_param("kernelcore", cmdline_parse_kernelcore);

int __init cmdline_parse_movablecore(char *p)
{
	return cmdline_parse_core(p, &required_movablecore, &required_movablecore_percent);
}
early_param("movablecore", cmdline_parse_movablecore);

int __init early_init_on_alloc(char *buf)
{
	return kstrtobool(buf, &_init_on_alloc_enabled_early);
}
early_param("init_on_alloc", early_init_on_alloc);

int __init early_init_on_free(char *buf)
{
	return kstrtobool(buf, &_init_on_free_enabled_early);
}
early_param("init_on_free", early_init_on_free);

// ---------------------------------------------------------------------------------------
// Memory ranges

// The node's lowest start and highest end pfn of its memory ranges; (0, 0) for none.
void get_pfn_range_for_nid(unsigned int, unsigned long *start_pfn, unsigned long *end_pfn)
{
	unsigned long this_start_pfn, this_end_pfn;
	int i;

	*start_pfn = -1UL;
	*end_pfn = 0;
	for_each_mem_pfn_range(i, MAX_NUMNODES, &this_start_pfn, &this_end_pfn, nullptr) {
		*start_pfn = min(*start_pfn, this_start_pfn);
		*end_pfn = max(*end_pfn, this_end_pfn);
	}
	if (*start_pfn == -1UL)
		*start_pfn = 0;
}

unsigned long memblock_region_memory_base_pfn(const struct memblock_region *r)
{
	return PFN_UP(r->base);
}

unsigned long memblock_region_memory_end_pfn(const struct memblock_region *r)
{
	return PFN_DOWN(r->base + r->size);
}

unsigned long roundup_pow_of_two(unsigned long n)
{
	return n <= 1 ? 1 : 1UL << (__fls(n - 1) + 1);
}

unsigned long ilog2(unsigned long n)
{
	return __fls(n);
}

unsigned long find_min_pfn_with_active_regions(void)
{
	return PHYS_PFN(memblock_start_of_DRAM());
}

} // namespace

extern "C" {

unsigned long __absent_pages_in_range(int, unsigned long range_start_pfn,
				      unsigned long range_end_pfn)
{
	unsigned long nr_absent = range_end_pfn - range_start_pfn;
	unsigned long start_pfn, end_pfn;
	int i;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, nullptr) {
		start_pfn = clamp(start_pfn, range_start_pfn, range_end_pfn);
		end_pfn = clamp(end_pfn, range_start_pfn, range_end_pfn);
		nr_absent -= end_pfn - start_pfn;
	}
	return nr_absent;
}

unsigned long absent_pages_in_range(unsigned long start_pfn, unsigned long end_pfn)
{
	return __absent_pages_in_range(MAX_NUMNODES, start_pfn, end_pfn);
}

unsigned long node_map_pfn_alignment(void)
{
	return 0; // one node: no boundary to separate
}

void set_pageblock_order(void) {}

// No page-table caches to create on this architecture.
void pgtable_cache_init(void) {}

void *memmap_alloc(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, int nid,
		   bool exact_nid)
{
	if (exact_nid)
		return memblock_alloc_exact_nid_raw(size, align, min_addr, MEMBLOCK_ALLOC_ACCESSIBLE,
						    nid);
	return memblock_alloc_try_nid_raw(size, align, min_addr, MEMBLOCK_ALLOC_ACCESSIBLE, nid);
}

} // extern "C"

namespace {

// ---------------------------------------------------------------------------------------
// The movable zone

void find_zone_movable_pfns_for_nodes(void)
{
	unsigned long usable_startpfn;
	unsigned long kernelcore_node, kernelcore_remaining;
	unsigned long totalpages = 0;
	unsigned long start_pfn, end_pfn;
	int i, nid;
	bool mem_below_4gb_not_mirrored = false;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid)
		totalpages += end_pfn - start_pfn;

	// The highest zone with memory, ZONE_DEVICE examined first, gives its upper part.
	for (int zone_index = MAX_NR_ZONES - 1; zone_index >= 0; zone_index--) {
		if (zone_index == ZONE_MOVABLE)
			continue;
		if (arch_zone_highest_possible_pfn[zone_index] >
		    arch_zone_lowest_possible_pfn[zone_index])
			break;
		movable_zone = zone_index;
	}
	for (int zone_index = MAX_NR_ZONES - 1; zone_index >= 0; zone_index--) {
		if (zone_index == ZONE_MOVABLE)
			continue;
		if (arch_zone_highest_possible_pfn[zone_index] >
		    arch_zone_lowest_possible_pfn[zone_index]) {
			movable_zone = zone_index;
			break;
		}
	}

	if (movable_node_is_enabled()) {
		struct memblock_region *r;
		for_each_mem_region(r) {
			if (!memblock_is_hotpluggable(r))
				continue;
			unsigned long usable = PFN_UP(r->base);
			zone_movable_pfn[0] = zone_movable_pfn[0] ? min(usable, zone_movable_pfn[0])
								  : usable;
		}
		goto out2;
	}

	if (mirrored_kernelcore) {
		if (!memblock_has_mirror()) {
			pr_warn("The system has no mirror memory, ignore kernelcore=mirror.\n");
			goto out;
		}
		struct memblock_region *r;
		for_each_mem_region(r) {
			if (memblock_is_mirror(r))
				continue;
			unsigned long usable = PFN_UP(r->base);
			if (usable < 0x100000) {
				mem_below_4gb_not_mirrored = true;
				continue;
			}
			zone_movable_pfn[0] = zone_movable_pfn[0] ? min(usable, zone_movable_pfn[0])
								  : usable;
		}
		if (mem_below_4gb_not_mirrored)
			pr_warn("This configuration results in unmirrored kernel memory.\n");
		goto out2;
	}

	if (required_kernelcore_percent)
		required_kernelcore = (totalpages * 100 * required_kernelcore_percent) / 10000UL;
	if (required_movablecore_percent)
		required_movablecore = (totalpages * 100 * required_movablecore_percent) / 10000UL;

	if (required_movablecore) {
		unsigned long corepages;
		required_movablecore = round_up(required_movablecore, MAX_ORDER_NR_PAGES);
		required_movablecore = min(totalpages, required_movablecore);
		corepages = totalpages - required_movablecore;
		required_kernelcore = max(required_kernelcore, corepages);
	}

	if (!required_kernelcore || required_kernelcore >= totalpages)
		goto out;

	usable_startpfn = arch_zone_lowest_possible_pfn[movable_zone];
	kernelcore_node = required_kernelcore; // one node with memory
	kernelcore_remaining = kernelcore_node;
	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, nullptr) {
		unsigned long size_pages;

		start_pfn = max(start_pfn, zone_movable_pfn[0]);
		if (start_pfn >= end_pfn)
			continue;

		// Memory below the movable zone's start counts as kernel memory.
		if (start_pfn < usable_startpfn) {
			unsigned long kernel_pages = min(end_pfn, usable_startpfn) - start_pfn;
			kernelcore_remaining -= min(kernel_pages, kernelcore_remaining);
			required_kernelcore -= min(kernel_pages, required_kernelcore);
			if (end_pfn <= usable_startpfn) {
				zone_movable_pfn[0] = end_pfn;
				continue;
			}
			start_pfn = usable_startpfn;
		}

		size_pages = end_pfn - start_pfn;
		if (size_pages > kernelcore_remaining)
			size_pages = kernelcore_remaining;
		zone_movable_pfn[0] = start_pfn + size_pages;
		required_kernelcore -= min(required_kernelcore, size_pages);
		kernelcore_remaining -= size_pages;
		if (!kernelcore_remaining)
			break;
	}

out2:
	{
		unsigned long nstart, nend;
		get_pfn_range_for_nid(0, &nstart, &nend);
		zone_movable_pfn[0] = round_up(zone_movable_pfn[0], MAX_ORDER_NR_PAGES);
		if (zone_movable_pfn[0] >= nend)
			zone_movable_pfn[0] = 0;
	}
out:
	return;
}

// ---------------------------------------------------------------------------------------
// Zone spans and totals

void adjust_zone_range_for_zone_movable(int zone_type, unsigned long node_end_pfn,
					unsigned long *zone_start_pfn, unsigned long *zone_end_pfn)
{
	if (!zone_movable_pfn[0])
		return;
	if (zone_type == ZONE_MOVABLE) {
		*zone_start_pfn = zone_movable_pfn[0];
		*zone_end_pfn = min(node_end_pfn, arch_zone_highest_possible_pfn[movable_zone]);
	} else if (!mirrored_kernelcore && *zone_start_pfn < zone_movable_pfn[0] &&
		   *zone_end_pfn > zone_movable_pfn[0]) {
		*zone_end_pfn = zone_movable_pfn[0];
	} else if (*zone_start_pfn >= zone_movable_pfn[0]) {
		*zone_start_pfn = *zone_end_pfn;
	}
}

unsigned long zone_spanned_pages_in_node(int zone_type, unsigned long node_start_pfn,
					 unsigned long node_end_pfn,
					 unsigned long *zone_start_pfn,
					 unsigned long *zone_end_pfn)
{
	unsigned long zone_low = arch_zone_lowest_possible_pfn[zone_type];
	unsigned long zone_high = arch_zone_highest_possible_pfn[zone_type];

	*zone_start_pfn = clamp(node_start_pfn, zone_low, zone_high);
	*zone_end_pfn = clamp(node_end_pfn, zone_low, zone_high);
	adjust_zone_range_for_zone_movable(zone_type, node_end_pfn, zone_start_pfn, zone_end_pfn);

	if (*zone_end_pfn < node_start_pfn || *zone_start_pfn > node_end_pfn)
		return 0;
	*zone_end_pfn = min(*zone_end_pfn, node_end_pfn);
	*zone_start_pfn = max(*zone_start_pfn, node_start_pfn);
	return *zone_end_pfn - *zone_start_pfn;
}

unsigned long zone_absent_pages_in_node(int nid, unsigned long zone_type,
					unsigned long zone_start_pfn, unsigned long zone_end_pfn)
{
	if (zone_start_pfn == zone_end_pfn)
		return 0;
	unsigned long nr_absent = __absent_pages_in_range(nid, zone_start_pfn, zone_end_pfn);

	// With "kernelcore=mirror" Normal and Movable overlap, each holding only its kind.
	if (mirrored_kernelcore && zone_movable_pfn[nid]) {
		struct memblock_region *r;
		for_each_mem_region(r) {
			unsigned long start_pfn = clamp(PFN_DOWN(r->base), zone_start_pfn, zone_end_pfn);
			unsigned long end_pfn = clamp(PFN_DOWN(r->base + r->size), zone_start_pfn,
						      zone_end_pfn);
			if (zone_type == ZONE_MOVABLE && memblock_is_mirror(r))
				nr_absent += end_pfn - start_pfn;
			if (zone_type == ZONE_NORMAL && !memblock_is_mirror(r))
				nr_absent += end_pfn - start_pfn;
		}
	}
	return nr_absent;
}

void calculate_node_totalpages(struct pglist_data *pgdat, unsigned long node_start_pfn,
			       unsigned long node_end_pfn)
{
	unsigned long realtotalpages = 0, totalpages = 0;

	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = pgdat->node_zones + i;
		unsigned long zone_start_pfn, zone_end_pfn;
		unsigned long spanned, absent, size;

		spanned = zone_spanned_pages_in_node(i, node_start_pfn, node_end_pfn,
						     &zone_start_pfn, &zone_end_pfn);
		absent = zone_absent_pages_in_node(pgdat->node_id, (unsigned long)i, zone_start_pfn,
						   zone_end_pfn);
		size = spanned;
		unsigned long real_size = size - absent;

		zone->zone_start_pfn = size ? zone_start_pfn : 0;
		zone->spanned_pages = size;
		zone->present_pages = real_size;
		zone->present_early_pages = real_size;
		totalpages += size;
		realtotalpages += real_size;
	}
	pgdat->node_spanned_pages = totalpages;
	pgdat->node_present_pages = realtotalpages;
	pr_debug("On node %d totalpages: %lu\n", pgdat->node_id, realtotalpages);
}

// ---------------------------------------------------------------------------------------
// Page descriptors

void init_unavailable_range(unsigned long spfn, unsigned long epfn, int zone, int node)
{
	unsigned long pgcnt = 0;

	for (unsigned long pfn = spfn; pfn < epfn; pfn++) {
		if (!pfn_valid(pageblock_start_pfn(pfn))) {
			pfn = pageblock_end_pfn(pfn) - 1;
			continue;
		}
		__init_single_page(pfn_to_page(pfn), pfn, (unsigned long)zone, node);
		__SetPageReserved(pfn_to_page(pfn));
		pgcnt++;
	}
	if (pgcnt)
		pr_info("On node %d, zone %s: %lld pages in unavailable ranges\n", node,
			zone_names[zone], (long long)pgcnt);
}

void memmap_init_zone_range(struct zone *zone, unsigned long start_pfn, unsigned long end_pfn,
			    unsigned long *hole_pfn)
{
	unsigned long zone_start_pfn = zone->zone_start_pfn;
	unsigned long zone_end_pfn = zone_start_pfn + zone->spanned_pages;
	int nid = zone_to_nid(zone), zone_id = zone_idx(zone);

	start_pfn = clamp(start_pfn, zone_start_pfn, zone_end_pfn);
	end_pfn = clamp(end_pfn, zone_start_pfn, zone_end_pfn);
	if (start_pfn >= end_pfn)
		return;

	memmap_init_range(end_pfn - start_pfn, nid, (unsigned long)zone_id, start_pfn, zone_end_pfn,
			  MEMINIT_EARLY, nullptr, MIGRATE_MOVABLE);
	if (*hole_pfn < start_pfn)
		init_unavailable_range(*hole_pfn, start_pfn, zone_id, nid);
	*hole_pfn = end_pfn;
}

void memmap_init(void)
{
	unsigned long start_pfn, end_pfn;
	unsigned long hole_pfn = 0;
	int i, j, zone_id = 0, nid;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid) {
		struct pglist_data *node = NODE_DATA(nid);
		for (j = 0; j < MAX_NR_ZONES; j++) {
			struct zone *zone = node->node_zones + j;
			if (!populated_zone(zone))
				continue;
			memmap_init_zone_range(zone, start_pfn, end_pfn, &hole_pfn);
			zone_id = j;
		}
	}

	// The memory map covers whole sections: the tail of the last section is reserved.
	end_pfn = round_up(end_pfn, PAGES_PER_SECTION);
	if (hole_pfn < end_pfn)
		init_unavailable_range(hole_pfn, end_pfn, zone_id, 0);
}

bool overlap_memmap_init(unsigned long zone, unsigned long *pfn)
{
	static struct memblock_region *r;

	if (mirrored_kernelcore && zone == ZONE_MOVABLE) {
		if (!r || *pfn >= memblock_region_memory_end_pfn(r)) {
			for_each_mem_region(r) {
				if (*pfn < memblock_region_memory_end_pfn(r))
					break;
			}
		}
		if (*pfn >= memblock_region_memory_base_pfn(r) && memblock_is_mirror(r)) {
			*pfn = memblock_region_memory_end_pfn(r);
			return true;
		}
	}
	return false;
}

void zone_init_internals(struct zone *zone, enum zone_type idx, int, unsigned long remaining_pages)
{
	__atomic_store_n(&zone->managed_pages.counter, (long)remaining_pages, __ATOMIC_RELAXED);
	zone->name = zone_names[idx];
	zone->zone_pgdat = NODE_DATA(0);
	spin_lock_init(&zone->lock);
	spin_lock_init(&zone->span_seqlock);
	zone_pcp_init(zone);
}

// Before the zone is in use: no lock needed.
void zone_init_free_lists(struct zone *zone) __no_lock_analysis
{
	for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
		for (int t = 0; t < MIGRATE_TYPES; t++)
			INIT_LIST_HEAD(&zone->free_area[order].free_list[t]);
		zone->free_area[order].nr_free = 0;
	}
	INIT_LIST_HEAD(&zone->unaccepted_pages);
}

void free_area_init_core(struct pglist_data *pgdat)
{
	pgdat_init_internals(pgdat);
	pgdat->per_cpu_nodestats = &boot_nodestats;

	for (int j = 0; j < MAX_NR_ZONES; j++) {
		struct zone *zone = pgdat->node_zones + j;
		unsigned long size = zone->spanned_pages;

		zone_init_internals(zone, (enum zone_type)j, pgdat->node_id, zone->present_pages);
		if (!size)
			continue;
		init_currently_empty_zone(zone, zone->zone_start_pfn, size);
	}
}

void free_area_init_node(int nid)
{
	pg_data_t *pgdat = NODE_DATA(nid);
	unsigned long start_pfn = 0, end_pfn = 0;

	WARN_ON(pgdat->nr_zones || pgdat->kswapd_highest_zoneidx);
	get_pfn_range_for_nid((unsigned int)nid, &start_pfn, &end_pfn);

	pgdat->node_id = nid;
	pgdat->node_start_pfn = start_pfn;
	pgdat->per_cpu_nodestats = nullptr;

	if (start_pfn != end_pfn) {
		pr_info("Initmem setup node %d [mem %#018Lx-%#018Lx]\n", nid,
			(unsigned long long)start_pfn << PAGE_SHIFT, end_pfn ? ((unsigned long long)end_pfn << PAGE_SHIFT) - 1 : 0);
		calculate_node_totalpages(pgdat, start_pfn, end_pfn);
	} else {
		pr_info("Initmem setup node %d as memoryless\n", nid);
		for (int z = 0; z < MAX_NR_ZONES; z++) {
			struct zone *zone = pgdat->node_zones + z;
			zone->present_pages = 0;
			zone->spanned_pages = 0;
			zone->present_early_pages = 0;
			zone->zone_start_pfn = 0;
		}
		pgdat->node_present_pages = 0;
		pgdat->node_spanned_pages = 0;
	}
	free_area_init_core(pgdat);
	lru_gen_init_pgdat(pgdat);
}

void calc_nr_kernel_pages(void)
{
	unsigned long start_pfn, end_pfn;
	phys_addr_t start_addr, end_addr;
	u64 u;

	for_each_free_mem_range(u, NUMA_NO_NODE, MEMBLOCK_NONE, &start_addr, &end_addr, nullptr) {
		start_pfn = PFN_UP(start_addr);
		end_pfn = PFN_DOWN(end_addr);
		if (start_pfn < end_pfn) {
			nr_all_pages += end_pfn - start_pfn;
			nr_kernel_pages += end_pfn - start_pfn;
		}
	}
}

} // namespace

extern "C" {

void __init_single_page(struct page *page, unsigned long pfn, unsigned long zone, int)
{
	memset(page, 0, sizeof(*page));
	set_page_zone(page, (enum zone_type)zone);
	init_page_count(page);
	page->page_type = PAGE_TYPE_NONE;
	INIT_LIST_HEAD(&page->lru);
	(void)pfn;
}

void memmap_init_range(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn,
		       unsigned long zone_end_pfn, enum meminit_context context,
		       struct vmem_altmap *altmap, int migratetype)
{
	unsigned long pfn, end_pfn = start_pfn + size;

	if (highest_memmap_pfn < end_pfn - 1)
		highest_memmap_pfn = end_pfn - 1;

	if (zone == ZONE_DEVICE) {
		if (!altmap)
			return;
		if (start_pfn == altmap->base_pfn)
			start_pfn += altmap->reserve;
		end_pfn = altmap->base_pfn + altmap->reserve + altmap->free;
	}
	(void)zone_end_pfn;

	for (pfn = start_pfn; pfn < end_pfn;) {
		if (context == MEMINIT_EARLY) {
			if (overlap_memmap_init(zone, &pfn))
				continue;
		}
		struct page *page = pfn_to_page(pfn);
		__init_single_page(page, pfn, zone, nid);
		if (context == MEMINIT_HOTPLUG) {
			if (zone == ZONE_DEVICE)
				__SetPageReserved(page);
			else
				__SetPageOffline(page);
		}
		if (pageblock_aligned(pfn))
			set_pageblock_migratetype(page, migratetype);
		pfn++;
	}
}

void init_currently_empty_zone(struct zone *zone, unsigned long zone_start_pfn,
			       unsigned long size)
{
	struct pglist_data *pgdat = zone->zone_pgdat;
	int nr_zones = zone_idx(zone) + 1;

	if (nr_zones > pgdat->nr_zones)
		pgdat->nr_zones = nr_zones;
	zone->zone_start_pfn = zone_start_pfn;
	(void)size;
	zone_init_free_lists(zone);
	zone->initialized = 1;
}

void pgdat_init_internals(struct pglist_data *pgdat)
{
	spin_lock_init(&pgdat->node_size_lock);
	mutex_init(&pgdat->kswapd_lock);
	spin_lock_init(&pgdat->deferred_split_queue.split_queue_lock);
	INIT_LIST_HEAD(&pgdat->deferred_split_queue.split_queue);
	pgdat->deferred_split_queue.split_queue_len = 0;
	init_waitqueue_head(&pgdat->kcompactd_wait);
	init_waitqueue_head(&pgdat->kswapd_wait);
	init_waitqueue_head(&pgdat->pfmemalloc_wait);
	for (auto &wq : pgdat->reclaim_wait)
		init_waitqueue_head(&wq);
	lruvec_init(&pgdat->__lruvec);
	pgdat->__lruvec.pgdat = pgdat;
}

void reserve_bootmem_region(phys_addr_t start, phys_addr_t end, int)
{
	unsigned long start_pfn = PFN_DOWN(start);
	unsigned long end_pfn = PFN_UP(end);

	for (; start_pfn < end_pfn; start_pfn++) {
		if (pfn_valid(start_pfn)) {
			struct page *page = pfn_to_page(start_pfn);
			// Avoid false sharing with the list link of the free path.
			INIT_LIST_HEAD(&page->lru);
			__SetPageReserved(page);
		}
	}
}

void free_area_init(unsigned long *max_zone_pfn)
{
	unsigned long start_pfn, end_pfn;
	int i, nid;

	// Zone boundaries, each zone starting where the previous ended.
	memset(arch_zone_lowest_possible_pfn, 0, sizeof(arch_zone_lowest_possible_pfn));
	memset(arch_zone_highest_possible_pfn, 0, sizeof(arch_zone_highest_possible_pfn));

	start_pfn = find_min_pfn_with_active_regions();
	for (i = 0; i < MAX_NR_ZONES; i++) {
		if (i == ZONE_MOVABLE)
			continue;
		end_pfn = max(max_zone_pfn[i], start_pfn);
		arch_zone_lowest_possible_pfn[i] = start_pfn;
		arch_zone_highest_possible_pfn[i] = end_pfn;
		start_pfn = end_pfn;
	}

	memset(zone_movable_pfn, 0, sizeof(zone_movable_pfn));
	find_zone_movable_pfns_for_nodes();

	pr_info("Zone ranges:\n");
	for (i = 0; i < MAX_NR_ZONES; i++) {
		if (i == ZONE_MOVABLE)
			continue;
		pr_info("  %-8s ", zone_names[i]);
		if (arch_zone_lowest_possible_pfn[i] == arch_zone_highest_possible_pfn[i])
			pr_cont("empty\n");
		else
			pr_cont("[mem %#018Lx-%#018Lx]\n",
				(unsigned long long)arch_zone_lowest_possible_pfn[i] << PAGE_SHIFT,
				((unsigned long long)arch_zone_highest_possible_pfn[i] << PAGE_SHIFT) - 1);
	}

	pr_info("Movable zone start for each node\n");
	if (zone_movable_pfn[0])
		pr_info("  Node %d: %#018Lx\n", 0, (unsigned long long)zone_movable_pfn[0] << PAGE_SHIFT);

	pr_info("Early memory node ranges\n");
	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid) {
		pr_info("  node %3d: [mem %#018Lx-%#018Lx]\n", nid, (unsigned long long)start_pfn << PAGE_SHIFT,
			((unsigned long long)end_pfn << PAGE_SHIFT) - 1);
		subsection_map_init(start_pfn, end_pfn - start_pfn);
	}

	set_pageblock_order();
	free_area_init_node(0);

	calc_nr_kernel_pages();
	memmap_init();
	max_mapnr = highest_memmap_pfn + 1;
}

// ---------------------------------------------------------------------------------------
// Memory core start-up

void mm_core_init(void)
{
	build_all_zonelists(nullptr);
	page_alloc_init_cpuhp();

	// Memory auto-initialisation.
	WRITE_ONCE(init_on_alloc, _init_on_alloc_enabled_early);
	WRITE_ONCE(init_on_free, _init_on_free_enabled_early);
	if (_init_on_alloc_enabled_early || _init_on_free_enabled_early)
		WRITE_ONCE(check_pages_enabled, true);
	pr_info("mem auto-init: stack:%s, heap alloc:%s, heap free:%s\n", "off",
		init_on_alloc ? "on" : "off", init_on_free ? "on" : "off");
	if (init_on_free)
		pr_info("mem auto-init: clearing system memory may take some time...\n");

	stack_depot_early_init();
	mem_init();
	kmem_cache_init();
	pgtable_cache_init();
	vmalloc_init();
	pti_init();
	mm_cache_init();
	execmem_init();
}

void set_zone_contiguous(struct zone *zone)
{
	unsigned long block_start_pfn = zone->zone_start_pfn;
	unsigned long block_end_pfn = pageblock_end_pfn(block_start_pfn);

	for (; block_start_pfn < zone_end_pfn(zone);
	     block_start_pfn = block_end_pfn, block_end_pfn += pageblock_nr_pages) {
		block_end_pfn = min(block_end_pfn, zone_end_pfn(zone));
		if (!__pageblock_pfn_to_page(block_start_pfn, block_end_pfn, zone))
			return;
	}
	zone->contiguous = true;
}

void page_alloc_init_late(void)
{
	struct zone *zone;

	// The memory summary. Section sizes are corrected for nesting.
	unsigned long physpages = NODE_DATA(0)->node_present_pages;
	unsigned long codesize = (unsigned long)(_etext - _text);
	unsigned long datasize = (unsigned long)(_edata - _sdata);
	unsigned long rosize = (unsigned long)(__end_rodata - __start_rodata);
	unsigned long bss_size = (unsigned long)(__bss_stop - __bss_start);
	unsigned long init_data_size = (unsigned long)(__init_end - __init_begin);
	unsigned long init_code_size = (unsigned long)(_einittext - _sinittext);

#define adj_init_size(start, end, size, pos, adj)                                          \
	do {                                                                               \
		if (&start[0] <= &pos[0] && &pos[0] < &end[0] && size > adj)               \
			size -= adj;                                                       \
	} while (0)
	adj_init_size(__init_begin, __init_end, init_data_size, _sinittext, init_code_size);
	adj_init_size(_text, _etext, codesize, _sinittext, init_code_size);
	adj_init_size(_sdata, _edata, datasize, __init_begin, init_data_size);
	adj_init_size(_text, _etext, codesize, __start_rodata, rosize);
	adj_init_size(_sdata, _edata, datasize, __start_rodata, rosize);
#undef adj_init_size

	long free_pages = (long)global_zone_page_state(NR_FREE_PAGES);
	pr_info("Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, %luK bss, %luK reserved, %luK cma-reserved)\n",
		(unsigned long)max(free_pages, 0L) << (PAGE_SHIFT - 10), physpages << (PAGE_SHIFT - 10),
		codesize >> 10, datasize >> 10, rosize >> 10,
		(init_data_size + init_code_size) >> 10, bss_size >> 10,
		(physpages - totalram_pages() - totalcma_pages) << (PAGE_SHIFT - 10),
		totalcma_pages << (PAGE_SHIFT - 10));

	buffer_init();
	memblock_discard();
	for_each_populated_zone(zone)
		set_zone_contiguous(zone);
	page_alloc_sysctl_init();
}

void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize,
			      unsigned long numentries, int scale, int flags,
			      unsigned int *_hash_shift, unsigned int *_hash_mask,
			      unsigned long low_limit, unsigned long high_limit)
{
	unsigned long long max = high_limit;
	unsigned long log2qty, size;
	gfp_t gfp_flags;
	void *table;
	bool virt = false;
	bool huge = false;

	if (!numentries) {
		numentries = nr_kernel_pages;
		numentries = round_up(numentries, (1UL << 20) / PAGE_SIZE);
		if (!high_limit) {
			unsigned long adapt;
			for (adapt = 16777216UL; adapt < numentries; adapt <<= 2)
				scale++;
		}
		if (scale > PAGE_SHIFT)
			numentries >>= (scale - PAGE_SHIFT);
		else
			numentries <<= (PAGE_SHIFT - scale);
		if (unlikely((numentries * bucketsize) < PAGE_SIZE))
			numentries = PAGE_SIZE / bucketsize;
	}
	numentries = roundup_pow_of_two(numentries);

	if (max == 0) {
		max = ((unsigned long long)nr_all_pages << PAGE_SHIFT) >> 4;
		max /= bucketsize;
	}
	max = min(max, 0x80000000ULL);
	if (numentries < low_limit)
		numentries = low_limit;
	if (numentries > max)
		numentries = (unsigned long)max;

	log2qty = ilog2(numentries);

	gfp_flags = (flags & HASH_ZERO) ? GFP_ATOMIC | __GFP_ZERO : GFP_ATOMIC;
	do {
		size = bucketsize << log2qty;
		if (flags & HASH_EARLY) {
			if (flags & HASH_ZERO)
				table = memblock_alloc(size, SMP_CACHE_BYTES);
			else
				table = memblock_alloc_raw(size, SMP_CACHE_BYTES);
		} else if (get_order(size) > MAX_PAGE_ORDER) {
			// Tables too large for one order-10 block are virtually contiguous.
			table = vmalloc_huge_noprof(size, gfp_flags);
			virt = true;
			if (table) {
				struct vm_struct *area = find_vm_area(table);
				huge = area && area->page_order > 0;
			}
		} else {
			table = alloc_pages_exact_noprof(size, gfp_flags | __GFP_NOWARN);
			virt = false;
		}
	} while (!table && size > PAGE_SIZE && --log2qty);

	if (!table)
		panic("Failed to allocate %s hash table\n", tablename);

	pr_info("%s hash table entries: %ld (order: %d, %lu bytes, %s)\n", tablename,
		1L << log2qty, (int)get_order(size), size,
		virt ? (huge ? "vmalloc hugepage" : "vmalloc") : "linear");

	if (_hash_shift)
		*_hash_shift = (unsigned int)log2qty;
	if (_hash_mask)
		*_hash_mask = (unsigned int)((1UL << log2qty) - 1);
	return table;
}

void mm_compute_batch(int overcommit_policy)
{
	unsigned int nr = num_present_cpus();
	s32 batch = (s32)max(nr * 2, 32U);
	unsigned long ram_pages = totalram_pages() / nr;
	unsigned long long memsized_batch;

	if (overcommit_policy == 2)
		memsized_batch = min((unsigned long long)ram_pages / 256, (unsigned long long)S32_MAX);
	else
		memsized_batch = min((unsigned long long)ram_pages / 4, (unsigned long long)S32_MAX);
	vm_committed_as_batch = (int)max((long long)memsized_batch, (long long)batch);
}

void setup_initial_init_mm(void *start_code, void *end_code, void *end_data, void *brk)
{
	init_mm.start_code = (unsigned long)start_code;
	init_mm.end_code = (unsigned long)end_code;
	init_mm.end_data = (unsigned long)end_data;
	init_mm.brk = (unsigned long)brk;
}

} // extern "C"

namespace {

// The overcommit policy's sysctl comes with the mapping code; until then the default,
// heuristic overcommit, is in force.
constexpr int OVERCOMMIT_GUESS = 0;

// Memory coming or going changes the memory per processor that the batch is sized from.
int mm_compute_batch_notifier(struct notifier_block *, unsigned long action, void *)
{
	if (action == MEM_ONLINE || action == MEM_OFFLINE)
		mm_compute_batch(OVERCOMMIT_GUESS);
	return NOTIFY_OK;
}

constinit struct notifier_block compute_batch_nb = {
	.notifier_call = mm_compute_batch_notifier,
	.next = nullptr,
	.priority = 10,
};

} // namespace

extern "C" int __init mm_compute_batch_init(void)
{
	mm_compute_batch(OVERCOMMIT_GUESS);
	register_memory_notifier(&compute_batch_nb);
	return 0;
}

device_initcall(mm_compute_batch_init);

extern "C" {

} // extern "C"
