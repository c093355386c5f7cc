// The memory report printed when an allocation fails or an operator asks for it, and the two
// summary figures of memory: what is available for new work and the RAM totals.
#include "internal.h"

#include <orvex/cpumask.h>
#include <orvex/kernel.h>
#include <orvex/mm.h>
#include <orvex/mmzone.h>
#include <orvex/percpu.h>
#include <orvex/printk.h>
#include <orvex/spinlock.h>
#include <orvex/vmstat.h>

#include <uapi/sysinfo.h>

extern "C" {
unsigned long nr_blockdev_pages(void);
void show_swap_cache_info(void);
void hugetlb_show_meminfo_node(int nid);
}

namespace {

constexpr unsigned int SHOW_MEM_FILTER_NODES = 0x1;

constexpr unsigned long K(unsigned long pages) { return pages << (PAGE_SHIFT - 10); }

// Counters read as pages, negatives as 0.
unsigned long gz(enum zone_stat_item i) { return global_zone_page_state(i); }
unsigned long gn(enum node_stat_item i) { return global_node_page_state(i); }

bool node_in_mask(int nid, const nodemask_t *mask)
{
	return mask->bits[0] & (1UL << nid);
}

// A zone with present pages, within the index limit, on a node the filter keeps.
bool zone_in_scope(struct zone *zone, unsigned int filter, nodemask_t *nodemask,
		   int max_zone_idx);

int zone_index(const struct zone *zone)
{
	return (int)(zone - zone->zone_pgdat->node_zones);
}

const char *const migratetype_letters = "UMEHI";

} // namespace

extern "C" {


bool show_mem_node_skip(unsigned int flags, int nid, nodemask_t *nodemask)
{
	if (!(flags & SHOW_MEM_FILTER_NODES))
		return false;
	// Without a mask, the current task's allowed nodes: every node (no cpusets).
	if (!nodemask)
		return false;
	return !node_in_mask(nid, nodemask);
}

// The estimate from its inputs: half the page cache, or the low watermarks if less, and
// likewise half the reclaimable kernel memory, cannot be freed without swapping.
long si_mem_available_of(unsigned long free, unsigned long reserve, unsigned long pagecache,
			 unsigned long reclaimable, unsigned long wmark_low)
{
	long available = (long)free - (long)reserve;
	pagecache -= min(pagecache / 2, wmark_low);
	available += (long)pagecache;
	reclaimable -= min(reclaimable / 2, wmark_low);
	available += (long)reclaimable;
	return available < 0 ? 0 : available;
}

long si_mem_available(void)
{
	unsigned long wmark_low = 0;
	struct zone *zone;

	for_each_zone(zone)
		wmark_low += low_wmark_pages(zone);

	return si_mem_available_of(gz(NR_FREE_PAGES), totalreserve_pages,
				   gn(NR_ACTIVE_FILE) + gn(NR_INACTIVE_FILE),
				   gn(NR_SLAB_RECLAIMABLE_B) + gn(NR_KERNEL_MISC_RECLAIMABLE),
				   wmark_low);
}

void si_meminfo(struct sysinfo *val)
{
	val->totalram = totalram_pages();
	val->sharedram = gn(NR_SHMEM);
	val->freeram = gz(NR_FREE_PAGES);
	val->bufferram = nr_blockdev_pages();
	val->totalhigh = 0;
	val->freehigh = 0;
	val->mem_unit = PAGE_SIZE;
}

} // extern "C"

