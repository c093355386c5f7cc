// Stubs standing in until the irq_work self-interrupt is wired to the local APIC.
#include <orvex/types.h>

extern "C" {

// No local APIC: irq_work waits for the tick.
void arch_irq_work_raise(void) {}
bool arch_irq_work_has_interrupt(void) { return false; }

} // extern "C"
