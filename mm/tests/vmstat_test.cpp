// VM statistics: per-CPU deltas folded at their threshold, the interrupt-safe forms, the
// byte-counted node items, thresholds, and folding and snapshots.
#include "mm/tests/page_alloc_fixture.h"
#include <testing/ktest/ktest.h>

KTEST_SUITE(vmstat, KTEST_EARLY);

namespace {

// Undoes what a test added to a zone counter and its global total.
struct counter_restore {
	struct zone *zone;
	enum zone_stat_item item;
	long zone0, global0;

	counter_restore(struct zone *z, enum zone_stat_item i) : zone(z), item(i)
	{
		zone0 = zone_page_state_raw(z, i);
		global0 = __atomic_load_n(&vm_zone_stat[i].counter, __ATOMIC_RELAXED);
	}
	~counter_restore()
	{
		__atomic_store_n(&vm_zone_stat[item].counter,
				 __atomic_load_n(&vm_zone_stat[item].counter, __ATOMIC_RELAXED) -
					 (zone_page_state_raw(zone, item) - zone0),
				 __ATOMIC_RELAXED);
		(void)global0;
	}
	long global_delta() const
	{
		return __atomic_load_n(&vm_zone_stat[item].counter, __ATOMIC_RELAXED) - global0;
	}
};

} // namespace

KTEST(vmstat, increments_fold_past_threshold)
{
	test_zone tz;
	KTEST_ASSERT_TRUE(t, tz.init(0));
	counter_restore r(&tz.zone, NR_BOUNCE);
	tz.stats.stat_threshold = 14;

	for (int i = 0; i < 14; i++)
		__inc_zone_state(&tz.zone, NR_BOUNCE);
	KTEST_EXPECT_EQ(t, zone_page_state_raw(&tz.zone, NR_BOUNCE), 0L);
	KTEST_EXPECT_EQ(t, (int)tz.stats.vm_stat_diff[NR_BOUNCE], 14);
	// The fifteenth passes the threshold: 15 plus half the threshold goes to the shared
	// counters, and the delta restarts at -7.
	__inc_zone_state(&tz.zone, NR_BOUNCE);
	KTEST_EXPECT_EQ(t, zone_page_state_raw(&tz.zone, NR_BOUNCE), 22L);
	KTEST_EXPECT_EQ(t, r.global_delta(), 22L);
	KTEST_EXPECT_EQ(t, (int)tz.stats.vm_stat_diff[NR_BOUNCE], -7);

	for (int i = 0; i < 15; i++)
		__dec_zone_state(&tz.zone, NR_BOUNCE);
	long truth = zone_page_state_raw(&tz.zone, NR_BOUNCE) + tz.stats.vm_stat_diff[NR_BOUNCE];
	KTEST_EXPECT_EQ(t, truth, 0L);
	KTEST_EXPECT_LE(t, (int)tz.stats.vm_stat_diff[NR_BOUNCE], 14);
	KTEST_EXPECT_GE(t, (int)tz.stats.vm_stat_diff[NR_BOUNCE], -14);
	KTEST_EXPECT_EQ(t, (long)zone_page_state_snapshot(&tz.zone, NR_BOUNCE), 0L);
	tz.fini();
}

KTEST(vmstat, modifications_table)
{
	static const struct {
		int threshold;
		s8 delta_before;
		long change;
		bool irq_safe;
		long shared_after;
		int delta_after;
	} cases[] = {
		{ 14, 0, -20, false, -20, 0 }, // past the threshold at once: nothing stays behind
		{ 14, 0, -20, true, -20, 0 },
		{ 14, 10, 4, false, 0, 14 },   // at the threshold stays a delta
		{ 14, 10, 5, false, 15, 0 },
		{ 14, 10, 5, true, 15, 0 },
		{ 14, -3, 3, true, 0, 0 },
		{ 0, 0, 1, false, 1, 0 },      // threshold 0: every update goes through
		{ 0, 0, -1, true, -1, 0 },
	};
	for (const auto &c : cases) {
		test_zone tz;
		KTEST_ASSERT_TRUE(t, tz.init(0));
		counter_restore r(&tz.zone, NR_MLOCK);
		tz.stats.stat_threshold = (s8)c.threshold;
		tz.stats.vm_stat_diff[NR_MLOCK] = c.delta_before;
		if (c.irq_safe)
			mod_zone_page_state(&tz.zone, NR_MLOCK, c.change);
		else
			__mod_zone_page_state(&tz.zone, NR_MLOCK, c.change);
		KTEST_EXPECT_EQ(t, zone_page_state_raw(&tz.zone, NR_MLOCK), c.shared_after);
		KTEST_EXPECT_EQ(t, (int)tz.stats.vm_stat_diff[NR_MLOCK], c.delta_after);
		tz.stats.vm_stat_diff[NR_MLOCK] = 0;
		tz.fini();
	}
}

