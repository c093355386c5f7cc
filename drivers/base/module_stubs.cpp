// Stubs standing in until modules have sysfs directories: no driver, built-in or not, has a
// module record to link to, so no "module" link and no "drivers" directory is made.
#include "drivers/base/base.h"

extern "C" {

int module_add_driver(struct module *, const struct device_driver *) { return 0; }
void module_remove_driver(const struct device_driver *) {}

} // extern "C"
