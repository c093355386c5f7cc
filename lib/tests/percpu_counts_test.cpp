// Tests of the per-CPU counting primitives: reference counts through their mode switches,
// kills and exits (release exactly once, after the grace period); approximate counters'
// folding, exact comparisons, limited additions and the hot-unplug fold; and flexible
// proportions with aging. Allocation failures return -ENOMEM and keep nothing.
#include <orvex/cpumask.h>
#include <orvex/errno.h>
#include <orvex/flex_proportions.h>
#include <orvex/panic.h>
#include <orvex/percpu_counter.h>
#include <orvex/percpu_refcount.h>
#include <testing/ktest/ktest.h>
#include "lib/alloc_fault.h"
#include "lib/tests/log_watch.h"
#include "mm/percpu_internal.h"

KTEST_SUITE(percpu_counts, KTEST_EARLY);

namespace {

int releases;
struct percpu_ref *released;
int confirms;

void count_release(struct percpu_ref *ref)
{
	releases++;
	released = ref;
}

void count_confirm(struct percpu_ref *ref)
{
	(void)ref;
	confirms++;
}

// Per-CPU areas handed out and not yet freed.
u64 percpu_in_use(void) { return pcpu_stats.nr_cur_alloc; }

} // namespace

KTEST(percpu_counts, ref_kill_releases_once_after_grace_period)
{
	struct percpu_ref ref;
	u64 areas = percpu_in_use();

	rcu_stub_quiescent();
	releases = confirms = 0;
	KTEST_ASSERT_EQ(t, percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, atomic_long_read(&ref.data->count), (long)(PERCPU_COUNT_BIAS + 1));
	for (int i = 0; i < 3; i++)
		percpu_ref_get(&ref);
	for (int i = 0; i < 3; i++)
		percpu_ref_put(&ref);
	// Per-CPU mode never reads as zero.
	KTEST_EXPECT_FALSE(t, percpu_ref_is_zero(&ref));

	percpu_ref_kill_and_confirm(&ref, count_confirm);
	KTEST_EXPECT_TRUE(t, percpu_ref_is_dying(&ref));
	KTEST_EXPECT_EQ(t, releases, 0); // the counters are summed after the grace period
	KTEST_EXPECT_EQ(t, confirms, 0);
	rcu_stub_quiescent();
	KTEST_EXPECT_EQ(t, releases, 1);
	KTEST_EXPECT_EQ(t, released, &ref);
	KTEST_EXPECT_EQ(t, confirms, 1);
	KTEST_EXPECT_TRUE(t, percpu_ref_is_zero(&ref));
	// Without reinit the counters went away with the switch.
	KTEST_EXPECT_EQ(t, ref.percpu_count_ptr, __PERCPU_REF_ATOMIC_DEAD);
	KTEST_EXPECT_EQ(t, percpu_in_use(), areas);

	// Killing again warns once, naming the call, and releases nothing more.
	log_watch log;
	percpu_ref_kill(&ref);
	percpu_ref_kill(&ref);
	rcu_stub_quiescent();
	KTEST_EXPECT_EQ(t, log.count("percpu_ref_kill_and_confirm called more than once on"), 1);
	KTEST_EXPECT_EQ(t, releases, 1);

	percpu_ref_exit(&ref);
	KTEST_EXPECT_EQ(t, ref.data, nullptr);
	KTEST_EXPECT_TRUE(t, percpu_ref_is_zero(&ref));
}

