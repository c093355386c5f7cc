// Stubs standing in until the generic interrupt layer is built: no interrupt descriptor
// exists.
#include <orvex/types.h>

extern "C" {

int early_irq_init(void) { return 0; }
void init_irq_proc(void) {}
// Interrupt handlers are never forced into threads.
bool force_irqthreads(void) { return false; }

} // extern "C"
