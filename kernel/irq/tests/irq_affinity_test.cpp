// Spreading a device's vectors over the processors: the reserved vectors before and after
// keep the default mask and are not managed, the spread ones cover every possible
// processor set by set, and the vector count worth allocating.
#include "testing/ktest/ktest.h"
#include <orvex/cpumask.h>
#include <orvex/irq.h>
#include <orvex/slab.h>

KTEST_SUITE(irq_affinity, KTEST_LATE);

namespace {

int calc_calls;

// Two sets: half the spreadable vectors each (the first takes the odd one).
void two_sets(struct irq_affinity *affd, unsigned int nvecs)
{
	calc_calls++;
	affd->nr_sets = 2;
	affd->set_size[0] = (nvecs + 1) / 2;
	affd->set_size[1] = nvecs / 2;
}

// Whether entries [from, to) together cover the possible processors, each processor in one
// entry only. (With more vectors than processors some entries stay empty.)
bool cover_possible(const struct irq_affinity_desc *d, unsigned int from, unsigned int to)
{
	struct cpumask all;
	cpumask_clear(&all);
	for (unsigned int i = from; i < to; i++) {
		if (cpumask_intersects(&all, &d[i].mask))
			return false;
		cpumask_or(&all, &all, &d[i].mask);
	}
	return cpumask_equal(&all, cpu_possible_mask);
}

} // namespace

KTEST(irq_affinity, reserved_and_spread_vectors)
{
	struct irq_affinity affd = {};
	affd.pre_vectors = 1;
	affd.post_vectors = 1;
	struct irq_affinity_desc *d = irq_create_affinity_masks(8, &affd);
	KTEST_ASSERT_TRUE(t, d != nullptr);
	KTEST_EXPECT_TRUE(t, cpumask_equal(&d[0].mask, &irq_default_affinity) && !d[0].is_managed);
	KTEST_EXPECT_TRUE(t, cpumask_equal(&d[7].mask, &irq_default_affinity) && !d[7].is_managed);
	for (unsigned int i = 1; i < 7; i++)
		KTEST_EXPECT_TRUE(t, d[i].is_managed);
	KTEST_EXPECT_TRUE(t, cover_possible(d, 1, 7));
	// The default sets were installed: one set of the six spreadable vectors.
	KTEST_EXPECT_EQ(t, affd.nr_sets, 1u);
	KTEST_EXPECT_EQ(t, affd.set_size[0], 6u);
	kfree(d);

	// One spread vector per possible processor: none of them is empty.
	const unsigned int cpus = num_possible_cpus();
	affd = {};
	affd.pre_vectors = 1;
	d = irq_create_affinity_masks(cpus + 1, &affd);
	KTEST_ASSERT_TRUE(t, d != nullptr);
	KTEST_EXPECT_TRUE(t, cover_possible(d, 1, cpus + 1));
	for (unsigned int i = 1; i <= cpus; i++)
		KTEST_EXPECT_EQ(t, cpumask_weight(&d[i].mask), 1u);
	kfree(d);
}

KTEST(irq_affinity, driver_sets)
{
	struct irq_affinity affd = {};
	affd.calc_sets = two_sets;
	calc_calls = 0;
	struct irq_affinity_desc *d = irq_create_affinity_masks(5, &affd);
	KTEST_ASSERT_TRUE(t, d != nullptr);
	KTEST_EXPECT_EQ(t, calc_calls, 1);
	// Each set on its own spreads over every possible processor.
	KTEST_EXPECT_TRUE(t, cover_possible(d, 0, 3));
	KTEST_EXPECT_TRUE(t, cover_possible(d, 3, 5));
	for (unsigned int i = 0; i < 5; i++)
		KTEST_EXPECT_TRUE(t, d[i].is_managed);
	kfree(d);

	// Nothing to spread: none, but the driver still heard of it.
	affd.pre_vectors = 2;
	affd.post_vectors = 1;
	KTEST_EXPECT_TRUE(t, irq_create_affinity_masks(3, &affd) == nullptr);
	KTEST_EXPECT_EQ(t, calc_calls, 2);
}

KTEST(irq_affinity, vectors_worth_allocating)
{
	const unsigned int cpus = num_possible_cpus();
	static const struct {
		unsigned int minvec, maxvec, pre, post;
		bool sets;
		long want; // -1: the reserved vectors plus one per possible processor, up to maxvec
	} cases[] = {
		{ 1, 32, 2, 0, false, 0 },
		{ 2, 32, 1, 1, false, -1 },
		{ 1, 3, 1, 0, false, -1 },
		{ 1, 32, 0, 0, true, 32 },
	};
	for (const auto &c : cases) {
		struct irq_affinity affd = {};
		affd.pre_vectors = c.pre;
		affd.post_vectors = c.post;
		if (c.sets)
			affd.calc_sets = two_sets;
		unsigned int resv = c.pre + c.post;
		unsigned int want = c.want >= 0 ? (unsigned int)c.want
						 : resv + (cpus < c.maxvec - resv ? cpus : c.maxvec - resv);
		unsigned int got = irq_calc_affinity_vectors(c.minvec, c.maxvec, &affd);
		if (got != want)
			ktest_fail(t, __FILE__, __LINE__, "min %u max %u pre %u post %u: %u, not %u",
				   c.minvec, c.maxvec, c.pre, c.post, got, want);
	}
}
