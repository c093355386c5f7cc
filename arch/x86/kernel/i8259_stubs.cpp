// Stubs standing in until the 8259 driver is built: the legacy controller has no
// interrupts, and both 8259s stay masked as the loader left them.
#include <asm/hw_irq.h>
#include <orvex/irq.h>

extern "C" {

struct irq_chip *legacy_pic_chip = &dummy_irq_chip;
int nr_legacy_irqs(void) { return 0; }
void legacy_pic_init(int) {}
void legacy_pic_mask(unsigned int) {}
void legacy_pic_unmask(unsigned int) {}
void legacy_pic_mask_all(void) {}
void legacy_pic_restore_mask(void) {}
void legacy_pic_make_irq(unsigned int) {}
int legacy_pic_irq_pending(unsigned int) { return 0; }

} // extern "C"
