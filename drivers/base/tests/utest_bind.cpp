// A platform device and driver for the user-space test programs, made only when the boot
// asks for them with "utest_bind": the device "utest-bind" binds to the driver of the same
// name, whose "counts" file reads the probes and removals so far ("%d %d\n"), so that a
// program writing the driver's "bind" and "unbind" files sees each write reach the driver
// exactly once.
#include <orvex/atomic.h>
#include <orvex/device.h>
#include <orvex/err.h>
#include <orvex/init.h>
#include <orvex/platform_device.h>
#include <orvex/printk.h>
#include <orvex/sysfs.h>

namespace {

bool wanted;
atomic_t probes = ATOMIC_INIT(0);
atomic_t removes = ATOMIC_INIT(0);

int utest_bind_probe(struct platform_device *pdev)
{
	atomic_inc(&probes);
	dev_info(&pdev->dev, "bound\n");
	return 0;
}

void utest_bind_remove(struct platform_device *pdev)
{
	atomic_inc(&removes);
	dev_info(&pdev->dev, "unbound\n");
}

ssize_t counts_show(struct device_driver *, char *buf)
{
	return sysfs_emit(buf, "%d %d\n", atomic_read(&probes), atomic_read(&removes));
}

const struct driver_attribute driver_attr_counts = { { "counts", 0444 }, counts_show, nullptr };

struct platform_driver utest_bind_driver = [] {
	struct platform_driver d = {};
	d.probe = utest_bind_probe;
	d.remove = utest_bind_remove;
	d.driver.name = "utest-bind";
	return d;
}();

} // namespace

static int __init utest_bind_setup(char *)
{
	wanted = true;
	return 1;
}
__setup("utest_bind", utest_bind_setup);

extern "C" int __init utest_bind_init(void)
{
	if (!wanted)
		return 0;
	int err = platform_driver_register(&utest_bind_driver);
	if (err) {
		pr_err("utest-bind: cannot register the driver: %d\n", err);
		return err;
	}
	err = driver_create_file(&utest_bind_driver.driver, &driver_attr_counts);
	if (err)
		pr_err("utest-bind: cannot create the counts file: %d\n", err);
	struct platform_device *pdev = platform_device_register_simple("utest-bind", -1, nullptr, 0);
	if (IS_ERR(pdev)) {
		pr_err("utest-bind: cannot register the device: %ld\n", PTR_ERR(pdev));
		return (int)PTR_ERR(pdev);
	}
	return 0;
}

late_initcall(utest_bind_init);
