// Binding drivers to devices: the device-side and driver-side walks, probing under the device
// lock with its unwinding, asynchronous probes, unbinding, and deferred probing with its
// pending and active lists, retries on every binding and the start-up timeout.
#include "drivers/base/base.h"
#include <orvex/async.h>
#include <orvex/atomic.h>
#include <orvex/cmdline.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kstrtox.h>
#include <orvex/ktime.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/wait.h>
#include <orvex/workqueue.h>

#undef pr_fmt
#define pr_fmt(fmt) "dd: " fmt

namespace {

constinit DEFINE_MUTEX(deferred_probe_mutex);
LIST_HEAD(deferred_probe_pending_list);
LIST_HEAD(deferred_probe_active_list);
atomic_t deferred_trigger_count = ATOMIC_INIT(0);
bool driver_deferred_probe_enable;
bool initcalls_done;
bool defer_all_probes;
atomic_t probe_count = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(probe_waitqueue);

constexpr size_t ASYNC_DRV_NAMES_MAX_LEN = 256;
char async_probe_drv_names[ASYNC_DRV_NAMES_MAX_LEN];
bool async_probe_default;

void deferred_probe_work_func(struct work_struct *)
{
	struct device *dev;
	struct device_private *priv;

	// Each device is retried without the mutex: its probe may add devices to the list,
	// or bind and trigger another round.
	mutex_lock(&deferred_probe_mutex);
	while (!list_empty(&deferred_probe_active_list)) {
		priv = list_first_entry(&deferred_probe_active_list, struct device_private, deferred_probe);
		dev = priv->device;
		list_del_init(&priv->deferred_probe);
		get_device(dev);
		kfree(dev->p->deferred_probe_reason);
		dev->p->deferred_probe_reason = nullptr;
		mutex_unlock(&deferred_probe_mutex);

		// Whatever it needs was registered before it: keep the shutdown order right.
		device_pm_move_to_tail(dev);
		dev_dbg(dev, "Retrying from deferred list\n");
		bus_probe_device(dev);
		mutex_lock(&deferred_probe_mutex);
		put_device(dev);
	}
	mutex_unlock(&deferred_probe_mutex);
}
DECLARE_WORK(deferred_probe_work, deferred_probe_work_func);

void deferred_probe_timeout_work_func(struct work_struct *)
{
	struct device_private *p;

	fw_devlink_drivers_done();
	driver_deferred_probe_timeout = 0;
	driver_deferred_probe_trigger();
	flush_work(&deferred_probe_work);

	mutex_lock(&deferred_probe_mutex);
	list_for_each_entry(p, &deferred_probe_pending_list, deferred_probe)
		dev_warn(p->device, "deferred probe pending: %s", p->deferred_probe_reason ?: "(reason unknown)\n");
	mutex_unlock(&deferred_probe_mutex);
	fw_devlink_probing_done();
}
// Nothing waits on the timeout's exact moment: its timer does not wake an idle processor.
DECLARE_DEFERRABLE_WORK(deferred_probe_timeout_work, deferred_probe_timeout_work_func);

int deferred_probe_timeout_setup(char *str)
{
	int timeout;
	if (!kstrtoint(str, 10, &timeout))
		driver_deferred_probe_timeout = timeout;
	return 1;
}
__setup("deferred_probe_timeout=", deferred_probe_timeout_setup);

int save_async_options(char *buf)
{
	if (strlen(buf) >= ASYNC_DRV_NAMES_MAX_LEN)
		pr_warn("Too long list of driver names for 'driver_async_probe'!\n");
	strscpy(async_probe_drv_names, buf, ASYNC_DRV_NAMES_MAX_LEN);
	async_probe_default = parse_option_str(async_probe_drv_names, "*");
	return 1;
}
__setup("driver_async_probe=", save_async_options);

bool driver_async_probe_listed(const char *name)
{
	return parse_option_str(async_probe_drv_names, name);
}

// The "state_synced" file of a bound supplier.
ssize_t state_synced_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	int ret = 0;
	if (strcmp("1", buf))
		return -EINVAL;
	device_lock(dev);
	if (!dev->state_synced) {
		dev->state_synced = true;
		if (dev->bus && dev->bus->sync_state)
			dev->bus->sync_state(dev);
		else if (dev->driver && dev->driver->sync_state)
			dev->driver->sync_state(dev);
	} else {
		ret = -EINVAL;
	}
	device_unlock(dev);
	return ret ? ret : (ssize_t)count;
}

