// Stubs standing in until the generic interrupt layer is built: no interrupt descriptor
// exists.
#include <orvex/errno.h>
#include <orvex/types.h>

struct cpumask;
struct pt_regs;

extern "C" {

int early_irq_init(void) { return 0; }
void init_irq_proc(void) {}
// Interrupt handlers are never forced into threads.
bool force_irqthreads(void) { return false; }
// No descriptor: no interrupt's affinity can be set.
bool irq_can_set_affinity(unsigned int) { return false; }
int irq_set_affinity(unsigned int, const struct cpumask *) { return -EINVAL; }
// No interrupt records the registers it interrupted yet.
struct pt_regs *get_irq_regs(void) { return nullptr; }

} // extern "C"
