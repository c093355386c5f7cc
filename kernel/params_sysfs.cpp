// Parameters in sysfs: the "module" set under the sysfs root, one directory per module or
// built-in component (/sys/module/<name>), and in it a "parameters" group with one file per
// parameter whose permission is not 0, read and written through the parameter's type.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kobject.h>
#include <orvex/kernel.h>
#include <orvex/module_sysfs.h>
#include <orvex/moduleparam.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>

struct param_attribute {
	struct module_attribute mattr;
	const struct kernel_param *param;
};

struct module_param_attrs {
	unsigned int num;
	struct attribute_group grp;
	struct param_attribute attrs[];
};

extern "C" {
bool param_check_unsafe(const struct kernel_param *kp);
struct kset *module_kset;
}

namespace
{

constexpr size_t MAX_MODULE_NAME_LEN = 64 - sizeof(unsigned long);

struct module_kobject *to_module_kobject(struct kobject *kobj) { return container_of(kobj, struct module_kobject, kobj); }

ssize_t param_attr_show(struct module_attribute *mattr, struct module_kobject *mk, char *buf)
{
	struct param_attribute *attribute = container_of(mattr, struct param_attribute, mattr);
	int count;

	if (!attribute->param->ops->get)
		return -EPERM;
	kernel_param_lock(mk->mod);
	count = attribute->param->ops->get(buf, attribute->param);
	kernel_param_unlock(mk->mod);
	return count;
}

ssize_t param_attr_store(struct module_attribute *mattr, struct module_kobject *mk, const char *buf,
			 size_t len)
{
	struct param_attribute *attribute = container_of(mattr, struct param_attribute, mattr);
	int err;

	if (!attribute->param->ops->set)
		return -EPERM;
	kernel_param_lock(mk->mod);
	if (param_check_unsafe(attribute->param))
		err = attribute->param->ops->set(buf, attribute->param);
	else
		err = -EPERM;
	kernel_param_unlock(mk->mod);
	if (!err)
		return (ssize_t)len;
	return err;
}

ssize_t module_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct module_attribute *attribute = container_of(attr, struct module_attribute, attr);

	if (!attribute->show)
		return -EIO;
	return attribute->show(attribute, to_module_kobject(kobj), buf);
}

ssize_t module_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t len)
{
	struct module_attribute *attribute = container_of(attr, struct module_attribute, attr);

	if (!attribute->store)
		return -EIO;
	return attribute->store(attribute, to_module_kobject(kobj), buf, len);
}

const struct sysfs_ops module_sysfs_ops = {
	.show = module_attr_show,
	.store = module_attr_store,
};

void module_kobj_release(struct kobject *kobj) { kfree(to_module_kobject(kobj)); }

const struct kobj_type module_ktype = {
	.release = module_kobj_release,
	.sysfs_ops = &module_sysfs_ops,
};

int uevent_filter(const struct kobject *kobj) { return kobj->ktype == &module_ktype; }

const struct kset_uevent_ops module_uevent_ops = {
	.filter = uevent_filter,
};

// Appends one file named name for kp to the module's group (not yet created in sysfs).
int add_sysfs_param(struct module_kobject *mk, const struct kernel_param *kp, const char *name)
{
	struct module_param_attrs *new_mp;
	struct attribute **new_attrs;
	unsigned int i;

	BUG_ON(!kp->perm);

	if (!mk->mp) {
		mk->mp = (struct module_param_attrs *)kzalloc(sizeof(*mk->mp), GFP_KERNEL);
		if (!mk->mp)
			return -ENOMEM;
		mk->mp->grp.name = "parameters";
		// The pointer array always ends with a NULL.
		mk->mp->grp.attrs = (struct attribute **)kzalloc(sizeof(mk->mp->grp.attrs[0]), GFP_KERNEL);
		if (!mk->mp->grp.attrs)
			return -ENOMEM;
	}

	new_mp = (struct module_param_attrs *)krealloc(
		mk->mp, sizeof(*mk->mp) + sizeof(mk->mp->attrs[0]) * (mk->mp->num + 1), GFP_KERNEL);
	if (!new_mp)
		return -ENOMEM;
	mk->mp = new_mp;

	new_attrs = (struct attribute **)krealloc(mk->mp->grp.attrs,
						  sizeof(mk->mp->grp.attrs[0]) * (mk->mp->num + 2), GFP_KERNEL);
	if (!new_attrs)
		return -ENOMEM;
	mk->mp->grp.attrs = new_attrs;

	struct param_attribute *pa = &mk->mp->attrs[mk->mp->num];
	memset(pa, 0, sizeof(*pa));
	pa->param = kp;
	pa->mattr.show = param_attr_show;
	// Only writable parameters take writes.
	pa->mattr.store = (kp->perm & 0222) ? param_attr_store : nullptr;
	pa->mattr.attr.name = name;
	pa->mattr.attr.mode = kp->perm;
	mk->mp->num++;

	// The records may have moved: point the group at each one again.
	for (i = 0; i < mk->mp->num; i++)
		mk->mp->grp.attrs[i] = &mk->mp->attrs[i].mattr.attr;
	mk->mp->grp.attrs[mk->mp->num] = nullptr;
	return 0;
}

} // namespace

