// /sys/kernel: the kernel's own object, to which other subsystems add their files and
// directories (warnings, oopses, reboot settings, boot parameters, ...).
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kobject.h>

extern "C" {

struct kobject *kernel_kobj;

int ksysfs_init(void)
{
	kernel_kobj = kobject_create_and_add("kernel", nullptr);
	return kernel_kobj ? 0 : -ENOMEM;
}

} // extern "C"

core_initcall(ksysfs_init);
