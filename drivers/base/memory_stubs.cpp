// Stub standing in until memory-block devices are built: there is no "memory" subsystem.
#include "drivers/base/base.h"

extern "C" void memory_dev_init(void) {}