extern "C" {

struct module_kobject *lookup_or_create_module_kobject(const char *name)
{
	struct module_kobject *mk;
	struct kobject *kobj;
	int err;

	kobj = kset_find_obj(module_kset, name);
	if (kobj)
		return to_module_kobject(kobj);

	mk = (struct module_kobject *)kzalloc(sizeof(*mk), GFP_KERNEL);
	if (!mk)
		return nullptr;

	mk->mod = nullptr;
	mk->kobj.kset = module_kset;
	err = kobject_init_and_add(&mk->kobj, &module_ktype, nullptr, "%s", name);
	if (err) {
		kobject_put(&mk->kobj);
		pr_crit("Adding module '%s' to sysfs failed (%d), the system may be unstable.\n", name, err);
		return nullptr;
	}

	// The caller holds a reference on either path.
	kobject_get(&mk->kobj);
	return mk;
}

int param_sysfs_init(void)
{
	module_kset = kset_create_and_add("module", &module_uevent_ops, nullptr);
	if (!module_kset) {
		printk(KERN_WARNING "%s (%d): error creating kset\n", __FILE__, __LINE__);
		return -ENOMEM;
	}
	return 0;
}

// One built-in parameter: its file under /sys/module/<component>/parameters.
static void __init kernel_add_sysfs_param(const char *name, const struct kernel_param *kparam,
					  unsigned int name_skip)
{
	struct module_kobject *mk;
	int err;

	mk = lookup_or_create_module_kobject(name);
	if (!mk)
		return;

	// The group is made again with the new file in it.
	if (mk->mp)
		sysfs_remove_group(&mk->kobj, &mk->mp->grp);

	err = add_sysfs_param(mk, kparam, kparam->name + name_skip);
	BUG_ON(err);
	err = sysfs_create_group(&mk->kobj, &mk->mp->grp);
	BUG_ON(err);
	kobject_uevent(&mk->kobj, KOBJ_ADD);
	kobject_put(&mk->kobj);
}

ssize_t __modver_version_show(struct module_attribute *mattr, struct module_kobject *, char *buf)
{
	const struct module_version_attribute *vattr =
		container_of(mattr, const struct module_version_attribute, mattr);
	return sysfs_emit(buf, "%s\n", vattr->version);
}

// The "version" file of each built-in component that declares one.
static void __init version_sysfs_builtin(void)
{
	for (const struct module_version_attribute *vattr = __start___modver;
	     vattr < __stop___modver; vattr++) {
		struct module_kobject *mk = lookup_or_create_module_kobject(vattr->module_name);
		if (!mk)
			continue;
		// The table is read-only data; sysfs only reads the attribute.
		int err = sysfs_create_file(&mk->kobj, &vattr->mattr.attr);
		WARN_ON_ONCE(err);
		kobject_uevent(&mk->kobj, KOBJ_ADD);
		kobject_put(&mk->kobj);
	}
}

int param_sysfs_builtin_init(void)
{
	char modname[MAX_MODULE_NAME_LEN];
	size_t name_len;

	if (!module_kset)
		return -ENOMEM;

	version_sysfs_builtin();

	for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++) {
		const char *dot;

		// A parameter of mode 0 has no file.
		if (kp->perm == 0)
			continue;
		dot = strchr(kp->name, '.');
		if (!dot) {
			// Core parameters live under "kernel".
			strscpy(modname, "kernel", sizeof(modname));
			name_len = 0;
		} else {
			name_len = (size_t)(dot - kp->name) + 1;
			strscpy(modname, kp->name, min(name_len, sizeof(modname)));
		}
		kernel_add_sysfs_param(modname, kp, (unsigned int)name_len);
	}
	return 0;
}

} // extern "C"

subsys_initcall(param_sysfs_init);
late_initcall(param_sysfs_builtin_init);
