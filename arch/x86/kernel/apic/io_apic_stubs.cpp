// Stubs standing in until the IO-APIC is built: no IO-APIC reserves interrupt numbers.
#include <orvex/types.h>

extern "C" {

// No descriptor is preallocated and nr_irqs keeps its build limit.
int arch_probe_nr_irqs(void) { return 0; }
// No IO-APIC: dynamic numbers may start where the caller asks.
unsigned int arch_dynirq_lower_bound(unsigned int from) { return from; }

} // extern "C"
