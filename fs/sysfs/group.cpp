// sysfs attribute groups: sets of attributes created together, directly in the object's
// directory or in a named subdirectory, whose members a visibility callback can hide or
// re-mode per object.
#include "sysfs.h"
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/iattr.h>
#include <orvex/printk.h>

extern "C" {

static void remove_files(struct kernfs_node *parent, const struct attribute_group *grp)
{
	if (grp->attrs)
		for (struct attribute *const *attr = grp->attrs; *attr; attr++)
			kernfs_remove_by_name(parent, (*attr)->name);
	if (grp->bin_attrs)
		for (const struct bin_attribute *const *bin_attr = grp->bin_attrs; *bin_attr; bin_attr++)
			kernfs_remove_by_name(parent, (*bin_attr)->attr.name);
}

static umode_t checked_mode(const char *name, umode_t mode)
{
	constexpr umode_t allowed = 0664 | SYSFS_MODE_PREALLOC;
	if (mode & ~allowed) {
		WARN(1, KERN_WARNING "Attribute %s: Invalid permissions 0%o\n", name, mode);
		mode &= allowed;
	}
	return mode;
}

static int create_files(struct kernfs_node *parent, struct kobject *kobj, kuid_t uid, kgid_t gid,
		 const struct attribute_group *grp, bool update)
{
	int error = 0, i;

	if (grp->attrs) {
		struct attribute *const *attr;
		for (i = 0, attr = grp->attrs; *attr && !error; i++, attr++) {
			umode_t mode = (*attr)->mode;
			if (update)
				kernfs_remove_by_name(parent, (*attr)->name);
			if (grp->is_visible) {
				mode = grp->is_visible(kobj, *attr, i);
				mode &= (umode_t)~SYSFS_MODE_GROUP_INVISIBLE;
				if (!mode)
					continue;
			}
			mode = checked_mode((*attr)->name, mode);
			error = sysfs_add_file_mode_ns(parent, *attr, mode, uid, gid, nullptr);
		}
		if (error) {
			remove_files(parent, grp);
			return error;
		}
	}
	if (grp->bin_attrs) {
		const struct bin_attribute *const *bin_attr;
		for (i = 0, bin_attr = grp->bin_attrs; *bin_attr; i++, bin_attr++) {
			umode_t mode = (*bin_attr)->attr.mode;
			if (update)
				kernfs_remove_by_name(parent, (*bin_attr)->attr.name);
			if (grp->is_bin_visible) {
				mode = grp->is_bin_visible(kobj, *bin_attr, i);
				mode &= (umode_t)~SYSFS_MODE_GROUP_INVISIBLE;
				if (!mode)
					continue;
			}
			mode = checked_mode((*bin_attr)->attr.name, mode);
			error = sysfs_add_bin_file_mode_ns(parent, *bin_attr, mode, uid, gid, nullptr);
			if (error)
				break;
		}
		if (error)
			remove_files(parent, grp);
	}
	return error;
}

static umode_t group_dir_visibility(struct kobject *kobj, const struct attribute_group *grp)
{
	if (grp->attrs && grp->attrs[0] && grp->is_visible)
		return grp->is_visible(kobj, grp->attrs[0], 0);
	if (grp->bin_attrs && grp->bin_attrs[0] && grp->is_bin_visible)
		return grp->is_bin_visible(kobj, grp->bin_attrs[0], 0);
	return 0;
}

static int internal_create_group(struct kobject *kobj, bool update, const struct attribute_group *grp)
{
	struct kernfs_node *kn;
	kuid_t uid;
	kgid_t gid;

	if (WARN_ON(!kobj || (!update && !kobj->sd)))
		return -EINVAL;
	// Updating an object that is not in sysfs (any more) is silently refused.
	if (update && !kobj->sd)
		return -EINVAL;
	if (!grp->attrs && !grp->bin_attrs) {
		pr_debug("sysfs: (bin_)attrs not set by subsystem for group: %s/%s, skipping\n",
			 kobject_name(kobj), grp->name ? grp->name : "");
		return 0;
	}
	kobject_get_ownership(kobj, &uid, &gid);
	if (grp->name) {
		bool invisible = group_dir_visibility(kobj, grp) & SYSFS_MODE_GROUP_INVISIBLE;
		kn = nullptr;
		if (update) {
			kn = kernfs_find_and_get(kobj->sd, grp->name);
			if (!kn) {
				pr_debug("attr grp %s/%s not created yet\n", kobject_name(kobj), grp->name);
			} else if (invisible) {
				kernfs_put(kn);
				sysfs_remove_group(kobj, grp);
				return 0;
			}
		}
		if (!kn) {
			if (invisible)
				return 0;
			kn = kernfs_create_dir_ns(kobj->sd, grp->name, 0755, uid, gid,
						  kobj, nullptr);
			if (IS_ERR(kn)) {
				if (PTR_ERR(kn) == -EEXIST)
					sysfs_warn_dup(kobj->sd, grp->name);
				return (int)PTR_ERR(kn);
			}
			// This function's own reference, dropped below like the one found above.
			kernfs_get(kn);
		}
	} else {
		kn = kobj->sd;
		kernfs_get(kn);
	}
	int error = create_files(kn, kobj, uid, gid, grp, update);
	if (error && grp->name)
		kernfs_remove(kn);
	kernfs_put(kn);
	return error;
}

static int internal_create_groups(struct kobject *kobj, bool update, const struct attribute_group *const *groups)
{
	if (!groups)
		return 0;
	for (int i = 0; groups[i]; i++) {
		int error = internal_create_group(kobj, update, groups[i]);
		if (error) {
			while (--i >= 0)
				sysfs_remove_group(kobj, groups[i]);
			return error;
		}
	}
	return 0;
}

} // extern "C"

