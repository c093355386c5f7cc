// VM statistics counters.
//
// Every zone and node counter exists as a shared atomic total, per zone or node and
// globally, plus a signed 8-bit delta per processor. An update changes only the running
// processor's delta until it passes the processor's threshold; then the delta is folded into
// the totals. Thresholds grow with memory and processor count so that the total drift stays
// small relative to the zone. Event counters are plain per-processor sums.
#include "mm/internal.h"
#include <orvex/bitops.h>
#include <orvex/cpumask.h>
#include <orvex/string.h>
#include <orvex/start_kernel.h>
#include <orvex/workqueue.h>

extern "C" {

atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
atomic_long_t nr_memmap_pages;
atomic_long_t nr_memmap_boot_pages;
int sysctl_stat_interval = 2000; // ticks: 8 seconds

} // extern "C"

DEFINE_PER_CPU(struct vm_event_state, vm_event_states);

namespace {

constexpr int MAX_THRESHOLD = 125;

__always_inline void atomic_long_add_relaxed(long v, atomic_long_t *a)
{
	__atomic_fetch_add(&a->counter, v, __ATOMIC_RELAXED);
}

__always_inline void zone_page_state_add(long x, struct zone *zone, enum zone_stat_item item)
{
	atomic_long_add_relaxed(x, &zone->vm_stat[item]);
	atomic_long_add_relaxed(x, &vm_zone_stat[item]);
}

__always_inline void node_page_state_add(long x, struct pglist_data *pgdat,
					 enum node_stat_item item)
{
	atomic_long_add_relaxed(x, &pgdat->vm_stat[item]);
	atomic_long_add_relaxed(x, &vm_node_stat[item]);
}

// The interrupt-safe update: a compare-and-exchange on the running processor's delta.
// Adds delta to a per-CPU differential; when it passes the threshold, the differential is
// reset (overstepped by half the threshold in the direction of travel) and the amount to
// fold into the shared counter is returned, else 0.
static long mod_state_diff(s8 *p, const s8 *threshold, long delta, int overstep_mode)
{
	s8 o = __atomic_load_n(p, __ATOMIC_RELAXED);
	long z, n;

	do {
		z = 0;
		long t = READ_ONCE(*threshold);
		n = delta + o;
		if (n > t || n < -t) {
			long os = overstep_mode * (t >> 1);
			z = n + os;
			n = -os;
		}
	} while (!__atomic_compare_exchange_n(p, &o, (s8)n, false, __ATOMIC_RELAXED,
					      __ATOMIC_RELAXED));
	return z;
}

// overstep_mode is 0 for a modification, +1 for an increment, -1 for a decrement.
void mod_zone_state(struct zone *zone, enum zone_stat_item item, long delta, int overstep_mode)
{
	struct per_cpu_zonestat *pcp = this_cpu_ptr(zone->per_cpu_zonestats);
	long z = mod_state_diff(pcp->vm_stat_diff + item, &pcp->stat_threshold, delta,
				overstep_mode);
	if (z)
		zone_page_state_add(z, zone, item);
}

void mod_node_state(struct pglist_data *pgdat, enum node_stat_item item, long delta,
		    int overstep_mode)
{
	if (vmstat_item_in_bytes(item))
		delta >>= PAGE_SHIFT;
	struct per_cpu_nodestat *pcp = this_cpu_ptr(pgdat->per_cpu_nodestats);
	long z = mod_state_diff(pcp->vm_node_stat_diff + item, &pcp->stat_threshold, delta,
				overstep_mode);
	if (z)
		node_page_state_add(z, pgdat, item);
}

} // namespace

extern "C" {

// ---------------------------------------------------------------------------------------
// Non-atomic updates: the caller keeps interrupts away from this processor's deltas.

void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
	struct per_cpu_zonestat *pcp = this_cpu_ptr(zone->per_cpu_zonestats);
	s8 *p = pcp->vm_stat_diff + item;
	long x = delta + *p;
	long t = pcp->stat_threshold;

	if (unlikely(x > t || x < -t)) {
		zone_page_state_add(x, zone, item);
		x = 0;
	}
	*p = (s8)x;
}

void __mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta)
{
	if (vmstat_item_in_bytes(item))
		delta >>= PAGE_SHIFT;
	struct per_cpu_nodestat *pcp = this_cpu_ptr(pgdat->per_cpu_nodestats);
	s8 *p = pcp->vm_node_stat_diff + item;
	long x = delta + *p;
	long t = pcp->stat_threshold;

	if (unlikely(x > t || x < -t)) {
		node_page_state_add(x, pgdat, item);
		x = 0;
	}
	*p = (s8)x;
}

