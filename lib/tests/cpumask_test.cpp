// Processor masks and the even grouping of processors. The tests stand in a machine of their
// own by swapping the possible, present and online masks (and nr_cpu_ids), and restore the
// boot processor's view afterwards.
#include <orvex/cpumask.h>
#include <orvex/group_cpus.h>
#include <orvex/kernel.h>
#include <orvex/slab.h>
#include <testing/ktest/ktest.h>
#include "lib/tests/log_watch.h"
#include "lib/tests/test_prng.h"

KTEST_SUITE(cpumask, KTEST_BOOT);
// Grouping allocates its result: after the memory core is up.
KTEST_SUITE(group_cpus, KTEST_EARLY);

namespace
{

template <typename... C> constexpr struct cpumask mask_of(C... cpus)
{
	struct cpumask m = {};
	((m.bits[(unsigned int)cpus / 64] |= 1UL << ((unsigned int)cpus % 64)), ...);
	return m;
}

// Swaps in a machine with the given masks until the end of the scope.
class fake_machine
{
      public:
	fake_machine(unsigned int ids, const struct cpumask &possible,
		     const struct cpumask &present, const struct cpumask &online)
	    : nr_(nr_cpu_ids), possible_(__cpu_possible_mask), present_(__cpu_present_mask),
	      online_(__cpu_online_mask), num_online_(atomic_read(&__num_online_cpus)),
	      sibling_(group_cpus_sibling_mask)
	{
		nr_cpu_ids = ids;
		__cpu_possible_mask = possible;
		__cpu_present_mask = present;
		__cpu_online_mask = online;
		atomic_set(&__num_online_cpus, (int)cpumask_weight(&online));
	}
	~fake_machine()
	{
		nr_cpu_ids = nr_;
		__cpu_possible_mask = possible_;
		__cpu_present_mask = present_;
		__cpu_online_mask = online_;
		atomic_set(&__num_online_cpus, num_online_);
		group_cpus_sibling_mask = sibling_;
	}
	fake_machine(const fake_machine &) = delete;
	fake_machine &operator=(const fake_machine &) = delete;

      private:
	unsigned int nr_;
	struct cpumask possible_, present_, online_;
	int num_online_;
	const struct cpumask *(*sibling_)(unsigned int cpu);
};

template <typename... C> bool mask_is(const struct cpumask *m, C... cpus)
{
	struct cpumask want = mask_of(cpus...);
	return cpumask_equal(m, &want);
}

constexpr struct cpumask no_cpus = {};
constexpr struct cpumask eight = mask_of(0, 1, 2, 3, 4, 5, 6, 7);

} // namespace

KTEST(cpumask, boot_processor_masks)
{
	// Before the firmware's processors are counted only the boot processor is possible, and
	// every processor id the build supports may still be.
	KTEST_EXPECT_EQ(t, nr_cpu_ids, (unsigned int)NR_CPUS);
	KTEST_EXPECT_TRUE(t, cpu_possible(0) && cpu_present(0) && cpu_online(0));
	KTEST_EXPECT_EQ(t, num_online_cpus(), 1U);
	KTEST_EXPECT_EQ(t, num_possible_cpus(), 1U);
	KTEST_EXPECT_EQ(t, cpumask_first(cpu_online_mask), 0U);
	KTEST_EXPECT_EQ(t, cpumask_next(0, cpu_online_mask), nr_cpu_ids);
}

