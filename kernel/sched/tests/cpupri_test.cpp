// The processor priority map over four processors (the boot processor and three inactive
// ones numbered past the machine's): the value mapping, the
// vectors and counts an update leaves, processors outside the map, and what a search returns
// for tasks of various priorities, with and without a fitness test.
#include "testing/ktest/ktest.h"
#include "kernel/sched/cpupri.h"
#include <orvex/slab.h>
#include <orvex/string.h>

KTEST_SUITE(cpupri, KTEST_LATE);

namespace {

constexpr unsigned int NCPU = 4;

struct cpupri_fixture {
	struct cpupri cp;
	struct task_struct *p;
	unsigned int saved_nr_cpu_ids;
	int c[NCPU]; // c[0] is the active boot processor, c[1..3] inactive ones

	bool setup()
	{
		saved_nr_cpu_ids = nr_cpu_ids;
		if (!cpu_active(0) || nr_cpu_ids + NCPU > NR_CPUS)
			return false;
		c[0] = 0;
		for (unsigned int i = 1; i < NCPU; i++)
			c[i] = (int)(saved_nr_cpu_ids + i - 1);
		nr_cpu_ids = saved_nr_cpu_ids + NCPU - 1;
		p = (struct task_struct *)kzalloc(sizeof(*p), GFP_KERNEL);
		if (!p)
			return false;
		for (unsigned int i = 0; i < NCPU; i++)
			cpumask_set_cpu((unsigned int)c[i], &p->cpus_mask);
		return cpupri_init(&cp) == 0;
	}
	void set(int i, int prio) { cpupri_set(&cp, c[i], prio); }
	int value(int i) { return cp.cpu_to_pri[c[i]]; }
	bool in(int i, int vec) { return cpumask_test_cpu((unsigned int)c[i], &cp.pri_to_cpu[vec].mask); }
	void teardown()
	{
		cpupri_cleanup(&cp);
		kfree(p);
		nr_cpu_ids = saved_nr_cpu_ids;
	}
	// Every vector's count matches its mask, and each processor sits in exactly the vector
	// of its recorded value (none when it is out of the map).
	bool consistent()
	{
		for (int v = 0; v < CPUPRI_NR_PRIORITIES; v++) {
			struct cpupri_vec *vec = &cp.pri_to_cpu[v];
			if ((unsigned int)atomic_read(&vec->count) != cpumask_weight(&vec->mask))
				return false;
			for (unsigned int i = 0; i < NCPU; i++)
				if (cpumask_test_cpu((unsigned int)c[i], &vec->mask) !=
				    (cp.cpu_to_pri[c[i]] == v))
					return false;
		}
		return true;
	}
	// The processors a search returns for a task of prio, bit i for c[i] (0 when none).
	unsigned long find(int prio, bool (*fitness)(struct task_struct *, int) = nullptr)
	{
		struct cpumask lowest = {};
		p->prio = prio;
		if (!cpupri_find_fitness(&cp, p, &lowest, fitness))
			return 0;
		unsigned long bits = 0;
		for (unsigned int i = 0; i < NCPU; i++)
			if (cpumask_test_cpu((unsigned int)c[i], &lowest))
				bits |= 1UL << i;
		return bits;
	}
};

cpupri_fixture fx;

bool fits_nowhere(struct task_struct *, int) { return false; }
bool fits_all(struct task_struct *, int) { return true; }

} // namespace

KTEST(cpupri, value_mapping)
{
	const struct {
		int prio, value;
	} rows[] = {
		{ -1, CPUPRI_INVALID }, { 99, CPUPRI_NORMAL }, { 98, 1 },   { 0, 99 },
		{ 10, 89 },		{ 100, CPUPRI_HIGHER }, { 120, CPUPRI_INVALID }, { -5, CPUPRI_INVALID },
	};
	for (const auto &r : rows)
		if (convert_prio(r.prio) != r.value)
			ktest_fail(t, __FILE__, __LINE__, "prio %d: %d, expected %d", r.prio,
				   convert_prio(r.prio), r.value);
}

