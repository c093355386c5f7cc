// The external-interrupt entry: a software "int" on a vector of the external range enters
// through the same stub and gate as a device interrupt, so the per-CPU vector table, the
// stack switch and the sentinel handling can be driven from a test.
#include "kernel/sched/tests/held_on_cpu.h"
#include "testing/ktest/ktest.h"
#include "kernel/tests/console_capture.h"
#include <asm/hardirq.h>
#include <asm/hw_irq.h>
#include <asm/pcpu_hot.h>
#include <asm/percpu.h>
#include <asm/percpu_stubs.h>
#include <asm/pgtable.h>
#include <asm/set_memory.h>
#include <asm/stacktrace.h>
#include <orvex/irq.h>
#include <orvex/preempt.h>
#include <orvex/seq_file.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include "kernel/time/tests/hw_clocks_aside.h"

KTEST_SUITE(irq_entry, KTEST_LATE);

namespace {

// Free vectors of the external range: nothing routes to them before vector allocation
// exists.
constexpr unsigned int test_vector = 0x41;
constexpr unsigned int spare_vector = 0x42;

template <unsigned int V> void raise_vector() { asm volatile("int %0" : : "i"(V) : "memory"); }

inline void capture_begin(console_capture *c)
{
	c->len = 0;
	c->overflow = false;
	c->buf[0] = '\0';
	active_capture = c;
	capture_console.flags = CON_ENABLED;
	capture_console.index = -1;
	register_console(&capture_console);
}

unsigned int count_of(const console_capture *c, const char *text)
{
	unsigned int n = 0;
	size_t len = strlen(text);

	for (const char *p = strstr(c->buf, text); p; p = strstr(p + len, text))
		n++;
	return n;
}

struct hit_record {
	unsigned int calls;
	bool hardirq;
	bool on_irq_stack;
	bool regs_set;
	int irq;
};
hit_record hits;

bool on_irq_stack(unsigned long sp)
{
	unsigned long top = (unsigned long)this_cpu_read(hardirq_stack_ptr) + 8;

	return sp < top && sp >= top - IRQ_STACK_SIZE;
}

irqreturn_t counting_handler(int irq, void *dev)
{
	unsigned long sp;

	asm volatile("movq %%rsp, %0" : "=r"(sp));
	hits.calls++;
	hits.hardirq = in_hardirq();
	hits.on_irq_stack = on_irq_stack(sp);
	hits.regs_set = get_irq_regs() != nullptr;
	hits.irq = irq;
	return dev == &hits ? IRQ_HANDLED : IRQ_NONE;
}

} // namespace

KTEST(irq_entry, descriptor_on_the_irq_stack)
{
	held_on_cpu on0(0); // the case works on processor 0's vectors and counts
	KTEST_ASSERT_TRUE(t, on0.ok());
	int irq = irq_alloc_descs(-1, 16, 1, -1);
	KTEST_ASSERT_TRUE(t, irq >= 16);
	irq_set_chip_and_handler(irq, &dummy_irq_chip, handle_simple_irq);
	KTEST_ASSERT_EQ(t, request_irq(irq, counting_handler, 0, "ktest_entry", &hits), 0);

	hits = {};
	per_cpu(vector_irq, 0)[test_vector] = irq_to_desc(irq);
	raise_vector<test_vector>();
	raise_vector<test_vector>();
	per_cpu(vector_irq, 0)[test_vector] = VECTOR_UNUSED;

	KTEST_EXPECT_EQ(t, hits.calls, 2u);
	KTEST_EXPECT_EQ(t, hits.irq, irq);
	KTEST_EXPECT_TRUE(t, hits.hardirq);
	KTEST_EXPECT_TRUE(t, hits.on_irq_stack);
	KTEST_EXPECT_TRUE(t, hits.regs_set);
	// Back on the task stack, with the stack released and no frame left recorded.
	KTEST_EXPECT_FALSE(t, this_cpu_read(pcpu_hot.hardirq_stack_inuse));
	KTEST_EXPECT_TRUE(t, get_irq_regs() == nullptr);
	KTEST_EXPECT_EQ(t, kstat_irqs_cpu(irq, 0), 2u);

	free_irq(irq, &hits);
	irq_free_descs(irq, 1);
}

KTEST(irq_entry, unused_and_released_vectors)
{
	held_on_cpu on0(0); // the case works on processor 0's vectors and counts
	KTEST_ASSERT_TRUE(t, on0.ok());
	static console_capture cap;
	char expect[48];

	// A released vector absorbs one late interrupt silently, then reports the next.
	per_cpu(vector_irq, 0)[spare_vector] = VECTOR_SHUTDOWN;
	capture_begin(&cap);
	raise_vector<spare_vector>();
	capture_stop();
	KTEST_EXPECT_TRUE(t, per_cpu(vector_irq, 0)[spare_vector] == VECTOR_UNUSED);
	KTEST_EXPECT_FALSE(t, capture_has(&cap, "No irq handler"));

	per_cpu(vector_irq, 0)[spare_vector] = VECTOR_RETRIGGERED;
	capture_begin(&cap);
	raise_vector<spare_vector>();
	capture_stop();
	KTEST_EXPECT_TRUE(t, per_cpu(vector_irq, 0)[spare_vector] == VECTOR_UNUSED);
	KTEST_EXPECT_FALSE(t, capture_has(&cap, "No irq handler"));

	// Twelve on a vector never assigned: reported, but never more than the burst of ten.
	snprintf(expect, sizeof(expect), "No irq handler for 0.%u\n", spare_vector);
	capture_begin(&cap);
	for (int i = 0; i < 12; i++)
		raise_vector<spare_vector>();
	capture_stop();
	KTEST_EXPECT_GE(t, count_of(&cap, expect), 1u);
	KTEST_EXPECT_LE(t, count_of(&cap, expect), 10u);
	KTEST_EXPECT_TRUE(t, per_cpu(vector_irq, 0)[spare_vector] == VECTOR_UNUSED);
}

