// Interrupt descriptors: allocation errors leave nothing behind, nr_irqs grows and never
// shrinks, out-of-range frees do nothing, affinity arrays, the per-CPU-devid partition, and
// running a descriptor from the wrong context.
#include "kernel/sched/tests/held_on_cpu.h"
#include "testing/ktest/ktest.h"
#include "kernel/irq/tests/fake_chip.h"
#include <orvex/errno.h>
#include <orvex/panic.h>
#include <orvex/preempt.h>

KTEST_SUITE(irq_desc, KTEST_LATE);

namespace {

// The numbers allocated at or above from.
unsigned int count_descs_from(unsigned int from)
{
	unsigned int n = 0;
	for (unsigned int i = irq_get_next_irq(from); i < (unsigned int)nr_irqs; i = irq_get_next_irq(i + 1))
		n++;
	return n;
}

int handled;
void counting_flow(struct irq_desc *) { handled++; }

} // namespace

KTEST(irq_desc, allocation_errors_leave_nothing)
{
	unsigned int baseline = count_descs_from(0);
	int base = irq_alloc_descs(-1, 100, 2, 0);
	KTEST_ASSERT_TRUE(t, base >= 100);

	static const struct {
		int irq;
		unsigned int from, cnt;
		int expect;
	} rows[] = {
		{ 5, 10, 1, -EINVAL }, // from above the fixed number
		{ -1, 10, 0, -EINVAL }, // nothing asked for
	};
	for (const auto &r : rows) {
		int ret = irq_alloc_descs(r.irq, r.from, r.cnt, 0);
		if (ret != r.expect)
			ktest_fail(t, __FILE__, __LINE__, "irq %d from %u cnt %u: %d, expected %d", r.irq,
				   r.from, r.cnt, ret, r.expect);
	}
	// A fixed range that overlaps a used number, at its start and further in.
	KTEST_EXPECT_EQ(t, irq_alloc_descs(base, base, 1, 0), -EEXIST);
	KTEST_EXPECT_EQ(t, irq_alloc_descs(base - 1, 0, 3, 0), -EEXIST);
	KTEST_EXPECT_EQ(t, count_descs_from(0), baseline + 2);
	irq_free_descs(base, 2);
	KTEST_EXPECT_TRUE(t, irq_to_desc(base) == nullptr);
	KTEST_EXPECT_EQ(t, count_descs_from(0), baseline);
}

KTEST(irq_desc, nr_irqs_grows_and_never_shrinks)
{
	int old = nr_irqs;
	int irq = irq_alloc_descs(old + 3, 0, 2, 0);
	KTEST_ASSERT_EQ(t, irq, old + 3);
	KTEST_EXPECT_EQ(t, nr_irqs, old + 5);
	// A range reaching past nr_irqs is not freed at all.
	irq_free_descs(irq, 3);
	KTEST_EXPECT_TRUE(t, irq_to_desc(irq) != nullptr);
	KTEST_EXPECT_TRUE(t, irq_to_desc(irq + 1) != nullptr);
	irq_free_descs(irq, 2);
	KTEST_EXPECT_TRUE(t, irq_to_desc(irq) == nullptr);
	KTEST_EXPECT_EQ(t, nr_irqs, old + 5);
	KTEST_EXPECT_EQ(t, irq_get_next_irq(irq), (unsigned int)nr_irqs);
}

KTEST(irq_desc, affinity_arrays)
{
	struct irq_affinity_desc aff[3] = {};
	cpumask_set_cpu(0, &aff[0].mask);
	cpumask_set_cpu(0, &aff[2].mask);
	aff[2].is_managed = 1;
	unsigned int baseline = count_descs_from(0);
	// One empty mask: nothing is allocated.
	KTEST_EXPECT_EQ(t, __irq_alloc_descs(-1, 1, 3, 0, nullptr, aff), -EINVAL);
	KTEST_EXPECT_EQ(t, count_descs_from(0), baseline);

	cpumask_set_cpu(0, &aff[1].mask);
	int irq = __irq_alloc_descs(-1, 1, 3, 0, nullptr, aff);
	KTEST_ASSERT_TRUE(t, irq > 0);
	static const unsigned int managed = IRQD_AFFINITY_SET | IRQD_AFFINITY_MANAGED | IRQD_MANAGED_SHUTDOWN;
	KTEST_EXPECT_EQ(t, managed, 0xa01000U);
	KTEST_EXPECT_EQ(t, irqd_state(irq_to_desc(irq)) & managed, (unsigned int)IRQD_AFFINITY_SET);
	KTEST_EXPECT_EQ(t, irqd_state(irq_to_desc(irq + 2)) & managed, managed);
	KTEST_EXPECT_TRUE(t, cpumask_equal(&irq_to_desc(irq)->irq_common_data.affinity, &aff[0].mask));
	irq_free_descs(irq, 3);
}