KTEST(percpu_counts, ref_atomic_start_then_percpu)
{
	struct percpu_ref ref;
	u64 areas = percpu_in_use();

	rcu_stub_quiescent();
	releases = 0;
	KTEST_ASSERT_EQ(t, percpu_ref_init(&ref, count_release, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, ref.percpu_count_ptr & __PERCPU_REF_ATOMIC_DEAD, __PERCPU_REF_ATOMIC);
	percpu_ref_get(&ref);
	KTEST_EXPECT_EQ(t, atomic_long_read(&ref.data->count), 2L);
	percpu_ref_put(&ref);
	KTEST_EXPECT_FALSE(t, percpu_ref_is_zero(&ref));

	// Allowed because an atomic start forces reinit on.
	percpu_ref_switch_to_percpu(&ref);
	KTEST_EXPECT_EQ(t, ref.percpu_count_ptr & __PERCPU_REF_ATOMIC_DEAD, 0UL);
	KTEST_EXPECT_EQ(t, atomic_long_read(&ref.data->count), (long)(PERCPU_COUNT_BIAS + 1));
	percpu_ref_get(&ref);
	KTEST_EXPECT_EQ(t, atomic_long_read(&ref.data->count), (long)(PERCPU_COUNT_BIAS + 1));

	// Back to atomic, waiting for the switch: the count is exact again.
	percpu_ref_switch_to_atomic_sync(&ref);
	KTEST_EXPECT_EQ(t, ref.data->confirm_switch, nullptr);
	KTEST_EXPECT_EQ(t, atomic_long_read(&ref.data->count), 2L);
	percpu_ref_put(&ref);
	percpu_ref_kill(&ref);
	KTEST_EXPECT_EQ(t, releases, 1); // atomic already: the last put releases at once
	KTEST_EXPECT_TRUE(t, percpu_ref_is_zero(&ref));

	// Dead with reinit allowed: it comes back to life.
	percpu_ref_reinit(&ref);
	KTEST_EXPECT_FALSE(t, percpu_ref_is_dying(&ref));
	percpu_ref_kill(&ref);
	rcu_stub_quiescent();
	KTEST_EXPECT_EQ(t, releases, 2);
	percpu_ref_exit(&ref);
	KTEST_EXPECT_EQ(t, percpu_in_use(), areas);
}

KTEST(percpu_counts, ref_init_dead_and_nomem)
{
	struct percpu_ref ref;
	u64 areas = percpu_in_use();

	KTEST_ASSERT_EQ(t, percpu_ref_init(&ref, count_release, PERCPU_REF_INIT_DEAD, GFP_KERNEL), 0);
	KTEST_EXPECT_TRUE(t, percpu_ref_is_dying(&ref));
	KTEST_EXPECT_TRUE(t, percpu_ref_is_zero(&ref));
	percpu_ref_exit(&ref);

	lib_fault_arm(LIB_FAULT_PERCPU, 0);
	int ret = percpu_ref_init(&ref, count_release, 0, GFP_KERNEL);
	lib_fault_disarm(LIB_FAULT_PERCPU);
	KTEST_EXPECT_EQ(t, ret, -ENOMEM);
	KTEST_EXPECT_EQ(t, ref.percpu_count_ptr, 0UL);
	KTEST_EXPECT_EQ(t, percpu_in_use(), areas);
}

// ---------------------------------------------------------------------------------------
// Approximate counters

KTEST(percpu_counts, counter_folds_at_the_batch)
{
	static const struct {
		s64 step;
		int folds_on; // the addition whose local value reaches the batch
	} rows[] = { { 1, 32 }, { -1, 32 }, { 4, 8 }, { 31, 2 } };
	struct percpu_counter c;
	u64 areas = percpu_in_use();

	for (const auto &r : rows) {
		KTEST_ASSERT_EQ(t, percpu_counter_init(&c, 1000, GFP_KERNEL), 0);
		for (int i = 1; i <= r.folds_on; i++) {
			percpu_counter_add_batch(&c, r.step, 32);
			s64 want = i < r.folds_on ? 1000 : 1000 + r.step * r.folds_on;
			if (percpu_counter_read(&c) != want) {
				ktest_fail(t, __FILE__, __LINE__, "step %lld, add %d: count %lld", (long long)r.step,
					   i, (long long)percpu_counter_read(&c));
				break;
			}
			KTEST_EXPECT_EQ(t, percpu_counter_sum(&c), 1000 + r.step * i);
		}
		percpu_counter_destroy(&c);
		KTEST_EXPECT_FALSE(t, percpu_counter_initialized(&c));
	}
	KTEST_EXPECT_EQ(t, percpu_in_use(), areas);
}

KTEST(percpu_counts, counter_compare_and_limited_add)
{
	struct percpu_counter c;

	KTEST_ASSERT_EQ(t, percpu_counter_init(&c, 0, GFP_KERNEL), 0);
	// 5 sits in this processor's counter: the rough count is 0, the exact value 5.
	percpu_counter_add_batch(&c, 5, 32);
	KTEST_EXPECT_EQ(t, percpu_counter_read(&c), 0);
	KTEST_EXPECT_EQ(t, __percpu_counter_compare(&c, 5, 32), 0);
	KTEST_EXPECT_EQ(t, __percpu_counter_compare(&c, 4, 32), 1);
	KTEST_EXPECT_EQ(t, __percpu_counter_compare(&c, 6, 32), -1);
	KTEST_EXPECT_EQ(t, __percpu_counter_compare(&c, 1000, 32), -1); // decided by the bound

	static const struct {
		s64 limit, amount;
		bool ok;
		s64 after;
	} rows[] = {
		{ 100, 96, false, 5 },	// one past the limit
		{ 100, 95, true, 100 }, // exactly on it
		{ 100, 0, true, 100 },
		{ 40, -61, false, 100 }, // one below a lower limit
		{ 40, -60, true, 40 },
		{ 10000, 3, true, 43 }, // far from the limit: this processor's counter only
	};
	for (const auto &r : rows) {
		bool ok = __percpu_counter_limited_add(&c, r.limit, r.amount, 32);
		if (ok != r.ok || percpu_counter_sum(&c) != r.after)
			ktest_fail(t, __FILE__, __LINE__, "limit %lld amount %lld: %d, sum %lld",
				   (long long)r.limit, (long long)r.amount, ok,
				   (long long)percpu_counter_sum(&c));
	}
	percpu_counter_set(&c, -7);
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&c), -7);
	KTEST_EXPECT_EQ(t, percpu_counter_read_positive(&c), 0);
	percpu_counter_destroy(&c);
}

