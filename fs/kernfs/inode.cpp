// kernfs inodes and node attributes: the inode of a node in a superblock, refreshed from the
// node on every permission check; owners, times and extended attributes kept on the node so
// that they survive the inode's eviction.
#include "kernfs_internal.h"
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/iattr.h>
#include <orvex/libfs.h>
#include <orvex/slab.h>
#include <orvex/stat.h>
#include <orvex/string.h>
#include <orvex/timekeeping.h>
#include "../attr.h"
#include "../namei.h"
#include <orvex/cred.h>
#include <orvex/xattr.h>

extern "C" {

static constinit DEFINE_MUTEX(iattr_mutex);

static struct kernfs_iattrs *__kernfs_iattrs(struct kernfs_node *kn, bool alloc)
{
	mutex_guard guard(&iattr_mutex);
	if (kn->iattr || !alloc)
		return kn->iattr;
	auto *a = static_cast<struct kernfs_iattrs *>(kmem_cache_zalloc(kernfs_iattrs_cache, GFP_KERNEL));
	if (!a)
		return nullptr;
	INIT_LIST_HEAD(&a->xattrs);
	mutex_init(&a->xattr_lock);
	atomic_set(&a->nr_user_xattrs, 0);
	atomic_set(&a->user_xattr_size, 0);
	ktime_get_real_ts64(&a->ia_atime);
	a->ia_mtime = a->ia_atime;
	a->ia_ctime = a->ia_atime;
	kn->iattr = a;
	return a;
}

static void kernfs_refresh_inode(struct kernfs_node *kn, struct inode *inode)
{
	struct kernfs_iattrs *attrs = kn->iattr;

	inode->i_mode = kn->mode;
	if (attrs) {
		inode->i_uid = attrs->ia_uid;
		inode->i_gid = attrs->ia_gid;
		inode_set_atime_to_ts(inode, attrs->ia_atime);
		inode_set_mtime_to_ts(inode, attrs->ia_mtime);
		inode_set_ctime_to_ts(inode, attrs->ia_ctime);
	}
	if (kernfs_type(kn) == KERNFS_DIR)
		set_nlink(inode, (unsigned int)kn->dir.subdirs + 2);
}

static void kernfs_init_inode(struct kernfs_node *kn, struct inode *inode)
{
	kernfs_get(kn);
	inode->i_private = kn;
	// Attribute data never goes through the page cache; the address space tracks mappings.
	struct address_space *mapping = kernfs_inode_mapping(inode);
	mapping->host = inode;
	mapping->a_ops = &ram_aops;
	inode->i_mapping = mapping;
	inode->i_op = &kernfs_iops;
	inode->i_generation = 1;
	inode->i_mode = kn->mode;
	simple_inode_init_ts(inode);
	kernfs_refresh_inode(kn, inode);
	switch (kernfs_type(kn)) {
	case KERNFS_DIR:
		inode->i_op = &kernfs_dir_iops;
		inode->i_fop = &kernfs_dir_fops;
		if (kn->flags & KERNFS_EMPTY_DIR)
			make_empty_dir_inode(inode);
		break;
	case KERNFS_FILE:
		inode->i_size = kn->attr.size;
		inode->i_fop = &kernfs_file_fops;
		break;
	case KERNFS_LINK:
		inode->i_op = &kernfs_symlink_iops;
		break;
	default:
		BUG();
	}
	unlock_new_inode(inode);
}

static struct kernfs_xattr *xattr_find(struct kernfs_iattrs *attrs, const char *name)
{
	struct kernfs_xattr *x;
	list_for_each_entry(x, &attrs->xattrs, list)
		if (!strcmp(x->name, name))
			return x;
	return nullptr;
}

static void xattr_free(struct kernfs_xattr *x)
{
	kfree(x->name);
	kfree(x);
}

// Sets (value non-NULL) or removes (value NULL) name; *old_size gets the size of the value
// replaced or removed, -1 when there was none. XATTR_CREATE refuses an existing name with
// -EEXIST, XATTR_REPLACE a missing one with -ENODATA. Caller holds xattr_lock.
static int xattr_store(struct kernfs_iattrs *attrs, const char *name, const void *value, size_t size,
		       int flags, long *old_size)
{
	struct kernfs_xattr *old = xattr_find(attrs, name);
	*old_size = old ? (long)old->size : -1;
	if (old && (flags & XATTR_CREATE))
		return -EEXIST;
	if (!old && (flags & XATTR_REPLACE))
		return -ENODATA;
	if (!value) {
		if (!old)
			return -ENODATA;
		list_del(&old->list);
		xattr_free(old);
		return 0;
	}
	auto *x = static_cast<struct kernfs_xattr *>(kmalloc(sizeof(struct kernfs_xattr) + size, GFP_KERNEL));
	if (!x)
		return -ENOMEM;
	x->name = kstrdup(name, GFP_KERNEL);
	if (!x->name) {
		kfree(x);
		return -ENOMEM;
	}
	x->size = size;
	memcpy(x->value, value, size);
	if (old) {
		list_replace(&old->list, &x->list);
		xattr_free(old);
	} else {
		list_add_tail(&x->list, &attrs->xattrs);
	}
	return 0;
}

} // extern "C"

