// Interrupts allocated through the vector domain: which vector and processor they get,
// reservations until activation, managed vectors, errors, and counts back to baseline.
#include "testing/ktest/ktest.h"
#include <orvex/rcupdate.h>
#include <asm/apic.h>
#include <asm/hw_irq.h>
#include <asm/irq_vectors.h>
#include <asm/irqdomain.h>
#include <asm/percpu.h>
#include <orvex/cpumask.h>
#include <orvex/errno.h>
#include <orvex/irq.h>
#include <orvex/irq_matrix.h>
#include <orvex/irqdomain.h>

extern const struct ktest_suite ktest_suite_vector;

namespace {

int lowest_free();

struct baseline {
	unsigned int avail, reserved, allocated;
	int lowest;
	baseline()
	    : avail(irq_matrix_available(vector_matrix, false)),
	      reserved(irq_matrix_reserved(vector_matrix)), allocated(irq_matrix_allocated(vector_matrix)),
	      lowest(lowest_free())
	{
	}
	bool same() const
	{
		return avail == irq_matrix_available(vector_matrix, false) && lowest == lowest_free() &&
		       reserved == irq_matrix_reserved(vector_matrix) &&
		       allocated == irq_matrix_allocated(vector_matrix);
	}
};

int alloc_one(const struct cpumask *mask, const struct irq_affinity_desc *aff = nullptr)
{
	struct irq_alloc_info info;

	init_irq_alloc_info(&info, mask);
	return __irq_domain_alloc_irqs(x86_vector_domain, -1, 1, -1, &info, false, aff);
}

// The lowest vector the matrix would hand out on CPU 0 now.
int lowest_free()
{
	unsigned int cpu;

	lock_vector_lock();
	int v = irq_matrix_alloc(vector_matrix, cpumask_of(0), false, &cpu);
	if (v >= 0)
		irq_matrix_free(vector_matrix, cpu, (unsigned int)v, false);
	unlock_vector_lock();
	return v;
}

// Takes every free vector of CPU 0; gives them back on destruction.
struct exhaust {
	int got[NR_VECTORS];
	unsigned int n = 0;
	exhaust()
	{
		unsigned int cpu;
		lock_vector_lock();
		for (int v; (v = irq_matrix_alloc(vector_matrix, cpumask_of(0), false, &cpu)) >= 0;)
			got[n++] = v;
		unlock_vector_lock();
	}
	~exhaust()
	{
		lock_vector_lock();
		for (unsigned int i = 0; i < n; i++)
			irq_matrix_free(vector_matrix, 0, (unsigned int)got[i], false);
		unlock_vector_lock();
	}
};

} // namespace

KTEST(vector, domain_assigns_lowest_free_vector)
{
	baseline b;
	int expect = lowest_free();
	int irq = alloc_one(cpumask_of(0));

	KTEST_ASSERT_TRUE(t, irq > 0);
	struct irq_cfg *cfg = irq_cfg((unsigned int)irq);
	KTEST_ASSERT_TRUE(t, cfg != nullptr);
	KTEST_EXPECT_EQ(t, (int)cfg->vector, expect);
	KTEST_EXPECT_EQ(t, cfg->dest_apicid, apic->calc_dest_apicid(0));
	KTEST_EXPECT_TRUE(t, per_cpu(vector_irq, 0)[cfg->vector] == irq_to_desc((unsigned int)irq));
	KTEST_EXPECT_TRUE(t, irq_get_irq_data((unsigned int)irq)->chip == &lapic_controller);

	// A move to a mask that holds the current processor changes nothing.
	struct irq_data *d = irq_get_irq_data((unsigned int)irq);
	KTEST_ASSERT_EQ(t, irq_domain_activate_irq(d, false), 0);
	unsigned int vec = cfg->vector;
	KTEST_EXPECT_EQ(t, lapic_controller.irq_set_affinity(d, cpu_online_mask, false), 0);
	KTEST_EXPECT_EQ(t, cfg->vector, vec);
	irq_domain_deactivate_irq(d);

	irq_domain_free_irqs((unsigned int)irq, 1);
	// A released vector stays shut down until the table entry is reused.
	KTEST_EXPECT_TRUE(t, per_cpu(vector_irq, 0)[vec] == VECTOR_SHUTDOWN);
	per_cpu(vector_irq, 0)[vec] = VECTOR_UNUSED;
	KTEST_EXPECT_TRUE(t, b.same());
	// Freed descriptors leave no callbacks pending for later suites.
	rcu_stub_quiescent();
}

KTEST(vector, reservation_until_activation)
{
	baseline b;
	int irq = alloc_one(nullptr);

	KTEST_ASSERT_TRUE(t, irq > 0);
	struct irq_cfg *cfg = irq_cfg((unsigned int)irq);
	struct irq_data *d = irq_get_irq_data((unsigned int)irq);
	KTEST_EXPECT_EQ(t, cfg->vector, (u32)MANAGED_IRQ_SHUTDOWN_VECTOR);
	KTEST_EXPECT_EQ(t, irq_matrix_reserved(vector_matrix), b.reserved + 1);

	KTEST_ASSERT_EQ(t, irq_domain_activate_irq(d, false), 0);
	unsigned int vec = cfg->vector;
	// Any online processor may take it: the one with the most free vectors.
	unsigned int cpu = ((struct apic_chip_data *)d->chip_data)->cpu;
	KTEST_EXPECT_TRUE(t, vec >= FIRST_EXTERNAL_VECTOR && vec < FIRST_SYSTEM_VECTOR);
	KTEST_EXPECT_TRUE(t, cpu_online(cpu));
	KTEST_EXPECT_EQ(t, irq_matrix_reserved(vector_matrix), b.reserved);

	// Deactivated: back to a reservation, the old vector shut down.
	irq_domain_deactivate_irq(d);
	KTEST_EXPECT_EQ(t, cfg->vector, (u32)MANAGED_IRQ_SHUTDOWN_VECTOR);
	KTEST_EXPECT_TRUE(t, per_cpu(vector_irq, cpu)[vec] == VECTOR_SHUTDOWN);
	per_cpu(vector_irq, cpu)[vec] = VECTOR_UNUSED;
	irq_domain_free_irqs((unsigned int)irq, 1);
	KTEST_EXPECT_TRUE(t, b.same());
	// Freed descriptors leave no callbacks pending for later suites.
	rcu_stub_quiescent();
}

