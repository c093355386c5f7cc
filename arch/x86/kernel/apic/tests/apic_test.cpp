// The local APIC as QEMU models it, driven by self-IPIs: delivery through the per-CPU vector
// table, end-of-interrupt on every path, the spurious and error handlers.
#include "testing/ktest/ktest.h"
#include <orvex/rcupdate.h>
#include "arch/x86/kernel/apic/tests/apic_capture.h"
#include <asm/apic.h>
#include <asm/hardirq.h>
#include <asm/hw_irq.h>
#include <asm/irqdomain.h>
#include <asm/irqflags.h>
#include <asm/percpu.h>
#include <asm/percpu_stubs.h>
#include <asm/stacktrace.h>
#include <orvex/ioport.h>
#include <orvex/irq.h>
#include <orvex/irq_work.h>
#include <orvex/preempt.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

KTEST_SUITE(apic, KTEST_LATE);

extern "C" bool arch_irq_work_has_interrupt(void);

namespace {

constexpr unsigned int test_vector = 0x51;
constexpr unsigned int spare_vector = 0x52;

bool isr_empty()
{
	for (u32 i = 0; i < 8; i++)
		if (apic_read(APIC_ISR + i * 0x10))
			return false;
	return true;
}

// Sends the IPI with interrupts on and gives the APIC a moment to deliver it.
void self_ipi(unsigned int vector)
{
	unsigned long flags;

	local_irq_save(flags);
	local_irq_enable();
	apic_send_self_ipi(vector);
	apic_wait_icr_idle();
	for (int i = 0; i < 1000 && (apic_read(APIC_IRR + (vector / 32) * 0x10) & (1u << (vector % 32))); i++)
		cpu_relax();
	asm volatile("nop; nop" ::: "memory");
	local_irq_restore(flags);
}

unsigned int calls;
bool on_irq_stack;

irqreturn_t counting_handler(int, void *)
{
	unsigned long sp, top = (unsigned long)this_cpu_read(hardirq_stack_ptr) + 8;

	asm volatile("movq %%rsp, %0" : "=r"(sp));
	calls++;
	on_irq_stack = sp < top && sp >= top - IRQ_STACK_SIZE;
	return IRQ_HANDLED;
}

void ack_apic(struct irq_data *) { apic_eoi(); }

struct irq_chip test_apic_chip = {
	.name = "ktest-APIC",
	.irq_ack = ack_apic,
};

} // namespace

KTEST(apic, self_ipi_through_the_vector_table)
{
	KTEST_ASSERT_TRUE(t, apic_mmio_base != nullptr);
	int irq = irq_alloc_descs(-1, 16, 1, -1);
	KTEST_ASSERT_TRUE(t, irq >= 16);
	irq_set_chip_and_handler(irq, &test_apic_chip, handle_edge_irq);
	KTEST_ASSERT_EQ(t, request_irq(irq, counting_handler, 0, "ktest_apic", &calls), 0);

	calls = 0;
	per_cpu(vector_irq, 0)[test_vector] = irq_to_desc(irq);
	for (int i = 0; i < 3; i++)
		self_ipi(test_vector);
	per_cpu(vector_irq, 0)[test_vector] = VECTOR_UNUSED;
	KTEST_EXPECT_EQ(t, calls, 3u);
	KTEST_EXPECT_TRUE(t, on_irq_stack);
	KTEST_EXPECT_TRUE(t, isr_empty());

	free_irq(irq, &calls);
	irq_free_descs(irq, 1);
}

// The same through the vector domain: the vector it hands out, its chip's acknowledgement.
KTEST(apic, self_ipi_on_a_domain_vector)
{
	struct irq_alloc_info info;

	init_irq_alloc_info(&info, cpumask_of(0));
	int irq = __irq_domain_alloc_irqs(x86_vector_domain, -1, 1, -1, &info, false, nullptr);
	KTEST_ASSERT_TRUE(t, irq > 0);
	irq_set_handler((unsigned int)irq, handle_edge_irq);
	KTEST_ASSERT_EQ(t, request_irq((unsigned int)irq, counting_handler, 0, "ktest_apic", &calls), 0);
	unsigned int vector = irq_cfg((unsigned int)irq)->vector;

	calls = 0;
	on_irq_stack = false;
	for (int i = 0; i < 3; i++)
		self_ipi(vector);
	KTEST_EXPECT_EQ(t, calls, 3u);
	KTEST_EXPECT_TRUE(t, on_irq_stack);
	KTEST_EXPECT_TRUE(t, isr_empty());
	KTEST_EXPECT_EQ(t, kstat_irqs_usr((unsigned int)irq), 3u);

	free_irq((unsigned int)irq, &calls);
	irq_domain_free_irqs((unsigned int)irq, 1);
	KTEST_EXPECT_TRUE(t, per_cpu(vector_irq, 0)[vector] == VECTOR_SHUTDOWN);
	per_cpu(vector_irq, 0)[vector] = VECTOR_UNUSED;
	// Freed descriptors leave no callbacks pending for later suites.
	rcu_stub_quiescent();
}