// An increment leaves room in the direction of travel: the delta restarts at -t/2, so the
// next fold is further away.
void __inc_zone_state(struct zone *zone, enum zone_stat_item item)
{
	struct per_cpu_zonestat *pcp = this_cpu_ptr(zone->per_cpu_zonestats);
	s8 *p = pcp->vm_stat_diff + item;
	s8 v = (s8)(*p + 1);
	s8 t = pcp->stat_threshold;

	if (unlikely(v > t)) {
		s8 overstep = (s8)(t >> 1);
		zone_page_state_add(v + overstep, zone, item);
		v = (s8)-overstep;
	}
	*p = v;
}

void __dec_zone_state(struct zone *zone, enum zone_stat_item item)
{
	struct per_cpu_zonestat *pcp = this_cpu_ptr(zone->per_cpu_zonestats);
	s8 *p = pcp->vm_stat_diff + item;
	s8 v = (s8)(*p - 1);
	s8 t = pcp->stat_threshold;

	if (unlikely(v < -t)) {
		s8 overstep = (s8)(t >> 1);
		zone_page_state_add(v - overstep, zone, item);
		v = overstep;
	}
	*p = v;
}

void __inc_node_state(struct pglist_data *pgdat, enum node_stat_item item)
{
	if (vmstat_item_in_bytes(item))
		return; // an increment by one byte adds nothing
	struct per_cpu_nodestat *pcp = this_cpu_ptr(pgdat->per_cpu_nodestats);
	s8 *p = pcp->vm_node_stat_diff + item;
	s8 v = (s8)(*p + 1);
	s8 t = pcp->stat_threshold;

	if (unlikely(v > t)) {
		s8 overstep = (s8)(t >> 1);
		node_page_state_add(v + overstep, pgdat, item);
		v = (s8)-overstep;
	}
	*p = v;
}

void __dec_node_state(struct pglist_data *pgdat, enum node_stat_item item)
{
	if (vmstat_item_in_bytes(item))
		return;
	struct per_cpu_nodestat *pcp = this_cpu_ptr(pgdat->per_cpu_nodestats);
	s8 *p = pcp->vm_node_stat_diff + item;
	s8 v = (s8)(*p - 1);
	s8 t = pcp->stat_threshold;

	if (unlikely(v < -t)) {
		s8 overstep = (s8)(t >> 1);
		node_page_state_add(v - overstep, pgdat, item);
		v = overstep;
	}
	*p = v;
}

void __inc_zone_page_state(struct page *page, enum zone_stat_item item)
{
	__inc_zone_state(page_zone(page), item);
}
void __dec_zone_page_state(struct page *page, enum zone_stat_item item)
{
	__dec_zone_state(page_zone(page), item);
}
void __inc_node_page_state(struct page *page, enum node_stat_item item)
{
	__inc_node_state(page_pgdat(page), item);
}
void __dec_node_page_state(struct page *page, enum node_stat_item item)
{
	__dec_node_state(page_pgdat(page), item);
}

// ---------------------------------------------------------------------------------------
// Interrupt-safe updates

void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
	mod_zone_state(zone, item, delta, 0);
}
void inc_zone_page_state(struct page *page, enum zone_stat_item item)
{
	mod_zone_state(page_zone(page), item, 1, 1);
}
void dec_zone_page_state(struct page *page, enum zone_stat_item item)
{
	mod_zone_state(page_zone(page), item, -1, -1);
}
void mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta)
{
	mod_node_state(pgdat, item, delta, 0);
}
void inc_node_state(struct pglist_data *pgdat, enum node_stat_item item)
{
	mod_node_state(pgdat, item, 1, 1);
}
void inc_node_page_state(struct page *page, enum node_stat_item item)
{
	mod_node_state(page_pgdat(page), item, 1, 1);
}
void dec_node_page_state(struct page *page, enum node_stat_item item)
{
	mod_node_state(page_pgdat(page), item, -1, -1);
}

void memmap_pages_add(long delta)
{
	atomic_long_add_relaxed(delta, &nr_memmap_pages);
}

void memmap_boot_pages_add(long delta)
{
	atomic_long_add_relaxed(delta, &nr_memmap_boot_pages);
}

// ---------------------------------------------------------------------------------------
// Reads