KTEST(percpu_counts, counter_hotplug_fold_and_batch)
{
	struct percpu_counter c[2];
	unsigned int cpu = (unsigned int)smp_processor_id();

	KTEST_ASSERT_EQ(t, percpu_counter_init_many(c, 10, GFP_KERNEL, 2), 0);
	percpu_counter_add_batch(&c[0], 7, 32);
	percpu_counter_add_batch(&c[1], -3, 32);
	s64 sums[2] = { percpu_counter_sum(&c[0]), percpu_counter_sum(&c[1]) };
	// The departed processor's values move into the totals; the sums stay.
	percpu_counter_cpu_dead(cpu);
	for (int i = 0; i < 2; i++) {
		KTEST_EXPECT_EQ(t, percpu_counter_read(&c[i]), sums[i]);
		KTEST_EXPECT_EQ(t, percpu_counter_sum(&c[i]), sums[i]);
		KTEST_EXPECT_EQ(t, *per_cpu_ptr(c[i].counters, cpu), 0);
	}
	percpu_counter_destroy_many(c, 2);

	// The batch follows the online processors: max(32, 2 × online).
	static const struct {
		int online, batch;
	} rows[] = { { 1, 32 }, { 4, 32 }, { 16, 32 }, { 40, 80 } };
	int online = atomic_read(&__num_online_cpus);
	for (const auto &r : rows) {
		atomic_set(&__num_online_cpus, r.online);
		compute_batch_value(0);
		int batch = percpu_counter_batch;
		atomic_set(&__num_online_cpus, online);
		KTEST_EXPECT_EQ(t, batch, r.batch);
	}
	compute_batch_value(0);

	lib_fault_arm(LIB_FAULT_PERCPU, 0);
	int ret = percpu_counter_init(&c[0], 0, GFP_KERNEL);
	lib_fault_disarm(LIB_FAULT_PERCPU);
	KTEST_EXPECT_EQ(t, ret, -ENOMEM);
	KTEST_EXPECT_FALSE(t, percpu_counter_initialized(&c[0]));
	percpu_counter_destroy(&c[0]); // left alone
}

