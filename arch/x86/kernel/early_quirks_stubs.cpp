// Stubs standing in until the early PCI quirks and the vSMP detection are built: no chipset
// is examined.
#include <orvex/types.h>

extern "C" {

void vsmp_init(void) {}
void early_platform_quirks(void) {}
void early_quirks(void) {}

} // extern "C"