KTEST(vector, domain_errors)
{
	baseline b;
	struct cpumask none;

	cpumask_clear(&none);
	KTEST_EXPECT_EQ(t, alloc_one(&none), -EINVAL);
	KTEST_EXPECT_TRUE(t, b.same());

	{
		exhaust all;
		KTEST_EXPECT_EQ(t, alloc_one(cpumask_of(0)), -ENOSPC);
		// A managed reservation that finds no vector is undone in full.
		unsigned int reserved = irq_matrix_reserved(vector_matrix);
		static struct irq_affinity_desc aff;
		cpumask_copy(&aff.mask, cpumask_of(0));
		aff.is_managed = 1;
		KTEST_EXPECT_EQ(t, alloc_one(nullptr, &aff), -ENOSPC);
		KTEST_EXPECT_EQ(t, irq_matrix_reserved(vector_matrix), reserved);
	}
	KTEST_EXPECT_TRUE(t, b.same());

	// The cascade never gets a vector; nothing is touched before the refusal.
	struct irq_alloc_info info;
	init_irq_alloc_info(&info, nullptr);
	info.flags = X86_IRQ_ALLOC_LEGACY;
	KTEST_EXPECT_EQ(t, x86_vector_domain->ops->alloc(x86_vector_domain, 2, 1, &info), -EINVAL);

	apic_is_disabled = true;
	int r = alloc_one(cpumask_of(0));
	apic_is_disabled = false;
	KTEST_EXPECT_EQ(t, r, -ENXIO);
	KTEST_EXPECT_TRUE(t, b.same());
	// Freed descriptors leave no callbacks pending for later suites.
	rcu_stub_quiescent();
}

KTEST(vector, managed_vector_on_activation)
{
	baseline b;
	static struct irq_affinity_desc aff;

	cpumask_copy(&aff.mask, cpumask_of(0));
	aff.is_managed = 1;
	int irq = alloc_one(nullptr, &aff);
	KTEST_ASSERT_TRUE(t, irq > 0);
	struct irq_cfg *cfg = irq_cfg((unsigned int)irq);
	struct irq_data *d = irq_get_irq_data((unsigned int)irq);
	// One vector set aside on CPU 0; while shut down the interrupt points at 0xef.
	unsigned int avail_reserved = irq_matrix_available(vector_matrix, false);
	KTEST_ASSERT_EQ(t, irq_domain_activate_irq(d, false), 0);
	unsigned int shutdown_vector = cfg->vector;
	irq_domain_deactivate_irq(d);
	KTEST_EXPECT_EQ(t, avail_reserved, b.avail - 1);
	KTEST_EXPECT_EQ(t, shutdown_vector, (u32)MANAGED_IRQ_SHUTDOWN_VECTOR);

	irqd_clear(d, IRQD_MANAGED_SHUTDOWN);
	KTEST_ASSERT_EQ(t, irq_domain_activate_irq(d, false), 0);
	unsigned int vec = cfg->vector;
	KTEST_EXPECT_TRUE(t, vec >= FIRST_EXTERNAL_VECTOR && vec < FIRST_SYSTEM_VECTOR);
	irq_domain_deactivate_irq(d);
	per_cpu(vector_irq, 0)[vec] = VECTOR_UNUSED;
	irq_domain_free_irqs((unsigned int)irq, 1);
	KTEST_EXPECT_TRUE(t, b.same());
	// Freed descriptors leave no callbacks pending for later suites.
	rcu_stub_quiescent();
}

// The vector domain takes the firmware specifications of IO-APICs and HPET channels whose
// node name carries the same number as the one parameter.
KTEST(vector, fwspec_recognition)
{
	struct row {
		const char *name;
		int id;
		u32 param;
		int count;
		bool ioapic, hpet;
	};
	static const row rows[] = {
		{"IO-APIC", 3, 3, 1, true, false},
		{"IO-APIC", 3, 4, 1, false, false},
		{"IO-APIC", 3, 3, 2, false, false},
		{"HPET-MSI", 2, 2, 1, false, true},
		{"VECTOR-X", 1, 1, 1, false, false},
	};

	for (const row &r : rows) {
		struct irq_fwspec fwspec = {};
		fwspec.fwnode = irq_domain_alloc_named_id_fwnode(r.name, r.id);
		KTEST_ASSERT_TRUE(t, fwspec.fwnode != nullptr);
		fwspec.param_count = r.count;
		fwspec.param[0] = r.param;
		KTEST_EXPECT_EQ(t, x86_fwspec_is_ioapic(&fwspec), r.ioapic);
		KTEST_EXPECT_EQ(t, x86_fwspec_is_hpet(&fwspec), r.hpet);
		KTEST_EXPECT_TRUE(t, irq_find_matching_fwspec(&fwspec, DOMAIN_BUS_GENERIC_MSI) ==
					     (r.ioapic || r.hpet ? x86_vector_domain : nullptr));
		irq_domain_free_fwnode(fwspec.fwnode);
	}
}
