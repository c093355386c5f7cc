// Stub standing in until the platform bus is built: there is no "platform" bus and no
// platform device.
#include "drivers/base/base.h"

extern "C" int platform_bus_init(void) { return 0; }
