// sysfs links between objects. The target's directory is read under
// sysfs_symlink_target_lock, which its removal takes to clear it, and held by a reference
// while the link is made.
#include "sysfs.h"
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>

extern "C" {

// The target's directory with a reference, read where its removal clears it; NULL when
// the target is not (or no longer) in sysfs.
static struct kernfs_node *get_target_node(struct kobject *target_kobj)
{
	spin_guard guard(&sysfs_symlink_target_lock);
	kernfs_get(target_kobj->sd);
	return target_kobj->sd;
}

static int sysfs_do_create_link_sd(struct kernfs_node *parent, struct kobject *target_kobj, const char *name,
			    bool warn)
{
	struct kernfs_node *kn;

	if (WARN_ON(!name || !parent))
		return -EINVAL;
	struct kernfs_node *target = get_target_node(target_kobj);
	if (!target)
		return -ENOENT;
	kn = kernfs_create_link(parent, name, target);
	kernfs_put(target);
	if (!IS_ERR(kn))
		return 0;
	if (warn && PTR_ERR(kn) == -EEXIST)
		sysfs_warn_dup(parent, name);
	return (int)PTR_ERR(kn);
}

static int sysfs_do_create_link(struct kobject *kobj, struct kobject *target, const char *name, bool warn)
{
	struct kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
	if (!parent)
		return -EFAULT;
	return sysfs_do_create_link_sd(parent, target, name, warn);
}

// The tag of the target's directory, NULL when it has none.
static const void *target_ns(struct kobject *targ)
{
	spin_guard guard(&sysfs_symlink_target_lock);
	return targ->sd ? targ->sd->ns : nullptr;
}

} // extern "C"

extern "C" {

int sysfs_create_link_sd(struct kernfs_node *kn, struct kobject *target, const char *name)
{
	return sysfs_do_create_link_sd(kn, target, name, true);
}

int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name)
{
	return sysfs_do_create_link(kobj, target, name, true);
}

int sysfs_create_link_nowarn(struct kobject *kobj, struct kobject *target, const char *name)
{
	return sysfs_do_create_link(kobj, target, name, false);
}

void sysfs_remove_link(struct kobject *kobj, const char *name)
{
	struct kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
	kernfs_remove_by_name(parent, name);
}

void sysfs_delete_link(struct kobject *kobj, struct kobject *targ, const char *name)
{
	const void *ns = nullptr;
	if (kobj->sd && kernfs_ns_enabled(kobj->sd))
		ns = target_ns(targ);
	kernfs_remove_by_name_ns(kobj->sd, name, ns);
}

int sysfs_rename_link_ns(struct kobject *kobj, struct kobject *targ, const char *old, const char *new_,
			 const void *new_ns)
{
	struct kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
	const void *old_ns = targ->sd ? targ->sd->ns : nullptr;
	int result = -ENOENT;

	struct kernfs_node *kn = kernfs_find_and_get_ns(parent, old, old_ns);
	if (!kn)
		return result;
	result = -EINVAL;
	if (kernfs_type(kn) == KERNFS_LINK &&
	    static_cast<struct kobject *>(kn->symlink.target_kn->priv) == targ)
		result = kernfs_rename_ns(kn, parent, new_, new_ns);
	kernfs_put(kn);
	return result;
}

int sysfs_add_link_to_group(struct kobject *kobj, const char *group_name, struct kobject *target,
			    const char *link_name)
{
	struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, group_name);
	if (!parent)
		return -ENOENT;
	int error = sysfs_create_link_sd(parent, target, link_name);
	kernfs_put(parent);
	return error;
}

void sysfs_remove_link_from_group(struct kobject *kobj, const char *group_name, const char *link_name)
{
	struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, group_name);
	if (parent) {
		kernfs_remove_by_name(parent, link_name);
		kernfs_put(parent);
	}
}

int compat_only_sysfs_link_entry_to_kobj(struct kobject *kobj, struct kobject *target_kobj,
					 const char *target_name, const char *symlink_name)
{
	struct kernfs_node *target = get_target_node(target_kobj);
	if (!target)
		return -ENOENT;
	struct kernfs_node *entry = kernfs_find_and_get(target, target_name);
	kernfs_put(target);
	if (!entry)
		return -ENOENT;
	if (!symlink_name)
		symlink_name = target_name;
	struct kernfs_node *link = kernfs_create_link(kobj->sd, symlink_name, entry);
	if (PTR_ERR(link) == -EEXIST)
		sysfs_warn_dup(kobj->sd, symlink_name);
	kernfs_put(entry);
	return IS_ERR(link) ? (int)PTR_ERR(link) : 0;
}

} // extern "C"
