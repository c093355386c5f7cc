// Driver-core start-up, before any initcall: device nodes, the device and device-number
// roots, buses, classes, the firmware directory, then the buses and system devices built
// on them.
#include "drivers/base/base.h"
#include <orvex/errno.h>

struct backing_dev_info;

extern "C" {

extern struct backing_dev_info noop_backing_dev_info;
int bdi_init(struct backing_dev_info *bdi);

struct kobject *firmware_kobj;

int firmware_init(void)
{
	firmware_kobj = kobject_create_and_add("firmware", nullptr);
	return firmware_kobj ? 0 : -ENOMEM;
}

void driver_init(void)
{
	// The order is fixed: each step uses the directories the ones before it made.
	bdi_init(&noop_backing_dev_info);
	devtmpfs_init();
	devices_init();
	buses_init();
	classes_init();
	firmware_init();
	platform_bus_init();
	auxiliary_bus_init();
	memory_dev_init();
	cpu_dev_init();
	container_dev_init();
}

} // extern "C"
