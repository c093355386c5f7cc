// Stub standing in until the processor idle-state framework is built: no driver or device
// is registered, so cpuidle is not available on any processor and the idle loop uses the
// architecture's default idle routine.
#include <orvex/types.h>

struct cpuidle_driver;
struct cpuidle_device;

extern "C" {

struct cpuidle_device *cpuidle_get_device(void) { return nullptr; }
struct cpuidle_driver *cpuidle_get_cpu_driver(struct cpuidle_device *) { return nullptr; }
bool cpuidle_not_available(struct cpuidle_driver *, struct cpuidle_device *) { return true; }

} // extern "C"