extern "C" {

int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp)
{
	return internal_create_group(kobj, false, grp);
}

int sysfs_update_group(struct kobject *kobj, const struct attribute_group *grp)
{
	return internal_create_group(kobj, true, grp);
}

int sysfs_create_groups(struct kobject *kobj, const struct attribute_group *const *groups)
{
	return internal_create_groups(kobj, false, groups);
}

int sysfs_update_groups(struct kobject *kobj, const struct attribute_group *const *groups)
{
	return internal_create_groups(kobj, true, groups);
}

void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp)
{
	struct kernfs_node *parent = kobj->sd;
	struct kernfs_node *kn;

	if (grp->name) {
		kn = kernfs_find_and_get(parent, grp->name);
		if (!kn) {
			pr_debug("sysfs group '%s' not found for kobject '%s'\n", grp->name, kobject_name(kobj));
			return;
		}
	} else {
		kn = parent;
		kernfs_get(kn);
	}
	remove_files(kn, grp);
	if (grp->name)
		kernfs_remove(kn);
	kernfs_put(kn);
}

void sysfs_remove_groups(struct kobject *kobj, const struct attribute_group *const *groups)
{
	if (!groups)
		return;
	for (int i = 0; groups[i]; i++)
		sysfs_remove_group(kobj, groups[i]);
}

int sysfs_merge_group(struct kobject *kobj, const struct attribute_group *grp)
{
	kuid_t uid;
	kgid_t gid;
	int error = 0, i;

	struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, grp->name);
	if (!parent)
		return -ENOENT;
	kobject_get_ownership(kobj, &uid, &gid);
	struct attribute *const *attr;
	for (i = 0, attr = grp->attrs; attr && *attr && !error; i++, attr++)
		error = sysfs_add_file_mode_ns(parent, *attr, (*attr)->mode, uid, gid, nullptr);
	if (error)
		while (--i >= 0)
			kernfs_remove_by_name(parent, grp->attrs[i]->name);
	kernfs_put(parent);
	return error;
}

void sysfs_unmerge_group(struct kobject *kobj, const struct attribute_group *grp)
{
	struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, grp->name);
	if (!parent)
		return;
	for (struct attribute *const *attr = grp->attrs; attr && *attr; attr++)
		kernfs_remove_by_name(parent, (*attr)->name);
	kernfs_put(parent);
}

} // extern "C"
