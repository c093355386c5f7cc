// The vector matrix as the boot leaves it: system vectors are never handed out, the lowest
// free vector comes first, and every allocation given back restores the counts.
#include "testing/ktest/ktest.h"
#include <asm/desc.h>
#include <asm/hw_irq.h>
#include <asm/io_apic.h>
#include <orvex/cpumask.h>
#include <orvex/errno.h>
#include <orvex/irq_matrix.h>

KTEST_SUITE(vector, KTEST_LATE);

namespace {
bool is_system(unsigned int v) { return system_vectors[v / 64] & (1UL << (v % 64)); }
} // namespace

KTEST(vector, lowest_free_past_system_vectors)
{
	static int got[NR_VECTORS];
	unsigned int cpu, n = 0;
	unsigned int avail = irq_matrix_available(vector_matrix, false);
	unsigned int allocated = irq_matrix_allocated(vector_matrix);
	unsigned int expect_free = 0;

	KTEST_ASSERT_TRUE(t, vector_matrix != nullptr);
	for (unsigned int v = FIRST_EXTERNAL_VECTOR; v < FIRST_SYSTEM_VECTOR; v++)
		expect_free += !is_system(v);
	// Without an IO-APIC the legacy controller's inputs hold their vectors on CPU 0 from
	// the start; with one, they get vectors through it only when requested. The cascade
	// input's stays reserved in the matrix either way.
	for (int irq = 0; irq < nr_legacy_irqs(); irq++)
		if (!nr_ioapics || irq == 2)
			expect_free -= !is_system(ISA_IRQ_VECTOR(irq));
	// Interrupts routed at start-up (through the IO-APIC) hold theirs; every other
	// non-system vector is free on CPU 0.
	expect_free -= allocated;
	KTEST_EXPECT_EQ(t, avail, expect_free);

	lock_vector_lock();
	for (;;) {
		int v = irq_matrix_alloc(vector_matrix, cpumask_of(0), false, &cpu);
		if (v < 0) {
			KTEST_EXPECT_EQ(t, v, -ENOSPC);
			break;
		}
		got[n++] = v;
	}
	unlock_vector_lock();

	KTEST_EXPECT_EQ(t, n, expect_free);
	KTEST_EXPECT_EQ(t, got[0], FIRST_EXTERNAL_VECTOR);
	bool ascending = true, system_given = false;
	for (unsigned int i = 0; i < n; i++) {
		ascending &= i == 0 || got[i] > got[i - 1];
		system_given |= is_system((unsigned int)got[i]);
	}
	KTEST_EXPECT_TRUE(t, ascending);
	KTEST_EXPECT_FALSE(t, system_given);

	lock_vector_lock();
	for (unsigned int i = 0; i < n; i++)
		irq_matrix_free(vector_matrix, 0, (unsigned int)got[i], false);
	unlock_vector_lock();
	KTEST_EXPECT_EQ(t, irq_matrix_available(vector_matrix, false), avail);
	KTEST_EXPECT_EQ(t, irq_matrix_allocated(vector_matrix), allocated);
}

KTEST(vector, empty_mask_refused)
{
	struct cpumask none;
	unsigned int cpu;

	cpumask_clear(&none);
	lock_vector_lock();
	int v = irq_matrix_alloc(vector_matrix, &none, false, &cpu);
	unlock_vector_lock();
	KTEST_EXPECT_EQ(t, v, -EINVAL);
}
