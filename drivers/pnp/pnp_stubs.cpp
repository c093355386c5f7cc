// Stubs standing in until the PnP core is built: there is no PnP bus and no PnP device, so
// a driver registers without ever being offered a device.
#include <orvex/pnp.h>

extern "C" {

int pnp_register_driver(struct pnp_driver *) { return 0; }
void pnp_unregister_driver(struct pnp_driver *) {}
bool pnp_device_with_id(const char *) { return false; }

} // extern "C"
