// Work that single-processor runs could only check in turn, run on every online processor
// at once: writers of the log's record ring, the lock forms under contention, slab objects
// freed on another processor than the one that allocated them, per-CPU counters, and the
// page allocator's and the statistics' take-down of a processor that goes away.
#include <orvex/cpuhotplug.h>
#include <orvex/cpumask.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/kernel.h>
#include <orvex/mm.h>
#include <orvex/mmzone.h>
#include <orvex/percpu.h>
#include <orvex/percpu_counter.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/smp.h>
#include <orvex/spinlock.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/vmstat.h>
#include <testing/ktest/ktest.h>
#include "kernel/printk/tests/test_ring.h"
#include "lib/tests/log_watch.h"
#include "mm/slab.h"

KTEST_SUITE(smp_reruns, KTEST_LATE);

namespace {

// Runs fn on every online processor at once (in the call-function interrupt on the others,
// directly here) and returns when all are done; the number of processors that ran it.
int on_all_processors(void (*fn)(void *), void *arg)
{
	static int ran;
	struct call {
		void (*fn)(void *);
		void *arg;
	} c = { fn, arg };
	__atomic_store_n(&ran, 0, __ATOMIC_RELAXED);
	on_each_cpu(
		[](void *p) {
			auto *c = static_cast<struct call *>(p);
			c->fn(c->arg);
			__atomic_add_fetch(&ran, 1, __ATOMIC_RELAXED);
		},
		&c, 1);
	return __atomic_load_n(&ran, __ATOMIC_RELAXED);
}

// The highest online processor other than the boot one, or 0 when there is none.
unsigned int a_secondary(void)
{
	unsigned int cpu, last = 0;
	for_each_online_cpu(cpu)
		last = cpu;
	return last;
}

// ---------------------------------------------------------------------------------------
// The log's record ring

test_ring<10, 17> ring; // 1024 descriptors, 128 KiB of text
// Records per processor: all of them together fit the ring, whatever the processor count.
unsigned int ring_records;

void write_records(void *)
{
	char text[64];
	unsigned int cpu = (unsigned int)smp_processor_id();
	for (unsigned int n = 0; n < ring_records; n++) {
		// Lengths vary so that the text blocks of the writers interleave unevenly.
		int len = snprintf(text, sizeof(text), "c%u n%u %.*s", cpu, n, (int)(n % 23),
				   "=======================");
		struct prb_reserved_entry e;
		struct printk_record r;
		prb_rec_init_wr(&r, (unsigned int)len);
		if (!prb_reserve(&e, &ring.rb, &r))
			continue;
		memcpy(r.text_buf, text, (size_t)len);
		r.info->text_len = (u16)len;
		r.info->caller_id = cpu;
		prb_final_commit(&e);
	}
}

} // namespace

// Every processor writes its own numbered records into one ring at the same time: the
// reader then finds one record per sequence number with no gap, each writer's records
// once each and in its order, and every text as written.
KTEST(smp_reruns, log_ring_concurrent_writers)
{
	ring.init();
	ring_records = 900 / num_online_cpus();
	int writers = on_all_processors(write_records, nullptr);
	// And one closing record from each.
	on_all_processors([](void *) { test_ring_write(&ring.rb, "end", (u32)smp_processor_id()); },
			  nullptr);

	static unsigned int next_n[NR_CPUS];
	memset(next_n, 0, sizeof(next_n));
	u64 seq = 0;
	unsigned int records = 0, ends = 0;
	bool gap = false, order = true, torn = false;
	struct printk_info info;
	char text[64];
	while (test_ring_read(&ring.rb, seq, &info, text, sizeof(text))) {
		if (info.seq != seq)
			gap = true;
		seq = info.seq + 1;
		if (!strcmp(text, "end")) {
			ends++;
			continue;
		}
		unsigned int cpu, n, pad;
		char rest[32] = "";
		if (sscanf(text, "c%u n%u %31s", &cpu, &n, rest) < 2 || cpu >= NR_CPUS ||
		    cpu != info.caller_id) {
			torn = true;
			continue;
		}
		pad = (unsigned int)strlen(rest);
		if (pad != n % 23 || strspn(rest, "=") != pad)
			torn = true;
		if (n != next_n[cpu])
			order = false;
		next_n[cpu] = n + 1;
		records++;
	}
	KTEST_EXPECT_GE(t, writers, 2);
	KTEST_EXPECT_FALSE(t, gap);
	KTEST_EXPECT_FALSE(t, torn);
	KTEST_EXPECT_TRUE(t, order);
	KTEST_EXPECT_EQ(t, records, (unsigned int)writers * ring_records);
	KTEST_EXPECT_EQ(t, ends, (unsigned int)writers);
	unsigned int cpu, complete = 0;
	for_each_online_cpu(cpu)
		complete += next_n[cpu] == ring_records;
	KTEST_EXPECT_EQ(t, complete, (unsigned int)writers);
}