extern "C" {

struct kmem_cache *kernfs_iattrs_cache;

struct kernfs_iattrs *kernfs_iattrs_noalloc(struct kernfs_node *kn) { return __kernfs_iattrs(kn, false); }

void kernfs_put_iattrs(struct kernfs_iattrs *attrs)
{
	struct kernfs_xattr *x, *n;
	list_for_each_entry_safe(x, n, &attrs->xattrs, list)
		xattr_free(x);
	kmem_cache_free(kernfs_iattrs_cache, attrs);
}

int __kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr)
{
	struct kernfs_iattrs *attrs = __kernfs_iattrs(kn, true);
	if (!attrs)
		return -ENOMEM;
	unsigned int valid = iattr->ia_valid;
	if (valid & ATTR_UID)
		attrs->ia_uid = iattr->ia_uid;
	if (valid & ATTR_GID)
		attrs->ia_gid = iattr->ia_gid;
	if (valid & ATTR_ATIME)
		attrs->ia_atime = iattr->ia_atime;
	if (valid & ATTR_MTIME)
		attrs->ia_mtime = iattr->ia_mtime;
	if (valid & ATTR_CTIME)
		attrs->ia_ctime = iattr->ia_ctime;
	if (valid & ATTR_MODE)
		kn->mode = iattr->ia_mode;
	return 0;
}

int kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr)
{
	rwsem_write_guard guard(&kernfs_root(kn)->kernfs_iattr_rwsem);
	return __kernfs_setattr(kn, iattr);
}

struct inode *kernfs_get_inode(struct super_block *sb, struct kernfs_node *kn)
{
	struct inode *inode = iget_locked(sb, (unsigned long)kn->id);
	if (inode && (inode->i_state & I_NEW))
		kernfs_init_inode(kn, inode);
	return inode;
}

void kernfs_evict_inode(struct inode *inode)
{
	struct kernfs_node *kn = static_cast<struct kernfs_node *>(inode->i_private);
	clear_inode(inode);
	kernfs_put(kn);
}

int kernfs_iop_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	if (mask & MAY_NONBLOCKING)
		return -ECHILD;
	struct kernfs_node *kn = static_cast<struct kernfs_node *>(inode->i_private);
	rwsem_read_guard guard(&kernfs_root(kn)->kernfs_iattr_rwsem);
	kernfs_refresh_inode(kn, inode);
	return generic_permission(idmap, inode, mask);
}

int kernfs_iop_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat,
		       u32 request_mask, unsigned int)
{
	struct inode *inode = d_inode(path->dentry);
	struct kernfs_node *kn = static_cast<struct kernfs_node *>(inode->i_private);
	rwsem_read_guard guard(&kernfs_root(kn)->kernfs_iattr_rwsem);
	kernfs_refresh_inode(kn, inode);
	generic_fillattr(idmap, request_mask, inode, stat);
	return 0;
}

// Owner, mode and times go to the node, where they outlive the inode; a size is ignored.
int kernfs_iop_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *iattr)
{
	struct inode *inode = d_inode(dentry);
	struct kernfs_node *kn = static_cast<struct kernfs_node *>(inode->i_private);
	if (!kn)
		return -EINVAL;
	rwsem_write_guard guard(&kernfs_root(kn)->kernfs_iattr_rwsem);
	int error = setattr_prepare(idmap, dentry, iattr);
	if (error)
		return error;
	error = __kernfs_setattr(kn, iattr);
	if (error)
		return error;
	setattr_copy(idmap, inode, iattr);
	return 0;
}

// The names of the node's extended attributes, each with its terminating zero; "trusted."
// names only for a caller with CAP_SYS_ADMIN. With size 0 the length the list needs.
ssize_t kernfs_iop_listxattr(struct dentry *dentry, char *buf, size_t size)
{
	struct kernfs_node *kn = static_cast<struct kernfs_node *>(d_inode(dentry)->i_private);
	struct kernfs_iattrs *attrs = __kernfs_iattrs(kn, true);
	if (!attrs)
		return -ENOMEM;
	bool trusted = capable(CAP_SYS_ADMIN);
	size_t total = 0;
	mutex_guard guard(&attrs->xattr_lock);
	struct kernfs_xattr *x;
	list_for_each_entry(x, &attrs->xattrs, list) {
		if (!trusted && !strncmp(x->name, XATTR_TRUSTED_PREFIX, sizeof(XATTR_TRUSTED_PREFIX) - 1))
			continue;
		size_t len = strlen(x->name) + 1;
		if (size) {
			if (total + len > size)
				return -ERANGE;
			memcpy(buf + total, x->name, len);
		}
		total += len;
	}
	return (ssize_t)total;
}

