// The vector matrix as the boot leaves it: system vectors are never handed out, the lowest
// free vector comes first, and every allocation given back restores the counts.
#include "testing/ktest/ktest.h"
#include <asm/desc.h>
#include <asm/hw_irq.h>
#include <asm/io_apic.h>
#include <orvex/cpumask.h>
#include <orvex/errno.h>
#include <orvex/irq_matrix.h>
#include <orvex/smp.h>

KTEST_SUITE(vector, KTEST_LATE);

namespace {
bool is_system(unsigned int v) { return system_vectors[v / 64] & (1UL << (v % 64)); }
} // namespace

KTEST(vector, lowest_free_past_system_vectors)
{
	static int got[NR_VECTORS];
	unsigned int cpu, n = 0;
	unsigned int expect_free = 0;

	KTEST_ASSERT_TRUE(t, vector_matrix != nullptr);
	for (unsigned int v = FIRST_EXTERNAL_VECTOR; v < FIRST_SYSTEM_VECTOR; v++)
		expect_free += !is_system(v);
	// Without an IO-APIC the legacy controller's inputs hold their vectors on every
	// processor from the start; with one, they get vectors through it only when requested.
	// The cascade input's stays reserved in the matrix either way.
	for (int irq = 0; irq < nr_legacy_irqs(); irq++)
		if (!nr_ioapics || irq == 2)
			expect_free -= !is_system(ISA_IRQ_VECTOR(irq));

	// The counts are the whole machine's: read them, and take CPU 0's vectors, under the
	// lock that every allocation on the other processors takes too.
	lock_vector_lock();
	unsigned int avail = irq_matrix_available(vector_matrix, false);
	unsigned int allocated = irq_matrix_allocated(vector_matrix);
	unsigned int online = num_online_cpus();
	for (;;) {
		int v = irq_matrix_alloc(vector_matrix, cpumask_of(0), false, &cpu);
		if (v < 0) {
			KTEST_EXPECT_EQ(t, v, -ENOSPC);
			break;
		}
		got[n++] = v;
	}
	unsigned int avail_taken = irq_matrix_available(vector_matrix, false);
	unlock_vector_lock();

	// Interrupts routed so far (through the IO-APIC, on whichever processor) hold theirs;
	// every other non-system vector is free on each online processor.
	KTEST_EXPECT_EQ(t, avail, online * expect_free - allocated);
	// CPU 0 gave out what it had free, and only that.
	KTEST_EXPECT_EQ(t, avail - avail_taken, n);
	KTEST_EXPECT_LE(t, n, expect_free);
	KTEST_EXPECT_GE(t, n, expect_free - allocated);
	KTEST_EXPECT_GT(t, n, 0u);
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
	unsigned int avail_back = irq_matrix_available(vector_matrix, false);
	unsigned int allocated_back = irq_matrix_allocated(vector_matrix);
	unlock_vector_lock();
	KTEST_EXPECT_EQ(t, avail_back, avail_taken + n);
	KTEST_EXPECT_EQ(t, allocated_back, allocated);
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