KTEST(irq_desc, new_descriptor_defaults)
{
	fake_irq f(nullptr);
	KTEST_ASSERT_TRUE(t, f.desc != nullptr);
	irq_desc *d = irq_to_desc(f.irq);
	KTEST_EXPECT_EQ(t, d->depth, 1U);
	KTEST_EXPECT_TRUE(t, irqd_has(d, IRQD_IRQ_DISABLED));
	KTEST_EXPECT_TRUE(t, irqd_has(d, IRQD_IRQ_MASKED));
	KTEST_EXPECT_TRUE(t, cpumask_equal(&d->irq_common_data.affinity, &irq_default_affinity));
	// Installing no handler leaves the bad-interrupt handler in place.
	KTEST_EXPECT_TRUE(t, d->handle_irq == handle_bad_irq);
	KTEST_EXPECT_EQ(t, irq_set_percpu_devid(f.irq), 0);
	KTEST_EXPECT_EQ(t, irq_set_percpu_devid(f.irq), -EINVAL);
	KTEST_EXPECT_EQ(t, irq_settings(d) & 0x31600U, 0x31600U);
	struct cpumask part;
	KTEST_EXPECT_EQ(t, irq_get_percpu_devid_partition(f.irq, &part), 0);
	KTEST_EXPECT_TRUE(t, cpumask_equal(&part, cpu_possible_mask));
}

KTEST(irq_desc, running_a_descriptor)
{
	KTEST_EXPECT_EQ(t, generic_handle_irq(nr_irqs + 10), -EINVAL);

	fake_irq f(counting_flow);
	KTEST_ASSERT_TRUE(t, f.desc != nullptr);
	handled = 0;
	KTEST_EXPECT_EQ(t, generic_handle_irq(f.irq), 0);
	KTEST_EXPECT_EQ(t, handled, 1);

	// A line that may only be handled in hard-interrupt context.
	irqd_add(f.desc, IRQD_HANDLE_ENFORCE_IRQCTX);
	int warns = warn_count;
	KTEST_EXPECT_EQ(t, generic_handle_irq(f.irq), -EPERM);
	KTEST_EXPECT_EQ(t, handled, 1);
	KTEST_EXPECT_EQ(t, warn_count, warns + 1);
	__preempt_count_add(HARDIRQ_OFFSET);
	int ret = generic_handle_irq(f.irq);
	__preempt_count_sub(HARDIRQ_OFFSET);
	KTEST_EXPECT_EQ(t, ret, 0);
	KTEST_EXPECT_EQ(t, handled, 2);
}

KTEST(irq_desc, event_counts)
{
	held_on_cpu on0(0); // the events are counted on the processor they are raised on
	KTEST_ASSERT_TRUE(t, on0.ok());
	fake_irq f(handle_simple_irq);
	KTEST_ASSERT_TRUE(t, f.desc != nullptr);
	static int dev;
	KTEST_ASSERT_EQ(t, request_irq(f.irq, [](int, void *) { return IRQ_HANDLED; }, 0, "cnt", &dev), 0);
	for (int i = 0; i < 3; i++)
		f.fire();
	KTEST_EXPECT_EQ(t, kstat_irqs_usr(f.irq), 3U);
	KTEST_EXPECT_EQ(t, kstat_irqs_cpu(f.irq, 0), 3U);
	KTEST_EXPECT_EQ(t, kstat_irqs_usr(nr_irqs + 1), 0U);
	free_irq(f.irq, &dev);
}