KTEST(apic, unassigned_and_released_vectors_end_the_interrupt)
{
	static console_capture cap;
	char expect[48];

	snprintf(expect, sizeof(expect), "No irq handler for 0.%u\n", spare_vector);
	capture_begin(&cap);
	for (int i = 0; i < 12; i++)
		self_ipi(spare_vector);
	capture_stop();
	KTEST_EXPECT_LE(t, count_of(&cap, expect), 10u);
	KTEST_EXPECT_TRUE(t, isr_empty());

	per_cpu(vector_irq, 0)[spare_vector] = VECTOR_SHUTDOWN;
	capture_begin(&cap);
	self_ipi(spare_vector);
	capture_stop();
	KTEST_EXPECT_FALSE(t, capture_has(&cap, "No irq handler"));
	KTEST_EXPECT_TRUE(t, per_cpu(vector_irq, 0)[spare_vector] == VECTOR_UNUSED);
	KTEST_EXPECT_TRUE(t, isr_empty());
}

KTEST(apic, spurious_and_error_vectors)
{
	static console_capture cap;
	unsigned int spurious = this_cpu_read(irq_stat.irq_spurious_count);
	int errors = atomic_read(&irq_err_count);

	// An unused system vector lands in the spurious stub, is in service and gets acked.
	capture_begin(&cap);
	self_ipi(0xed);
	capture_stop();
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "Spurious interrupt (vector 0xed) on CPU#0. Acked\n"));
	KTEST_EXPECT_EQ(t, this_cpu_read(irq_stat.irq_spurious_count), spurious + 1);
	KTEST_EXPECT_TRUE(t, isr_empty());

	// The APIC's own spurious vector is counted and never acknowledged.
	capture_begin(&cap);
	asm volatile("int $0xff" ::: "memory");
	capture_stop();
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "Spurious APIC interrupt (vector 0xFF) on CPU#0, should never happen.\n"));
	KTEST_EXPECT_EQ(t, this_cpu_read(irq_stat.irq_spurious_count), spurious + 2);

	// The error vector: counted once. (No real error is provoked: the emulated APIC keeps
	// an error bit in its status register for good once set, writes do not clear it, and
	// every later processor start-up, which checks that register, would fail.)
	self_ipi(ERROR_APIC_VECTOR);
	KTEST_EXPECT_EQ(t, atomic_read(&irq_err_count), errors + 1);
	KTEST_EXPECT_TRUE(t, isr_empty());
}

KTEST(apic, registers_after_setup)
{
	KTEST_EXPECT_EQ(t, apic_read(APIC_SPIV) & 0x1ff, 0x1ffu);
	KTEST_EXPECT_EQ(t, apic_read(APIC_TASKPRI) & 0xff, 0x10u);
	KTEST_EXPECT_EQ(t, apic_read(APIC_LVTERR), (u32)ERROR_APIC_VECTOR);

	char text[256];
	apic_error_text(0x60, text, sizeof(text));
	KTEST_EXPECT_STREQ(t, text, " : Send illegal vector : Received illegal vector");
	apic_error_text(0, text, sizeof(text));
	KTEST_EXPECT_STREQ(t, text, "");
}

KTEST(apic, register_page_in_the_resource_tree)
{
	struct resource *r = lookup_resource(&iomem_resource, APIC_DEFAULT_PHYS_BASE);

	KTEST_ASSERT_TRUE(t, r != nullptr);
	KTEST_EXPECT_STREQ(t, r->name, "Local APIC");
	KTEST_EXPECT_EQ(t, r->end, APIC_DEFAULT_PHYS_BASE + PAGE_SIZE - 1);
	KTEST_EXPECT_TRUE(t, r->flags & IORESOURCE_MEM);
}