// ---------------------------------------------------------------------------------------
// Flexible proportions

namespace {

struct fprop_fixture {
	struct fprop_global g {};
	struct fprop_local_percpu a {}, b {};
	bool ok;

	fprop_fixture()
	{
		ok = !fprop_global_init(&g, GFP_KERNEL) && !fprop_local_init_percpu(&a, GFP_KERNEL) &&
		     !fprop_local_init_percpu(&b, GFP_KERNEL);
	}
	~fprop_fixture()
	{
		fprop_local_destroy_percpu(&a);
		fprop_local_destroy_percpu(&b);
		fprop_global_destroy(&g);
	}
	// Adds, then folds this processor's counters so that the rough counts are exact.
	void add(struct fprop_local_percpu *pl, long nr)
	{
		__fprop_add_percpu(&g, pl, nr);
		percpu_counter_sync(&pl->events);
		percpu_counter_sync(&g.events);
	}
	void fraction(struct fprop_local_percpu *pl, unsigned long *num, unsigned long *den)
	{
		fprop_fraction_percpu(&g, pl, num, den);
	}
};

} // namespace

KTEST(percpu_counts, fprop_aging)
{
	fprop_fixture f;
	unsigned long num, den;

	KTEST_ASSERT_TRUE(t, f.ok);
	// No events yet: no new period.
	KTEST_EXPECT_FALSE(t, fprop_new_period(&f.g, 1));
	KTEST_EXPECT_EQ(t, f.g.period, 0U);

	f.add(&f.a, 100);
	f.fraction(&f.a, &num, &den);
	KTEST_EXPECT_EQ(t, num, 100UL);
	KTEST_EXPECT_EQ(t, den, 101UL);

	// One period later both halve; the denominator is raised to the numerator.
	KTEST_EXPECT_TRUE(t, fprop_new_period(&f.g, 1));
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&f.g.events), 50);
	f.fraction(&f.a, &num, &den);
	KTEST_EXPECT_EQ(t, num, 50UL);
	KTEST_EXPECT_EQ(t, den, 50UL);

	// Untouched for 64 periods: nothing left.
	f.add(&f.b, 30);
	KTEST_EXPECT_TRUE(t, fprop_new_period(&f.g, 64));
	f.fraction(&f.b, &num, &den);
	KTEST_EXPECT_EQ(t, num, 0UL);
	KTEST_EXPECT_EQ(t, den, 1UL);
}

KTEST(percpu_counts, fprop_limited_add)
{
	static const struct {
		long mine, others, nr, added;
	} rows[] = {
		{ 40, 59, 100, 20 }, // share 0.4 of 100: just enough to reach 512/1024
		{ 60, 39, 100, 0 },  // share 0.6: already above the limit
		{ 10, 89, 5, 5 },    // far below: added in full
	};
	for (const auto &r : rows) {
		fprop_fixture f;
		unsigned long num, den;

		KTEST_ASSERT_TRUE(t, f.ok);
		f.add(&f.a, r.mine);
		f.add(&f.b, r.others);
		f.fraction(&f.a, &num, &den);
		KTEST_EXPECT_EQ(t, den, 100UL);
		__fprop_add_percpu_max(&f.g, &f.a, 512, r.nr);
		percpu_counter_sync(&f.a.events);
		KTEST_EXPECT_EQ(t, percpu_counter_read(&f.a.events), r.mine + r.added);
	}
}
