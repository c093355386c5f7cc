// Messages about a device: the driver (or bus, or class) name and the device name before the
// text, the structured subsystem and device fields beside it, and dev_err_probe, which also
// records why a probe was deferred.
#include "drivers/base/base.h"
#include <orvex/errno.h>
#include <orvex/kobj_map.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

namespace {

void set_dev_info(const struct device *dev, struct dev_printk_info *dev_info)
{
	const char *subsys;

	memset(dev_info, 0, sizeof(*dev_info));
	if (dev->class_)
		subsys = dev->class_->name;
	else if (dev->bus)
		subsys = dev->bus->name;
	else
		return;
	strscpy(dev_info->subsystem, subsys);

	// Block and character devices by number, anything else by subsystem and name. (Network
	// interfaces, named by their index, come with the network stack.)
	if (MAJOR(dev->devt)) {
		char c = strcmp(subsys, "block") == 0 ? 'b' : 'c';
		snprintf(dev_info->device, sizeof(dev_info->device), "%c%u:%u", c, MAJOR(dev->devt), MINOR(dev->devt));
	} else {
		snprintf(dev_info->device, sizeof(dev_info->device), "+%s:%s", subsys, dev_name(dev));
	}
}

void __dev_printk(const char *level, const struct device *dev, struct va_format *vaf)
{
	int lvl = printk_get_level(level);
	lvl = lvl >= '0' && lvl <= '7' ? lvl - '0' : LOGLEVEL_DEFAULT;
	if (dev)
		dev_printk_emit(lvl, dev, "%s %s: %pV", dev_driver_string(dev), dev_name(dev), vaf);
	else
		printk("%s(NULL device *): %pV", level, vaf);
}

__printf(3, 0) void dev_vprint(const char *level, const struct device *dev, const char *fmt, va_list args)
{
	struct va_format vaf;
	va_list copy;
	va_copy(copy, args);
	vaf.fmt = fmt;
	vaf.va = &copy;
	__dev_printk(level, dev, &vaf);
	va_end(copy);
}

} // namespace

extern "C" {

int dev_vprintk_emit(int level, const struct device *dev, const char *fmt, va_list args)
{
	struct dev_printk_info dev_info;
	set_dev_info(dev, &dev_info);
	return vprintk_emit(0, level, &dev_info, fmt, args);
}

int dev_printk_emit(int level, const struct device *dev, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = dev_vprintk_emit(level, dev, fmt, args);
	va_end(args);
	return r;
}

void _dev_printk(const char *level, const struct device *dev, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	dev_vprint(level, dev, fmt, args);
	va_end(args);
}

#define define_dev_printk_level(func, kern_level)                          \
	void func(const struct device *dev, const char *fmt, ...)           \
	{                                                                    \
		va_list args;                                                \
		va_start(args, fmt);                                         \
		dev_vprint(kern_level, dev, fmt, args);                      \
		va_end(args);                                                \
	}

define_dev_printk_level(_dev_emerg, KERN_EMERG)
define_dev_printk_level(_dev_alert, KERN_ALERT)
define_dev_printk_level(_dev_crit, KERN_CRIT)
define_dev_printk_level(_dev_err, KERN_ERR)
define_dev_printk_level(_dev_warn, KERN_WARNING)
define_dev_printk_level(_dev_notice, KERN_NOTICE)
define_dev_printk_level(_dev_info, KERN_INFO)

int dev_err_probe(const struct device *dev, int err, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	switch (err) {
	case -EPROBE_DEFER:
		// Not an error yet: the reason waits for the pending-device report.
		device_set_deferred_probe_reason(dev, &vaf);
		dev_dbg(dev, "error %pe: %pV", ERR_PTR(err), &vaf);
		break;
	case -ENOMEM:
		// The allocator has said enough.
		break;
	default:
		dev_err(dev, "error %pe: %pV", ERR_PTR(err), &vaf);
		break;
	}
	va_end(args);
	return err;
}

} // extern "C"