// The same through printk into the kernel's own log: every processor's lines are there,
// each exactly once.
KTEST(smp_reruns, printk_lines_from_every_processor_once_each)
{
	constexpr unsigned int LINES = 40;
	static unsigned int tag;
	tag++;
	log_watch log;
	int writers = on_all_processors(
		[](void *) {
			for (unsigned int n = 0; n < LINES; n++)
				printk(KERN_DEBUG "smp_reruns: t%u c%d n%03u.\n", tag, smp_processor_id(), n);
		},
		nullptr);
	unsigned int cpu, missing = 0, doubled = 0;
	char needle[48];
	for_each_online_cpu(cpu) {
		for (unsigned int n = 0; n < LINES; n++) {
			// The fixed width and the full stop make each line's text unique.
			snprintf(needle, sizeof(needle), "smp_reruns: t%u c%u n%03u.", tag, cpu, n);
			int seen = log.count(needle);
			missing += seen == 0;
			doubled += seen > 1;
		}
	}
	KTEST_EXPECT_GE(t, writers, 2);
	KTEST_EXPECT_EQ(t, missing, 0U);
	KTEST_EXPECT_EQ(t, doubled, 0U);
}

// ---------------------------------------------------------------------------------------
// Locks under contention

namespace {

constexpr unsigned int LOCK_ROUNDS = 10000;

DEFINE_SPINLOCK(plain_lock);
DEFINE_RAW_SPINLOCK(raw_lock);
DEFINE_RWLOCK(rw_lock);
// Changed only under the lock being tested, by a read and a separate write, so that a
// lost exclusion shows as a lost increment.
unsigned long guarded;
int writers_inside, readers_inside;
bool exclusion_broken;

void bump(void)
{
	unsigned long v = READ_ONCE(guarded);
	barrier();
	WRITE_ONCE(guarded, v + 1);
}

void with_spin_lock(void *) __no_lock_analysis
{
	for (unsigned int i = 0; i < LOCK_ROUNDS; i++) {
		spin_lock(&plain_lock);
		bump();
		spin_unlock(&plain_lock);
	}
}

void with_spin_lock_irqsave(void *) __no_lock_analysis
{
	for (unsigned int i = 0; i < LOCK_ROUNDS; i++) {
		unsigned long flags;
		spin_lock_irqsave(&plain_lock, flags);
		bump();
		spin_unlock_irqrestore(&plain_lock, flags);
	}
}

void with_raw_spin_lock(void *) __no_lock_analysis
{
	for (unsigned int i = 0; i < LOCK_ROUNDS; i++) {
		raw_spin_lock(&raw_lock);
		bump();
		raw_spin_unlock(&raw_lock);
	}
}

void with_spin_trylock(void *) __no_lock_analysis
{
	for (unsigned int i = 0; i < LOCK_ROUNDS; i++) {
		while (!spin_trylock(&plain_lock))
			cpu_relax();
		bump();
		spin_unlock(&plain_lock);
	}
}

// Writers exclude writers and readers; readers only see a state no writer is changing.
void with_rwlock(void *) __no_lock_analysis
{
	for (unsigned int i = 0; i < LOCK_ROUNDS; i++) {
		if (i % 2) {
			write_lock(&rw_lock);
			if (__atomic_add_fetch(&writers_inside, 1, __ATOMIC_RELAXED) != 1 ||
			    __atomic_load_n(&readers_inside, __ATOMIC_RELAXED))
				exclusion_broken = true;
			bump();
			__atomic_sub_fetch(&writers_inside, 1, __ATOMIC_RELAXED);
			write_unlock(&rw_lock);
		} else {
			read_lock(&rw_lock);
			__atomic_add_fetch(&readers_inside, 1, __ATOMIC_RELAXED);
			if (__atomic_load_n(&writers_inside, __ATOMIC_RELAXED))
				exclusion_broken = true;
			__atomic_sub_fetch(&readers_inside, 1, __ATOMIC_RELAXED);
			read_unlock(&rw_lock);
		}
	}
}

} // namespace