unsigned long zone_page_state_snapshot(struct zone *zone, enum zone_stat_item item)
{
	long x = zone_page_state_raw(zone, item);
	unsigned int cpu;

	for_each_online_cpu(cpu)
		x += per_cpu_ptr(zone->per_cpu_zonestats, cpu)->vm_stat_diff[item];
	return x < 0 ? 0 : (unsigned long)x;
}

unsigned long node_page_state_pages(struct pglist_data *pgdat, enum node_stat_item item)
{
	long x = __atomic_load_n(&pgdat->vm_stat[item].counter, __ATOMIC_RELAXED);
	return x < 0 ? 0 : (unsigned long)x;
}

unsigned long node_page_state(struct pglist_data *pgdat, enum node_stat_item item)
{
	return node_page_state_pages(pgdat, item);
}

// ---------------------------------------------------------------------------------------
// Events

void sum_vm_events(unsigned long *ret)
{
	unsigned int cpu;

	memset(ret, 0, NR_VM_EVENT_ITEMS * sizeof(unsigned long));
	for_each_online_cpu(cpu) {
		struct vm_event_state *this_ = per_cpu_ptr(&vm_event_states, cpu);
		for (int i = 0; i < NR_VM_EVENT_ITEMS; i++)
			ret[i] += this_->event[i];
	}
}

void all_vm_events(unsigned long *ret)
{
	// Processor hot-plug does not exist yet: the online set cannot change under us.
	sum_vm_events(ret);
}

void vm_events_fold_cpu(int cpu)
{
	struct vm_event_state *fold_state = per_cpu_ptr(&vm_event_states, (unsigned int)cpu);
	for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) {
		count_vm_events((enum vm_event_item)i, (long)fold_state->event[i]);
		fold_state->event[i] = 0;
	}
}

// ---------------------------------------------------------------------------------------
// Thresholds

int calculate_normal_threshold(struct zone *zone)
{
	unsigned long mem = zone_managed_pages(zone) >> (27 - PAGE_SHIFT);
	int threshold = 2 * fls(num_online_cpus()) * (1 + fls((unsigned int)mem));
	return min(MAX_THRESHOLD, threshold);
}

int calculate_pressure_threshold(struct zone *zone)
{
	long watermark_distance = (long)low_wmark_pages(zone) - (long)min_wmark_pages(zone);
	int threshold = max(1, (int)(watermark_distance / (long)num_online_cpus()));
	return min(MAX_THRESHOLD, threshold);
}

void refresh_zone_stat_thresholds(void)
{
	struct pglist_data *pgdat;
	struct zone *zone;
	unsigned int cpu;

	for_each_online_pgdat(pgdat) {
		for_each_online_cpu(cpu)
			per_cpu_ptr(pgdat->per_cpu_nodestats, cpu)->stat_threshold = 0;
	}

	for_each_populated_zone(zone) {
		pgdat = zone->zone_pgdat;
		int threshold = calculate_normal_threshold(zone);

		for_each_online_cpu(cpu) {
			per_cpu_ptr(zone->per_cpu_zonestats, cpu)->stat_threshold = (s8)threshold;
			struct per_cpu_nodestat *ns = per_cpu_ptr(pgdat->per_cpu_nodestats, cpu);
			ns->stat_threshold = (s8)max(threshold, (int)ns->stat_threshold);
		}

		// Below this free count the drift could hide a breach of the min watermark:
		// watermark checks read exact snapshots there.
		long tolerate_drift = (long)low_wmark_pages(zone) - (long)min_wmark_pages(zone);
		long max_drift = (long)num_online_cpus() * threshold;
		if (max_drift > tolerate_drift)
			zone->percpu_drift_mark = high_wmark_pages(zone) + (unsigned long)max_drift;
	}
}

void set_pgdat_percpu_threshold(pg_data_t *pgdat, int (*calculate)(struct zone *))
{
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = &pgdat->node_zones[i];
		if (!zone->percpu_drift_mark)
			continue;
		int threshold = calculate(zone);
		unsigned int cpu;
		for_each_online_cpu(cpu)
			per_cpu_ptr(zone->per_cpu_zonestats, cpu)->stat_threshold = (s8)threshold;
	}
}

// ---------------------------------------------------------------------------------------
// Folding

void fold_diff(int *zone_diff, int *node_diff)
{
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
		if (zone_diff[i])
			atomic_long_add_relaxed(zone_diff[i], &vm_zone_stat[i]);
	for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
		if (node_diff[i])
			atomic_long_add_relaxed(node_diff[i], &vm_node_stat[i]);
}