KTEST(cpumask, operations)
{
	fake_machine m(128, no_cpus, no_cpus, no_cpus);
	struct cpumask a = mask_of(0, 5, 63, 64, 100, 127), b = mask_of(5, 64, 70), d;

	KTEST_EXPECT_EQ(t, cpumask_weight(&a), 6U);
	KTEST_EXPECT_EQ(t, cpumask_first(&a), 0U);
	KTEST_EXPECT_EQ(t, cpumask_last(&a), 127U);
	KTEST_EXPECT_EQ(t, cpumask_next(5, &a), 63U);
	KTEST_EXPECT_EQ(t, cpumask_next(-1, &a), 0U);
	KTEST_EXPECT_EQ(t, cpumask_next(127, &a), 128U);
	KTEST_EXPECT_EQ(t, cpumask_next_zero(-1, &a), 1U);
	KTEST_EXPECT_EQ(t, cpumask_nth(3, &a), 64U);
	KTEST_EXPECT_GE(t, cpumask_nth(6, &a), 128U);
	KTEST_EXPECT_EQ(t, cpumask_first_and(&a, &b), 5U);
	KTEST_EXPECT_EQ(t, cpumask_next_and(5, &a, &b), 64U);
	KTEST_EXPECT_EQ(t, cpumask_next_andnot(0, &a, &b), 63U);
	KTEST_EXPECT_EQ(t, cpumask_nth_and(1, &a, &b), 64U);
	KTEST_EXPECT_EQ(t, cpumask_any_but(&a, 0), 5U);
	KTEST_EXPECT_EQ(t, cpumask_any_but(&a, 5), 0U);
	KTEST_EXPECT_EQ(t, cpumask_weight_and(&a, &b), 2U);
	KTEST_EXPECT_EQ(t, cpumask_weight_andnot(&a, &b), 4U);

	KTEST_EXPECT_TRUE(t, cpumask_and(&d, &a, &b));
	KTEST_EXPECT_TRUE(t, mask_is(&d, 5, 64));
	KTEST_EXPECT_TRUE(t, cpumask_subset(&d, &a));
	KTEST_EXPECT_FALSE(t, cpumask_subset(&b, &a));
	KTEST_EXPECT_TRUE(t, cpumask_intersects(&a, &b));
	cpumask_or(&d, &a, &b);
	KTEST_EXPECT_EQ(t, cpumask_weight(&d), 7U);
	KTEST_EXPECT_TRUE(t, cpumask_or_equal(&a, &b, &d));
	cpumask_xor(&d, &a, &b);
	KTEST_EXPECT_TRUE(t, mask_is(&d, 0, 63, 70, 100, 127));
	struct cpumask all_of_b = mask_of(5, 64, 70);
	KTEST_EXPECT_FALSE(t, cpumask_andnot(&d, &b, &all_of_b));
	KTEST_EXPECT_TRUE(t, cpumask_empty(&d));
	cpumask_complement(&d, &a);
	KTEST_EXPECT_EQ(t, cpumask_weight(&d), 122U);
	cpumask_setall(&d);
	KTEST_EXPECT_TRUE(t, cpumask_full(&d));
	cpumask_copy(&d, &a);
	KTEST_EXPECT_TRUE(t, cpumask_equal(&d, &a));
	cpumask_shift_left(&d, &b, 60);
	KTEST_EXPECT_TRUE(t, mask_is(&d, 65, 124));
	cpumask_shift_right(&d, &b, 5);
	KTEST_EXPECT_TRUE(t, mask_is(&d, 0, 59, 65));

	KTEST_EXPECT_FALSE(t, cpumask_test_and_set_cpu(70, &a));
	KTEST_EXPECT_TRUE(t, cpumask_test_and_clear_cpu(70, &a));
	KTEST_EXPECT_FALSE(t, cpumask_test_cpu(70, &a));
	__cpumask_set_cpu(1, &a);
	KTEST_EXPECT_TRUE(t, cpumask_test_cpu(1, &a));
	__cpumask_clear_cpu(1, &a);
	KTEST_EXPECT_FALSE(t, cpumask_test_cpu(1, &a));

	static const unsigned int cpus[] = {0, 1, 63, 64, 127};
	for (unsigned int c : cpus) {
		KTEST_EXPECT_EQ(t, cpumask_weight(cpumask_of(c)), 1U);
		KTEST_EXPECT_EQ(t, cpumask_first(cpumask_of(c)), c);
	}

	// Iteration, with signed and unsigned variables, and wrapping from a start.
	int icpu, sum = 0;
	for_each_cpu(icpu, &b) sum += icpu;
	KTEST_EXPECT_EQ(t, sum, 5 + 64 + 70);
	unsigned int cpu, order[3], k = 0;
	for_each_cpu_wrap(cpu, &b, 6) order[k++] = cpu;
	KTEST_EXPECT_EQ(t, k, 3U);
	KTEST_EXPECT_EQ(t, order[0] * 10000 + order[1] * 100 + order[2], 64U * 10000 + 7000 + 5);
	k = 0;
	for_each_cpu_and(cpu, &a, &b) k++;
	KTEST_EXPECT_EQ(t, k, 2U);
}

