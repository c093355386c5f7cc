// Stubs standing in until thermal throttling is handled: the driver is never enabled.
#include <asm/hw_irq.h>

extern "C" {

bool x86_thermal_enabled(void) { return false; }
void intel_thermal_interrupt(void) {}

} // extern "C"
