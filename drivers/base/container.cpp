// The "container" system subsystem: devices (ACPI containers) that go offline as a whole.
#include "drivers/base/base.h"

namespace {

int trivial_online(struct device *) { return 0; }

int container_offline(struct device *dev)
{
	struct container_dev *cdev = container_of(dev, struct container_dev, dev);
	return cdev->offline ? cdev->offline(cdev) : 0;
}

} // namespace

extern "C" {

const struct bus_type container_subsys = {
	.name = "container",
	.dev_name = "container",
	.online = trivial_online,
	.offline = container_offline,
};

int container_dev_init(void)
{
	int ret = subsys_system_register(&container_subsys, nullptr);
	if (ret)
		pr_err("%s() failed: %d\n", "container_dev_init", ret);
	return ret;
}

} // extern "C"