ssize_t state_synced_show(struct device *dev, struct device_attribute *, char *buf)
{
	device_lock(dev);
	bool val = dev->state_synced;
	device_unlock(dev);
	return sysfs_emit(buf, "%u\n", val);
}
DEVICE_ATTR_RW(state_synced);

ssize_t coredump_store(struct device *dev, struct device_attribute *, const char *, size_t count)
{
	device_lock(dev);
	if (dev->driver && dev->driver->coredump)
		dev->driver->coredump(dev);
	device_unlock(dev);
	return (ssize_t)count;
}
DEVICE_ATTR_WO(coredump);

bool dev_has_sync_state(struct device *dev)
{
	if (!dev)
		return false;
	if (dev->driver && dev->driver->sync_state)
		return true;
	if (dev->bus && dev->bus->sync_state)
		return true;
	return false;
}

void device_unbind_cleanup(struct device *dev)
{
	devres_release_all(dev);
	kfree(dev->dma_range_map);
	dev->dma_range_map = nullptr;
	dev->driver = nullptr;
	dev_set_drvdata(dev, nullptr);
	if (dev->pm_domain && dev->pm_domain->dismiss)
		dev->pm_domain->dismiss(dev);
	dev->power.driver_flags = 0;
}

void device_remove(struct device *dev)
{
	device_remove_file(dev, &dev_attr_state_synced);
	device_remove_groups(dev, dev->driver->dev_groups);
	if (dev->bus && dev->bus->remove)
		dev->bus->remove(dev);
	else if (dev->driver->remove)
		dev->driver->remove(dev);
}

int driver_sysfs_add(struct device *dev)
{
	bus_notify(dev, BUS_NOTIFY_BIND_DRIVER);
	int ret = sysfs_create_link(&dev->driver->p->kobj, &dev->kobj, kobject_name(&dev->kobj));
	if (ret)
		goto fail;
	ret = sysfs_create_link(&dev->kobj, &dev->driver->p->kobj, "driver");
	if (ret)
		goto rm_dev;
	return 0;
rm_dev:
	sysfs_remove_link(&dev->driver->p->kobj, kobject_name(&dev->kobj));
fail:
	return ret;
}

void driver_sysfs_remove(struct device *dev)
{
	struct device_driver *drv = dev->driver;
	if (drv) {
		if (drv->coredump)
			sysfs_remove_file(&dev->kobj, &dev_attr_coredump.attr);
		sysfs_remove_link(&drv->p->kobj, kobject_name(&dev->kobj));
		sysfs_remove_link(&dev->kobj, "driver");
	}
}

void driver_bound(struct device *dev)
{
	if (device_is_bound(dev)) {
		dev_warn(dev, "%s: device already bound\n", "driver_bound");
		return;
	}
	dev_dbg(dev, "driver: '%s': %s: bound to device\n", dev->driver->name, __func__);
	klist_add_tail(&dev->p->knode_driver, &dev->driver->p->klist_devices);
	device_links_driver_bound(dev);
	driver_deferred_probe_del(dev);
	driver_deferred_probe_trigger();
	bus_notify(dev, BUS_NOTIFY_BOUND_DRIVER);
	kobject_uevent(&dev->kobj, KOBJ_BIND);
}

