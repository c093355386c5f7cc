// Start-up of the interrupt machinery: the boot processor's legacy vectors and interrupt
// stack, the gates, the system vectors and the legacy interrupts' chips.
#include <asm/desc.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/percpu.h>
#include <asm/x86_init.h>
#include <orvex/bug.h>
#include <orvex/irq.h>
#include <orvex/printk.h>
#include <orvex/panic.h>

extern "C" {

// Never threaded, and one-shot where the interrupt's other users are.
static constexpr unsigned long cascade_irqflags = 0x210000;

void init_ISA_irqs(void)
{
	init_bsp_APIC();
	legacy_pic->init(0);
	for (int irq = 0; irq < nr_legacy_irqs(); irq++) {
		irq_set_chip_and_handler(irq, legacy_pic->chip, handle_level_irq);
		irq_set_status_flags(irq, IRQ_LEVEL);
	}
}

void native_init_IRQ(void)
{
	x86_init.irqs.pre_vector_init();
	idt_setup_apic_and_irq_gates();
	lapic_assign_system_vectors();

	if (!acpi_ioapic && nr_legacy_irqs()) {
		if (request_irq(2, no_action, cascade_irqflags, "cascade", nullptr))
			pr_err("%s: request_irq() failed\n", "cascade");
	}
}

void init_IRQ(void)
{
	for (int irq = 0; irq < nr_legacy_irqs(); irq++)
		per_cpu(vector_irq, 0)[ISA_IRQ_VECTOR(irq)] = irq_to_desc(irq);

	BUG_ON(irq_init_percpu_irqstack(smp_processor_id()));

	x86_init.irqs.intr_init();
}

} // extern "C"
