// Devices: initialisation, registration (name, place in sysfs with glue directories for class
// devices, "uevent" and "dev" files, class and device-number links, the hand-off to the bus),
// removal and release, attributes, the uevent variables every device sends, and the global
// devices list in registration order.
#include "drivers/base/base.h"
#include <orvex/errno.h>
#include <orvex/fwnode.h>
#include <orvex/kobj_map.h>
#include <orvex/kstrtox.h>
#include <orvex/physical_location.h>
#include <orvex/rwsem.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/string_helpers.h>
#include <orvex/user_namespace.h>
#include <orvex/workqueue.h>

#undef pr_fmt
#define pr_fmt(fmt) "device: " fmt

namespace {


// Allocations made while a device goes away must not start I/O (the device may be the one
// that I/O would need).
unsigned int memalloc_noio_save()
{
	struct task_struct *tsk = get_current();
	unsigned int old = tsk->flags & PF_MEMALLOC_NOIO;
	tsk->flags |= PF_MEMALLOC_NOIO;
	return old;
}

void memalloc_noio_restore(unsigned int old)
{
	struct task_struct *tsk = get_current();
	tsk->flags = (tsk->flags & ~PF_MEMALLOC_NOIO) | old;
}

constinit DEFINE_MUTEX(gdp_mutex);

// A class glue directory: the class's name under a parent that has no class of its own.
struct class_dir {
	struct kobject kobj;
	const struct class_ *class_;
};

inline struct class_dir *to_class_dir(struct kobject *k) { return container_of(k, struct class_dir, kobj); }

void class_dir_release(struct kobject *kobj)
{
	pr_debug("%s '%s'\n", "class_dir_release", kobject_name(kobj));
	kfree(to_class_dir(kobj));
}

const struct kobj_ns_type_operations *class_dir_child_ns_type(const struct kobject *kobj)
{
	return container_of(kobj, const struct class_dir, kobj)->class_->ns_type;
}

const struct kobj_type class_dir_ktype = {
	.release = class_dir_release,
	.sysfs_ops = &kobj_sysfs_ops,
	.child_ns_type = class_dir_child_ns_type,
};

struct kobject *virtual_dir;

inline bool device_is_not_partition(const struct device *dev) { return !(dev->type == &part_type); }

inline struct kobject *dev_devt_kobj(const struct device *dev)
{
	return dev->class_ == &block_class ? sysfs_dev_block_kobj : sysfs_dev_char_kobj;
}

// dev_attr_show/store: the device attribute's own methods.
ssize_t dev_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct device_attribute *dev_attr = container_of(attr, struct device_attribute, attr);
	struct device *dev = kobj_to_dev(kobj);
	ssize_t ret = -EIO;
	if (dev_attr->show)
		ret = dev_attr->show(dev, dev_attr, buf);
	if (ret >= (ssize_t)PAGE_SIZE)
		printk("dev_attr_show: %pS returned bad count\n", dev_attr->show);
	return ret;
}

ssize_t dev_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	struct device_attribute *dev_attr = container_of(attr, struct device_attribute, attr);
	struct device *dev = kobj_to_dev(kobj);
	return dev_attr->store ? dev_attr->store(dev, dev_attr, buf, count) : -EIO;
}

const struct sysfs_ops dev_sysfs_ops = {
	.show = dev_attr_show,
	.store = dev_attr_store,
};

void device_release(struct kobject *kobj)
{
	struct device *dev = kobj_to_dev(kobj);
	struct device_private *p = dev->p;

	// Resources a driver took after its device was deleted, or that were never claimed by
	// a binding, go with the object.
	devres_release_all(dev);
	kfree(dev->dma_range_map);
	if (dev->release)
		dev->release(dev);
	else if (dev->type && dev->type->release)
		dev->type->release(dev);
	else if (dev->class_ && dev->class_->dev_release)
		dev->class_->dev_release(dev);
	else
		WARN(1, KERN_ERR "Device '%s' does not have a release() function, it is broken and must be fixed. See Documentation/core-api/kobject.rst.\n",
		     dev_name(dev));
	kfree(p);
}

const void *device_namespace(const struct kobject *kobj)
{
	const struct device *dev = container_of(kobj, const struct device, kobj);
	if (dev->class_ && dev->class_->namespace_)
		return dev->class_->namespace_(dev);
	return nullptr;
}

void device_get_ownership(const struct kobject *kobj, kuid_t *uid, kgid_t *gid)
{
	const struct device *dev = container_of(kobj, const struct device, kobj);
	if (dev->class_ && dev->class_->get_ownership)
		dev->class_->get_ownership(dev, uid, gid);
}

int dev_uevent_filter(const struct kobject *kobj)
{
	if (get_ktype(kobj) == &device_ktype) {
		const struct device *dev = container_of(kobj, const struct device, kobj);
		if (dev->bus)
			return 1;
		if (dev->class_)
			return 1;
	}
	return 0;
}

const char *dev_uevent_name(const struct kobject *kobj)
{
	const struct device *dev = container_of(kobj, const struct device, kobj);
	if (dev->bus)
		return dev->bus->name;
	if (dev->class_)
		return dev->class_->name;
	return nullptr;
}

