// Devices that go offline without being removed, the hot-plug lock that serialises such
// changes, and the shutdown of every device, children before their parents, at reboot.
#include "drivers/base/base.h"
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>

namespace {

constinit DEFINE_MUTEX(device_hotplug_lock);

int device_check_offline(struct device *dev, void *)
{
	int ret = device_for_each_child(dev, nullptr, device_check_offline);
	if (ret)
		return ret;
	return device_supports_offline(dev) && !dev->offline ? -EBUSY : 0;
}

} // namespace

extern "C" {

void lock_device_hotplug(void) __no_lock_analysis { mutex_lock(&device_hotplug_lock); }
void unlock_device_hotplug(void) __no_lock_analysis { mutex_unlock(&device_hotplug_lock); }

int lock_device_hotplug_sysfs(void) __no_lock_analysis
{
	if (mutex_trylock(&device_hotplug_lock))
		return 0;
	// Blocking here while the sysfs file is held active could deadlock against its
	// removal: back off and have the call restarted.
	msleep(5);
	set_tsk_thread_flag(get_current(), TIF_SIGPENDING);
	return -ERESTARTNOINTR;
}

int device_offline(struct device *dev)
{
	int ret;

	if (dev->offline_disabled)
		return -EPERM;
	ret = device_for_each_child(dev, nullptr, device_check_offline);
	if (ret)
		return ret;
	device_lock(dev);
	if (device_supports_offline(dev)) {
		if (dev->offline) {
			ret = 1;
		} else {
			ret = dev->bus->offline(dev);
			if (!ret) {
				kobject_uevent(&dev->kobj, KOBJ_OFFLINE);
				dev->offline = true;
			}
		}
	}
	device_unlock(dev);
	return ret;
}

int device_online(struct device *dev)
{
	int ret = 0;

	device_lock(dev);
	if (device_supports_offline(dev)) {
		if (dev->offline) {
			ret = dev->bus->online(dev);
			if (!ret) {
				kobject_uevent(&dev->kobj, KOBJ_ONLINE);
				dev->offline = false;
			}
		} else {
			ret = 1;
		}
	}
	device_unlock(dev);
	return ret;
}

void device_shutdown(void) __no_lock_analysis
{
	struct device *dev, *parent;

	if (!devices_kset)
		return;
	wait_for_device_probe();
	device_block_probing();

	spin_lock(&devices_kset->list_lock);
	// The list has parents and suppliers before their children and consumers: walk it from
	// the end. Each device leaves the list as it is taken, so the walk ends even if a
	// shutdown leaves the device registered.
	while (!list_empty(&devices_kset->list)) {
		dev = list_entry(devices_kset->list.prev, struct device, kobj.entry);
		parent = get_device(dev->parent);
		get_device(dev);
		list_del_init(&dev->kobj.entry);
		spin_unlock(&devices_kset->list_lock);

		if (parent)
			device_lock(parent);
		device_lock(dev);

		if (dev->class_ && dev->class_->shutdown_pre) {
			if (initcall_debug)
				dev_info(dev, "shutdown_pre\n");
			dev->class_->shutdown_pre(dev);
		}
		if (dev->bus && dev->bus->shutdown) {
			if (initcall_debug)
				dev_info(dev, "shutdown\n");
			dev->bus->shutdown(dev);
		} else if (dev->driver && dev->driver->shutdown) {
			if (initcall_debug)
				dev_info(dev, "shutdown\n");
			dev->driver->shutdown(dev);
		}

		device_unlock(dev);
		if (parent)
			device_unlock(parent);
		put_device(dev);
		put_device(parent);
		spin_lock(&devices_kset->list_lock);
	}
	spin_unlock(&devices_kset->list_lock);
}

} // extern "C"