KTEST(irq_entry, system_vectors)
{
	held_on_cpu on0(0); // the case works on processor 0's vectors and counts
	KTEST_ASSERT_TRUE(t, on0.ok());
	// Each count is read and its vector raised with interrupts off, on one processor: a
	// real interrupt of the same kind (a self-interrupt for queued irq work) waits meanwhile.
	unsigned long flags;
	static unsigned int callbacks;
	static console_capture cap;

	local_irq_save(flags);
	unsigned int iwi = this_cpu_read(irq_stat.apic_irq_work_irqs);
	raise_vector<IRQ_WORK_VECTOR>();
	unsigned int iwi_after = this_cpu_read(irq_stat.apic_irq_work_irqs);

	unsigned int plt = this_cpu_read(irq_stat.x86_platform_ipis);
	raise_vector<X86_PLATFORM_IPI_VECTOR>();
	x86_platform_ipi_callback = [] { callbacks++; };
	raise_vector<X86_PLATFORM_IPI_VECTOR>();
	x86_platform_ipi_callback = nullptr;
	unsigned int plt_after = this_cpu_read(irq_stat.x86_platform_ipis);
	local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, iwi_after, iwi + 1);
	KTEST_EXPECT_EQ(t, plt_after, plt + 2);
	KTEST_EXPECT_EQ(t, callbacks, 1u);

	capture_begin(&cap);
	local_irq_save(flags);
	unsigned int cpu = smp_processor_id();
	unsigned int trm = this_cpu_read(irq_stat.irq_thermal_count);
	raise_vector<THERMAL_APIC_VECTOR>();
	unsigned int trm_after = this_cpu_read(irq_stat.irq_thermal_count);
	local_irq_restore(flags);
	capture_stop();
	KTEST_EXPECT_EQ(t, trm_after, trm + 1);
	char expect[64];
	snprintf(expect, sizeof(expect), "CPU%u: Unexpected LVT thermal interrupt!\n", cpu);
	KTEST_EXPECT_TRUE(t, capture_has(&cap, expect));
}

KTEST(irq_entry, show_interrupts_and_totals)
{
	held_on_cpu on0(0); // the case works on processor 0's vectors and counts
	KTEST_ASSERT_TRUE(t, on0.ok());
	tick_held held;
	static char buf[2048];
	struct seq_file m = {};
	u64 before = arch_irq_stat_cpu(0);

	m.buf = buf;
	m.size = sizeof(buf);
	arch_show_interrupts(&m, 3);
	buf[m.count < sizeof(buf) ? m.count : sizeof(buf) - 1] = '\0';
	KTEST_EXPECT_TRUE(t, strstr(buf, "NMI: ") == buf);
	KTEST_EXPECT_TRUE(t, strstr(buf, "  IRQ work interrupts\n") != nullptr);
	KTEST_EXPECT_TRUE(t, strstr(buf, "PLT:") == nullptr);
	KTEST_EXPECT_TRUE(t, strstr(buf, "ERR: ") != nullptr);
	KTEST_EXPECT_TRUE(t, strstr(buf, "MIS: ") != nullptr);
	// Only the "MIS" line follows "ERR", and both are single values.
	const char *err = strstr(buf, "ERR: ");
	KTEST_EXPECT_TRUE(t, err && strstr(err, "\nMIS: ") != nullptr);
	KTEST_EXPECT_TRUE(t, err && strchr(strstr(err, "\nMIS: ") + 1, '\n')[1] == '\0');

	// The platform line appears with a callback; the TLB count is never in the total.
	x86_platform_ipi_callback = [] {};
	m.count = 0;
	arch_show_interrupts(&m, 3);
	buf[m.count < sizeof(buf) ? m.count : sizeof(buf) - 1] = '\0';
	x86_platform_ipi_callback = nullptr;
	KTEST_EXPECT_TRUE(t, strstr(buf, "PLT: ") != nullptr);
	this_cpu_inc(irq_stat.irq_tlb_count);
	KTEST_EXPECT_EQ(t, arch_irq_stat_cpu(0), before);
	this_cpu_inc(irq_stat.irq_call_count);
	KTEST_EXPECT_EQ(t, arch_irq_stat_cpu(0), before + 1);
}

KTEST(irq_entry, interrupt_stack_mapping)
{
	void *ptr = this_cpu_read(hardirq_stack_ptr);

	KTEST_ASSERT_TRUE(t, ptr != nullptr);
	// Set up once: a second call keeps the mapping.
	KTEST_EXPECT_EQ(t, irq_init_percpu_irqstack(0), 0);
	KTEST_EXPECT_TRUE(t, this_cpu_read(hardirq_stack_ptr) == ptr);
	unsigned long top = (unsigned long)ptr + 8;
	KTEST_EXPECT_EQ(t, top % PAGE_SIZE, 0ul);
	// Four mapped pages with unmapped guard space on either side.
	const struct {
		unsigned long addr;
		bool mapped;
	} rows[] = {
		{top - IRQ_STACK_SIZE - PAGE_SIZE, false},
		{top - IRQ_STACK_SIZE, true},
		{top - PAGE_SIZE, true},
		{top, false},
	};
	for (const auto &row : rows) {
		unsigned int level;
		pte_t *pte = lookup_address(row.addr, &level);
		bool mapped = pte && pte_present(*pte);

		KTEST_EXPECT_EQ(t, mapped, row.mapped);
		if (mapped)
			KTEST_EXPECT_TRUE(t, pte_val(*pte) & _PAGE_NX);
	}
}