// A request that cannot be delivered while interrupts are off stays in the IRR through all
// drain rounds of the set-up: one warning, and the set-up still completes.
KTEST(apic, setup_with_a_stale_request)
{
	static console_capture cap;
	constexpr unsigned int vector = 0x53;
	unsigned long flags;

	local_irq_save(flags);
	apic_send_self_ipi(vector);
	apic_wait_icr_idle();
	KTEST_EXPECT_TRUE(t, apic_read(APIC_IRR + (vector / 32) * 0x10) & (1u << (vector % 32)));
	// In symmetric I/O mode the IO-APIC carries the timer and LINT0 stays masked.
	u32 lint0_mask = apic_read(APIC_LVT0) & APIC_LVT_MASKED;
	capture_begin(&cap);
	setup_local_APIC();
	lapic_setup_esr();
	capture_stop();
	// Delivered, unclaimed and ended once interrupts are on.
	local_irq_enable();
	for (int i = 0; i < 1000 && (apic_read(APIC_IRR + (vector / 32) * 0x10) & (1u << (vector % 32))); i++)
		cpu_relax();
	local_irq_restore(flags);

	KTEST_EXPECT_EQ(t, count_of(&cap, "APIC: Stale IRR: "), 1u);
	char line[256];
	KTEST_EXPECT_TRUE(t, capture_find_line(&cap, "APIC: Stale IRR: ", line, sizeof(line)));
	KTEST_EXPECT_TRUE(t, strstr(line, "ISR: ") != nullptr);
	KTEST_EXPECT_EQ(t, apic_read(APIC_SPIV) & 0x1ff, 0x1ffu);
	KTEST_EXPECT_EQ(t, apic_read(APIC_TASKPRI) & 0xff, 0x10u);
	KTEST_EXPECT_EQ(t, apic_read(APIC_LVT0), APIC_DM_EXTINT | lint0_mask);
	KTEST_EXPECT_EQ(t, apic_read(APIC_LVTERR), (u32)ERROR_APIC_VECTOR);
	KTEST_EXPECT_TRUE(t, isr_empty());
}

// Queued irq work raises the irq-work vector on this processor: it waits in the IRR while
// interrupts are off and runs from the vector's handler once they are on, without the tick.
namespace {
unsigned int irq_work_runs;
bool irq_work_in_hardirq;
void irq_work_counting(struct irq_work *)
{
	irq_work_runs++;
	irq_work_in_hardirq = in_hardirq();
}
bool vector_requested(unsigned int vector)
{
	return apic_read(APIC_IRR + (vector / 32) * 0x10) & (1u << (vector % 32));
}
} // namespace

KTEST(apic, irq_work_runs_from_the_self_interrupt)
{
	static struct irq_work w = IRQ_WORK_INIT(irq_work_counting);
	unsigned long flags;

	KTEST_ASSERT_TRUE(t, arch_irq_work_has_interrupt());
	irq_work_runs = 0;
	irq_work_in_hardirq = false;
	local_irq_save(flags);
	unsigned int iwi = this_cpu_read(irq_stat.apic_irq_work_irqs);
	bool queued = irq_work_queue(&w);
	apic_wait_icr_idle();
	bool requested = vector_requested(IRQ_WORK_VECTOR);
	unsigned int runs_while_off = irq_work_runs;
	local_irq_enable();
	for (int i = 0; i < 1000 && irq_work_runs == 0; i++)
		cpu_relax();
	local_irq_restore(flags);

	KTEST_EXPECT_TRUE(t, queued);
	KTEST_EXPECT_TRUE(t, requested);
	KTEST_EXPECT_EQ(t, runs_while_off, 0u);
	KTEST_EXPECT_EQ(t, irq_work_runs, 1u);
	KTEST_EXPECT_TRUE(t, irq_work_in_hardirq);
	KTEST_EXPECT_GE(t, this_cpu_read(irq_stat.apic_irq_work_irqs), iwi + 1);
	KTEST_EXPECT_FALSE(t, irq_work_is_busy(&w));
	KTEST_EXPECT_TRUE(t, isr_empty());
}
