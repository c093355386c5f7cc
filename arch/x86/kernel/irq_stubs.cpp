// Stubs standing in until the x86 interrupt set-up is built: no interrupt vector is set up,
// no IO-APIC reserves interrupt numbers and no local APIC acknowledges a stray vector.
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/types.h>

extern "C" {

void init_IRQ(void) {}
// No interrupt records the registers it interrupted yet.
struct pt_regs *get_irq_regs(void) { return nullptr; }

// No descriptor is preallocated and nr_irqs keeps its build limit.
int arch_probe_nr_irqs(void) { return 0; }
int arch_early_irq_init(void) { return 0; }
// No IO-APIC: dynamic numbers may start where the caller asks.
unsigned int arch_dynirq_lower_bound(unsigned int from) { return from; }

void ack_bad_irq(unsigned int irq)
{
	static DEFINE_RATELIMIT_STATE(rs, 1250, 10);
	if (__ratelimit(&rs))
		pr_err("unexpected IRQ trap at vector %02x\n", irq);
}

} // extern "C"
