// Stubs standing in until the 8259 driver is built: the legacy controller has no
// interrupts, and both 8259s stay masked as the loader left them.
#include <asm/hw_irq.h>
#include <orvex/irq.h>

extern "C" {

struct irq_chip *legacy_pic_chip = &dummy_irq_chip;
int nr_legacy_irqs(void) { return 0; }
void legacy_pic_init(int) {}

} // extern "C"