namespace {

bool zone_in_scope(struct zone *zone, unsigned int filter, nodemask_t *nodemask,
		   int max_zone_idx)
{
	return populated_zone(zone) && zone_index(zone) <= max_zone_idx &&
	       !show_mem_node_skip(filter, zone->zone_pgdat->node_id, nodemask);
}

unsigned long zone_free_pcp(struct zone *zone)
{
	unsigned long n = 0;
	unsigned int cpu;
	for_each_online_cpu(cpu)
		n += (unsigned long)per_cpu_ptr(zone->per_cpu_pageset, cpu)->count;
	return n;
}

void show_node(pg_data_t *pgdat, unsigned int filter, nodemask_t *nodemask, int max_zone_idx)
{
	if (show_mem_node_skip(filter, pgdat->node_id, nodemask))
		return;
	bool managed = false;
	for (int i = 0; i <= max_zone_idx && i < MAX_NR_ZONES; i++)
		managed |= managed_zone(&pgdat->node_zones[i]);
	if (!managed)
		return;

	auto np = [pgdat](enum node_stat_item i) { return K(node_page_state(pgdat, i)); };
	printk("Node %d active_anon:%lukB inactive_anon:%lukB active_file:%lukB "
	       "inactive_file:%lukB unevictable:%lukB isolated(anon):%lukB isolated(file):%lukB "
	       "mapped:%lukB dirty:%lukB writeback:%lukB shmem:%lukB shmem_thp:%lukB "
	       "shmem_pmdmapped:%lukB anon_thp:%lukB writeback_tmp:%lukB kernel_stack:%lukB "
	       "pagetables:%lukB sec_pagetables:%lukB all_unreclaimable? %s\n",
	       pgdat->node_id, np(NR_ACTIVE_ANON), np(NR_INACTIVE_ANON), np(NR_ACTIVE_FILE),
	       np(NR_INACTIVE_FILE), np(NR_UNEVICTABLE), np(NR_ISOLATED_ANON),
	       np(NR_ISOLATED_FILE), np(NR_FILE_MAPPED), np(NR_FILE_DIRTY), np(NR_WRITEBACK),
	       np(NR_SHMEM), np(NR_SHMEM_THPS), np(NR_SHMEM_PMDMAPPED), np(NR_ANON_THPS),
	       np(NR_WRITEBACK_TEMP), node_page_state(pgdat, NR_KERNEL_STACK_KB),
	       np(NR_PAGETABLE), np(NR_SECONDARY_PAGETABLE),
	       pgdat->kswapd_failures >= 16 ? "yes" : "no");
}

void show_zone(struct zone *zone)
{
	auto zp = [zone](enum zone_stat_item i) { return K(zone_page_state(zone, i)); };
	unsigned long free_pcp = zone_free_pcp(zone);
	int local_pcp = per_cpu_ptr(zone->per_cpu_pageset, smp_processor_id())->count;

	printk(KERN_CONT "%s free:%lukB boost:%lukB min:%lukB low:%lukB high:%lukB "
	       "reserved_highatomic:%luKB active_anon:%lukB inactive_anon:%lukB "
	       "active_file:%lukB inactive_file:%lukB unevictable:%lukB writepending:%lukB "
	       "present:%lukB managed:%lukB mlocked:%lukB bounce:%lukB free_pcp:%lukB "
	       "local_pcp:%ukB free_cma:%lukB\n",
	       zone->name, zp(NR_FREE_PAGES), K(zone->watermark_boost), K(min_wmark_pages(zone)),
	       K(low_wmark_pages(zone)), K(high_wmark_pages(zone)),
	       K(zone->nr_reserved_highatomic), zp(NR_ZONE_ACTIVE_ANON),
	       zp(NR_ZONE_INACTIVE_ANON), zp(NR_ZONE_ACTIVE_FILE), zp(NR_ZONE_INACTIVE_FILE),
	       zp(NR_ZONE_UNEVICTABLE), zp(NR_ZONE_WRITE_PENDING), K(zone->present_pages),
	       K(zone_managed_pages(zone)), zp(NR_MLOCK), zp(NR_BOUNCE), K(free_pcp),
	       (unsigned int)K((unsigned long)local_pcp), zp(NR_FREE_CMA_PAGES));
	printk("lowmem_reserve[]:");
	for (int i = 0; i < MAX_NR_ZONES; i++)
		printk(KERN_CONT " %ld", zone->lowmem_reserve[i]);
	printk(KERN_CONT "\n");
}

void show_zone_free_lists(struct zone *zone)
{
	unsigned long nr[NR_PAGE_ORDERS];
	unsigned char types[NR_PAGE_ORDERS];
	unsigned long total = 0;

	printk(KERN_CONT "%s: ", zone->name);
	{
		spin_irqsave_guard guard(&zone->lock);
		for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
			struct free_area *area = &zone->free_area[order];
			nr[order] = area->nr_free;
			total += nr[order] << order;
			types[order] = 0;
			for (int type = 0; type < MIGRATE_TYPES; type++)
				if (!list_empty(&area->free_list[type]))
					types[order] |= 1 << type;
		}
	}

