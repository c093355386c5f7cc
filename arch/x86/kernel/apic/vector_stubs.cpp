// Stubs standing in until vector allocation is built: the vector lock exists for the
// interrupt entry's slow path, and no vector matrix records the system vectors.
#include <asm/hw_irq.h>

extern "C" {

DEFINE_RAW_SPINLOCK(vector_lock);
void lapic_assign_system_vectors(void) {}

} // extern "C"