int really_probe(struct device *dev, const struct device_driver *drv)
{
	int link_ret;
	int ret;

	if (defer_all_probes) {
		dev_dbg(dev, "Driver %s force probe deferral\n", drv->name);
		return -EPROBE_DEFER;
	}
	link_ret = device_links_check_suppliers(dev);
	if (link_ret == -EPROBE_DEFER)
		return link_ret;

	dev_dbg(dev, "bus: '%s': %s: probing driver %s with device\n", drv->bus->name, __func__, drv->name);
	if (!list_empty(&dev->devres_head)) {
		dev_crit(dev, "Resources present before probing\n");
		return -EBUSY;
	}

	dev->driver = const_cast<struct device_driver *>(drv);
	if (dev->bus->dma_configure) {
		ret = dev->bus->dma_configure(dev);
		if (ret)
			goto pinctrl_bind_failed;
	}
	ret = driver_sysfs_add(dev);
	if (ret) {
		dev_err(dev, "%s: driver_sysfs_add failed\n", "really_probe");
		goto sysfs_failed;
	}
	if (dev->pm_domain && dev->pm_domain->activate) {
		ret = dev->pm_domain->activate(dev);
		if (ret)
			goto probe_failed;
	}

	if (dev->bus->probe)
		ret = dev->bus->probe(dev);
	else if (drv->probe)
		ret = drv->probe(dev);
	else
		ret = 0;
	if (ret) {
		switch (ret) {
		case -EPROBE_DEFER:
			dev_dbg(dev, "Driver %s requests probe deferral\n", drv->name);
			break;
		case -ENODEV:
		case -ENXIO:
			dev_dbg(dev, "probe with driver %s rejects match %d\n", drv->name, ret);
			break;
		default:
			dev_err(dev, "probe with driver %s failed with error %d\n", drv->name, ret);
			break;
		}
		// A positive result tells the walks this driver failed: the next may try.
		ret = -ret;
		if (link_ret == -EAGAIN)
			ret = EPROBE_DEFER;
		goto probe_failed;
	}

	ret = device_add_groups(dev, drv->dev_groups);
	if (ret) {
		dev_err(dev, "device_add_groups() failed\n");
		goto dev_groups_failed;
	}
	if (dev_has_sync_state(dev)) {
		ret = device_create_file(dev, &dev_attr_state_synced);
		if (ret) {
			dev_err(dev, "state_synced sysfs add failed\n");
			goto dev_sysfs_state_synced_failed;
		}
	}
	if (dev->pm_domain && dev->pm_domain->sync)
		dev->pm_domain->sync(dev);
	driver_bound(dev);
	dev_dbg(dev, "bus: '%s': %s: bound device to driver %s\n", drv->bus->name, __func__, drv->name);
	return 0;

dev_sysfs_state_synced_failed:
dev_groups_failed:
	device_remove(dev);
probe_failed:
	driver_sysfs_remove(dev);
sysfs_failed:
	bus_notify(dev, BUS_NOTIFY_DRIVER_NOT_BOUND);
	if (dev->bus && dev->bus->dma_cleanup)
		dev->bus->dma_cleanup(dev);
pinctrl_bind_failed:
	device_links_no_driver(dev);
	device_unbind_cleanup(dev);
	return ret;
}

int __driver_probe_device(const struct device_driver *drv, struct device *dev)
{
	int ret;

	if (dev->p->dead || !device_is_registered(dev))
		return -ENODEV;
	if (dev->driver)
		return -EBUSY;
	dev->can_match = true;
	dev_dbg(dev, "bus: '%s': %s: matched device with driver %s\n", drv->bus->name, __func__, drv->name);
	if (initcall_debug) {
		ktime_t calltime = ktime_get();
		ret = really_probe(dev, drv);
		ktime_t rettime = ktime_get();
		dev_dbg(dev, "probe of %s returned %d after %lld usecs\n", dev_name(dev), ret,
			(long long)((rettime - calltime) / 1000));
		return ret;
	}
	return really_probe(dev, drv);
}

// The bus's verdict: positive for a fit, 0 for none, negative for a failed match; a
// request for deferral puts the device on the pending list.
int match_for_probe(const struct device_driver *drv, struct device *dev)
{
	int ret = driver_match_device(drv, dev);
	if (ret == -EPROBE_DEFER) {
		dev_dbg(dev, "Device match requests probe deferral\n");
		dev->can_match = true;
		driver_deferred_probe_add(dev);
	} else if (ret < 0) {
		dev_dbg(dev, "Bus failed to match device: %d\n", ret);
	}
	return ret;
}

struct device_attach_data {
	struct device *dev;
	bool check_async;
	bool want_async;
	bool have_async;
};

