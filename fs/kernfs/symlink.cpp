// kernfs links: a node naming another node, and the relative path text it reads as.
#include "kernfs_internal.h"
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/libfs.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include "../namei.h"

extern "C" {

static int kernfs_get_target_path(struct kernfs_node *parent, struct kernfs_node *target, char *path)
{
	struct kernfs_node *base = parent, *kn;
	char *s = path;
	int len = 0;

	// Up from the link's directory to a common ancestor of the target.
	while (base->parent) {
		kn = target->parent;
		while (kn->parent && base != kn)
			kn = kn->parent;
		if (base == kn)
			break;
		if ((s - path) + 3 >= (long)KERNFS_PATH_MAX)
			return -ENAMETOOLONG;
		memcpy(s, "../", 3);
		s += 3;
		base = base->parent;
	}
	// Then down to the target.
	kn = target;
	while (kn->parent && kn != base) {
		len += (int)strlen(kn->name) + 1;
		kn = kn->parent;
	}
	if (len < 2)
		return -EINVAL;
	len--;
	if ((s - path) + len >= (long)KERNFS_PATH_MAX)
		return -ENAMETOOLONG;
	kn = target;
	while (kn->parent && kn != base) {
		int slen = (int)strlen(kn->name);
		len -= slen;
		memcpy(s + len, kn->name, (size_t)slen);
		if (len)
			s[--len] = '/';
		kn = kn->parent;
	}
	return 0;
}

static const char *kernfs_iop_get_link(struct dentry *dentry, struct inode *, struct delayed_call *done)
{
	if (!dentry)
		return (const char *)ERR_PTR(-ECHILD);
	char *body = static_cast<char *>(kzalloc(KERNFS_PATH_MAX, GFP_KERNEL));
	if (!body)
		return (const char *)ERR_PTR(-ENOMEM);
	struct kernfs_node *kn = kernfs_dentry_node(dentry);
	int error;
	{
		rwsem_read_guard guard(&kernfs_root(kn)->kernfs_rwsem);
		error = kernfs_get_target_path(kn->parent, kn->symlink.target_kn, body);
	}
	if (error < 0) {
		kfree(body);
		return (const char *)ERR_PTR(error);
	}
	set_delayed_call(done, kfree_link, body);
	return body;
}

} // extern "C"

extern "C" {

struct kernfs_node *kernfs_create_link(struct kernfs_node *parent, const char *name,
				       struct kernfs_node *target)
{
	kuid_t uid = { 0 };
	kgid_t gid = { 0 };
	if (target->iattr) {
		uid = target->iattr->ia_uid;
		gid = target->iattr->ia_gid;
	}
	struct kernfs_node *kn = kernfs_new_node(parent, name, S_IFLNK | 0777, uid, gid, KERNFS_LINK);
	if (!kn)
		return (struct kernfs_node *)ERR_PTR(-ENOMEM);
	if (kernfs_ns_enabled(parent))
		kn->ns = target->ns;
	kn->symlink.target_kn = target;
	kernfs_get(target);
	int error = kernfs_add_one(kn);
	if (!error)
		return kn;
	kernfs_put(kn);
	return (struct kernfs_node *)ERR_PTR(error);
}

const struct inode_operations kernfs_symlink_iops = [] {
	struct inode_operations o = {};
	o.get_link = kernfs_iop_get_link;
	o.permission = kernfs_iop_permission;
	o.setattr = kernfs_iop_setattr;
	o.getattr = kernfs_iop_getattr;
	o.listxattr = kernfs_iop_listxattr;
	return o;
}();

} // extern "C"
