// Stubs standing in until the driver core is built: there are no devices and no system-core
// records to shut down, and no device ever goes away, so managed actions never run.
#include <orvex/types.h>

struct device;

extern "C" {

void device_shutdown(void) {}
void syscore_shutdown(void) {}
int devm_add_action_or_reset(struct device *, void (*)(void *), void *) { return 0; }

} // extern "C"
