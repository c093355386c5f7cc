// Stubs standing in until inter-processor interrupts are built: there is no other
// processor to send an NMI or a call to.
#include <orvex/cpumask.h>
#include <orvex/types.h>

extern "C" {

void apic_send_IPI_allbutself(unsigned int) {}
void nmi_raise_cpu_backtrace(struct cpumask *) {}
// No other processor runs to take a call interrupt.
void arch_send_call_function_single_ipi(int) {}
void arch_send_call_function_ipi_mask(const struct cpumask *) {}
// No local APIC: irq_work waits for the tick.
void arch_irq_work_raise(void) {}
bool arch_irq_work_has_interrupt(void) { return false; }

} // extern "C"