int dev_uevent(const struct kobject *kobj, struct kobj_uevent_env *env)
{
	const struct device *dev = container_of(kobj, const struct device, kobj);
	int retval = 0;

	if (MAJOR(dev->devt)) {
		const char *tmp;
		umode_t mode = 0;
		kuid_t uid = { 0 };
		kgid_t gid = { 0 };

		add_uevent_var(env, "MAJOR=%u", MAJOR(dev->devt));
		add_uevent_var(env, "MINOR=%u", MINOR(dev->devt));
		const char *name = device_get_devnode(dev, &mode, &uid, &gid, &tmp);
		if (name) {
			add_uevent_var(env, "DEVNAME=%s", name);
			if (mode)
				add_uevent_var(env, "DEVMODE=%#o", mode & 0777);
			if (uid.val)
				add_uevent_var(env, "DEVUID=%u", from_kuid(&init_user_ns, uid));
			if (gid.val)
				add_uevent_var(env, "DEVGID=%u", from_kgid(&init_user_ns, gid));
			kfree(tmp);
		}
	}
	if (dev->type && dev->type->name)
		add_uevent_var(env, "DEVTYPE=%s", dev->type->name);

	// The driver may go away under us: read its name under the bus's driver list lock.
	if (dev->driver && dev->bus) {
		struct subsys_private *sp = bus_to_subsys(dev->bus);
		if (sp) {
			spin_lock(&sp->klist_drivers.k_lock);
			struct device_driver *drv = READ_ONCE(dev->driver);
			if (drv)
				add_uevent_var(env, "DRIVER=%s", drv->name);
			spin_unlock(&sp->klist_drivers.k_lock);
			kobject_put(&sp->subsys.kobj);
		}
	}
	if (dev->bus && dev->bus->uevent) {
		retval = dev->bus->uevent(dev, env);
		if (retval)
			pr_debug("device: '%s': %s: bus uevent() returned %d\n", dev_name(dev), __func__, retval);
	}
	if (dev->class_ && dev->class_->dev_uevent) {
		retval = dev->class_->dev_uevent(dev, env);
		if (retval)
			pr_debug("device: '%s': %s: class uevent() returned %d\n", dev_name(dev), __func__, retval);
	}
	if (dev->type && dev->type->uevent) {
		retval = dev->type->uevent(dev, env);
		if (retval)
			pr_debug("device: '%s': %s: dev_type uevent() returned %d\n", dev_name(dev), __func__, retval);
	}
	return retval;
}

const struct kset_uevent_ops device_uevent_ops = {
	.filter = dev_uevent_filter,
	.name = dev_uevent_name,
	.uevent = dev_uevent,
};

ssize_t uevent_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct kobject *top_kobj = &dev->kobj;
	while (!top_kobj->kset && top_kobj->parent)
		top_kobj = top_kobj->parent;
	if (!top_kobj->kset)
		return 0;
	struct kset *kset = top_kobj->kset;
	if (!kset->uevent_ops || !kset->uevent_ops->uevent)
		return 0;
	if (kset->uevent_ops->filter && !kset->uevent_ops->filter(&dev->kobj))
		return 0;
	auto *env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL));
	if (!env)
		return -ENOMEM;
	ssize_t len = 0;
	int retval = kset->uevent_ops->uevent(&dev->kobj, env);
	if (!retval)
		for (int i = 0; i < env->envp_idx; i++)
			len += sysfs_emit_at(buf, (int)len, "%s\n", env->envp[i]);
	kfree(env);
	return len;
}

ssize_t uevent_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	int rc = kobject_synth_uevent(&dev->kobj, buf, count);
	if (rc) {
		dev_err(dev, "uevent: failed to send synthetic uevent: %d\n", rc);
		return rc;
	}
	return (ssize_t)count;
}

DEVICE_ATTR_RW(uevent);

ssize_t dev_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%u:%u\n", MAJOR(dev->devt), MINOR(dev->devt));
}
DEVICE_ATTR_RO(dev);

ssize_t removable_show(struct device *dev, struct device_attribute *, char *buf)
{
	const char *loc;
	switch (dev->removable) {
	case DEVICE_REMOVABLE:
		loc = "removable";
		break;
	case DEVICE_FIXED:
		loc = "fixed";
		break;
	default:
		loc = "unknown";
	}
	return sysfs_emit(buf, "%s\n", loc);
}
DEVICE_ATTR_RO(removable);

ssize_t online_show(struct device *dev, struct device_attribute *, char *buf)
{
	device_lock(dev);
	bool val = !dev->offline;
	device_unlock(dev);
	return sysfs_emit(buf, "%u\n", val);
}

ssize_t online_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	bool val;
	int ret = kstrtobool(buf, &val);
	if (ret < 0)
		return ret;
	ret = lock_device_hotplug_sysfs();
	if (ret)
		return ret;
	ret = val ? device_online(dev) : device_offline(dev);
	unlock_device_hotplug();
	return ret < 0 ? ret : (ssize_t)count;
}
DEVICE_ATTR_RW(online);

int device_add_attrs(struct device *dev)
{
	const struct class_ *cls = dev->class_;
	const struct device_type *type = dev->type;
	int error;

	if (cls) {
		error = device_add_groups(dev, cls->dev_groups);
		if (error)
			return error;
	}
	if (type) {
		error = device_add_groups(dev, type->groups);
		if (error)
			goto err_remove_class_groups;
	}
	error = device_add_groups(dev, dev->groups);
	if (error)
		goto err_remove_type_groups;
	if (device_supports_offline(dev) && !dev->offline_disabled) {
		error = device_create_file(dev, &dev_attr_online);
		if (error)
			goto err_remove_dev_groups;
	}
	// No firmware-node type supplies links here: "waiting_for_supplier" never applies.
	if (dev->removable != DEVICE_REMOVABLE_NOT_SUPPORTED) {
		error = device_create_file(dev, &dev_attr_removable);
		if (error)
			goto err_remove_dev_online;
	}
	if (dev_add_physical_location(dev)) {
		error = sysfs_create_group(&dev->kobj, &dev_attr_physical_location_group);
		if (error)
			goto err_remove_dev_removable;
	}
	return 0;

err_remove_dev_removable:
	device_remove_file(dev, &dev_attr_removable);
err_remove_dev_online:
	device_remove_file(dev, &dev_attr_online);
err_remove_dev_groups:
	device_remove_groups(dev, dev->groups);
err_remove_type_groups:
	if (type)
		device_remove_groups(dev, type->groups);
err_remove_class_groups:
	if (cls)
		device_remove_groups(dev, cls->dev_groups);
	return error;
}