	for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
		printk(KERN_CONT "%lu*%lukB ", nr[order], K(1UL) << order);
		if (nr[order]) {
			char tmp[MIGRATE_TYPES + 1];
			int n = 0;
			for (int type = 0; type < MIGRATE_TYPES; type++)
				if (types[order] & (1 << type))
					tmp[n++] = migratetype_letters[type];
			tmp[n] = '\0';
			printk(KERN_CONT "(%s) ", tmp);
		}
	}
	printk(KERN_CONT "= %lukB\n", K(total));
}

} // namespace

extern "C" {

void show_free_areas(unsigned int filter, nodemask_t *nodemask, int max_zone_idx)
{
	unsigned long free_pcp = 0;
	struct zone *zone;
	pg_data_t *pgdat;

	for_each_populated_zone(zone)
		if (zone_in_scope(zone, filter, nodemask, max_zone_idx))
			free_pcp += zone_free_pcp(zone);

	printk("active_anon:%lu inactive_anon:%lu isolated_anon:%lu\n"
	       " active_file:%lu inactive_file:%lu isolated_file:%lu\n"
	       " unevictable:%lu dirty:%lu writeback:%lu\n"
	       " slab_reclaimable:%lu slab_unreclaimable:%lu\n"
	       " mapped:%lu shmem:%lu pagetables:%lu\n"
	       " sec_pagetables:%lu bounce:%lu\n"
	       " kernel_misc_reclaimable:%lu\n"
	       " free:%lu free_pcp:%lu free_cma:%lu\n",
	       gn(NR_ACTIVE_ANON), gn(NR_INACTIVE_ANON), gn(NR_ISOLATED_ANON), gn(NR_ACTIVE_FILE),
	       gn(NR_INACTIVE_FILE), gn(NR_ISOLATED_FILE), gn(NR_UNEVICTABLE), gn(NR_FILE_DIRTY),
	       gn(NR_WRITEBACK), gn(NR_SLAB_RECLAIMABLE_B), gn(NR_SLAB_UNRECLAIMABLE_B),
	       gn(NR_FILE_MAPPED), gn(NR_SHMEM), gn(NR_PAGETABLE), gn(NR_SECONDARY_PAGETABLE),
	       gz(NR_BOUNCE), gn(NR_KERNEL_MISC_RECLAIMABLE), gz(NR_FREE_PAGES), free_pcp,
	       gz(NR_FREE_CMA_PAGES));

	for_each_online_pgdat(pgdat)
		show_node(pgdat, filter, nodemask, max_zone_idx);

	for_each_populated_zone(zone)
		if (zone_in_scope(zone, filter, nodemask, max_zone_idx))
			show_zone(zone);

	for_each_populated_zone(zone)
		if (zone_in_scope(zone, filter, nodemask, max_zone_idx))
			show_zone_free_lists(zone);

	if (!show_mem_node_skip(filter, 0, nodemask))
		hugetlb_show_meminfo_node(0);

	printk("%ld total pagecache pages\n", (long)gn(NR_FILE_PAGES));
	show_swap_cache_info();
}

void __show_mem(unsigned int filter, nodemask_t *nodemask, int max_zone_idx)
{
	unsigned long total = 0, reserved = 0;
	struct zone *zone;

	printk("Mem-Info:\n");
	show_free_areas(filter, nodemask, max_zone_idx);

	for_each_populated_zone(zone) {
		total += zone->present_pages;
		reserved += zone->present_pages - zone_managed_pages(zone);
	}
	printk("%lu pages RAM\n", total);
	printk("%lu pages HighMem/MovableOnly\n", 0UL);
	printk("%lu pages reserved\n", reserved);
}

void show_mem(void)
{
	__show_mem(0, nullptr, MAX_NR_ZONES - 1);
}

} // extern "C"
