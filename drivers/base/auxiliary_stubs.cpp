// Stub standing in until the auxiliary bus is built: there is no "auxiliary" bus.
#include "drivers/base/base.h"

extern "C" void auxiliary_bus_init(void) {}
