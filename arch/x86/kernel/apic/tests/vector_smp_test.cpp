// Vectors on several running processors: the tables each processor set up as it came
// online, and an interrupt moved from one processor to another, whose old vector is
// released by the old processor's cleanup timer only after the interrupt has arrived at its
// new target, with a second move refused until then.
#include "testing/ktest/ktest.h"
#include <orvex/rcupdate.h>
#include <asm/apic.h>
#include <asm/hw_irq.h>
#include <asm/io_apic.h>
#include <asm/i8259.h>
#include <asm/irq_vectors.h>
#include <asm/irqdomain.h>
#include <asm/irqflags.h>
#include <asm/percpu.h>
#include <asm/topology.h>
#include <orvex/cpumask.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/interrupt.h>
#include <orvex/irq.h>
#include <orvex/irq_matrix.h>
#include <orvex/irqdomain.h>
#include <orvex/list.h>
#include <orvex/sched.h>
#include <orvex/panic.h>
#include <orvex/smp.h>

KTEST_SUITE(vector_smp, KTEST_LATE);

namespace {

// Whether a live table entry is accounted for: the vector level of its interrupt names
// this vector on this processor (now, or as the old pair of a move not yet cleaned up), or
// it is a legacy interrupt the 8259 delivers at its fixed vector.
bool entry_accounted(unsigned int cpu, unsigned int vector, struct irq_desc *desc)
{
	unsigned int irq = desc->irq_data.irq;
	struct irq_data *irqd = irq_domain_get_irq_data(x86_vector_domain, irq);
	if (irqd && irqd->chip_data) {
		auto *apicd = (struct apic_chip_data *)irqd->chip_data;
		if ((apicd->vector == vector && apicd->cpu == cpu) ||
		    (apicd->prev_vector == vector && apicd->prev_cpu == cpu))
			return true;
	}
	return irq < (unsigned int)nr_legacy_irqs() && !IO_APIC_IRQ((int)irq) &&
	       vector == ISA_IRQ_VECTOR(irq);
}

} // namespace

// Every processor's table: each live entry points back at its vector and processor, and a
// processor that came online later has the 8259's legacy interrupts at their vectors.
KTEST(vector_smp, online_tables)
{
	unsigned int cpu, checked = 0, stray = 0, legacy_missing = 0;
	unsigned long flags;

	KTEST_ASSERT_TRUE(t, num_online_cpus() >= 2);
	local_irq_save(flags);
	lock_vector_lock();
	for_each_online_cpu(cpu) {
		for (unsigned int v = FIRST_EXTERNAL_VECTOR; v < FIRST_SYSTEM_VECTOR; v++) {
			struct irq_desc *desc = per_cpu(vector_irq, cpu)[v];
			if (!vector_desc_valid(desc))
				continue;
			checked++;
			if (!entry_accounted(cpu, v, desc)) {
				stray++;
				ktest_fail(t, __FILE__, __LINE__, "CPU %u vector %#x: irq %u not there",
					   cpu, v, desc->irq_data.irq);
			}
		}
		if (cpu == 0)
			continue;
		for (int irq = 0; irq < nr_legacy_irqs(); irq++) {
			if (IO_APIC_IRQ(irq) || !irq_to_desc((unsigned int)irq))
				continue;
			if (per_cpu(vector_irq, cpu)[ISA_IRQ_VECTOR(irq)] != irq_to_desc((unsigned int)irq))
				legacy_missing++;
		}
	}
	unlock_vector_lock();
	local_irq_restore(flags);
	// At least the tick's and the serial port's interrupts are live somewhere.
	KTEST_EXPECT_GE(t, checked, 1u);
	KTEST_EXPECT_EQ(t, stray, 0u);
	KTEST_EXPECT_EQ(t, legacy_missing, 0u);
}

namespace {

unsigned int hits;
int last_cpu = -1;

irqreturn_t count_where(int, void *)
{
	last_cpu = smp_processor_id();
	__atomic_add_fetch(&hits, 1, __ATOMIC_RELEASE);
	return IRQ_HANDLED;
}

// Sends the interrupt's vector to a processor and waits until the handler has run there.
void fire(unsigned int cpu, unsigned int vector)
{
	unsigned int before = __atomic_load_n(&hits, __ATOMIC_ACQUIRE);
	__apic_send_IPI((int)cpu, (int)vector);
	while (__atomic_load_n(&hits, __ATOMIC_ACQUIRE) == before)
		cpu_relax();
}

struct move_state {
	unsigned int vector, cpu, prev_vector, prev_cpu;
	bool in_progress, queued;
};

move_state read_state(struct apic_chip_data *apicd)
{
	unsigned long flags;
	move_state s;

	local_irq_save(flags);
	lock_vector_lock();
	s = { apicd->vector, apicd->cpu, apicd->prev_vector, apicd->prev_cpu,
	      apicd->move_in_progress != 0, !hlist_unhashed(&apicd->clist) };
	unlock_vector_lock();
	local_irq_restore(flags);
	return s;
}

unsigned int other_online(unsigned int not_this)
{
	unsigned int cpu;
	for_each_online_cpu(cpu)
		if (cpu != not_this)
			return cpu;
	return not_this;
}

} // namespace

