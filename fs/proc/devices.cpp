// /proc/devices: the registered character majors, a blank line, then the block majors.
#include "internal.h"
#include <orvex/cdev.h>
#include <orvex/init.h>
#include <orvex/seq_file.h>

namespace {

constexpr loff_t CHRDEV_MAJOR_MAX = 512;
constexpr loff_t BLKDEV_MAJOR_MAX = 512;

void *devinfo_start(struct seq_file *, loff_t *pos)
{
	return *pos < CHRDEV_MAJOR_MAX + BLKDEV_MAJOR_MAX ? pos : nullptr;
}

void *devinfo_next(struct seq_file *, void *, loff_t *pos)
{
	(*pos)++;
	return *pos < CHRDEV_MAJOR_MAX + BLKDEV_MAJOR_MAX ? pos : nullptr;
}

void devinfo_stop(struct seq_file *, void *) {}

int devinfo_show(struct seq_file *f, void *v)
{
	int i = (int)*(loff_t *)v;

	if (i < CHRDEV_MAJOR_MAX) {
		if (i == 0)
			seq_puts(f, "Character devices:\n");
		chrdev_show(f, (unsigned int)i);
	} else {
		// No block-device majors are registered until the block layer's registry exists.
		if (i == CHRDEV_MAJOR_MAX)
			seq_puts(f, "\nBlock devices:\n");
	}
	return 0;
}

constexpr struct seq_operations devinfo_ops = {
	.start = devinfo_start,
	.stop = devinfo_stop,
	.next = devinfo_next,
	.show = devinfo_show,
};

} // namespace

extern "C" int proc_devices_init(void)
{
	pde_make_permanent(proc_create_seq("devices", 0, nullptr, &devinfo_ops));
	return 0;
}
fs_initcall(proc_devices_init);