int refresh_cpu_vm_stats(bool do_pagesets)
{
	struct pglist_data *pgdat;
	struct zone *zone;
	int global_zone_diff[NR_VM_ZONE_STAT_ITEMS] = {};
	int global_node_diff[NR_VM_NODE_STAT_ITEMS] = {};
	int changes = 0;

	for_each_populated_zone(zone) {
		struct per_cpu_zonestat *pzstats = this_cpu_ptr(zone->per_cpu_zonestats);
		for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
			int v = __atomic_exchange_n(&pzstats->vm_stat_diff[i], (s8)0, __ATOMIC_RELAXED);
			if (v) {
				atomic_long_add_relaxed(v, &zone->vm_stat[i]);
				global_zone_diff[i] += v;
				changes++;
			}
		}
		if (do_pagesets && decay_pcp_high(zone, this_cpu_ptr(zone->per_cpu_pageset)))
			changes++;
	}

	for_each_online_pgdat(pgdat) {
		struct per_cpu_nodestat *p = this_cpu_ptr(pgdat->per_cpu_nodestats);
		for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
			int v = __atomic_exchange_n(&p->vm_node_stat_diff[i], (s8)0, __ATOMIC_RELAXED);
			if (v) {
				atomic_long_add_relaxed(v, &pgdat->vm_stat[i]);
				global_node_diff[i] += v;
				changes++;
			}
		}
	}
	fold_diff(global_zone_diff, global_node_diff);
	return changes;
}

void cpu_vm_stats_fold(int cpu)
{
	struct pglist_data *pgdat;
	struct zone *zone;
	int global_zone_diff[NR_VM_ZONE_STAT_ITEMS] = {};
	int global_node_diff[NR_VM_NODE_STAT_ITEMS] = {};

	for_each_populated_zone(zone) {
		struct per_cpu_zonestat *pzstats = per_cpu_ptr(zone->per_cpu_zonestats, (unsigned int)cpu);
		for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
			if (pzstats->vm_stat_diff[i]) {
				int v = pzstats->vm_stat_diff[i];
				pzstats->vm_stat_diff[i] = 0;
				atomic_long_add_relaxed(v, &zone->vm_stat[i]);
				global_zone_diff[i] += v;
			}
		}
	}
	for_each_online_pgdat(pgdat) {
		struct per_cpu_nodestat *p = per_cpu_ptr(pgdat->per_cpu_nodestats, (unsigned int)cpu);
		for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
			if (p->vm_node_stat_diff[i]) {
				int v = p->vm_node_stat_diff[i];
				p->vm_node_stat_diff[i] = 0;
				atomic_long_add_relaxed(v, &pgdat->vm_stat[i]);
				global_node_diff[i] += v;
			}
		}
	}
	fold_diff(global_zone_diff, global_node_diff);
}

void drain_zonestat(struct zone *zone, struct per_cpu_zonestat *pzstats)
{
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
		if (pzstats->vm_stat_diff[i]) {
			int v = pzstats->vm_stat_diff[i];
			pzstats->vm_stat_diff[i] = 0;
			zone_page_state_add(v, zone, (enum zone_stat_item)i);
		}
	}
}

bool need_update(int cpu)
{
	pg_data_t *last_pgdat = nullptr;
	struct zone *zone;

	for_each_populated_zone(zone) {
		struct per_cpu_zonestat *pzstats = per_cpu_ptr(zone->per_cpu_zonestats, (unsigned int)cpu);
		if (memchr_inv(pzstats->vm_stat_diff, 0, sizeof(pzstats->vm_stat_diff)))
			return true;
		if (last_pgdat == zone->zone_pgdat)
			continue;
		last_pgdat = zone->zone_pgdat;
		struct per_cpu_nodestat *n = per_cpu_ptr(last_pgdat->per_cpu_nodestats, (unsigned int)cpu);
		if (memchr_inv(n->vm_node_stat_diff, 0, sizeof(n->vm_node_stat_diff)))
			return true;
	}
	return false;
}

void quiet_vmstat(void)
{
	if (system_state != SYSTEM_RUNNING)
		return;
	if (!delayed_work_pending(this_cpu_ptr(&vmstat_work)))
		return;
	if (!need_update(smp_processor_id()))
		return;
	// The pending work is left alone: the shepherd sees to it.
	refresh_cpu_vm_stats(false);
}

int vmstat_cpu_online(unsigned int)
{
	refresh_zone_stat_thresholds();
	return 0;
}

int vmstat_cpu_dead(unsigned int)
{
	refresh_zone_stat_thresholds();
	return 0;
}

} // extern "C"