void device_remove_attrs(struct device *dev)
{
	const struct class_ *cls = dev->class_;
	const struct device_type *type = dev->type;

	if (dev->physical_location) {
		sysfs_remove_group(&dev->kobj, &dev_attr_physical_location_group);
		kfree(dev->physical_location);
		dev->physical_location = nullptr;
	}
	device_remove_file(dev, &dev_attr_removable);
	device_remove_file(dev, &dev_attr_online);
	device_remove_groups(dev, dev->groups);
	if (type)
		device_remove_groups(dev, type->groups);
	if (cls)
		device_remove_groups(dev, cls->dev_groups);
}

void klist_children_get(struct klist_node *n) { get_device(to_device_private_parent(n)->device); }
void klist_children_put(struct klist_node *n) { put_device(to_device_private_parent(n)->device); }

struct kobject *class_dir_create_and_add(struct subsys_private *sp, struct kobject *parent_kobj)
{
	auto *dir = static_cast<struct class_dir *>(kzalloc(sizeof(struct class_dir), GFP_KERNEL));
	if (!dir)
		return (struct kobject *)ERR_PTR(-ENOMEM);
	dir->class_ = sp->class_;
	kobject_init(&dir->kobj, &class_dir_ktype);
	dir->kobj.kset = &sp->glue_dirs;
	int retval = kobject_add(&dir->kobj, parent_kobj, "%s", sp->class_->name);
	if (retval) {
		kobject_put(&dir->kobj);
		return (struct kobject *)ERR_PTR(retval);
	}
	return &dir->kobj;
}

// Where a device's directory goes (see the placement rule): a glue directory with a
// reference, the parent's or the bus root's directory, or NULL for the default.
struct kobject *get_device_parent(struct device *dev, struct device *parent)
{
	struct subsys_private *sp = class_to_subsys(dev->class_);

	if (sp) {
		struct kobject *kobj = nullptr;
		struct kobject *parent_kobj;

		// A class device under a class device sits in its directory, unless the class
		// has namespaces, whose devices must be kept apart in a glue directory.
		if (parent == nullptr)
			parent_kobj = virtual_device_parent();
		else if (parent->class_ && !dev->class_->ns_type) {
			kobject_put(&sp->subsys.kobj);
			return &parent->kobj;
		} else
			parent_kobj = &parent->kobj;

		if (!parent_kobj) {
			kobject_put(&sp->subsys.kobj);
			return (struct kobject *)ERR_PTR(-ENOMEM);
		}
		mutex_lock(&gdp_mutex);
		{
			struct kobject *k;
			spin_guard guard(&sp->glue_dirs.list_lock);
			list_for_each_entry(k, &sp->glue_dirs.list, entry) {
				if (k->parent == parent_kobj) {
					kobj = kobject_get(k);
					break;
				}
			}
		}
		if (kobj) {
			mutex_unlock(&gdp_mutex);
			kobject_put(&sp->subsys.kobj);
			return kobj;
		}
		struct kobject *k = class_dir_create_and_add(sp, parent_kobj);
		mutex_unlock(&gdp_mutex);
		kobject_put(&sp->subsys.kobj);
		return k;
	}

	if (parent)
		return &parent->kobj;
	// A device of a subsystem without parent goes under the subsystem's root device.
	if (dev->bus) {
		struct device *dev_root = bus_get_dev_root(dev->bus);
		if (dev_root) {
			struct kobject *kobj = &dev_root->kobj;
			put_device(dev_root);
			return kobj;
		}
	}
	return nullptr;
}

bool live_in_glue_dir(struct kobject *kobj, struct device *dev)
{
	struct subsys_private *sp;
	bool retval;

	if (!kobj || !dev->class_)
		return false;
	sp = class_to_subsys(dev->class_);
	if (!sp)
		return false;
	retval = kobj->kset == &sp->glue_dirs;
	kobject_put(&sp->subsys.kobj);
	return retval;
}

struct kobject *get_glue_dir(struct device *dev) { return dev->kobj.parent; }

bool kernfs_dir_is_empty(struct kernfs_node *kn)
{
	if (!kn)
		return true;
	struct kernfs_root *root = kernfs_root(kn);
	down_read(&root->kernfs_rwsem);
	bool empty = RB_EMPTY_ROOT(&kn->dir.children);
	up_read(&root->kernfs_rwsem);
	return empty;
}

// Drops the device's hold on its glue directory; the last one also removes it from sysfs.
// The check and the removal share the mutex with the lookup, so a device being added cannot
// pick up a directory that is going away.
void cleanup_glue_dir(struct device *dev, struct kobject *glue_dir)
{
	if (!live_in_glue_dir(glue_dir, dev))
		return;
	mutex_guard guard(&gdp_mutex);
	unsigned int ref = kref_read(&glue_dir->kref);
	if (ref == 0) {
		WARN(1, KERN_WARNING "glue dir %s has no reference\n", kobject_name(glue_dir));
		return;
	}
	if (kernfs_dir_is_empty(glue_dir->sd) && ref == 1)
		kobject_del(glue_dir);
	kobject_put(glue_dir);
}

int device_add_class_symlinks(struct device *dev)
{
	struct subsys_private *sp = class_to_subsys(dev->class_);
	int error;

	if (!sp)
		return 0;
	error = sysfs_create_link(&dev->kobj, &sp->subsys.kobj, "subsystem");
	if (error)
		goto out_devnode;
	if (dev->parent && device_is_not_partition(dev)) {
		error = sysfs_create_link(&dev->kobj, &dev->parent->kobj, "device");
		if (error)
			goto out_subsys;
	}
	error = sysfs_create_link(&sp->subsys.kobj, &dev->kobj, dev_name(dev));
	if (error)
		goto out_device;
	goto exit;

out_device:
	sysfs_remove_link(&dev->kobj, "device");
out_subsys:
	sysfs_remove_link(&dev->kobj, "subsystem");
out_devnode:
exit:
	kobject_put(&sp->subsys.kobj);
	return error;
}

