// Device classes: registration with the /sys/class directory, the lookup of a class's private
// record, iteration over its devices, class interfaces and the compatibility directories.
#include "drivers/base/base.h"
#include <orvex/errno.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#undef pr_fmt
#define pr_fmt(fmt) "class: " fmt

namespace {

struct kset *class_kset;

inline struct class_attribute *to_class_attr(struct attribute *a) { return container_of(a, struct class_attribute, attr); }

ssize_t class_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct class_attribute *class_attr = to_class_attr(attr);
	struct subsys_private *cp = to_subsys_private(kobj);
	return class_attr->show ? class_attr->show(cp->class_, class_attr, buf) : -EIO;
}

ssize_t class_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	struct class_attribute *class_attr = to_class_attr(attr);
	struct subsys_private *cp = to_subsys_private(kobj);
	return class_attr->store ? class_attr->store(cp->class_, class_attr, buf, count) : -EIO;
}

void class_release(struct kobject *kobj)
{
	struct subsys_private *cp = to_subsys_private(kobj);
	const struct class_ *cls = cp->class_;

	pr_debug("class '%s': release.\n", cls->name);
	if (cls->class_release)
		cls->class_release(cls);
	else
		pr_debug("class '%s' does not have a release() function, be careful\n", cls->name);
	kfree(cp);
}

const struct kobj_ns_type_operations *class_child_ns_type(const struct kobject *kobj)
{
	const struct subsys_private *cp = container_of(kobj, const struct subsys_private, subsys.kobj);
	return cp->class_->ns_type;
}

const struct sysfs_ops class_sysfs_ops = {
	.show = class_attr_show,
	.store = class_attr_store,
};

const struct kobj_type class_ktype = {
	.release = class_release,
	.sysfs_ops = &class_sysfs_ops,
	.child_ns_type = class_child_ns_type,
};

void klist_class_dev_get(struct klist_node *n) { get_device(to_device_private_class(n)->device); }
void klist_class_dev_put(struct klist_node *n) { put_device(to_device_private_class(n)->device); }

void class_create_release(const struct class_ *cls)
{
	pr_debug("%s called for %s\n", "class_create_release", cls->name);
	kfree(cls);
}

} // namespace

struct class_compat {
	struct kobject *kobj;
};

