// The vector matrix on two CPUs of 16 bits (allocatable 2-13, system bits 3 and 14): system
// bits are never handed out, the CPU choice for ordinary and managed allocations, a full
// matrix, an undone multi-CPU reservation, a managed bit coming back, and bad frees.
#include "testing/ktest/ktest.h"
#include "kernel/irq/matrix.h"
#include <orvex/errno.h>
#include <orvex/panic.h>

KTEST_SUITE(irq_matrix, KTEST_LATE);

namespace {

constexpr unsigned int BITS = 16, START = 2, END = 14;

struct matrix_fixture {
	struct irq_matrix *m;
	struct cpumask both = {};
	unsigned int saved_nr_cpu_ids = nr_cpu_ids;
	matrix_fixture()
	{
		// The matrix reaches other CPUs by number: let the masks see a second one.
		nr_cpu_ids = 2;
		m = irq_alloc_matrix(BITS, START, END);
		// System bits are assigned before any CPU is online; one inside the range.
		irq_matrix_assign_system(m, 3, false);
		irq_matrix_assign_system(m, 14, false);
		irq_matrix_online_cpu(m, 0);
		irq_matrix_online_cpu(m, 1);
		cpumask_set_cpu(0, &both);
		cpumask_set_cpu(1, &both);
	}
	~matrix_fixture()
	{
		irq_matrix_free_matrix(m);
		nr_cpu_ids = saved_nr_cpu_ids;
	}
	irq_matrix_cpu_counts counts(unsigned int cpu)
	{
		irq_matrix_cpu_counts c;
		irq_matrix_counts(m, cpu, &c);
		return c;
	}
};

} // namespace

KTEST(irq_matrix, ordinary_allocation_skips_system_bits_and_balances)
{
	matrix_fixture f;
	KTEST_ASSERT_TRUE(t, f.m != nullptr);
	// 12 allocatable bits less the system bit 3: 11 on each CPU.
	KTEST_EXPECT_EQ(t, f.counts(0).available, 11U);
	KTEST_EXPECT_EQ(t, f.counts(0).global_available, 22U);

	// Ties go to the lower CPU, then the less loaded one: the CPUs alternate.
	static const struct {
		unsigned int cpu, bit;
	} expect[] = { { 0, 2 }, { 1, 2 }, { 0, 4 }, { 1, 4 }, { 0, 5 }, { 1, 5 } };
	for (const auto &e : expect) {
		unsigned int cpu = 99;
		int bit = irq_matrix_alloc(f.m, &f.both, false, &cpu);
		KTEST_EXPECT_EQ(t, cpu, e.cpu);
		KTEST_EXPECT_EQ(t, bit, (int)e.bit);
	}
	// Fill the matrix: the system bits never come out, then it is full.
	unsigned int seen = 0;
	for (;;) {
		unsigned int cpu;
		int bit = irq_matrix_alloc(f.m, &f.both, false, &cpu);
		if (bit < 0) {
			KTEST_EXPECT_EQ(t, bit, -ENOSPC);
			break;
		}
		KTEST_EXPECT_TRUE(t, bit != 3 && bit >= (int)START && bit < (int)END);
		seen++;
	}
	KTEST_EXPECT_EQ(t, seen, 16U);
	KTEST_EXPECT_EQ(t, f.counts(0).global_available, 0U);
	KTEST_EXPECT_EQ(t, f.counts(0).total_allocated, 22U);
	struct cpumask none = {};
	unsigned int cpu;
	KTEST_EXPECT_EQ(t, irq_matrix_alloc(f.m, &none, false, &cpu), -EINVAL);
}

