// For the restart boot check: a bound device whose driver logs its shutdown and a system core
// operation that logs its own, left registered for the restart that follows.
#include "drivers/base/tests/test_bus.h"
#include <orvex/syscore_ops.h>

KTEST_SUITE(driver_core_reboot, KTEST_LATE);

using namespace dc_test;

namespace {

const struct bus_type reboot_bus = {
	.name = "dcore_reboot",
	.match = tbus_match,
};

struct tdrv reboot_drv;

void note_device_shutdown(struct device *dev) { dev_info(dev, "shut down\n"); }
} // namespace

// With C linkage, so that the "PM: Calling" line names it plainly.
extern "C" void dcore_reboot_syscore_shutdown(void) { pr_info("dcore_reboot: system core shut down\n"); }

namespace {
struct syscore_ops reboot_syscore = { .shutdown = dcore_reboot_syscore_shutdown };
} // namespace

KTEST(driver_core_reboot, leave_a_device_and_syscore_registered)
{
	KTEST_ASSERT_EQ(t, bus_register(&reboot_bus), 0);
	tdrv_init(&reboot_drv, "dcrb_drv", 60, nullptr, &reboot_bus);
	reboot_drv.drv.shutdown = note_device_shutdown;
	KTEST_ASSERT_EQ(t, driver_register(&reboot_drv.drv), 0);
	struct tdev *x = tdev_add("dcrb0", 60, nullptr, 0, &reboot_bus);
	KTEST_ASSERT_TRUE(t, x && x->dev.driver);
	register_syscore_ops(&reboot_syscore);
}