ssize_t kernfs_xattr_get(struct kernfs_node *kn, const char *name, void *value, size_t size)
{
	struct kernfs_iattrs *attrs = kernfs_iattrs_noalloc(kn);
	if (!attrs)
		return -ENODATA;
	mutex_guard guard(&attrs->xattr_lock);
	struct kernfs_xattr *x = xattr_find(attrs, name);
	if (!x)
		return -ENODATA;
	if (size) {
		if (size < x->size)
			return -ERANGE;
		memcpy(value, x->value, x->size);
	}
	return (ssize_t)x->size;
}

int kernfs_xattr_set(struct kernfs_node *kn, const char *name, const void *value, size_t size, int flags)
{
	struct kernfs_iattrs *attrs = __kernfs_iattrs(kn, true);
	if (!attrs)
		return -ENOMEM;
	long old_size;
	mutex_guard guard(&attrs->xattr_lock);
	return xattr_store(attrs, name, value, size, flags, &old_size);
}

int kernfs_user_xattr_set(struct kernfs_node *kn, const char *name, const void *value, size_t size,
			  int flags)
{
	if (!(kernfs_root(kn)->flags & KERNFS_ROOT_SUPPORT_USER_XATTR))
		return -EOPNOTSUPP;
	struct kernfs_iattrs *attrs = __kernfs_iattrs(kn, true);
	if (!attrs)
		return -ENOMEM;
	// The check and the store happen under the attribute lock, so concurrent setters cannot
	// both slip under a limit; replacing a value counts only the size it adds.
	mutex_guard guard(&attrs->xattr_lock);
	struct kernfs_xattr *old = xattr_find(attrs, name);
	long old_size;
	if (!value) {
		int ret = xattr_store(attrs, name, nullptr, 0, flags, &old_size);
		if (!ret) {
			atomic_sub((int)old_size, &attrs->user_xattr_size);
			atomic_dec(&attrs->nr_user_xattrs);
		}
		return ret;
	}
	int nr = atomic_read(&attrs->nr_user_xattrs) + (old ? 0 : 1);
	long total = atomic_read(&attrs->user_xattr_size) + (long)size - (old ? (long)old->size : 0);
	if (nr > KERNFS_MAX_USER_XATTRS || total > KERNFS_USER_XATTR_SIZE_LIMIT)
		return -ENOSPC;
	int ret = xattr_store(attrs, name, value, size, flags, &old_size);
	if (ret)
		return ret;
	atomic_set(&attrs->nr_user_xattrs, nr);
	atomic_set(&attrs->user_xattr_size, (int)total);
	return 0;
}

// The handlers behind the extended-attribute calls: "trusted." and "security." without
// limits, "user." within the per-node limits where the hierarchy allows them at all.
static int kernfs_vfs_xattr_get(const struct xattr_handler *handler, struct dentry *,
				struct inode *inode, const char *suffix, void *value, size_t size)
{
	auto *kn = static_cast<struct kernfs_node *>(inode->i_private);
	return (int)kernfs_xattr_get(kn, xattr_full_name(handler, suffix), value, size);
}

static int kernfs_vfs_xattr_set(const struct xattr_handler *handler, struct mnt_idmap *,
				struct dentry *, struct inode *inode, const char *suffix,
				const void *value, size_t size, int flags)
{
	auto *kn = static_cast<struct kernfs_node *>(inode->i_private);
	return kernfs_xattr_set(kn, xattr_full_name(handler, suffix), value, size, flags);
}

static int kernfs_vfs_user_xattr_set(const struct xattr_handler *handler, struct mnt_idmap *,
				     struct dentry *, struct inode *inode, const char *suffix,
				     const void *value, size_t size, int flags)
{
	auto *kn = static_cast<struct kernfs_node *>(inode->i_private);
	return kernfs_user_xattr_set(kn, xattr_full_name(handler, suffix), value, size, flags);
}

static constinit const struct xattr_handler kernfs_trusted_xattr_handler = {
	.prefix = XATTR_TRUSTED_PREFIX,
	.get = kernfs_vfs_xattr_get,
	.set = kernfs_vfs_xattr_set,
};

static constinit const struct xattr_handler kernfs_security_xattr_handler = {
	.prefix = XATTR_SECURITY_PREFIX,
	.get = kernfs_vfs_xattr_get,
	.set = kernfs_vfs_xattr_set,
};

static constinit const struct xattr_handler kernfs_user_xattr_handler = {
	.prefix = XATTR_USER_PREFIX,
	.get = kernfs_vfs_xattr_get,
	.set = kernfs_vfs_user_xattr_set,
};

constinit const struct xattr_handler *const kernfs_xattr_handlers[] = {
	&kernfs_trusted_xattr_handler,
	&kernfs_security_xattr_handler,
	&kernfs_user_xattr_handler,
	nullptr,
};

const struct inode_operations kernfs_iops = [] {
	struct inode_operations o = {};
	o.permission = kernfs_iop_permission;
	o.setattr = kernfs_iop_setattr;
	o.getattr = kernfs_iop_getattr;
	o.listxattr = kernfs_iop_listxattr;
	return o;
}();

} // extern "C"