KTEST(irq_matrix, managed_reservation_and_allocation)
{
	matrix_fixture f;
	KTEST_ASSERT_EQ(t, irq_matrix_reserve_managed(f.m, &f.both), 0);
	KTEST_EXPECT_EQ(t, f.counts(0).managed, 1U);
	KTEST_EXPECT_EQ(t, f.counts(1).available, 10U);
	KTEST_EXPECT_EQ(t, f.counts(0).global_available, 20U);

	// Equal managed counts: the higher CPU wins.
	unsigned int cpu = 99;
	int bit = irq_matrix_alloc_managed(f.m, &f.both, &cpu);
	KTEST_EXPECT_EQ(t, cpu, 1U);
	KTEST_EXPECT_EQ(t, bit, 2);
	// The reservation already took it from available.
	KTEST_EXPECT_EQ(t, f.counts(1).available, 10U);
	KTEST_EXPECT_EQ(t, f.counts(1).managed_allocated, 1U);

	// A freed managed bit keeps its reservation and is handed out again.
	irq_matrix_free(f.m, 1, bit, true);
	KTEST_EXPECT_EQ(t, f.counts(1).managed, 1U);
	KTEST_EXPECT_EQ(t, f.counts(1).managed_allocated, 0U);
	unsigned int cpu2 = 99;
	KTEST_EXPECT_EQ(t, irq_matrix_alloc_managed(f.m, cpumask_of(1), &cpu2), bit);
	KTEST_EXPECT_EQ(t, cpu2, 1U);
	// CPU 0's reserved bit is free: an ordinary allocation does not take it.
	unsigned int c;
	KTEST_EXPECT_EQ(t, irq_matrix_alloc(f.m, cpumask_of(0), false, &c), 4);
	// No reserved bit left on CPU 1.
	KTEST_EXPECT_EQ(t, irq_matrix_alloc_managed(f.m, cpumask_of(1), &c), -ENOSPC);
}

KTEST(irq_matrix, failed_reservation_is_undone)
{
	matrix_fixture f;
	unsigned int cpu;
	// Take every bit of CPU 1 so that a reservation over both CPUs fails there.
	while (irq_matrix_alloc(f.m, cpumask_of(1), false, &cpu) >= 0) {
	}
	irq_matrix_cpu_counts before = f.counts(0);
	KTEST_EXPECT_EQ(t, irq_matrix_reserve_managed(f.m, &f.both), -ENOSPC);
	irq_matrix_cpu_counts after = f.counts(0);
	KTEST_EXPECT_EQ(t, after.managed, before.managed);
	KTEST_EXPECT_EQ(t, after.available, before.available);
	KTEST_EXPECT_EQ(t, after.global_available, before.global_available);
	// The bit the undone reservation held on CPU 0 is free again.
	KTEST_EXPECT_EQ(t, irq_matrix_alloc(f.m, cpumask_of(0), false, &cpu), 2);
}

KTEST(irq_matrix, bad_frees_warn_and_change_nothing)
{
	matrix_fixture f;
	unsigned int cpu;
	int bit = irq_matrix_alloc(f.m, cpumask_of(0), false, &cpu);
	KTEST_ASSERT_EQ(t, bit, 2);
	irq_matrix_free(f.m, 0, bit, false);
	irq_matrix_cpu_counts before = f.counts(0);
	int warns = warn_count;
	irq_matrix_free(f.m, 0, bit, false); // double free
	irq_matrix_free(f.m, 0, END, false); // outside the range
	KTEST_EXPECT_GE(t, warn_count, warns + 1);
	irq_matrix_cpu_counts after = f.counts(0);
	KTEST_EXPECT_EQ(t, after.available, before.available);
	KTEST_EXPECT_EQ(t, after.allocated, before.allocated);
	KTEST_EXPECT_EQ(t, after.global_available, before.global_available);
	KTEST_EXPECT_EQ(t, after.total_allocated, before.total_allocated);
}

KTEST(irq_matrix, offline_cpu_keeps_its_counts)
{
	matrix_fixture f;
	unsigned int cpu;
	KTEST_EXPECT_EQ(t, irq_matrix_alloc(f.m, cpumask_of(1), false, &cpu), 2);
	irq_matrix_offline_cpu(f.m, 1);
	KTEST_EXPECT_EQ(t, f.counts(1).global_available, 11U);
	// An offline CPU is never chosen, even as the only one of the mask.
	KTEST_EXPECT_EQ(t, irq_matrix_alloc(f.m, cpumask_of(1), false, &cpu), -ENOSPC);
	irq_matrix_online_cpu(f.m, 1);
	KTEST_EXPECT_EQ(t, f.counts(1).available, 10U);
	KTEST_EXPECT_EQ(t, f.counts(1).global_available, 21U);
	// Reservations counted past what is available are logged and still counted.
	KTEST_EXPECT_EQ(t, irq_matrix_reserved(f.m), 0U);
	irq_matrix_reserve(f.m);
	KTEST_EXPECT_EQ(t, irq_matrix_reserved(f.m), 1U);
	irq_matrix_remove_reserved(f.m);
	KTEST_EXPECT_EQ(t, irq_matrix_reserved(f.m), 0U);
}
