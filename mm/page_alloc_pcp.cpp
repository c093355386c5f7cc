// The per-CPU page lists: freeing into them and taking from them, draining them back into
// the zones, and sizing their batches and high marks.
#define pr_fmt(fmt) fmt
#include <orvex/cpuhotplug.h>
#include "mm/page_alloc_internal.h"

// ---------------------------------------------------------------------------------------
// Per-CPU page lists

namespace {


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
	count = min(pcp->count, count);
	spin_irqsave_guard guard(&zone->lock);
	// The list at pindex first, then round-robin over the others, skipping empty ones.
	bool first = true;
	while (count > 0) {
		struct list_head *list;
		do {
			if (!first && ++pindex > NR_PCP_LISTS - 1)
				pindex = 0;
			first = false;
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

// Keeps the lock of the zone last seen across iterations: beyond the lock analysis.
void free_unref_folios(struct folio_batch *folios) __no_lock_analysis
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
		{
			spin_guard guard(&pcp->lock);
			free_pcppages_bulk(zone, min(to_drain, batch), pcp, 0);
		}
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
		spin_guard guard(&pcp->lock);
		count = pcp->count;
		if (count) {
			int to_drain = min(count, pcp->batch << CONFIG_PCP_BATCH_SCALE_MAX);
			free_pcppages_bulk(zone, to_drain, pcp, 0);
			count -= to_drain;
		}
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
		spin_guard guard(&pcp->lock);
		pcp->flags &= ~PCPFL_FREE_HIGH_BATCH;
	}
}

// The pair holds pcp_batch_high_lock from one call to the other.
void zone_pcp_disable(struct zone *zone) __no_lock_analysis
{
	mutex_lock(&pcp_batch_high_lock);
	__zone_set_pageset_high_and_batch(zone, 0, 0, 1);
	__drain_all_pages(zone, true);
}

void zone_pcp_enable(struct zone *zone) __no_lock_analysis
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

int page_alloc_cpu_dead(unsigned int cpu);

// A processor's lists are sized when it comes and drained into the buddy lists once it is
// dead.
void page_alloc_init_cpuhp(void)
{
	int ret = cpuhp_setup_state_nocalls(CPUHP_PAGE_ALLOC, "mm/page_alloc:pcp",
					    page_alloc_cpu_online, page_alloc_cpu_dead);
	WARN_ON(ret < 0);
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

} // extern "C"