int __device_attach_driver(struct device_driver *drv, void *_data)
{
	auto *data = static_cast<struct device_attach_data *>(_data);
	struct device *dev = data->dev;
	bool async_allowed;
	int ret;

	ret = match_for_probe(drv, dev);
	if (ret <= 0)
		// A deferral leaves the device unbound until a later trigger: no other driver may
		// take it now.
		return ret;
	async_allowed = driver_allows_async_probing(drv);
	if (async_allowed)
		data->have_async = true;
	if (data->check_async && async_allowed != data->want_async)
		return 0;
	// A driver's own failure (positive) lets the next one try; the core's refusals stop.
	ret = driver_probe_device(drv, dev);
	if (ret < 0)
		return ret;
	return ret == 0;
}

void __device_attach_async_helper(void *_dev, async_cookie_t)
{
	auto *dev = static_cast<struct device *>(_dev);
	struct device_attach_data data = {
		.dev = dev,
		.check_async = true,
		.want_async = true,
	};

	device_lock(dev);
	if (dev->p->dead || dev->driver)
		goto out_unlock;
	bus_for_each_drv(dev->bus, nullptr, &data, __device_attach_driver);
	dev_dbg(dev, "async probe completed\n");
out_unlock:
	device_unlock(dev);
	put_device(dev);
}

int __device_attach(struct device *dev, bool allow_async)
{
	int ret = 0;
	bool async = false;

	device_lock(dev);
	if (dev->p->dead) {
		goto out_unlock;
	} else if (dev->driver) {
		if (device_is_bound(dev)) {
			ret = 1;
			goto out_unlock;
		}
		ret = device_bind_driver(dev);
		if (ret == 0)
			ret = 1;
		else {
			dev->driver = nullptr;
			ret = 0;
		}
	} else {
		struct device_attach_data data = {
			.dev = dev,
			.check_async = allow_async,
			.want_async = false,
		};
		ret = bus_for_each_drv(dev->bus, nullptr, &data, __device_attach_driver);
		if (!ret && allow_async && data.have_async) {
			// Synchronous drivers were tried here; the asynchronous ones follow in a
			// worker, which holds its own reference on the device.
			dev_dbg(dev, "scheduling asynchronous probe\n");
			get_device(dev);
			async = true;
		}
	}
out_unlock:
	device_unlock(dev);
	if (async)
		async_schedule_dev_nocall(__device_attach_async_helper, dev);
	return ret;
}

void __device_driver_lock(struct device *dev, struct device *parent) __no_lock_analysis
{
	if (parent && dev->bus->need_parent_lock)
		device_lock(parent);
	device_lock(dev);
}

void __device_driver_unlock(struct device *dev, struct device *parent) __no_lock_analysis
{
	device_unlock(dev);
	if (parent && dev->bus->need_parent_lock)
		device_unlock(parent);
}

void __driver_attach_async_helper(void *_dev, async_cookie_t)
{
	auto *dev = static_cast<struct device *>(_dev);
	const struct device_driver *drv;
	int ret;

	__device_driver_lock(dev, dev->parent);
	drv = dev->p->async_driver;
	dev->p->async_driver = nullptr;
	ret = driver_probe_device(drv, dev);
	__device_driver_unlock(dev, dev->parent);
	dev_dbg(dev, "driver %s async attach completed: %d\n", drv->name, ret);
	(void)ret;
	put_device(dev);
}

int __driver_attach(struct device *dev, void *data)
{
	auto *drv = static_cast<const struct device_driver *>(data);
	bool async = false;
	int ret;

	ret = match_for_probe(drv, dev);
	if (ret <= 0)
		return 0;

	if (driver_allows_async_probing(drv)) {
		dev_dbg(dev, "probing driver %s asynchronously\n", drv->name);
		device_lock(dev);
		if (!dev->driver && !dev->p->async_driver) {
			get_device(dev);
			dev->p->async_driver = drv;
			async = true;
		}
		device_unlock(dev);
		if (async)
			async_schedule_dev_nocall(__driver_attach_async_helper, dev);
		return 0;
	}

	__device_driver_lock(dev, dev->parent);
	driver_probe_device(drv, dev);
	__device_driver_unlock(dev, dev->parent);
	return 0;
}

} // namespace