KTEST(cpumask, next_wrap)
{
	fake_machine m(16, no_cpus, no_cpus, no_cpus);
	struct cpumask mask = mask_of(2, 7);

	KTEST_EXPECT_EQ(t, cpumask_next_wrap(5, &mask, 5, false), 7U);
	KTEST_EXPECT_EQ(t, cpumask_next_wrap(7, &mask, 5, false), 2U); // wrapped
	KTEST_EXPECT_EQ(t, cpumask_next_wrap(2, &mask, 5, true), nr_cpu_ids);

	// A whole walk from a start visits each processor once, then ends.
	struct cpumask many = mask_of(0, 3, 4, 9, 15);
	unsigned int seen = 0, visits = 0;
	int start = 4;
	for (unsigned int c = cpumask_next_wrap(start - 1, &many, start, false); c < nr_cpu_ids;
	     c = cpumask_next_wrap((int)c, &many, start, true)) {
		seen |= 1U << c;
		if (++visits > 10)
			break;
	}
	KTEST_EXPECT_EQ(t, visits, 5U);
	KTEST_EXPECT_EQ(t, seen, (1U << 0) | (1U << 3) | (1U << 4) | (1U << 9) | (1U << 15));

	struct cpumask none = mask_of();
	KTEST_EXPECT_EQ(t, cpumask_next_wrap(3, &none, 3, false), nr_cpu_ids);
}

KTEST(cpumask, distribute_and_spread)
{
	fake_machine m(8, eight, eight, mask_of(0, 2, 5, 7));

	// In rotation: the one after the last pick, wrapping to the lowest.
	struct cpumask mask = mask_of(1, 3);
	unsigned int first = cpumask_any_distribute(&mask);
	unsigned int second = cpumask_any_distribute(&mask);
	unsigned int third = cpumask_any_distribute(&mask);
	KTEST_EXPECT_TRUE(t, (first == 1 && second == 3) || (first == 3 && second == 1));
	KTEST_EXPECT_EQ(t, third, first);

	struct cpumask other = mask_of(1, 2, 3);
	unsigned int x = cpumask_any_and_distribute(&mask, &other);
	unsigned int y = cpumask_any_and_distribute(&mask, &other);
	KTEST_EXPECT_TRUE(t, x != y && (x == 1 || x == 3) && (y == 1 || y == 3));
	struct cpumask none = mask_of();
	KTEST_EXPECT_GE(t, cpumask_any_distribute(&none), nr_cpu_ids);
	// A miss leaves the rotation where it was.
	KTEST_EXPECT_EQ(t, cpumask_any_and_distribute(&mask, &other), x);

	// The i-th online processor, cycling.
	static const unsigned int want[] = {0, 2, 5, 7, 0, 2, 5, 7, 0};
	for (unsigned int i = 0; i < ARRAY_SIZE(want); i++)
		KTEST_EXPECT_EQ(t, cpumask_local_spread(i, 0), want[i]);
}

namespace
{

// Hyper-thread pairs (n, n + 4) of an 8-processor machine.
const struct cpumask *pair_siblings(unsigned int cpu)
{
	static struct cpumask pairs[4];
	unsigned int core = cpu % 4;
	cpumask_clear(&pairs[core]);
	cpumask_set_cpu(core, &pairs[core]);
	cpumask_set_cpu(core + 4, &pairs[core]);
	return &pairs[core];
}

} // namespace