KTEST(vmstat, irq_safe_increment_leaves_room)
{
	test_zone tz;
	KTEST_ASSERT_TRUE(t, tz.init(0));
	counter_restore r(&tz.zone, NR_BOUNCE);
	tz.stats.stat_threshold = 14;
	tz.stats.vm_stat_diff[NR_BOUNCE] = 14;
	// A plain interrupt-safe modification past the threshold folds all of it.
	mod_zone_page_state(&tz.zone, NR_BOUNCE, 1);
	KTEST_EXPECT_EQ(t, zone_page_state_raw(&tz.zone, NR_BOUNCE), 15L);
	KTEST_EXPECT_EQ(t, (int)tz.stats.vm_stat_diff[NR_BOUNCE], 0);
	tz.fini();
}

KTEST(vmstat, byte_items_count_pages)
{
	struct page *page = alloc_page(GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, page != nullptr);
	pg_data_t *pgdat = page_pgdat(page);
	auto value = [&]() {
		return __atomic_load_n(&pgdat->vm_stat[NR_SLAB_RECLAIMABLE_B].counter, __ATOMIC_RELAXED) +
		       this_cpu_ptr(pgdat->per_cpu_nodestats)->vm_node_stat_diff[NR_SLAB_RECLAIMABLE_B];
	};
	long before = value();
	inc_node_page_state(page, NR_SLAB_RECLAIMABLE_B); // one byte adds nothing
	__inc_node_page_state(page, NR_SLAB_RECLAIMABLE_B);
	KTEST_EXPECT_EQ(t, value(), before);
	__mod_node_page_state(pgdat, NR_SLAB_RECLAIMABLE_B, 3 * (long)PAGE_SIZE);
	KTEST_EXPECT_EQ(t, value(), before + 3);
	mod_node_page_state(pgdat, NR_SLAB_RECLAIMABLE_B, -3 * (long)PAGE_SIZE);
	KTEST_EXPECT_EQ(t, value(), before);
	__free_page(page);
}

KTEST(vmstat, thresholds)
{
	test_zone tz;
	KTEST_ASSERT_TRUE(t, tz.init(0));
	unsigned int cpus = num_online_cpus();
	static const struct {
		long managed;
		int factor; // 1 + fls(managed >> 15)
	} cases[] = { { 0, 1 }, { 32767, 1 }, { 32768, 2 }, { 1048576, 7 }, { 1L << 24, 11 } };
	for (const auto &c : cases) {
		__atomic_store_n(&tz.zone.managed_pages.counter, c.managed, __ATOMIC_RELAXED);
		KTEST_EXPECT_EQ(t, calculate_normal_threshold(&tz.zone),
				min(125, 2 * fls(cpus) * c.factor));
	}
	// One processor and 4 GiB: 2 x 1 x 7.
	if (cpus == 1) {
		__atomic_store_n(&tz.zone.managed_pages.counter, 1048576L, __ATOMIC_RELAXED);
		KTEST_EXPECT_EQ(t, calculate_normal_threshold(&tz.zone), 14);
	}

	static const struct {
		unsigned long min, low;
		int threshold;
	} pressure[] = { { 100, 100, 1 }, { 100, 200, 100 }, { 0, 100000, 125 } };
	for (const auto &c : pressure) {
		tz.zone._watermark[WMARK_MIN] = c.min;
		tz.zone._watermark[WMARK_LOW] = c.low;
		KTEST_EXPECT_EQ(t, calculate_pressure_threshold(&tz.zone),
				min(125, max(1, (int)((c.low - c.min) / cpus))));
		if (cpus == 1)
			KTEST_EXPECT_EQ(t, calculate_pressure_threshold(&tz.zone), c.threshold);
	}
	tz.fini();
}