extern "C" {

int driver_deferred_probe_timeout = 10;

void driver_deferred_probe_add(struct device *dev)
{
	if (!dev->can_match)
		return;
	mutex_guard guard(&deferred_probe_mutex);
	if (list_empty(&dev->p->deferred_probe)) {
		dev_dbg(dev, "Added to deferred list\n");
		list_add_tail(&dev->p->deferred_probe, &deferred_probe_pending_list);
	}
}

void driver_deferred_probe_del(struct device *dev)
{
	mutex_guard guard(&deferred_probe_mutex);
	if (!list_empty(&dev->p->deferred_probe)) {
		dev_dbg(dev, "Removed from deferred list\n");
		list_del_init(&dev->p->deferred_probe);
		kfree(dev->p->deferred_probe_reason);
		dev->p->deferred_probe_reason = nullptr;
	}
}

int driver_deferred_probe_pending(struct device *dev)
{
	mutex_guard guard(&deferred_probe_mutex);
	return !list_empty(&dev->p->deferred_probe);
}

void driver_deferred_probe_trigger(void)
{
	if (!driver_deferred_probe_enable)
		return;
	{
		// Every pending device gets another go; the count tells a probe in flight
		// that a binding happened while it ran.
		mutex_guard guard(&deferred_probe_mutex);
		atomic_inc(&deferred_trigger_count);
		list_splice_tail_init(&deferred_probe_pending_list, &deferred_probe_active_list);
	}
	queue_work(system_unbound_wq, &deferred_probe_work);
}

void device_block_probing(void)
{
	defer_all_probes = true;
	wait_for_device_probe();
}

void device_unblock_probing(void)
{
	defer_all_probes = false;
	driver_deferred_probe_trigger();
}

void device_set_deferred_probe_reason(const struct device *dev, struct va_format *vaf)
{
	const char *drv = dev_driver_string(dev);
	char *reason;

	mutex_guard guard(&deferred_probe_mutex);
	reason = kasprintf(GFP_KERNEL, "%s: %pV", drv, vaf);
	kfree(dev->p->deferred_probe_reason);
	dev->p->deferred_probe_reason = reason;
}

int driver_deferred_probe_check_state(struct device *dev)
{
	if (!driver_deferred_probe_timeout && initcalls_done) {
		dev_warn(dev, "deferred probe timeout, ignoring dependency\n");
		return -ETIMEDOUT;
	}
	return -EPROBE_DEFER;
}

void deferred_probe_extend_timeout(void)
{
	// The timeout counts from the last driver registration.
	if (cancel_delayed_work(&deferred_probe_timeout_work)) {
		queue_delayed_work(system_wq, &deferred_probe_timeout_work,
				   (unsigned long)driver_deferred_probe_timeout * HZ);
		pr_debug("Extended deferred probe timeout by %d secs\n", driver_deferred_probe_timeout);
	}
}

int deferred_probe_initcall(void)
{
	driver_deferred_probe_enable = true;
	driver_deferred_probe_trigger();
	flush_work(&deferred_probe_work);
	initcalls_done = true;

	// Drivers registered by the last initcalls may satisfy what the first round still
	// waited for.
	driver_deferred_probe_trigger();
	flush_work(&deferred_probe_work);

	if (driver_deferred_probe_timeout > 0)
		queue_delayed_work(system_wq, &deferred_probe_timeout_work,
				   (unsigned long)driver_deferred_probe_timeout * HZ);
	return 0;
}

bool device_is_bound(struct device *dev)
{
	return dev->p && klist_node_attached(&dev->p->knode_driver);
}

int device_bind_driver(struct device *dev)
{
	int ret = driver_sysfs_add(dev);
	if (!ret) {
		device_links_force_bind(dev);
		driver_bound(dev);
	} else {
		bus_notify(dev, BUS_NOTIFY_DRIVER_NOT_BOUND);
	}
	return ret;
}

bool driver_probe_done(void)
{
	int local_probe_count = atomic_read(&probe_count);
	pr_debug("%s: probe_count = %d\n", __func__, local_probe_count);
	return !local_probe_count;
}

void wait_for_device_probe(void)
{
	flush_work(&deferred_probe_work);
	struct wait_queue_entry wait;
	init_wait_entry(&wait, 0);
	for (;;) {
		prepare_to_wait_event(&probe_waitqueue, &wait, TASK_UNINTERRUPTIBLE);
		if (atomic_read(&probe_count) == 0)
			break;
		schedule();
	}
	finish_wait(&probe_waitqueue, &wait);
	async_synchronize_full();
}

int driver_probe_device(const struct device_driver *drv, struct device *dev)
{
	int trigger_count = atomic_read(&deferred_trigger_count);
	int ret;

	atomic_inc(&probe_count);
	ret = __driver_probe_device(drv, dev);
	if (ret == -EPROBE_DEFER || ret == EPROBE_DEFER) {
		driver_deferred_probe_add(dev);
		// A binding that happened while this probe ran may have brought what it
		// missed: retry at once rather than wait for the next one.
		if (trigger_count != atomic_read(&deferred_trigger_count) && !defer_all_probes)
			driver_deferred_probe_trigger();
	}
	atomic_dec(&probe_count);
	wake_up_all(&probe_waitqueue);
	return ret;
}

bool driver_allows_async_probing(const struct device_driver *drv)
{
	switch (drv->probe_type) {
	case PROBE_PREFER_ASYNCHRONOUS:
		return true;
	case PROBE_FORCE_SYNCHRONOUS:
		return false;
	default:
		if (driver_async_probe_listed(drv->name) != async_probe_default)
			return true;
		// Modules cannot ask for asynchronous probing at load yet: built-in code only.
		return false;
	}
}

int device_attach(struct device *dev)
{
	return __device_attach(dev, false);
}

void device_initial_probe(struct device *dev)
{
	__device_attach(dev, true);
}

int device_driver_attach(const struct device_driver *drv, struct device *dev)
{
	int ret;

	__device_driver_lock(dev, dev->parent);
	ret = __driver_probe_device(drv, dev);
	__device_driver_unlock(dev, dev->parent);
	// Probe failures come back as negative numbers; a deferral means "try again".
	if (ret > 0)
		ret = -ret;
	if (ret == -EPROBE_DEFER)
		return -EAGAIN;
	return ret;
}

int driver_attach(const struct device_driver *drv)
{
	return bus_for_each_dev(drv->bus, nullptr, const_cast<struct device_driver *>(drv), __driver_attach);
}

void device_release_driver_internal(struct device *dev, const struct device_driver *drv, struct device *parent)
{
	__device_driver_lock(dev, parent);
	if (dev->driver && (!drv || drv == dev->driver)) {
		drv = dev->driver;
		while (device_links_busy(dev)) {
			__device_driver_unlock(dev, parent);
			device_links_unbind_consumers(dev);
			__device_driver_lock(dev, parent);
			// A concurrent unbind may have finished meanwhile.
			if (dev->driver != drv) {
				__device_driver_unlock(dev, parent);
				return;
			}
		}
		driver_sysfs_remove(dev);
		bus_notify(dev, BUS_NOTIFY_UNBIND_DRIVER);
		device_remove(dev);
		if (dev->bus && dev->bus->dma_cleanup)
			dev->bus->dma_cleanup(dev);
		device_unbind_cleanup(dev);
		device_links_driver_cleanup(dev);
		klist_remove(&dev->p->knode_driver);
		bus_notify(dev, BUS_NOTIFY_UNBOUND_DRIVER);
		kobject_uevent(&dev->kobj, KOBJ_UNBIND);
	}
	__device_driver_unlock(dev, parent);
}

void device_release_driver(struct device *dev)
{
	device_release_driver_internal(dev, nullptr, nullptr);
}

void device_driver_detach(struct device *dev)
{
	device_release_driver_internal(dev, nullptr, dev->parent);
}

void driver_detach(const struct device_driver *drv)
{
	struct device_private *dev_prv;
	struct device *dev;

	if (driver_allows_async_probing(drv))
		async_synchronize_full();
	for (;;) {
		spin_lock(&drv->p->klist_devices.k_lock);
		if (list_empty(&drv->p->klist_devices.k_list)) {
			spin_unlock(&drv->p->klist_devices.k_lock);
			break;
		}
		dev_prv = list_last_entry(&drv->p->klist_devices.k_list, struct device_private, knode_driver.n_node);
		dev = dev_prv->device;
		get_device(dev);
		spin_unlock(&drv->p->klist_devices.k_lock);
		device_release_driver_internal(dev, drv, dev->parent);
		put_device(dev);
	}
}

} // extern "C"

late_initcall(deferred_probe_initcall);
