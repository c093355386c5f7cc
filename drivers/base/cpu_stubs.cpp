// Stub standing in until CPU devices are built: there is no "cpu" subsystem.
#include "drivers/base/base.h"

extern "C" void cpu_dev_init(void) {}