void device_remove_class_symlinks(struct device *dev)
{
	struct subsys_private *sp = class_to_subsys(dev->class_);
	if (!sp)
		return;
	if (dev->parent && device_is_not_partition(dev))
		sysfs_remove_link(&dev->kobj, "device");
	sysfs_remove_link(&dev->kobj, "subsystem");
	sysfs_delete_link(&sp->subsys.kobj, &dev->kobj, dev_name(dev));
	kobject_put(&sp->subsys.kobj);
}

int device_create_sys_dev_entry(struct device *dev)
{
	struct kobject *kobj = dev_devt_kobj(dev);
	char devt_str[15];
	snprintf(devt_str, sizeof(devt_str), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
	return sysfs_create_link(kobj, &dev->kobj, devt_str);
}

void device_remove_sys_dev_entry(struct device *dev)
{
	struct kobject *kobj = dev_devt_kobj(dev);
	char devt_str[15];
	snprintf(devt_str, sizeof(devt_str), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
	sysfs_remove_link(kobj, devt_str);
}

void devices_kset_move_before(struct device *deva, struct device *devb)
{
	if (!devices_kset)
		return;
	spin_guard guard(&devices_kset->list_lock);
	list_move_tail(&deva->kobj.entry, &devb->kobj.entry);
}

void devices_kset_move_after(struct device *deva, struct device *devb)
{
	if (!devices_kset)
		return;
	spin_guard guard(&devices_kset->list_lock);
	list_move(&deva->kobj.entry, &devb->kobj.entry);
}

struct device *next_device(struct klist_iter *i)
{
	struct klist_node *n = klist_next(i);
	return n ? to_device_private_parent(n)->device : nullptr;
}

struct device *prev_device(struct klist_iter *i)
{
	struct klist_node *n = klist_prev(i);
	return n ? to_device_private_parent(n)->device : nullptr;
}

int device_reorder_to_tail(struct device *dev, void *)
{
	devices_kset_move_last(dev);
	device_for_each_child(dev, nullptr, device_reorder_to_tail);
	return 0;
}

} // namespace

extern "C" {

struct kset *devices_kset;
struct kobject *sysfs_dev_block_kobj;
struct kobject *sysfs_dev_char_kobj;
struct workqueue_struct *device_link_wq;

const struct kobj_type device_ktype = {
	.release = device_release,
	.sysfs_ops = &dev_sysfs_ops,
	.namespace_ = device_namespace,
	.get_ownership = device_get_ownership,
};

struct kobject *virtual_device_parent(void)
{
	mutex_guard guard(&gdp_mutex);
	if (!virtual_dir)
		virtual_dir = kobject_create_and_add("virtual", &devices_kset->kobj);
	return virtual_dir;
}

const char *dev_driver_string(const struct device *dev)
{
	// The driver may be cleared while we look: read it once.
	struct device_driver *drv = READ_ONCE(dev->driver);
	if (drv)
		return drv->name;
	if (dev->bus)
		return dev->bus->name;
	if (dev->class_)
		return dev->class_->name;
	return "";
}

const char *device_get_devnode(const struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid,
			       const char **tmp)
{
	char *s;

	*tmp = nullptr;
	if (dev->type && dev->type->devnode) {
		*tmp = dev->type->devnode(dev, mode, uid, gid);
		if (*tmp)
			return *tmp;
	}
	if (dev->class_ && dev->class_->devnode) {
		*tmp = dev->class_->devnode(dev, mode);
		if (*tmp)
			return *tmp;
	}
	// A '/' in a node name was stored as '!' in the object's name.
	if (strchr(dev_name(dev), '!') == nullptr)
		return dev_name(dev);
	s = kstrdup(dev_name(dev), GFP_KERNEL);
	if (!s)
		return nullptr;
	for (char *c = s; (c = strchr(c, '!'));)
		*c = '/';
	*tmp = s;
	return s;
}

void device_initialize(struct device *dev)
{
	dev->kobj.kset = devices_kset;
	kobject_init(&dev->kobj, &device_ktype);
	INIT_LIST_HEAD(&dev->dma_pools);
	mutex_init(&dev->mutex);
	spin_lock_init(&dev->devres_lock);
	INIT_LIST_HEAD(&dev->devres_head);
	if (!dev->power.early_init) {
		spin_lock_init(&dev->power.lock);
		dev->power.qos = nullptr;
		dev->power.early_init = 1;
	}
	INIT_LIST_HEAD(&dev->links.consumers);
	INIT_LIST_HEAD(&dev->links.suppliers);
	INIT_LIST_HEAD(&dev->links.defer_sync);
	dev->links.status = DL_DEV_NO_DRIVER;
	swiotlb_dev_init(dev);
}

int dev_set_name(struct device *dev, const char *fmt, ...)
{
	va_list vargs;
	va_start(vargs, fmt);
	int err = kobject_set_name_vargs(&dev->kobj, fmt, vargs);
	va_end(vargs);
	return err;
}

int device_private_init(struct device *dev)
{
	dev->p = static_cast<struct device_private *>(kzalloc(sizeof(struct device_private), GFP_KERNEL));
	if (!dev->p)
		return -ENOMEM;
	dev->p->device = dev;
	klist_init(&dev->p->klist_children, klist_children_get, klist_children_put);
	INIT_LIST_HEAD(&dev->p->deferred_probe);
	return 0;
}

int device_add(struct device *dev)
{
	struct subsys_private *sp;
	struct device *parent;
	struct kobject *kobj;
	struct kobject *glue_dir = nullptr;
	int error = -EINVAL;

	dev = get_device(dev);
	if (!dev)
		goto done;
	if (!dev->p) {
		error = device_private_init(dev);
		if (error)
			goto done;
	}

	if (dev->init_name) {
		error = dev_set_name(dev, "%s", dev->init_name);
		dev->init_name = nullptr;
	}
	if (dev_name(dev))
		error = 0;
	else if (dev->bus && dev->bus->dev_name)
		error = dev_set_name(dev, "%s%u", dev->bus->dev_name, dev->id);
	else
		error = -EINVAL;
	if (error)
		goto name_error;

	pr_debug("device: '%s': %s\n", dev_name(dev), __func__);

	parent = get_device(dev->parent);
	kobj = get_device_parent(dev, parent);
	if (IS_ERR(kobj)) {
		error = (int)PTR_ERR(kobj);
		goto parent_error;
	}
	if (kobj)
		dev->kobj.parent = kobj;

	error = kobject_add(&dev->kobj, dev->kobj.parent, nullptr);
	if (error) {
		glue_dir = kobj;
		goto Error;
	}

	acpi_device_notify(dev);
	software_node_notify(dev);

	error = device_create_file(dev, &dev_attr_uevent);
	if (error)
		goto attrError;
	error = device_add_class_symlinks(dev);
	if (error)
		goto SymlinkError;
	error = device_add_attrs(dev);
	if (error)
		goto AttrsError;
	error = bus_add_device(dev);
	if (error)
		goto BusError;

	if (MAJOR(dev->devt)) {
		error = device_create_file(dev, &dev_attr_dev);
		if (error)
			goto DevAttrError;
		error = device_create_sys_dev_entry(dev);
		if (error)
			goto SysEntryError;
		devtmpfs_create_node(dev);
	}

	bus_notify(dev, BUS_NOTIFY_ADD_DEVICE);
	kobject_uevent(&dev->kobj, KOBJ_ADD);

	fw_devlink_link_device(dev);

	bus_probe_device(dev);

	if (dev->fwnode && fw_devlink_drv_reg_done_get() && !dev->can_match)
		fw_devlink_unblock_consumers(dev);

	if (parent)
		klist_add_tail(&dev->p->knode_parent, &parent->p->klist_children);

	sp = class_to_subsys(dev->class_);
	if (sp) {
		mutex_lock(&sp->mutex);
		klist_add_tail(&dev->p->knode_class, &sp->klist_devices);
		struct class_interface *class_intf;
		list_for_each_entry(class_intf, &sp->interfaces, node)
			if (class_intf->add_dev)
				class_intf->add_dev(dev);
		mutex_unlock(&sp->mutex);
		kobject_put(&sp->subsys.kobj);
	}
done:
	put_device(dev);
	return error;

SysEntryError:
	if (MAJOR(dev->devt))
		device_remove_file(dev, &dev_attr_dev);
DevAttrError:
	dev->driver = nullptr;
	bus_remove_device(dev);
BusError:
	device_remove_attrs(dev);
AttrsError:
	device_remove_class_symlinks(dev);
SymlinkError:
	device_remove_file(dev, &dev_attr_uevent);
attrError:
	software_node_notify_remove(dev);
	acpi_device_notify_remove(dev);
	kobject_uevent(&dev->kobj, KOBJ_REMOVE);
	glue_dir = get_glue_dir(dev);
	kobject_del(&dev->kobj);
Error:
	cleanup_glue_dir(dev, glue_dir);
parent_error:
	put_device(parent);
name_error:
	kfree(dev->p);
	dev->p = nullptr;
	goto done;
}

int device_register(struct device *dev)
{
	device_initialize(dev);
	return device_add(dev);
}

struct device *get_device(struct device *dev)
{
	return dev ? kobj_to_dev(kobject_get(&dev->kobj)) : nullptr;
}

void put_device(struct device *dev)
{
	if (dev)
		kobject_put(&dev->kobj);
}

bool kill_device(struct device *dev)
{
	// Callers hold the device lock: probing checks the mark under it.
	if (dev->p->dead)
		return false;
	dev->p->dead = true;
	return true;
}

void device_del(struct device *dev)
{
	struct subsys_private *sp;
	struct device *parent = dev->parent;
	struct kobject *glue_dir = nullptr;
	unsigned int noio_flag;

	device_lock(dev);
	kill_device(dev);
	device_unlock(dev);

	noio_flag = memalloc_noio_save();
	bus_notify(dev, BUS_NOTIFY_DEL_DEVICE);

	if (parent)
		klist_del(&dev->p->knode_parent);
	if (MAJOR(dev->devt)) {
		devtmpfs_delete_node(dev);
		device_remove_sys_dev_entry(dev);
		device_remove_file(dev, &dev_attr_dev);
	}

	sp = class_to_subsys(dev->class_);
	if (sp) {
		device_remove_class_symlinks(dev);
		mutex_lock(&sp->mutex);
		struct class_interface *class_intf;
		list_for_each_entry(class_intf, &sp->interfaces, node)
			if (class_intf->remove_dev)
				class_intf->remove_dev(dev);
		klist_del(&dev->p->knode_class);
		mutex_unlock(&sp->mutex);
		kobject_put(&sp->subsys.kobj);
	}
	device_remove_file(dev, &dev_attr_uevent);
	device_remove_attrs(dev);
	bus_remove_device(dev);
	driver_deferred_probe_del(dev);
	software_node_notify_remove(dev);
	acpi_device_notify_remove(dev);
	device_links_purge(dev);

	devres_release_all(dev);

	bus_notify(dev, BUS_NOTIFY_REMOVED_DEVICE);
	kobject_uevent(&dev->kobj, KOBJ_REMOVE);
	glue_dir = get_glue_dir(dev);
	kobject_del(&dev->kobj);
	cleanup_glue_dir(dev, glue_dir);
	memalloc_noio_restore(noio_flag);
	put_device(parent);
}

void device_unregister(struct device *dev)
{
	pr_debug("device: '%s': %s\n", dev_name(dev), __func__);
	device_del(dev);
	put_device(dev);
}

void device_set_node(struct device *dev, struct fwnode_handle *fwnode)
{
	dev->fwnode = fwnode;
	dev->of_node = nullptr;
}

void device_set_of_node_from_dev(struct device *dev, const struct device *dev2)
{
	dev->of_node = dev2->of_node;
	dev->of_node_reused = true;
}

static bool fwnode_is_primary(struct fwnode_handle *fwnode)
{
	return fwnode && !IS_ERR(fwnode->secondary);
}

void set_primary_fwnode(struct device *dev, struct fwnode_handle *fwnode)
{
	struct device *parent = dev->parent;
	struct fwnode_handle *fn = dev->fwnode;

	if (fwnode) {
		if (fwnode_is_primary(fn))
			fn = fn->secondary;
		if (fn) {
			WARN_ON(fwnode->secondary);
			fwnode->secondary = fn;
		}
		dev->fwnode = fwnode;
	} else {
		if (fwnode_is_primary(fn)) {
			dev->fwnode = fn->secondary;
			// A node shared with the parent keeps its secondary for the parent.
			if (!(parent && fn == parent->fwnode))
				fn->secondary = nullptr;
		} else {
			dev->fwnode = nullptr;
		}
	}
}

void set_secondary_fwnode(struct device *dev, struct fwnode_handle *fwnode)
{
	if (fwnode)
		fwnode->secondary = (struct fwnode_handle *)ERR_PTR(-ENODEV);
	if (fwnode_is_primary(dev->fwnode))
		dev->fwnode->secondary = fwnode;
	else
		dev->fwnode = fwnode;
}

int device_match_name(struct device *dev, const void *name)
{
	return sysfs_streq(dev_name(dev), static_cast<const char *>(name));
}

int device_match_of_node(struct device *dev, const void *np) { return dev->of_node == np; }
int device_match_fwnode(struct device *dev, const void *fwnode) { return dev->fwnode == fwnode; }
int device_match_devt(struct device *dev, const void *pdevt) { return dev->devt == *static_cast<const dev_t *>(pdevt); }
// ACPI companions come with ACPI device scanning; until then no device has one.
int device_match_acpi_dev(struct device *, const void *adev) { return adev == nullptr; }
int device_match_acpi_handle(struct device *, const void *handle) { return handle == nullptr; }
int device_match_any(struct device *, const void *) { return 1; }

int device_create_file(struct device *dev, const struct device_attribute *attr)
{
	if (!dev)
		return 0;
	WARN((attr->attr.mode & 0222) && !attr->store, "Attribute %s: write permission without 'store'\n",
	     attr->attr.name);
	WARN((attr->attr.mode & 0444) && !attr->show, "Attribute %s: read permission without 'show'\n",
	     attr->attr.name);
	return sysfs_create_file(&dev->kobj, &attr->attr);
}

void device_remove_file(struct device *dev, const struct device_attribute *attr)
{
	if (dev)
		sysfs_remove_file(&dev->kobj, &attr->attr);
}

bool device_remove_file_self(struct device *dev, const struct device_attribute *attr)
{
	return dev ? sysfs_remove_file_self(&dev->kobj, &attr->attr) : false;
}

int device_create_bin_file(struct device *dev, const struct bin_attribute *attr)
{
	return dev ? sysfs_create_bin_file(&dev->kobj, attr) : -EINVAL;
}

void device_remove_bin_file(struct device *dev, const struct bin_attribute *attr)
{
	if (dev)
		sysfs_remove_bin_file(&dev->kobj, attr);
}

int device_add_groups(struct device *dev, const struct attribute_group **groups)
{
	return sysfs_create_groups(&dev->kobj, groups);
}

void device_remove_groups(struct device *dev, const struct attribute_group **groups)
{
	sysfs_remove_groups(&dev->kobj, groups);
}

static void devm_attr_group_remove(struct device *dev, void *res)
{
	const struct attribute_group *group = *static_cast<const struct attribute_group **>(res);
	dev_dbg(dev, "%s: removing group %p\n", __func__, group);
	sysfs_remove_group(&dev->kobj, group);
}

int devm_device_add_group(struct device *dev, const struct attribute_group *grp)
{
	auto **devres = static_cast<const struct attribute_group **>(
		devres_alloc(devm_attr_group_remove, sizeof(const struct attribute_group *), GFP_KERNEL));
	if (!devres)
		return -ENOMEM;
	int error = sysfs_create_group(&dev->kobj, grp);
	if (error) {
		devres_free(devres);
		return error;
	}
	*devres = grp;
	devres_add(dev, devres);
	return 0;
}

static inline struct dev_ext_attribute *to_ext_attr(struct device_attribute *attr)
{
	return container_of(attr, struct dev_ext_attribute, attr);
}

ssize_t device_store_ulong(struct device *, struct device_attribute *attr, const char *buf, size_t size)
{
	unsigned long long new_val;
	int ret = kstrtoull(buf, 0, &new_val);
	if (ret)
		return ret;
	*static_cast<unsigned long *>(to_ext_attr(attr)->var) = (unsigned long)new_val;
	return (ssize_t)size;
}

ssize_t device_show_ulong(struct device *, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%lx\n", *static_cast<unsigned long *>(to_ext_attr(attr)->var));
}

ssize_t device_store_int(struct device *, struct device_attribute *attr, const char *buf, size_t size)
{
	long long new_val;
	int ret = kstrtoll(buf, 0, &new_val);
	if (ret)
		return ret;
	if (new_val > INT_MAX || new_val < INT_MIN)
		return -EINVAL;
	*static_cast<int *>(to_ext_attr(attr)->var) = (int)new_val;
	return (ssize_t)size;
}

ssize_t device_show_int(struct device *, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", *static_cast<int *>(to_ext_attr(attr)->var));
}

ssize_t device_store_bool(struct device *, struct device_attribute *attr, const char *buf, size_t size)
{
	if (kstrtobool(buf, static_cast<bool *>(to_ext_attr(attr)->var)) < 0)
		return -EINVAL;
	return (ssize_t)size;
}

ssize_t device_show_bool(struct device *, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", *static_cast<bool *>(to_ext_attr(attr)->var));
}

ssize_t device_show_string(struct device *, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%s\n", static_cast<const char *>(to_ext_attr(attr)->var));
}

// The devices list: registration order, reordered by moves and dependencies.

void devices_kset_move_last(struct device *dev)
{
	if (!devices_kset)
		return;
	spin_guard guard(&devices_kset->list_lock);
	list_move_tail(&dev->kobj.entry, &devices_kset->list);
}

void device_pm_move_to_tail(struct device *dev)
{
	device_reorder_to_tail(dev, nullptr);
}

// Children.

int device_for_each_child(struct device *parent, void *data, int (*fn)(struct device *dev, void *data))
{
	struct klist_iter i;
	struct device *child;
	int error = 0;

	if (!parent || !parent->p)
		return 0;
	klist_iter_init(&parent->p->klist_children, &i);
	while (!error && (child = next_device(&i)))
		error = fn(child, data);
	klist_iter_exit(&i);
	return error;
}

int device_for_each_child_reverse(struct device *parent, void *data, int (*fn)(struct device *dev, void *data))
{
	return device_for_each_child_reverse_from(parent, nullptr, data, fn);
}

int device_for_each_child_reverse_from(struct device *parent, struct device *from, void *data,
				       int (*fn)(struct device *dev, void *data))
{
	struct klist_iter i;
	struct device *child;
	int error = 0;

	if (!parent || !parent->p)
		return 0;
	klist_iter_init_node(&parent->p->klist_children, &i, from && from->p ? &from->p->knode_parent : nullptr);
	while (!error && (child = prev_device(&i)))
		error = fn(child, data);
	klist_iter_exit(&i);
	return error;
}

struct device *device_find_child(struct device *parent, void *data, int (*match)(struct device *dev, void *data))
{
	struct klist_iter i;
	struct device *child;

	if (!parent || !parent->p)
		return nullptr;
	klist_iter_init(&parent->p->klist_children, &i);
	while ((child = next_device(&i))) {
		if (match(child, data)) {
			get_device(child);
			break;
		}
	}
	klist_iter_exit(&i);
	return child;
}

struct device *device_find_child_by_name(struct device *parent, const char *name)
{
	return device_find_child(parent, const_cast<char *>(name),
				 [](struct device *dev, void *n) { return device_match_name(dev, n); });
}

struct device *device_find_any_child(struct device *parent)
{
	return device_find_child(parent, nullptr, [](struct device *, void *) { return 1; });
}

// Names, owners, moves.

int device_rename(struct device *dev, const char *new_name)
{
	struct kobject *kobj;
	struct subsys_private *sp = nullptr;
	int error;

	dev = get_device(dev);
	if (!dev)
		return -EINVAL;
	kobj = &dev->kobj;
	dev_dbg(dev, "renaming to %s\n", new_name);
	char *old_device_name = kstrdup(dev_name(dev), GFP_KERNEL);
	if (!old_device_name) {
		error = -ENOMEM;
		goto out;
	}
	if (dev->class_) {
		sp = class_to_subsys(dev->class_);
		if (!sp) {
			error = -EINVAL;
			goto out;
		}
		error = sysfs_rename_link_ns(&sp->subsys.kobj, kobj, old_device_name, new_name,
					     kobject_namespace(kobj));
		if (error)
			goto out;
	}
	error = kobject_rename(kobj, new_name);
	if (error && sp)
		sysfs_rename_link_ns(&sp->subsys.kobj, kobj, new_name, old_device_name, kobject_namespace(kobj));
out:
	if (sp)
		kobject_put(&sp->subsys.kobj);
	put_device(dev);
	kfree(old_device_name);
	return error;
}

int device_change_owner(struct device *dev, kuid_t kuid, kgid_t kgid)
{
	struct kobject *kobj;
	struct subsys_private *sp;
	int error;

	dev = get_device(dev);
	if (!dev)
		return -EINVAL;
	kobj = &dev->kobj;
	error = sysfs_change_owner(kobj, kuid, kgid);
	if (error)
		goto out;
	error = sysfs_file_change_owner(kobj, dev_attr_uevent.attr.name, kuid, kgid);
	if (error)
		goto out;
	if (dev->class_) {
		error = sysfs_groups_change_owner(kobj, dev->class_->dev_groups, kuid, kgid);
		if (error)
			goto out;
	}
	if (dev->type) {
		error = sysfs_groups_change_owner(kobj, dev->type->groups, kuid, kgid);
		if (error)
			goto out;
	}
	error = sysfs_groups_change_owner(kobj, dev->groups, kuid, kgid);
	if (error)
		goto out;
	if (device_supports_offline(dev) && !dev->offline_disabled) {
		error = sysfs_file_change_owner(kobj, dev_attr_online.attr.name, kuid, kgid);
		if (error)
			goto out;
	}
	sp = class_to_subsys(dev->class_);
	if (!sp) {
		error = -EINVAL;
		goto out;
	}
	error = sysfs_link_change_owner(&sp->subsys.kobj, &dev->kobj, dev_name(dev), kuid, kgid);
	kobject_put(&sp->subsys.kobj);
out:
	put_device(dev);
	return error;
}

static int device_move_class_links(struct device *dev, struct device *old_parent, struct device *new_parent)
{
	int error = 0;
	if (old_parent)
		sysfs_remove_link(&dev->kobj, "device");
	if (new_parent)
		error = sysfs_create_link(&dev->kobj, &new_parent->kobj, "device");
	return error;
}

int device_move(struct device *dev, struct device *new_parent, enum dpm_order dpm_order)
{
	int error;
	struct device *old_parent;
	struct kobject *new_parent_kobj;
	struct kobject *old_glue_dir;

	dev = get_device(dev);
	if (!dev)
		return -EINVAL;
	old_glue_dir = get_glue_dir(dev);
	new_parent = get_device(new_parent);
	new_parent_kobj = get_device_parent(dev, new_parent);
	if (IS_ERR(new_parent_kobj)) {
		error = (int)PTR_ERR(new_parent_kobj);
		put_device(new_parent);
		goto out;
	}
	pr_debug("device: '%s': %s: moving to '%s'\n", dev_name(dev), __func__,
		 new_parent ? dev_name(new_parent) : "<NULL>");
	error = kobject_move(&dev->kobj, new_parent_kobj);
	if (error) {
		cleanup_glue_dir(dev, new_parent_kobj);
		put_device(new_parent);
		goto out;
	}
	old_parent = dev->parent;
	dev->parent = new_parent;
	if (old_parent)
		klist_remove(&dev->p->knode_parent);
	if (new_parent)
		klist_add_tail(&dev->p->knode_parent, &new_parent->p->klist_children);
	if (dev->class_) {
		error = device_move_class_links(dev, old_parent, new_parent);
		if (error) {
			// Put everything back as it was.
			device_move_class_links(dev, new_parent, old_parent);
			if (!kobject_move(&dev->kobj, &old_parent->kobj)) {
				if (new_parent)
					klist_remove(&dev->p->knode_parent);
				dev->parent = old_parent;
				if (old_parent)
					klist_add_tail(&dev->p->knode_parent, &old_parent->p->klist_children);
			}
			cleanup_glue_dir(dev, new_parent_kobj);
			put_device(new_parent);
			goto out;
		}
	}
	// The device's hold on the glue directory it left goes (a move within one directory
	// took a second hold on it); the last device out removes the directory.
	cleanup_glue_dir(dev, old_glue_dir);
	switch (dpm_order) {
	case DPM_ORDER_NONE:
		break;
	case DPM_ORDER_DEV_AFTER_PARENT:
		devices_kset_move_after(dev, new_parent);
		break;
	case DPM_ORDER_PARENT_BEFORE_DEV:
		devices_kset_move_before(new_parent, dev);
		break;
	case DPM_ORDER_DEV_LAST:
		devices_kset_move_last(dev);
		break;
	}
	put_device(old_parent);
out:
	put_device(dev);
	return error;
}

// Class devices made here, and root devices.

static void device_create_release(struct device *dev)
{
	pr_debug("device: '%s': %s\n", dev_name(dev), __func__);
	kfree(dev);
}

static __printf(6, 0) struct device *device_create_groups_vargs(const struct class_ *cls, struct device *parent,
								dev_t devt, void *drvdata,
								const struct attribute_group **groups,
								const char *fmt, va_list args)
{
	struct device *dev = nullptr;
	int retval = -ENODEV;

	if (IS_ERR_OR_NULL(cls))
		goto error;
	dev = static_cast<struct device *>(kzalloc(sizeof(*dev), GFP_KERNEL));
	if (!dev) {
		retval = -ENOMEM;
		goto error;
	}
	device_initialize(dev);
	dev->devt = devt;
	dev->class_ = cls;
	dev->parent = parent;
	dev->groups = groups;
	dev->release = device_create_release;
	dev_set_drvdata(dev, drvdata);
	retval = kobject_set_name_vargs(&dev->kobj, fmt, args);
	if (retval)
		goto error;
	retval = device_add(dev);
	if (retval)
		goto error;
	return dev;
error:
	put_device(dev);
	return (struct device *)ERR_PTR(retval);
}

struct device *device_create(const struct class_ *cls, struct device *parent, dev_t devt, void *drvdata,
			     const char *fmt, ...)
{
	va_list vargs;
	va_start(vargs, fmt);
	struct device *dev = device_create_groups_vargs(cls, parent, devt, drvdata, nullptr, fmt, vargs);
	va_end(vargs);
	return dev;
}

struct device *device_create_with_groups(const struct class_ *cls, struct device *parent, dev_t devt,
					 void *drvdata, const struct attribute_group **groups,
					 const char *fmt, ...)
{
	va_list vargs;
	va_start(vargs, fmt);
	struct device *dev = device_create_groups_vargs(cls, parent, devt, drvdata, groups, fmt, vargs);
	va_end(vargs);
	return dev;
}

void device_destroy(const struct class_ *cls, dev_t devt)
{
	struct device *dev = class_find_device(cls, nullptr, &devt, device_match_devt);
	if (dev) {
		put_device(dev);
		device_unregister(dev);
	}
}

struct root_device {
	struct device dev;
	struct module *owner;
};

static void root_device_release(struct device *dev)
{
	kfree(container_of(dev, struct root_device, dev));
}

struct device *__root_device_register(const char *name, struct module *owner)
{
	auto *root = static_cast<struct root_device *>(kzalloc(sizeof(struct root_device), GFP_KERNEL));
	if (!root)
		return (struct device *)ERR_PTR(-ENOMEM);
	int err = dev_set_name(&root->dev, "%s", name);
	if (err) {
		kfree(root);
		return (struct device *)ERR_PTR(err);
	}
	root->dev.release = root_device_release;
	err = device_register(&root->dev);
	if (err) {
		put_device(&root->dev);
		return (struct device *)ERR_PTR(err);
	}
	// Modules have no sysfs directory to link to yet: a built-in owner is remembered only.
	root->owner = owner;
	return &root->dev;
}

void root_device_unregister(struct device *dev)
{
	device_unregister(dev);
}

int devices_init(void)
{
	devices_kset = kset_create_and_add("devices", &device_uevent_ops, nullptr);
	if (!devices_kset)
		return -ENOMEM;
	struct kobject *dev_kobj = kobject_create_and_add("dev", nullptr);
	if (!dev_kobj)
		goto dev_kobj_err;
	sysfs_dev_block_kobj = kobject_create_and_add("block", dev_kobj);
	if (!sysfs_dev_block_kobj)
		goto block_kobj_err;
	sysfs_dev_char_kobj = kobject_create_and_add("char", dev_kobj);
	if (!sysfs_dev_char_kobj)
		goto char_kobj_err;
	device_link_wq = alloc_workqueue("device_link_wq", 0, 0);
	if (!device_link_wq)
		goto wq_err;
	return 0;

wq_err:
	kobject_put(sysfs_dev_char_kobj);
char_kobj_err:
	kobject_put(sysfs_dev_block_kobj);
block_kobj_err:
	kobject_put(dev_kobj);
dev_kobj_err:
	kset_unregister(devices_kset);
	return -ENOMEM;
}

} // extern "C"
