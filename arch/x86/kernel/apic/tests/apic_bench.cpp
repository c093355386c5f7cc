// Figures beside the interrupt core's: a self-IPI through common_interrupt to a counting
// handler, next to a software interrupt into a gate that only returns (the floor any
// interrupt pays), and a vector allocation and free in the boot processor's matrix.
#include "testing/ktest/ktest.h"
#include <orvex/rcupdate.h>
#include <asm/apic.h>
#include <asm/desc.h>
#include <asm/hw_irq.h>
#include <asm/io_apic.h>
#include <asm/irqdomain.h>
#include <asm/irqflags.h>
#include <asm/percpu.h>
#include <orvex/cpumask.h>
#include <orvex/irq.h>
#include <orvex/irq_matrix.h>

extern const struct ktest_suite ktest_suite_irq_bench;

namespace {

constexpr unsigned long N = 2000;
constexpr unsigned int bench_vector = 0x61;
volatile unsigned long bench_hits;

irqreturn_t bench_count(int, void *)
{
	bench_hits = bench_hits + 1;
	return IRQ_HANDLED;
}

void ack_apic(struct irq_data *) { apic_eoi(); }
struct irq_chip bench_apic_chip = {
	.name = "bench-APIC",
	.irq_ack = ack_apic,
};

} // namespace

extern "C" void bench_gate_return(void);
asm(".pushsection .text\n"
    ".globl bench_gate_return\n"
    "bench_gate_return:\n\tiretq\n"
    ".popsection");

KTEST(irq_bench, self_ipi)
{
	KTEST_ASSERT_TRUE(t, apic_mmio_base != nullptr);
	int irq = irq_alloc_descs(-1, 16, 1, -1);
	KTEST_ASSERT_TRUE(t, irq >= 16);
	irq_set_chip_and_handler(irq, &bench_apic_chip, handle_edge_irq);
	KTEST_ASSERT_EQ(t, request_irq(irq, bench_count, 0, "bench_ipi", nullptr), 0);
	per_cpu(vector_irq, 0)[bench_vector] = irq_to_desc(irq);

	unsigned long flags;
	bool lost = false;

	bench_hits = 0;
	local_irq_save(flags);
	local_irq_enable();
	u64 start = ktest_cycles();
	for (unsigned long i = 0; i < N && !lost; i++) {
		unsigned long target = bench_hits + 1;
		apic_send_self_ipi(bench_vector);
		for (int spin = 0; bench_hits != target; spin++) {
			if (spin > 100000) {
				lost = true;
				break;
			}
			cpu_relax();
		}
	}
	u64 end = ktest_cycles();
	local_irq_restore(flags);
	KTEST_EXPECT_FALSE(t, lost);
	ktest_bench_report(t, "self_ipi", (end - start) / N, "ns/op");

	per_cpu(vector_irq, 0)[bench_vector] = VECTOR_UNUSED;
	free_irq(irq, nullptr);
	irq_free_descs(irq, 1);
}

KTEST(irq_bench, gate_floor)
{
	// A private copy of the descriptor table with one gate that returns at once.
	static struct gate_struct table[IDT_ENTRIES] __aligned(16);
	struct desc_ptr cur, mine;
	unsigned long flags;

	native_store_idt(&cur);
	__builtin_memcpy(table, (void *)cur.address, sizeof(table));
	pack_gate(&table[bench_vector], GATE_INTERRUPT, (unsigned long)bench_gate_return, 0, 0,
		  __KERNEL_CS);
	mine.address = (unsigned long)table;
	mine.size = cur.size;

	local_irq_save(flags);
	native_load_idt(&mine);
	u64 start = ktest_cycles();
	for (unsigned long i = 0; i < N; i++)
		asm volatile("int %0" : : "i"(bench_vector) : "memory");
	u64 end = ktest_cycles();
	native_load_idt(&cur);
	local_irq_restore(flags);
	ktest_bench_report(t, "gate_floor", (end - start) / N, "ns/op");
}

KTEST(irq_bench, vector_alloc_free)
{
	unsigned int cpu;

	lock_vector_lock();
	u64 start = ktest_cycles();
	for (unsigned long i = 0; i < N; i++) {
		int v = irq_matrix_alloc(vector_matrix, cpumask_of(0), false, &cpu);
		if (v >= 0)
			irq_matrix_free(vector_matrix, cpu, (unsigned int)v, false);
	}
	u64 end = ktest_cycles();
	unlock_vector_lock();
	ktest_bench_report(t, "vector_alloc_free", (end - start) / N, "ns/op");
}

// An IO-APIC pin masked and unmasked through its chip, beside one bare register read, on the
// machine's IO-APIC registered as a hot-plugged one.
KTEST(irq_bench, ioapic_mask_unmask)
{
	static struct ioapic_domain_cfg cfg = {IOAPIC_DOMAIN_DYNAMIC, &mp_ioapic_irqdomain_ops, nullptr};
	int saved_init = ioapic_initialized;
	struct irq_alloc_info info;

	ioapic_initialized = 1;
	KTEST_ASSERT_EQ(t, mp_register_ioapic(0, 0xfec00000, 0, &cfg), 0);
	ioapic_set_alloc_attr(&info, -1, 1, 1);
	int irq = mp_map_gsi_to_irq(11, IOAPIC_MAP_ALLOC, &info);
	KTEST_EXPECT_TRUE(t, irq > 0);
	if (irq > 0) {
		struct irq_data *d = irq_get_irq_data((unsigned int)irq);
		KTEST_EXPECT_EQ(t, irq_domain_activate_irq(d, false), 0);

		u64 start = ktest_cycles();
		for (unsigned long i = 0; i < N; i++) {
			d->chip->irq_mask(d);
			d->chip->irq_unmask(d);
		}
		u64 mid = ktest_cycles();
		for (unsigned long i = 0; i < N; i++)
			(void)native_io_apic_read(0, 1);
		u64 end = ktest_cycles();
		d->chip->irq_mask(d);
		ktest_bench_report(t, "mask_unmask", (mid - start) / N, "ns/op");
		ktest_bench_report(t, "ioapic_register_read", (end - mid) / N, "ns/op");
		irq_domain_deactivate_irq(d);
		mp_unmap_irq(irq);
	}
	mp_unregister_ioapic(0);
	ioapic_initialized = saved_init;
	// Freed descriptors leave no callbacks pending for later suites.
	rcu_stub_quiescent();
}