KTEST(cpupri, updates_move_a_processor_between_vectors)
{
	KTEST_ASSERT_TRUE(t, fx.setup());
	// Out of the map at first: in no vector.
	for (int i = 0; i < (int)NCPU; i++)
		KTEST_EXPECT_EQ(t, fx.value(i), CPUPRI_INVALID);
	KTEST_EXPECT_TRUE(t, fx.consistent());

	fx.set(1, 10);
	KTEST_EXPECT_EQ(t, fx.value(1), 89);
	KTEST_EXPECT_TRUE(t, fx.consistent());
	// The same value again changes nothing.
	fx.set(1, 10);
	KTEST_EXPECT_EQ(t, atomic_read(&fx.cp.pri_to_cpu[89].count), 1);
	KTEST_EXPECT_TRUE(t, fx.consistent());
	// Priority 10 to normal work: in vector 0, out of vector 89.
	fx.set(1, 99);
	KTEST_EXPECT_TRUE(t, fx.in(1, CPUPRI_NORMAL));
	KTEST_EXPECT_FALSE(t, fx.in(1, 89));
	KTEST_EXPECT_EQ(t, atomic_read(&fx.cp.pri_to_cpu[89].count), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&fx.cp.pri_to_cpu[CPUPRI_NORMAL].count), 1);
	KTEST_EXPECT_TRUE(t, fx.consistent());
	// Offline: out of every vector; an unknown value counts as offline too.
	fx.set(2, 100);
	fx.set(1, -1);
	fx.set(2, 130);
	KTEST_EXPECT_EQ(t, fx.value(1), CPUPRI_INVALID);
	KTEST_EXPECT_EQ(t, fx.value(2), CPUPRI_INVALID);
	KTEST_EXPECT_TRUE(t, fx.consistent());
	fx.teardown();
}

KTEST(cpupri, search_returns_the_least_important_class_below_the_task)
{
	KTEST_ASSERT_TRUE(t, fx.setup());
	fx.set(0, 99);
	fx.set(1, 99);
	fx.set(2, 50);
	fx.set(3, 20);
	const struct {
		int prio;
		unsigned long cpus;
	} rows[] = {
		{ 99, 0 },   // normal itself: nothing is less important
		{ 60, 0x1 }, // the active normal processor
		{ 0, 0x1 },
	};
	for (const auto &r : rows)
		if (fx.find(r.prio) != r.cpus)
			ktest_fail(t, __FILE__, __LINE__, "prio %d: %#lx, expected %#lx", r.prio,
				   fx.find(r.prio), r.cpus);
	// c0 at prio 50: the normal class holds only the inactive c1 and is skipped as if
	// empty; cpu0's class answers for stronger tasks only.
	fx.set(0, 50);
	KTEST_EXPECT_EQ(t, fx.find(10), 0x1UL);
	KTEST_EXPECT_EQ(t, fx.find(50), 0UL); // equal is not less important
	KTEST_EXPECT_EQ(t, fx.find(60), 0UL);
	// Only the task's allowed processors count.
	cpumask_clear_cpu((unsigned int)fx.c[0], &fx.p->cpus_mask);
	KTEST_EXPECT_EQ(t, fx.find(10), 0UL);
	cpumask_set_cpu((unsigned int)fx.c[0], &fx.p->cpus_mask);
	// With no mask to fill the search only answers whether one exists (inactive ones
	// included).
	fx.p->prio = 60;
	KTEST_EXPECT_EQ(t, cpupri_find(&fx.cp, fx.p, nullptr), 1);
	fx.p->prio = 99;
	KTEST_EXPECT_EQ(t, cpupri_find(&fx.cp, fx.p, nullptr), 0);
	// A processor running deadline work is below no real-time task.
	fx.set(0, 100);
	KTEST_EXPECT_EQ(t, fx.find(0), 0UL);
	KTEST_EXPECT_TRUE(t, fx.consistent());
	fx.teardown();
}

KTEST(cpupri, fitness_falls_back_to_the_lowest_class)
{
	KTEST_ASSERT_TRUE(t, fx.setup());
	fx.set(0, 99);
	fx.set(1, 60);
	KTEST_EXPECT_EQ(t, fx.find(20, fits_all), 0x1UL);
	// Rejecting all still gives the least important matching class.
	KTEST_EXPECT_EQ(t, fx.find(20, fits_nowhere), 0x1UL);
	// A task that nothing is below finds nothing either way.
	KTEST_EXPECT_EQ(t, fx.find(99, fits_nowhere), 0UL);
	fx.teardown();
}