extern "C" {

struct subsys_private *class_to_subsys(const struct class_ *cls)
{
	struct kobject *kobj;

	if (!cls || !class_kset)
		return nullptr;
	spin_guard guard(&class_kset->list_lock);
	list_for_each_entry(kobj, &class_kset->list, entry) {
		struct kset *kset = container_of(kobj, struct kset, kobj);
		struct subsys_private *sp = container_of(kset, struct subsys_private, subsys);
		if (sp->class_ == cls) {
			kobject_get(&sp->subsys.kobj);
			return sp;
		}
	}
	return nullptr;
}

int class_create_file_ns(const struct class_ *cls, const struct class_attribute *attr, const void *ns)
{
	struct subsys_private *sp = class_to_subsys(cls);
	if (!sp)
		return -EINVAL;
	int error = sysfs_create_file_ns(&sp->subsys.kobj, &attr->attr, ns);
	subsys_put(sp);
	return error;
}

void class_remove_file_ns(const struct class_ *cls, const struct class_attribute *attr, const void *ns)
{
	struct subsys_private *sp = class_to_subsys(cls);
	if (!sp)
		return;
	sysfs_remove_file_ns(&sp->subsys.kobj, &attr->attr, ns);
	subsys_put(sp);
}

int class_register(const struct class_ *cls)
{
	struct subsys_private *cp;
	int error;

	pr_debug("device class '%s': registering\n", cls->name);
	if (cls->ns_type && !cls->namespace_) {
		pr_err("%s: class '%s' does not have namespace\n", "class_register", cls->name);
		return -EINVAL;
	}
	if (!cls->ns_type && cls->namespace_) {
		pr_err("%s: class '%s' does not have ns_type\n", "class_register", cls->name);
		return -EINVAL;
	}
	cp = static_cast<struct subsys_private *>(kzalloc(sizeof(*cp), GFP_KERNEL));
	if (!cp)
		return -ENOMEM;
	klist_init(&cp->klist_devices, klist_class_dev_get, klist_class_dev_put);
	INIT_LIST_HEAD(&cp->interfaces);
	kset_init(&cp->glue_dirs);
	__mutex_init(&cp->mutex, "subsys mutex", &cp->lock_key);
	error = kobject_set_name(&cp->subsys.kobj, "%s", cls->name);
	if (error)
		goto err_out;
	cp->subsys.kobj.kset = class_kset;
	cp->subsys.kobj.ktype = &class_ktype;
	cp->class_ = cls;
	error = kset_register(&cp->subsys);
	if (error)
		goto err_out;
	error = sysfs_create_groups(&cp->subsys.kobj, cls->class_groups);
	if (error) {
		kobject_del(&cp->subsys.kobj);
		kfree_const(cp->subsys.kobj.name);
		goto err_out;
	}
	return 0;

err_out:
	kfree(cp);
	return error;
}

void class_unregister(const struct class_ *cls)
{
	struct subsys_private *sp = class_to_subsys(cls);
	if (!sp)
		return;
	pr_debug("device class '%s': unregistering\n", cls->name);
	sysfs_remove_groups(&sp->subsys.kobj, cls->class_groups);
	kset_unregister(&sp->subsys);
	subsys_put(sp);
}

bool class_is_registered(const struct class_ *cls)
{
	struct subsys_private *sp = class_to_subsys(cls);
	subsys_put(sp);
	return sp != nullptr;
}

struct class_ *class_create(const char *name)
{
	auto *cls = static_cast<struct class_ *>(kzalloc(sizeof(struct class_), GFP_KERNEL));
	if (!cls)
		return (struct class_ *)ERR_PTR(-ENOMEM);
	cls->name = name;
	cls->class_release = class_create_release;
	int retval = class_register(cls);
	if (retval) {
		kfree(cls);
		return (struct class_ *)ERR_PTR(retval);
	}
	return cls;
}

void class_destroy(const struct class_ *cls)
{
	if (IS_ERR_OR_NULL(cls))
		return;
	class_unregister(cls);
}

void class_dev_iter_init(struct class_dev_iter *iter, const struct class_ *cls, const struct device *start,
			 const struct device_type *type)
{
	struct subsys_private *sp = class_to_subsys(cls);
	struct klist_node *start_knode = nullptr;

	memset(iter, 0, sizeof(*iter));
	if (!sp) {
		pr_crit("%s: class %p was not registered yet\n", "class_dev_iter_init", cls);
		return;
	}
	if (start)
		start_knode = &start->p->knode_class;
	klist_iter_init_node(&sp->klist_devices, &iter->ki, start_knode);
	iter->type = type;
	iter->sp = sp;
}

struct device *class_dev_iter_next(struct class_dev_iter *iter)
{
	struct klist_node *knode;
	struct device *dev;

	if (!iter->sp)
		return nullptr;
	while (true) {
		knode = klist_next(&iter->ki);
		if (!knode)
			return nullptr;
		dev = to_device_private_class(knode)->device;
		if (!iter->type || iter->type == dev->type)
			return dev;
	}
}

void class_dev_iter_exit(struct class_dev_iter *iter)
{
	if (!iter->sp)
		return;
	klist_iter_exit(&iter->ki);
	subsys_put(iter->sp);
	iter->sp = nullptr;
}

int class_for_each_device(const struct class_ *cls, const struct device *start, void *data,
			  int (*fn)(struct device *dev, void *data))
{
	struct class_dev_iter iter;
	struct device *dev;
	int error = 0;

	if (!cls)
		return -EINVAL;
	struct subsys_private *sp = class_to_subsys(cls);
	if (!sp) {
		WARN(1, "%s called for class '%s' before it was initialized", "class_for_each_device", cls->name);
		return -EINVAL;
	}
	class_dev_iter_init(&iter, cls, start, nullptr);
	while ((dev = class_dev_iter_next(&iter))) {
		error = fn(dev, data);
		if (error)
			break;
	}
	class_dev_iter_exit(&iter);
	subsys_put(sp);
	return error;
}

struct device *class_find_device(const struct class_ *cls, const struct device *start, const void *data,
				 int (*match)(struct device *dev, const void *data))
{
	struct class_dev_iter iter;
	struct device *dev;

	if (!cls)
		return nullptr;
	struct subsys_private *sp = class_to_subsys(cls);
	if (!sp) {
		WARN(1, "%s called for class '%s' before it was initialized", "class_find_device", cls->name);
		return nullptr;
	}
	class_dev_iter_init(&iter, cls, start, nullptr);
	while ((dev = class_dev_iter_next(&iter))) {
		if (match(dev, data)) {
			get_device(dev);
			break;
		}
	}
	class_dev_iter_exit(&iter);
	subsys_put(sp);
	return dev;
}

int class_interface_register(struct class_interface *class_intf)
{
	struct class_dev_iter iter;
	struct device *dev;

	if (!class_intf || !class_intf->class_)
		return -ENODEV;
	const struct class_ *parent = class_intf->class_;
	struct subsys_private *sp = class_to_subsys(parent);
	if (!sp)
		return -EINVAL;
	mutex_lock(&sp->mutex);
	list_add_tail(&class_intf->node, &sp->interfaces);
	if (class_intf->add_dev) {
		class_dev_iter_init(&iter, parent, nullptr, nullptr);
		while ((dev = class_dev_iter_next(&iter)))
			class_intf->add_dev(dev);
		class_dev_iter_exit(&iter);
	}
	mutex_unlock(&sp->mutex);
	// The lookup's reference stays while the interface is registered.
	return 0;
}

void class_interface_unregister(struct class_interface *class_intf)
{
	struct class_dev_iter iter;
	struct device *dev;

	if (!class_intf || !class_intf->class_)
		return;
	const struct class_ *parent = class_intf->class_;
	struct subsys_private *sp = class_to_subsys(parent);
	if (!sp)
		return;
	mutex_lock(&sp->mutex);
	list_del_init(&class_intf->node);
	if (class_intf->remove_dev) {
		class_dev_iter_init(&iter, parent, nullptr, nullptr);
		while ((dev = class_dev_iter_next(&iter)))
			class_intf->remove_dev(dev);
		class_dev_iter_exit(&iter);
	}
	mutex_unlock(&sp->mutex);
	subsys_put(sp);
	subsys_put(sp);
}

ssize_t show_class_attr_string(const struct class_ *, const struct class_attribute *attr, char *buf)
{
	const struct class_attribute_string *cs = container_of(attr, const struct class_attribute_string, attr);
	return sysfs_emit(buf, "%s\n", cs->str);
}

struct class_compat *class_compat_register(const char *name)
{
	auto *cls = static_cast<struct class_compat *>(kmalloc(sizeof(struct class_compat), GFP_KERNEL));
	if (!cls)
		return nullptr;
	cls->kobj = kobject_create_and_add(name, &class_kset->kobj);
	if (!cls->kobj) {
		kfree(cls);
		return nullptr;
	}
	return cls;
}

void class_compat_unregister(struct class_compat *cls)
{
	kobject_put(cls->kobj);
	kfree(cls);
}

int class_compat_create_link(struct class_compat *cls, struct device *dev, struct device *device_link)
{
	int error = sysfs_create_link(cls->kobj, &dev->kobj, dev_name(dev));
	if (error)
		return error;
	if (device_link) {
		error = sysfs_create_link(&dev->kobj, &device_link->kobj, "device");
		if (error)
			sysfs_remove_link(cls->kobj, dev_name(dev));
	}
	return error;
}

void class_compat_remove_link(struct class_compat *cls, struct device *dev, struct device *device_link)
{
	if (device_link)
		sysfs_remove_link(&dev->kobj, "device");
	sysfs_remove_link(cls->kobj, dev_name(dev));
}

int classes_init(void)
{
	class_kset = kset_create_and_add("class", nullptr, nullptr);
	return class_kset ? 0 : -ENOMEM;
}

} // extern "C"