// Each lock form, taken by every processor in turn-less competition: the guarded count
// comes out exact (the read-write lock's writers alone change it) and no writer ever
// shared its section.
KTEST(smp_reruns, lock_forms_give_exact_totals)
{
	static const struct {
		const char *name;
		void (*fn)(void *);
		unsigned int per_processor;
	} forms[] = {
		{ "spin_lock", with_spin_lock, LOCK_ROUNDS },
		{ "spin_lock_irqsave", with_spin_lock_irqsave, LOCK_ROUNDS },
		{ "raw_spin_lock", with_raw_spin_lock, LOCK_ROUNDS },
		{ "spin_trylock", with_spin_trylock, LOCK_ROUNDS },
		{ "rwlock", with_rwlock, LOCK_ROUNDS / 2 },
	};
	for (const auto &f : forms) {
		guarded = 0;
		exclusion_broken = false;
		int n = on_all_processors(f.fn, nullptr);
		KTEST_EXPECT_GE(t, n, 2);
		if (guarded != (unsigned long)n * f.per_processor)
			ktest_fail(t, __FILE__, __LINE__, "%s: %lu increments of %lu", f.name, guarded,
				   (unsigned long)n * f.per_processor);
		if (exclusion_broken)
			ktest_fail(t, __FILE__, __LINE__, "%s: a writer shared its section", f.name);
		KTEST_EXPECT_EQ(t, writers_inside, 0);
		KTEST_EXPECT_EQ(t, readers_inside, 0);
	}
}

// ---------------------------------------------------------------------------------------
// Slab objects freed on another processor

namespace {

constexpr int SLAB_OBJECTS = 96;
struct kmem_cache *remote_cache;
void *objects[NR_CPUS][SLAB_OBJECTS];
bool slab_failed;

void allocate_here(void *)
{
	unsigned int cpu = (unsigned int)smp_processor_id();
	for (int i = 0; i < SLAB_OBJECTS; i++) {
		objects[cpu][i] = kmem_cache_alloc(remote_cache, GFP_ATOMIC);
		if (!objects[cpu][i])
			slab_failed = true;
		else
			memset(objects[cpu][i], (int)cpu + 1, 128);
	}
}

// Frees the objects the next online processor allocated, after checking they were left
// as that processor filled them.
void free_neighbours(void *)
{
	unsigned int cpu = (unsigned int)smp_processor_id();
	unsigned int from = cpumask_next(cpu, cpu_online_mask);
	if (from >= nr_cpu_ids)
		from = cpumask_first(cpu_online_mask);
	for (int i = 0; i < SLAB_OBJECTS; i++) {
		u8 *p = static_cast<u8 *>(objects[from][i]);
		if (!p)
			continue;
		for (int b = 0; b < 128; b++)
			if (p[b] != (u8)(from + 1))
				slab_failed = true;
		kmem_cache_free(remote_cache, p);
		objects[from][i] = nullptr;
	}
}

long cache_slabs(struct kmem_cache *s) { return atomic_long_read(&get_node(s, 0)->nr_slabs); }

} // namespace

