// Stubs standing in until the x86 interrupt set-up is built: no interrupt vector is set up.
#include <orvex/types.h>

extern "C" {

void init_IRQ(void) {}

} // extern "C"
