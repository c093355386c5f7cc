// Stubs standing in until the paravirtual defaults are built: no platform banner is printed.
#include <orvex/types.h>

extern "C" {

void default_banner(void) {}

} // extern "C"
