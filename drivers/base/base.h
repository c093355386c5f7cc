// The driver core's private records: what a bus, a class, a driver and a device keep beside
// the structures their owners declare, and the hooks the core's files call in one another.
#pragma once
#include <orvex/device.h>


struct subsys_private {
	struct kset subsys;
	struct kset *devices_kset;
	struct list_head interfaces;
	struct mutex mutex; // "subsys mutex"
	struct kset *drivers_kset;
	struct klist klist_devices;
	struct klist klist_drivers;
	struct blocking_notifier_head bus_notifier;
	unsigned int drivers_autoprobe : 1;
	const struct bus_type *bus;
	struct device *dev_root;
	struct kset glue_dirs;
	const struct class_ *class_;
	char lock_key; // the subsystem mutex's class key: its address
};

static inline struct subsys_private *to_subsys_private(struct kobject *obj)
{
	return container_of(obj, struct subsys_private, subsys.kobj);
}

// Drops a reference a lookup (bus_to_subsys, class_to_subsys) took.
static inline void subsys_put(struct subsys_private *sp)
{
	if (sp)
		kobject_put(&sp->subsys.kobj);
}

struct driver_private {
	struct kobject kobj;
	struct klist klist_devices;
	struct klist_node knode_bus;
	struct module_kobject *mkobj;
	struct device_driver *driver;
};

static inline struct driver_private *to_driver(struct kobject *obj) { return container_of(obj, struct driver_private, kobj); }

struct device_private {
	struct klist klist_children;
	struct klist_node knode_parent;
	struct klist_node knode_driver;
	struct klist_node knode_bus;
	struct klist_node knode_class;
	struct list_head deferred_probe;
	const struct device_driver *async_driver;
	char *deferred_probe_reason;
	struct device *device;
	u8 dead : 1;
};

static inline struct device_private *to_device_private_parent(struct klist_node *n)
{
	return container_of(n, struct device_private, knode_parent);
}
static inline struct device_private *to_device_private_driver(struct klist_node *n)
{
	return container_of(n, struct device_private, knode_driver);
}
static inline struct device_private *to_device_private_bus(struct klist_node *n)
{
	return container_of(n, struct device_private, knode_bus);
}
static inline struct device_private *to_device_private_class(struct klist_node *n)
{
	return container_of(n, struct device_private, knode_class);
}

static inline int driver_match_device(const struct device_driver *drv, struct device *dev)
{
	return drv->bus->match ? drv->bus->match(dev, drv) : 1;
}

static inline void device_lock_reset_class(struct device *) {}

__BEGIN_DECLS
extern const struct kobj_type device_ktype;

// bus.cpp
struct subsys_private *bus_to_subsys(const struct bus_type *bus);
int bus_add_device(struct device *dev);
void bus_probe_device(struct device *dev);
void bus_remove_device(struct device *dev);
int bus_add_driver(struct device_driver *drv);
void bus_remove_driver(struct device_driver *drv);
void device_release_driver_internal(struct device *dev, const struct device_driver *drv, struct device *parent);

// class.cpp
struct subsys_private *class_to_subsys(const struct class_ *cls);

// core.cpp
struct kobject *virtual_device_parent(void);
int device_private_init(struct device *dev);
void device_links_no_driver_hook(struct device *dev);

// dd.cpp
int driver_probe_device(const struct device_driver *drv, struct device *dev);
void driver_deferred_probe_hook_bound(struct device *dev);
int deferred_probe_initcall(void);
int driver_deferred_probe_pending(struct device *dev);
extern int driver_deferred_probe_timeout;

// driver.cpp
int module_add_driver(struct module *mod, const struct device_driver *drv);
void module_remove_driver(const struct device_driver *drv);

// Device links and firmware-node links (the parts the core calls).
int device_links_check_suppliers(struct device *dev);
void device_links_force_bind(struct device *dev);
void device_links_driver_bound(struct device *dev);
void device_links_driver_cleanup(struct device *dev);
void device_links_no_driver(struct device *dev);
bool device_links_busy(struct device *dev);
void device_links_unbind_consumers(struct device *dev);
void device_links_purge(struct device *dev);
void fw_devlink_link_device(struct device *dev);
void fw_devlink_unblock_consumers(struct device *dev);
bool fw_devlink_is_off_or_permissive(void);
bool fw_devlink_drv_reg_done_get(void);
void fw_devlink_drivers_done(void);
void fw_devlink_probing_done(void);
void device_pm_move_to_tail(struct device *dev);

// Neighbours: device nodes, platform notifications, bounce buffers.
int devtmpfs_init(void);
int devtmpfs_create_node(struct device *dev);
int devtmpfs_delete_node(struct device *dev);
void acpi_device_notify(struct device *dev);
void acpi_device_notify_remove(struct device *dev);
void software_node_notify(struct device *dev);
void software_node_notify_remove(struct device *dev);
void swiotlb_dev_init(struct device *dev);
int platform_bus_init(void);
void auxiliary_bus_init(void);
void memory_dev_init(void);
void cpu_dev_init(void);
__END_DECLS