KTEST(vector_smp, move_between_processors)
{
	struct irq_alloc_info info;
	unsigned int avail = irq_matrix_available(vector_matrix, false);
	unsigned int reserved = irq_matrix_reserved(vector_matrix);

	KTEST_ASSERT_TRUE(t, num_online_cpus() >= 2);
	init_irq_alloc_info(&info, nullptr);
	int irq = __irq_domain_alloc_irqs(x86_vector_domain, -1, 1, -1, &info, false, nullptr);
	KTEST_ASSERT_TRUE(t, irq > 0);
	irq_set_handler((unsigned int)irq, handle_edge_irq);
	KTEST_ASSERT_EQ(t, request_irq((unsigned int)irq, count_where, 0, "ktest_move", &hits), 0);
	struct irq_data *irqd = irq_get_irq_data((unsigned int)irq);
	auto *apicd = (struct apic_chip_data *)irqd->chip_data;

	move_state s0 = read_state(apicd);
	unsigned int a = s0.cpu, b = other_online(a);
	hits = 0;
	fire(a, s0.vector);
	KTEST_EXPECT_EQ(t, last_cpu, (int)a);

	// The move hands out a vector on the new processor and keeps the old pair.
	KTEST_ASSERT_EQ(t, irq_set_affinity((unsigned int)irq, cpumask_of(b)), 0);
	move_state s1 = read_state(apicd);
	KTEST_EXPECT_EQ(t, s1.cpu, b);
	KTEST_EXPECT_TRUE(t, s1.in_progress);
	KTEST_EXPECT_EQ(t, s1.prev_vector, s0.vector);
	KTEST_EXPECT_EQ(t, s1.prev_cpu, a);
	KTEST_EXPECT_TRUE(t, per_cpu(vector_irq, b)[s1.vector] == irq_to_desc((unsigned int)irq));
	KTEST_EXPECT_TRUE(t, per_cpu(vector_irq, a)[s0.vector] == irq_to_desc((unsigned int)irq));
	KTEST_EXPECT_EQ(t, irqd_cfg(irqd)->vector, s1.vector);
	KTEST_EXPECT_EQ(t, irqd_cfg(irqd)->dest_apicid, (u32)per_cpu(x86_cpu_to_apicid, b));
	// Until the interrupt has arrived at its new target no second move is taken, and no
	// tick releases the old vector, however many pass.
	KTEST_EXPECT_EQ(t, irq_set_affinity((unsigned int)irq, cpumask_of(a)), -EBUSY);
	msleep(30);
	move_state s2 = read_state(apicd);
	KTEST_EXPECT_TRUE(t, s2.in_progress);
	KTEST_EXPECT_EQ(t, s2.prev_vector, s0.vector);
	KTEST_EXPECT_FALSE(t, s2.queued);

	// A request still latched for the old vector is delivered there, and the move stays
	// pending.
	fire(a, s0.vector);
	KTEST_EXPECT_EQ(t, last_cpu, (int)a);
	KTEST_EXPECT_TRUE(t, read_state(apicd).in_progress);

	// The first arrival on the new target queues the old pair on the old processor.
	fire(b, s1.vector);
	KTEST_EXPECT_EQ(t, last_cpu, (int)b);
	move_state s3 = read_state(apicd);
	KTEST_EXPECT_FALSE(t, s3.in_progress);
	// Queued or already released by a tick: a move is refused exactly while it is queued.
	if (s3.queued) {
		int r = irq_set_affinity((unsigned int)irq, cpumask_of(a));
		move_state s4 = read_state(apicd);
		KTEST_EXPECT_TRUE(t, r == -EBUSY || (r == 0 && s4.cpu == a));
		if (r == 0) {
			// The cleanup ran in between: this is a fresh move back to a.
			fire(a, s4.vector);
		}
	}
	// The old processor's cleanup timer gives the old vector back.
	while (read_state(apicd).prev_vector)
		msleep(1);
	move_state s5 = read_state(apicd);
	KTEST_EXPECT_FALSE(t, s5.queued);
	KTEST_EXPECT_TRUE(t, per_cpu(vector_irq, s1.prev_cpu)[s1.prev_vector] == VECTOR_UNUSED ||
				     (s5.cpu == s1.prev_cpu && s5.vector == s1.prev_vector));

	// Now a move is taken again.
	unsigned int back = s5.cpu == a ? b : a;
	KTEST_EXPECT_EQ(t, irq_set_affinity((unsigned int)irq, cpumask_of(back)), 0);
	move_state s6 = read_state(apicd);
	KTEST_EXPECT_EQ(t, s6.cpu, back);
	fire(back, s6.vector);
	KTEST_EXPECT_EQ(t, last_cpu, (int)back);
	while (read_state(apicd).prev_vector)
		msleep(1);

	free_irq((unsigned int)irq, &hits);
	irq_domain_free_irqs((unsigned int)irq, 1);
	per_cpu(vector_irq, back)[s6.vector] = VECTOR_UNUSED;
	KTEST_EXPECT_EQ(t, irq_matrix_available(vector_matrix, false), avail);
	KTEST_EXPECT_EQ(t, irq_matrix_reserved(vector_matrix), reserved);
	rcu_stub_quiescent();
}