// Objects allocated on every processor and freed on its neighbour, three times over: none
// is lost or handed out twice, and once the cache is shrunk (which flushes every
// processor's own slabs) it holds no slab and no object.
KTEST(smp_reruns, slab_frees_on_another_processor)
{
	remote_cache = kmem_cache_create("ktest_remote", 128, 0, SLAB_NO_MERGE, nullptr);
	KTEST_ASSERT_TRUE(t, remote_cache != nullptr);
	slab_failed = false;
	for (int round = 0; round < 3; round++) {
		int n = on_all_processors(allocate_here, nullptr);
		KTEST_EXPECT_GE(t, n, 2);
		// No object went to two processors: each still holds its filler.
		on_all_processors(free_neighbours, nullptr);
	}
	KTEST_EXPECT_FALSE(t, slab_failed);
	unsigned int cpu;
	int left = 0;
	for_each_possible_cpu(cpu)
		for (int i = 0; i < SLAB_OBJECTS; i++)
			left += objects[cpu][i] != nullptr;
	KTEST_EXPECT_EQ(t, left, 0);
	KTEST_EXPECT_EQ(t, kmem_cache_shrink(remote_cache), 0);
	KTEST_EXPECT_EQ(t, cache_slabs(remote_cache), 0L);
	KTEST_EXPECT_EQ(t, atomic_long_read(&get_node(remote_cache, 0)->total_objects), 0L);
	kmem_cache_destroy(remote_cache);
	remote_cache = nullptr;
}

// ---------------------------------------------------------------------------------------
// Per-CPU counters

namespace {

constexpr unsigned int COUNTER_ROUNDS = 5000;
struct percpu_counter shared_counter;
DEFINE_PER_CPU(unsigned long, plain_count);

void count_here(void *)
{
	unsigned int cpu = (unsigned int)smp_processor_id();
	for (unsigned int i = 0; i < COUNTER_ROUNDS; i++) {
		// Steps of different sizes and signs, so that the batch folds happen at odd
		// moments on each processor.
		percpu_counter_add(&shared_counter, (s64)(i % 7) - 2 + (s64)cpu);
		this_cpu_inc(plain_count);
	}
}

} // namespace

// Every processor adds to one batched counter and to its own slot of a per-CPU variable:
// the exact sums are what all of them added together.
KTEST(smp_reruns, percpu_counters_sum_exactly)
{
	KTEST_ASSERT_EQ(t, percpu_counter_init(&shared_counter, 1000, GFP_KERNEL), 0);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		per_cpu(plain_count, cpu) = 0;

	int ran = on_all_processors(count_here, nullptr);
	KTEST_EXPECT_GE(t, ran, 2);

	s64 per_round = 0;
	for (unsigned int i = 0; i < COUNTER_ROUNDS; i++)
		per_round += (s64)(i % 7) - 2;
	s64 want = 1000;
	unsigned long plain = 0;
	for_each_online_cpu(cpu)
		want += per_round + (s64)cpu * COUNTER_ROUNDS;
	for_each_possible_cpu(cpu)
		plain += per_cpu(plain_count, cpu);
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&shared_counter), want);
	KTEST_EXPECT_EQ(t, plain, (unsigned long)ran * COUNTER_ROUNDS);
	percpu_counter_destroy(&shared_counter);
}

// ---------------------------------------------------------------------------------------
// The page allocator's lists and the statistics of a processor taken down

namespace {

constexpr int PCP_PAGES = 32;
struct page *pcp_pages[PCP_PAGES];

void alloc_and_free_pages(void *)
{
	for (int i = 0; i < PCP_PAGES; i++)
		pcp_pages[i] = alloc_pages(GFP_ATOMIC, 0);
	for (int i = 0; i < PCP_PAGES; i++)
		if (pcp_pages[i])
			__free_pages(pcp_pages[i], 0);
}

int pcp_count(struct zone *zone, unsigned int cpu) { return per_cpu_ptr(zone->per_cpu_pageset, cpu)->count; }

// Whether the page is on one of the online processors' lists; false also when a list
// could not be looked at (its owner held it).
bool on_online_list(struct zone *zone, struct page *page, bool *unsure) __no_lock_analysis
{
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct per_cpu_pages *pcp = per_cpu_ptr(zone->per_cpu_pageset, cpu);
		if (!spin_trylock(&pcp->lock)) {
			*unsure = true;
			continue;
		}
		bool found = false;
		for (int l = 0; l < NR_PCP_LISTS && !found; l++) {
			struct page *p;
			list_for_each_entry(p, &pcp->lists[l], pcp_list)
				if (p == page) {
					found = true;
					break;
				}
		}
		spin_unlock(&pcp->lock);
		if (found)
			return true;
	}
	return false;
}

