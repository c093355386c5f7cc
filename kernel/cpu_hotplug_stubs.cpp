// Stub standing in until the processor hot-plug core is built: no processor can come or go,
// so there is nothing to forbid.
#include <orvex/types.h>

extern "C" {

void cpu_hotplug_disable(void) {}

} // extern "C"
