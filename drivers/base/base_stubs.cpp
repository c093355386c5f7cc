// Stubs standing in until the device-model core is built.
#include <orvex/types.h>

extern "C" {

void driver_init(void) {}

} // extern "C"