KTEST(vmstat, drain_and_fold)
{
	test_zone tz;
	KTEST_ASSERT_TRUE(t, tz.init(0));
	counter_restore r(&tz.zone, NR_BOUNCE);
	tz.stats.vm_stat_diff[NR_BOUNCE] = 9;
	KTEST_EXPECT_EQ(t, (long)zone_page_state_snapshot(&tz.zone, NR_BOUNCE), 9L);
	KTEST_EXPECT_EQ(t, zone_page_state(&tz.zone, NR_BOUNCE), 0UL);
	drain_zonestat(&tz.zone, &tz.stats);
	KTEST_EXPECT_EQ(t, (int)tz.stats.vm_stat_diff[NR_BOUNCE], 0);
	KTEST_EXPECT_EQ(t, zone_page_state_raw(&tz.zone, NR_BOUNCE), 9L);
	KTEST_EXPECT_EQ(t, r.global_delta(), 9L);
	tz.fini();

	// The running processor's deltas of the real zones fold into the totals.
	struct zone *zone = NODE_DATA(0)->node_zonelists[0]._zonerefs[0].zone;
	struct per_cpu_zonestat *pz = this_cpu_ptr(zone->per_cpu_zonestats);
	int cpu = smp_processor_id();
	refresh_cpu_vm_stats(false);
	KTEST_EXPECT_FALSE(t, need_update(cpu));
	long global0 = __atomic_load_n(&vm_zone_stat[NR_BOUNCE].counter, __ATOMIC_RELAXED);
	pz->vm_stat_diff[NR_BOUNCE] = 5;
	KTEST_EXPECT_TRUE(t, need_update(cpu));
	KTEST_EXPECT_GT(t, refresh_cpu_vm_stats(false), 0);
	KTEST_EXPECT_EQ(t, (int)pz->vm_stat_diff[NR_BOUNCE], 0);
	KTEST_EXPECT_EQ(t, __atomic_load_n(&vm_zone_stat[NR_BOUNCE].counter, __ATOMIC_RELAXED),
			global0 + 5);
	KTEST_EXPECT_FALSE(t, need_update(cpu));
	KTEST_EXPECT_EQ(t, refresh_cpu_vm_stats(false), 0);
	// Put the five back out of whichever zone took them.
	struct zone *z;
	for_each_populated_zone(z) {
		if (zone_page_state_raw(z, NR_BOUNCE) >= 5) {
			__atomic_fetch_sub(&z->vm_stat[NR_BOUNCE].counter, 5L, __ATOMIC_RELAXED);
			break;
		}
	}
	__atomic_fetch_sub(&vm_zone_stat[NR_BOUNCE].counter, 5L, __ATOMIC_RELAXED);
}

KTEST(vmstat, events_sum_over_cpus)
{
	unsigned long before[NR_VM_EVENT_ITEMS], after[NR_VM_EVENT_ITEMS];
	sum_vm_events(before);
	struct page *page = alloc_pages(GFP_KERNEL, 1);
	KTEST_ASSERT_TRUE(t, page != nullptr);
	__free_pages(page, 1);
	count_vm_events(PGMAJFAULT, 3);
	sum_vm_events(after);
	unsigned long allocs = 0;
	for (int z = 0; z < MAX_NR_ZONES; z++)
		allocs += after[PGALLOC_DMA32 + z] - before[PGALLOC_DMA32 + z];
	KTEST_EXPECT_GE(t, allocs, 2UL);
	KTEST_EXPECT_GE(t, after[PGFREE] - before[PGFREE], 2UL);
	KTEST_EXPECT_EQ(t, after[PGMAJFAULT] - before[PGMAJFAULT], 3UL);
	count_vm_events(PGMAJFAULT, -3);
}
