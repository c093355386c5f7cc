// Stubs standing in until device links and firmware-node links are built: no device has a
// supplier or a consumer, so every supplier check passes, nothing is busy or waits for a
// sync-state call, and fw_devlink is off.
#include "drivers/base/base.h"

extern "C" {

int device_links_check_suppliers(struct device *) { return 0; }
void device_links_force_bind(struct device *) {}
void device_links_driver_bound(struct device *) {}
void device_links_driver_cleanup(struct device *) {}
void device_links_no_driver(struct device *) {}
bool device_links_busy(struct device *) { return false; }
void device_links_unbind_consumers(struct device *) {}
void device_links_purge(struct device *) {}
void fw_devlink_link_device(struct device *) {}
void fw_devlink_unblock_consumers(struct device *) {}
bool fw_devlink_is_off_or_permissive(void) { return true; }
bool fw_devlink_drv_reg_done_get(void) { return false; }
void fw_devlink_drivers_done(void) {}
void fw_devlink_probing_done(void) {}

} // extern "C"