KTEST(group_cpus, cases)
{
	KTEST_EXPECT_TRUE(t, group_cpus_evenly(0) == nullptr);

	{
		fake_machine m(8, eight, eight, mask_of(0));
		struct cpumask *g = group_cpus_evenly(4);
		KTEST_ASSERT_TRUE(t, g != nullptr);
		KTEST_EXPECT_TRUE(t, mask_is(&g[0], 0, 1));
		KTEST_EXPECT_TRUE(t, mask_is(&g[1], 2, 3));
		KTEST_EXPECT_TRUE(t, mask_is(&g[2], 4, 5));
		KTEST_EXPECT_TRUE(t, mask_is(&g[3], 6, 7));
		kfree(g);
	}
	{
		fake_machine m(7, mask_of(0, 1, 2, 3, 4, 5, 6), mask_of(0, 1, 2, 3, 4, 5, 6),
			       mask_of(0));
		struct cpumask *g = group_cpus_evenly(4);
		KTEST_ASSERT_TRUE(t, g != nullptr);
		KTEST_EXPECT_TRUE(t, mask_is(&g[0], 0, 1));
		KTEST_EXPECT_TRUE(t, mask_is(&g[1], 2, 3));
		KTEST_EXPECT_TRUE(t, mask_is(&g[2], 4, 5));
		KTEST_EXPECT_TRUE(t, mask_is(&g[3], 6));
		kfree(g);
	}
	{
		// Absent processors 8 and 9 go after the last present group, wrapping to 0.
		fake_machine m(10, mask_of(0, 1, 2, 3, 4, 5, 6, 7, 8, 9), eight, mask_of(0));
		struct cpumask *g = group_cpus_evenly(4);
		KTEST_ASSERT_TRUE(t, g != nullptr);
		KTEST_EXPECT_TRUE(t, mask_is(&g[0], 0, 1, 8));
		KTEST_EXPECT_TRUE(t, mask_is(&g[1], 2, 3, 9));
		KTEST_EXPECT_TRUE(t, mask_is(&g[2], 4, 5));
		KTEST_EXPECT_TRUE(t, mask_is(&g[3], 6, 7));
		kfree(g);
	}
	{
		// More groups than processors: one each, the rest empty, and a warning.
		fake_machine m(4, mask_of(0, 1, 2, 3), mask_of(0, 1, 2, 3), mask_of(0));
		log_watch log;
		struct cpumask *g = group_cpus_evenly(16);
		KTEST_ASSERT_TRUE(t, g != nullptr);
		for (unsigned int i = 0; i < 4; i++)
			KTEST_EXPECT_TRUE(t, mask_is(&g[i], i));
		for (unsigned int i = 4; i < 16; i++)
			KTEST_EXPECT_TRUE(t, cpumask_empty(&g[i]));
		KTEST_EXPECT_EQ(t, log.count("group_cpus.cpp"), 1);
		kfree(g);
	}
	{
		// Hyper-thread siblings share a group.
		fake_machine m(8, eight, eight, mask_of(0));
		group_cpus_sibling_mask = pair_siblings;
		struct cpumask *g = group_cpus_evenly(4);
		KTEST_ASSERT_TRUE(t, g != nullptr);
		KTEST_EXPECT_TRUE(t, mask_is(&g[0], 0, 4));
		KTEST_EXPECT_TRUE(t, mask_is(&g[1], 1, 5));
		KTEST_EXPECT_TRUE(t, mask_is(&g[2], 2, 6));
		KTEST_EXPECT_TRUE(t, mask_is(&g[3], 3, 7));
		kfree(g);
		// Three groups of 3, 3 and 2: each processor brings its sibling while the group
		// has room, then the lowest processor left comes next.
		g = group_cpus_evenly(3);
		KTEST_ASSERT_TRUE(t, g != nullptr);
		KTEST_EXPECT_TRUE(t, mask_is(&g[0], 0, 4, 1));
		KTEST_EXPECT_TRUE(t, mask_is(&g[1], 2, 6, 3));
		KTEST_EXPECT_TRUE(t, mask_is(&g[2], 5, 7));
		kfree(g);
	}
}

// Random machines: the groups are disjoint, cover every possible processor, use
// min(groups, processors) groups, and share out the present processors evenly.
KTEST(group_cpus, covers_all_processors)
{
	test_prng rng(0xc0c0a001);
	for (int round = 0; round < 60; round++) {
		unsigned int ids = 1 + (unsigned int)rng.below(NR_CPUS);
		fake_machine m(ids, no_cpus, no_cpus, mask_of(0));
		for (unsigned int c = 0; c < ids; c++) {
			if (rng.below(8) == 0 && c != 0)
				continue;
			cpumask_set_cpu(c, &__cpu_possible_mask);
			if (c == 0 || rng.below(4) != 0)
				cpumask_set_cpu(c, &__cpu_present_mask);
		}
		unsigned int numgrps = 1 + (unsigned int)rng.below(2 * ids);
		struct cpumask *g = group_cpus_evenly(numgrps);
		KTEST_ASSERT_TRUE(t, g != nullptr);

		struct cpumask all;
		cpumask_clear(&all);
		unsigned int used = 0, total = 0, min_present = ~0U, max_present = 0;
		bool disjoint = true;
		for (unsigned int i = 0; i < numgrps; i++) {
			disjoint &= !cpumask_intersects(&all, &g[i]);
			cpumask_or(&all, &all, &g[i]);
			used += !cpumask_empty(&g[i]);
			total += cpumask_weight(&g[i]);
			unsigned int p = cpumask_weight_and(&g[i], cpu_present_mask);
			min_present = min(min_present, p);
			max_present = max(max_present, p);
		}
		unsigned int possible = num_possible_cpus();
		KTEST_EXPECT_TRUE(t, disjoint);
		KTEST_EXPECT_TRUE(t, cpumask_equal(&all, cpu_possible_mask));
		KTEST_EXPECT_EQ(t, total, possible);
		KTEST_EXPECT_EQ(t, used, min(numgrps, possible));
		if (numgrps <= num_present_cpus())
			KTEST_EXPECT_LE(t, max_present - min_present, 1U);
		kfree(g);
	}
}
