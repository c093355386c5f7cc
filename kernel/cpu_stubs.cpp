// Stubs standing in until the processor masks and the hot-plug core are built.
#include <orvex/types.h>

extern "C" {

void boot_cpu_init(void) {}
void boot_cpu_hotplug_init(void) {}
// "mitigations=" is not parsed yet: the mitigations stay on.
bool cpu_mitigations_off(void) { return false; }

} // extern "C"
