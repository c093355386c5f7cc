// UMWAIT/TPAUSE control: one system-wide UMWAIT_CONTROL value (the longest wait in TSC
// cycles, and whether the deeper C0.2 state is allowed), written on every processor and
// again at resume, and its two control files "enable_c02" and "max_time" in the directory
// "umwait_control" of the processors' root device.
#include <orvex/cpu.h>
#include <orvex/device.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kstrtox.h>
#include <orvex/mutex.h>
#include <orvex/sprintf.h>
#include <orvex/syscore_ops.h>
#include <orvex/sysfs.h>
#include <asm/cpufeature.h>
#include "cpu.h"
#include <orvex/cpuhotplug.h>
#include "umwait.h"

extern "C" void on_each_cpu(void (*func)(void *info), void *info, int wait);

namespace {

constexpr u32 MSR_IA32_UMWAIT_CONTROL = 0xe1;
constexpr u32 UMWAIT_C02_DISABLE = 1U << 0;
constexpr u32 UMWAIT_TIME_MASK = ~3U;

DEFINE_MUTEX(umwait_lock);

void umwait_write_msr(u32 value)
{
	(void)ident_wrmsr(MSR_IA32_UMWAIT_CONTROL, value);
}

void umwait_update_control_msr(void *)
{
	umwait_write_msr(READ_ONCE(umwait_control_cached));
}

int umwait_cpu_online(unsigned int)
{
	umwait_update_control_msr(nullptr);
	return 0;
}

int umwait_cpu_offline(unsigned int)
{
	umwait_write_msr(orig_umwait_control_cached);
	return 0;
}

void umwait_update_control(u32 maxtime, bool c02_enable)
{
	u32 ctrl = maxtime & UMWAIT_TIME_MASK;
	if (!c02_enable)
		ctrl |= UMWAIT_C02_DISABLE;
	WRITE_ONCE(umwait_control_cached, ctrl);
	// Every online processor takes the new value before the write returns.
	on_each_cpu(umwait_update_control_msr, nullptr, 1);
}

void umwait_syscore_resume(void)
{
	umwait_update_control_msr(nullptr);
}

struct syscore_ops umwait_syscore_ops = { {}, nullptr, umwait_syscore_resume, nullptr };

ssize_t enable_c02_show(struct device *, struct device_attribute *, char *buf);
ssize_t enable_c02_store(struct device *, struct device_attribute *, const char *buf, size_t count);
ssize_t max_time_show(struct device *, struct device_attribute *, char *buf);
ssize_t max_time_store(struct device *, struct device_attribute *, const char *buf, size_t count);

DEVICE_ATTR_RW(enable_c02);
DEVICE_ATTR_RW(max_time);

struct attribute *umwait_attrs[] = { &dev_attr_enable_c02.attr, &dev_attr_max_time.attr, nullptr };
const struct attribute_group umwait_attr_group = { "umwait_control", nullptr, nullptr, umwait_attrs,
						   nullptr };

// The resume hook and the files are made once, whatever the number of set-ups.
bool umwait_registered;

} // namespace

extern "C" {

u32 umwait_control_cached = 100000;
u32 orig_umwait_control_cached;

ssize_t umwait_enable_c02_show(char *buf)
{
	return sprintf(buf, "%d\n", !(READ_ONCE(umwait_control_cached) & UMWAIT_C02_DISABLE));
}

ssize_t umwait_enable_c02_store(const char *buf, size_t count)
{
	bool c02_enable;
	int ret = kstrtobool(buf, &c02_enable);
	if (ret)
		return ret;

	mutex_lock(&umwait_lock);
	u32 ctrl = READ_ONCE(umwait_control_cached);
	if (c02_enable != !(ctrl & UMWAIT_C02_DISABLE))
		umwait_update_control(ctrl & UMWAIT_TIME_MASK, c02_enable);
	mutex_unlock(&umwait_lock);
	return (ssize_t)count;
}

ssize_t umwait_max_time_show(char *buf)
{
	return sprintf(buf, "%u\n", READ_ONCE(umwait_control_cached) & UMWAIT_TIME_MASK);
}

ssize_t umwait_max_time_store(const char *buf, size_t count)
{
	u32 max_time;
	int ret = kstrtouint(buf, 0, &max_time);
	if (ret)
		return ret;
	// The two low bits are not part of the time.
	if (max_time & ~UMWAIT_TIME_MASK)
		return -EINVAL;

	mutex_lock(&umwait_lock);
	u32 ctrl = READ_ONCE(umwait_control_cached);
	if (max_time != (ctrl & UMWAIT_TIME_MASK))
		umwait_update_control(max_time, !(ctrl & UMWAIT_C02_DISABLE));
	mutex_unlock(&umwait_lock);
	return (ssize_t)count;
}

int umwait_init(void)
{
	if (!boot_cpu_has(X86_FEATURE_WAITPKG))
		return -ENODEV;

	u64 orig = 0;
	(void)ident_rdmsr(MSR_IA32_UMWAIT_CONTROL, &orig);
	orig_umwait_control_cached = (u32)orig;

	int ret = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "umwait:online", umwait_cpu_online,
				    umwait_cpu_offline);
	if (ret < 0)
		return ret;
	// The processors already running take the value now.
	on_each_cpu(umwait_update_control_msr, nullptr, 1);

	if (umwait_registered)
		return 0;
	umwait_registered = true;
	register_syscore_ops(&umwait_syscore_ops);
	struct device *dev = bus_get_dev_root(&cpu_subsys);
	if (!dev)
		return -ENODEV;
	ret = sysfs_create_group(&dev->kobj, &umwait_attr_group);
	put_device(dev);
	return ret;
}
device_initcall(umwait_init);

} // extern "C"

namespace {

ssize_t enable_c02_show(struct device *, struct device_attribute *, char *buf)
{
	return umwait_enable_c02_show(buf);
}

ssize_t enable_c02_store(struct device *, struct device_attribute *, const char *buf, size_t count)
{
	return umwait_enable_c02_store(buf, count);
}

ssize_t max_time_show(struct device *, struct device_attribute *, char *buf)
{
	return umwait_max_time_show(buf);
}

ssize_t max_time_store(struct device *, struct device_attribute *, const char *buf, size_t count)
{
	return umwait_max_time_store(buf, count);
}

} // namespace