// The pages freed on the processor that went away that are nowhere: not free in the buddy
// lists, not allocated again, not on a live processor's list. Other processors allocate and
// free meanwhile, so a pass that could not look everywhere is repeated.
int pages_lost(void) __no_lock_analysis
{
	int lost = 0;
	for (int pass = 0; pass < 50; pass++) {
		bool unsure = false;
		lost = 0;
		for (int i = 0; i < PCP_PAGES; i++) {
			struct page *page = pcp_pages[i];
			if (!page)
				continue;
			struct zone *zone = page_zone(page);
			unsigned long flags;
			spin_lock_irqsave(&zone->lock, flags);
			bool found = is_free_buddy_page(page) || page_ref_count(page) > 0 ||
				     on_online_list(zone, page, &unsure);
			spin_unlock_irqrestore(&zone->lock, flags);
			lost += !found;
		}
		if (!lost || !unsure)
			break;
	}
	return lost;
}

bool thresholds_follow_online_count(void)
{
	struct zone *zone;
	unsigned int cpu;
	for_each_populated_zone(zone) {
		int want = calculate_normal_threshold(zone);
		for_each_online_cpu(cpu)
			if (per_cpu_ptr(zone->per_cpu_zonestats, cpu)->stat_threshold != (s8)want)
				return false;
	}
	return true;
}

} // namespace

// Pages freed on a processor wait on its lists; taking it down drains them into the buddy
// lists (none is lost), folds its statistics differences into the totals, and sets the
// others' thresholds for one processor fewer; bringing it back sets them for one more.
KTEST(smp_reruns, processor_taken_down_drains_lists_and_statistics)
{
	unsigned int cpu = a_secondary();
	KTEST_ASSERT_TRUE(t, cpu != 0);
	KTEST_EXPECT_TRUE(t, thresholds_follow_online_count());

	int ret = smp_call_function_single((int)cpu, alloc_and_free_pages, nullptr, 1);
	KTEST_ASSERT_EQ(t, ret, 0);
	for (int i = 0; i < PCP_PAGES; i++)
		KTEST_ASSERT_TRUE(t, pcp_pages[i] != nullptr);
	struct zone *zone = page_zone(pcp_pages[0]);
	KTEST_EXPECT_GT(t, pcp_count(zone, cpu), 0);

	KTEST_ASSERT_EQ(t, cpu_down(cpu, CPUHP_OFFLINE), 0);
	struct zone *z;
	int left = 0, diffs = 0;
	for_each_populated_zone(z) {
		left += pcp_count(z, cpu);
		struct per_cpu_zonestat *zs = per_cpu_ptr(z->per_cpu_zonestats, cpu);
		for (int item = 0; item < NR_VM_ZONE_STAT_ITEMS; item++)
			diffs += zs->vm_stat_diff[item] != 0;
	}
	KTEST_EXPECT_EQ(t, left, 0);
	KTEST_EXPECT_EQ(t, diffs, 0);
	KTEST_EXPECT_EQ(t, pages_lost(), 0);
	KTEST_EXPECT_TRUE(t, thresholds_follow_online_count());

	KTEST_ASSERT_EQ(t, cpu_up(cpu, CPUHP_ONLINE), 0);
	KTEST_EXPECT_TRUE(t, thresholds_follow_online_count());
	// The lists work again on the processor that came back.
	KTEST_EXPECT_EQ(t, smp_call_function_single((int)cpu, alloc_and_free_pages, nullptr, 1), 0);
	for (int i = 0; i < PCP_PAGES; i++)
		KTEST_EXPECT_TRUE(t, pcp_pages[i] != nullptr);
}
