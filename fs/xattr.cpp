// Extended attributes: names resolved to their filesystem's handler by prefix, the
// permission rules of each name space, the security hooks, change reports, the twelve
// system calls (the two ACL names go to the ACL layer), and simple_xattrs, the in-memory
// store of memory-backed filesystems.
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/dcache.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/filelock.h>
#include <orvex/file.h>
#include <orvex/fsnotify_backend.h>
#include <orvex/mount.h>
#include <orvex/posix_acl.h>
#include <orvex/security.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/syscalls.h>
#include <orvex/uaccess.h>
#include <orvex/xattr.h>
#include <uapi/capability.h>
#include "attr.h"
#include "internal.h"
#include "namei.h"

constexpr unsigned short IOP_XATTR_FLAG = IOP_XATTR;

static bool has_prefix(const char *name, const char *prefix)
{
	return !strncmp(name, prefix, strlen(prefix));
}

static bool is_posix_acl_xattr(const char *name)
{
	return !strcmp(name, XATTR_NAME_POSIX_ACL_ACCESS) || !strcmp(name, XATTR_NAME_POSIX_ACL_DEFAULT);
}

static const struct xattr_handler *xattr_resolve_name(struct inode *inode, const char **name)
{
	const struct xattr_handler *const *handlers = inode->i_sb->s_xattr;
	const struct xattr_handler *handler;

	// An inode that could not be read keeps no attributes: -EIO.
	if (!(inode->i_opflags & IOP_XATTR_FLAG))
		return (const struct xattr_handler *)ERR_PTR(is_bad_inode(inode) ? -EIO : -EOPNOTSUPP);
	if (!handlers)
		return (const struct xattr_handler *)ERR_PTR(-EOPNOTSUPP);
	for (; (handler = *handlers); handlers++) {
		const char *n = xattr_prefix(handler);
		size_t len = strlen(n);
		if (strncmp(*name, n, len))
			continue;
		const char *rest = *name + len;
		if (handler->prefix ? *rest : !*rest) {
			*name = rest;
			return handler;
		}
		// The name is exactly a prefix: it names no attribute.
		if (!*rest)
			return (const struct xattr_handler *)ERR_PTR(-EINVAL);
	}
	return (const struct xattr_handler *)ERR_PTR(-EOPNOTSUPP);
}

extern "C" {

const char *xattr_full_name(const struct xattr_handler *handler, const char *name)
{
	return name - strlen(xattr_prefix(handler));
}

int may_write_xattr(struct mnt_idmap *idmap, struct inode *inode)
{
	struct user_namespace *ns = inode->i_sb->s_user_ns;

	if (inode->i_flags & (S_IMMUTABLE | S_APPEND))
		return -EPERM;
	if (!vfsuid_valid(make_vfsuid(idmap, ns, inode->i_uid)) ||
	    !vfsgid_valid(make_vfsgid(idmap, ns, inode->i_gid)))
		return -EPERM;
	return 0;
}

int xattr_supports_user_prefix(struct inode *inode)
{
	const struct xattr_handler *const *handlers = inode->i_sb->s_xattr;

	if (!(inode->i_opflags & IOP_XATTR_FLAG))
		return is_bad_inode(inode) ? -EIO : -EOPNOTSUPP;
	if (!handlers)
		return -EOPNOTSUPP;
	for (; *handlers; handlers++)
		if (!strncmp(xattr_prefix(*handlers), XATTR_USER_PREFIX, 5))
			return 0;
	return -EOPNOTSUPP;
}

} // extern "C"

static int xattr_permission(struct mnt_idmap *idmap, struct inode *inode, const char *name, int mask)
{
	if (mask & MAY_WRITE) {
		int ret = may_write_xattr(idmap, inode);
		if (ret)
			return ret;
	}
	// The filesystem and the security modules decide for their own names.
	if (has_prefix(name, XATTR_SECURITY_PREFIX) || has_prefix(name, XATTR_SYSTEM_PREFIX))
		return 0;
	if (has_prefix(name, XATTR_TRUSTED_PREFIX)) {
		if (!capable(CAP_SYS_ADMIN))
			return (mask & MAY_WRITE) ? -EPERM : -ENODATA;
		return 0;
	}
	if (has_prefix(name, XATTR_USER_PREFIX)) {
		if (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode))
			return (mask & MAY_WRITE) ? -EPERM : -ENODATA;
		if (S_ISDIR(inode->i_mode) && (inode->i_mode & S_ISVTX) && (mask & MAY_WRITE) &&
		    !inode_owner_or_capable(idmap, inode))
			return -EPERM;
	}
	return inode_permission(idmap, inode, mask);
}

static void fsnotify_xattr(struct dentry *dentry) { fsnotify_dentry_event(dentry, FS_ATTRIB); }

extern "C" {

int __vfs_setxattr(struct mnt_idmap *idmap, struct dentry *dentry, struct inode *inode,
		   const char *name, const void *value, size_t size, int flags)
{
	if (is_posix_acl_xattr(name))
		return -EOPNOTSUPP;
	const struct xattr_handler *handler = xattr_resolve_name(inode, &name);
	if (IS_ERR(handler))
		return (int)PTR_ERR(handler);
	if (!handler->set)
		return -EOPNOTSUPP;
	if (size == 0)
		value = ""; // an empty value, not a removal
	return handler->set(handler, idmap, dentry, inode, name, value, size, flags);
}

int __vfs_setxattr_noperm(struct mnt_idmap *idmap, struct dentry *dentry, const char *name,
			  const void *value, size_t size, int flags)
{
	struct inode *inode = dentry->d_inode;
	int error = -EAGAIN;
	bool issec = has_prefix(name, XATTR_SECURITY_PREFIX);

	if (issec)
		inode->i_flags &= ~S_NOSEC;
	if (inode->i_opflags & IOP_XATTR_FLAG) {
		error = __vfs_setxattr(idmap, dentry, inode, name, value, size, flags);
		if (!error) {
			fsnotify_xattr(dentry);
			security_inode_post_setxattr(dentry, name, value, size, flags);
			return 0;
		}
		if (error != -EAGAIN)
			return error;
	} else if (is_bad_inode(inode)) {
		return -EIO;
	}
	if (issec) {
		const char *suffix = name + strlen(XATTR_SECURITY_PREFIX);
		error = security_inode_setsecurity(inode, suffix, value, size, flags);
		if (!error)
			fsnotify_xattr(dentry);
		return error;
	}
	return -EOPNOTSUPP;
}

int __vfs_setxattr_locked(struct mnt_idmap *idmap, struct dentry *dentry, const char *name,
			  const void *value, size_t size, int flags, struct inode **delegated_inode)
{
	struct inode *inode = dentry->d_inode;
	int error = xattr_permission(idmap, inode, name, MAY_WRITE);

	if (error)
		return error;
	error = security_inode_setxattr(idmap, dentry, name, value, size, flags);
	if (error)
		return error;
	error = try_break_deleg(inode, delegated_inode);
	if (error)
		return error;
	return __vfs_setxattr_noperm(idmap, dentry, name, value, size, flags);
}

int vfs_setxattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name,
		 const void *value, size_t size, int flags)
{
	struct inode *inode = dentry->d_inode;
	const void *orig = value;
	struct inode *delegated_inode = nullptr;
	int error;

	// File capabilities are checked, and stored in the form the filesystem's namespace needs.
	if (size && !strcmp(name, XATTR_NAME_CAPS)) {
		error = cap_convert_nscap(idmap, dentry, &value, size);
		if (error < 0)
			return error;
		size = (size_t)error;
	}
retry_deleg:
	inode_lock(inode);
	error = __vfs_setxattr_locked(idmap, dentry, name, value, size, flags, &delegated_inode);
	inode_unlock(inode);
	// A delegation is waited for with the inode unlocked, then the change retried.
	if (delegated_inode) {
		error = break_deleg_wait(&delegated_inode);
		if (!error)
			goto retry_deleg;
	}
	if (value != orig)
		kfree(value);
	return error;
}

int xattr_getsecurity(struct mnt_idmap *idmap, struct inode *inode, const char *name, void *value,
		      size_t size)
{
	void *buffer = nullptr;
	ssize_t len;

	if (!value || !size)
		return security_inode_getsecurity(idmap, inode, name, nullptr, false);
	len = security_inode_getsecurity(idmap, inode, name, &buffer, true);
	if (len < 0)
		return (int)len;
	if ((size_t)len > size)
		len = -ERANGE;
	else
		memcpy(value, buffer, (size_t)len);
	kfree(buffer);
	return (int)len;
}

ssize_t __vfs_getxattr(struct dentry *dentry, struct inode *inode, const char *name, void *value,
		       size_t size)
{
	if (is_posix_acl_xattr(name))
		return -EOPNOTSUPP;
	const struct xattr_handler *handler = xattr_resolve_name(inode, &name);
	if (IS_ERR(handler))
		return PTR_ERR(handler);
	if (!handler->get)
		return -EOPNOTSUPP;
	return handler->get(handler, dentry, inode, name, value, size);
}

ssize_t vfs_getxattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name,
		     void *value, size_t size)
{
	struct inode *inode = dentry->d_inode;
	int error = xattr_permission(idmap, inode, name, MAY_READ);

	if (error)
		return error;
	error = security_inode_getxattr(dentry, name);
	if (error)
		return error;
	if (has_prefix(name, XATTR_SECURITY_PREFIX)) {
		int ret = xattr_getsecurity(idmap, inode, name + strlen(XATTR_SECURITY_PREFIX), value, size);
		if (ret != -EOPNOTSUPP)
			return ret;
	}
	return __vfs_getxattr(dentry, inode, name, value, size);
}

ssize_t vfs_getxattr_alloc(struct mnt_idmap *idmap, struct dentry *dentry, const char *name,
			   char **xattr_value, size_t xattr_size, gfp_t flags)
{
	struct inode *inode = dentry->d_inode;
	char *value = *xattr_value;
	int error = xattr_permission(idmap, inode, name, MAY_READ);

	if (error)
		return error;
	const struct xattr_handler *handler = xattr_resolve_name(inode, &name);
	if (IS_ERR(handler))
		return PTR_ERR(handler);
	if (!handler->get)
		return -EOPNOTSUPP;
	error = handler->get(handler, dentry, inode, name, nullptr, 0);
	if (error < 0)
		return error;
	if (!value || (size_t)error > xattr_size) {
		value = (char *)krealloc(*xattr_value, (size_t)error + 1, flags);
		if (!value)
			return -ENOMEM;
		memset(value, 0, (size_t)error + 1);
	}
	error = handler->get(handler, dentry, inode, name, value, (size_t)error);
	*xattr_value = value;
	return error;
}

ssize_t vfs_listxattr(struct dentry *dentry, char *list, size_t size)
{
	struct inode *inode = dentry->d_inode;
	ssize_t error = security_inode_listxattr(dentry);

	if (error)
		return error;
	if (inode->i_op->listxattr)
		return inode->i_op->listxattr(dentry, list, size);
	error = security_inode_listsecurity(inode, list, size);
	if (size && (size_t)error > size)
		error = -ERANGE;
	return error;
}

int __vfs_removexattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name)
{
	struct inode *inode = dentry->d_inode;

	if (is_posix_acl_xattr(name))
		return -EOPNOTSUPP;
	const struct xattr_handler *handler = xattr_resolve_name(inode, &name);
	if (IS_ERR(handler))
		return (int)PTR_ERR(handler);
	if (!handler->set)
		return -EOPNOTSUPP;
	return handler->set(handler, idmap, dentry, inode, name, nullptr, 0, XATTR_REPLACE);
}

int __vfs_removexattr_locked(struct mnt_idmap *idmap, struct dentry *dentry, const char *name,
			     struct inode **delegated_inode)
{
	struct inode *inode = dentry->d_inode;
	int error = xattr_permission(idmap, inode, name, MAY_WRITE);

	if (error)
		return error;
	error = security_inode_removexattr(idmap, dentry, name);
	if (error)
		return error;
	error = try_break_deleg(inode, delegated_inode);
	if (error)
		return error;
	error = __vfs_removexattr(idmap, dentry, name);
	if (error)
		return error;
	fsnotify_xattr(dentry);
	security_inode_post_removexattr(dentry, name);
	return 0;
}

int vfs_removexattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name)
{
	struct inode *inode = dentry->d_inode;
	struct inode *delegated_inode = nullptr;
	int error;

retry_deleg:
	inode_lock(inode);
	error = __vfs_removexattr_locked(idmap, dentry, name, &delegated_inode);
	inode_unlock(inode);
	if (delegated_inode) {
		error = break_deleg_wait(&delegated_inode);
		if (!error)
			goto retry_deleg;
	}
	return error;
}

int xattr_list_one(char **buffer, ssize_t *remaining_size, const char *name)
{
	size_t len = strlen(name) + 1;

	if (*buffer) {
		if ((size_t)*remaining_size < len)
			return -ERANGE;
		memcpy(*buffer, name, len);
		*buffer += len;
	}
	*remaining_size -= (ssize_t)len;
	return 0;
}

ssize_t generic_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size)
{
	const struct xattr_handler *const *handlers = dentry->d_sb->s_xattr;
	ssize_t remaining = (ssize_t)buffer_size;
	int err = 0;

	for (const struct xattr_handler *h; handlers && (h = *handlers); handlers++) {
		if (!h->name || (h->list && !h->list(dentry)))
			continue;
		err = xattr_list_one(&buffer, &remaining, h->name);
		if (err)
			return err;
	}
	return (ssize_t)buffer_size - remaining;
}

} // extern "C"

// ---- The system calls ----

namespace {

struct xattr_name {
	char name[XATTR_NAME_MAX + 1];
};

struct xattr_ctx {
	const void *cvalue;
	void *value;
	void *kvalue;
	size_t size;
	struct xattr_name *kname;
	unsigned int flags;
};

int copy_xattr_name(struct xattr_name *kname, const char *uname)
{
	long ret = strncpy_from_user(kname->name, uname, sizeof(kname->name));
	if (ret < 0)
		return (int)ret;
	if (ret == 0 || ret == (long)sizeof(kname->name))
		return -ERANGE;
	return 0;
}

int setxattr_copy(const char *name, struct xattr_ctx *ctx)
{
	if (ctx->flags & ~(XATTR_CREATE | XATTR_REPLACE))
		return -EINVAL;
	int error = copy_xattr_name(ctx->kname, name);
	if (error)
		return error;
	if (ctx->size) {
		if (ctx->size > XATTR_SIZE_MAX)
			return -E2BIG;
		ctx->kvalue = vmemdup_user(ctx->cvalue, ctx->size);
		if (IS_ERR(ctx->kvalue)) {
			error = (int)PTR_ERR(ctx->kvalue);
			ctx->kvalue = nullptr;
		}
	}
	return error;
}

int do_setxattr(struct mnt_idmap *idmap, struct dentry *d, struct xattr_ctx *ctx)
{
	if (is_posix_acl_xattr(ctx->kname->name))
		return do_set_acl(idmap, d, ctx->kname->name, ctx->kvalue, ctx->size);
	return vfs_setxattr(idmap, d, ctx->kname->name, ctx->kvalue, ctx->size, (int)ctx->flags);
}

ssize_t do_getxattr(struct mnt_idmap *idmap, struct dentry *d, struct xattr_ctx *ctx)
{
	ssize_t error;
	char *kname = ctx->kname->name;

	if (ctx->size) {
		if (ctx->size > XATTR_SIZE_MAX)
			ctx->size = XATTR_SIZE_MAX;
		ctx->kvalue = kvzalloc(ctx->size, GFP_KERNEL);
		if (!ctx->kvalue)
			return -ENOMEM;
	}
	if (is_posix_acl_xattr(kname))
		error = do_get_acl(idmap, d, kname, ctx->kvalue, ctx->size);
	else
		error = vfs_getxattr(idmap, d, kname, ctx->kvalue, ctx->size);
	if (error > 0) {
		if (ctx->size && copy_to_user(ctx->value, ctx->kvalue, (size_t)error))
			error = -EFAULT;
	} else if (error == -ERANGE && ctx->size >= XATTR_SIZE_MAX) {
		// The value does not fit even the largest buffer.
		error = -E2BIG;
	}
	return error;
}

ssize_t listxattr_body(struct dentry *d, char *list, size_t size)
{
	ssize_t error;
	char *klist = nullptr;

	if (size) {
		if (size > XATTR_LIST_MAX)
			size = XATTR_LIST_MAX;
		klist = (char *)kvmalloc(size, GFP_KERNEL);
		if (!klist)
			return -ENOMEM;
	}
	error = vfs_listxattr(d, klist, size);
	if (error > 0) {
		if (size && copy_to_user(list, klist, (size_t)error))
			error = -EFAULT;
	} else if (error == -ERANGE && size >= XATTR_LIST_MAX) {
		error = -E2BIG;
	}
	kvfree(klist);
	return error;
}

int removexattr_body(struct mnt_idmap *idmap, struct dentry *d, const char *name)
{
	if (is_posix_acl_xattr(name))
		return vfs_remove_acl(idmap, d, name);
	return vfs_removexattr(idmap, d, name);
}

bool estale_retry(long error, unsigned int *flags)
{
	if (error != -ESTALE || (*flags & LOOKUP_REVALIDATE))
		return false;
	*flags |= LOOKUP_REVALIDATE;
	return true;
}

long path_setxattr(const char *pathname, const char *name, const void *value, size_t size,
		   int flags, unsigned int lookup_flags)
{
	struct xattr_name kname;
	struct xattr_ctx ctx = { value, nullptr, nullptr, size, &kname, (unsigned int)flags };
	struct path path;
	int error = setxattr_copy(name, &ctx);

	if (error)
		goto out;
	do {
		error = user_path_at(AT_FDCWD, pathname, lookup_flags, &path);
		if (error)
			break;
		error = mnt_want_write(path.mnt);
		if (!error) {
			error = do_setxattr(path.mnt->mnt_idmap, path.dentry, &ctx);
			mnt_drop_write(path.mnt);
		}
		path_put(&path);
	} while (estale_retry(error, &lookup_flags));
out:
	kvfree(ctx.kvalue);
	return error;
}

long path_getxattr(const char *pathname, const char *name, void *value, size_t size,
		   unsigned int lookup_flags)
{
	struct xattr_name kname;
	struct path path;
	ssize_t error;

	do {
		struct xattr_ctx ctx = { nullptr, value, nullptr, size, &kname, 0 };
		error = user_path_at(AT_FDCWD, pathname, lookup_flags, &path);
		if (error)
			return error;
		error = copy_xattr_name(&kname, name);
		if (!error)
			error = do_getxattr(path.mnt->mnt_idmap, path.dentry, &ctx);
		kvfree(ctx.kvalue);
		path_put(&path);
	} while (estale_retry(error, &lookup_flags));
	return error;
}

long path_listxattr(const char *pathname, char *list, size_t size, unsigned int lookup_flags)
{
	struct path path;
	ssize_t error;

	do {
		error = user_path_at(AT_FDCWD, pathname, lookup_flags, &path);
		if (error)
			return error;
		error = listxattr_body(path.dentry, list, size);
		path_put(&path);
	} while (estale_retry(error, &lookup_flags));
	return error;
}

long path_removexattr(const char *pathname, const char *name, unsigned int lookup_flags)
{
	struct xattr_name kname;
	struct path path;
	int error = copy_xattr_name(&kname, name);

	if (error)
		return error;
	do {
		error = user_path_at(AT_FDCWD, pathname, lookup_flags, &path);
		if (error)
			return error;
		error = mnt_want_write(path.mnt);
		if (!error) {
			error = removexattr_body(path.mnt->mnt_idmap, path.dentry, kname.name);
			mnt_drop_write(path.mnt);
		}
		path_put(&path);
	} while (estale_retry(error, &lookup_flags));
	return error;
}

} // namespace

SYSCALL_DEFINE5(setxattr, const char *, pathname, const char *, name, const void *, value,
		size_t, size, int, flags)
{
	return path_setxattr(pathname, name, value, size, flags, LOOKUP_FOLLOW_TRAILING);
}

SYSCALL_DEFINE5(lsetxattr, const char *, pathname, const char *, name, const void *, value,
		size_t, size, int, flags)
{
	return path_setxattr(pathname, name, value, size, flags, 0);
}

SYSCALL_DEFINE5(fsetxattr, int, fd, const char *, name, const void *, value, size_t, size, int,
		flags)
{
	struct fd f = fdget((unsigned int)fd);
	if (fd_empty(f))
		return -EBADF;
	struct file *file = fd_file(f);
	struct xattr_name kname;
	struct xattr_ctx ctx = { value, nullptr, nullptr, size, &kname, (unsigned int)flags };
	int error = setxattr_copy(name, &ctx);
	if (!error) {
		error = mnt_want_write(file->f_path.mnt);
		if (!error) {
			error = do_setxattr(file->f_path.mnt->mnt_idmap, file->f_path.dentry, &ctx);
			mnt_drop_write(file->f_path.mnt);
		}
	}
	kvfree(ctx.kvalue);
	fdput(f);
	return error;
}

SYSCALL_DEFINE4(getxattr, const char *, pathname, const char *, name, void *, value, size_t, size)
{
	return path_getxattr(pathname, name, value, size, LOOKUP_FOLLOW_TRAILING);
}

SYSCALL_DEFINE4(lgetxattr, const char *, pathname, const char *, name, void *, value, size_t, size)
{
	return path_getxattr(pathname, name, value, size, 0);
}

SYSCALL_DEFINE4(fgetxattr, int, fd, const char *, name, void *, value, size_t, size)
{
	struct fd f = fdget((unsigned int)fd);
	if (fd_empty(f))
		return -EBADF;
	struct xattr_name kname;
	struct xattr_ctx ctx = { nullptr, value, nullptr, size, &kname, 0 };
	ssize_t error = copy_xattr_name(&kname, name);
	if (!error)
		error = do_getxattr(fd_file(f)->f_path.mnt->mnt_idmap, fd_file(f)->f_path.dentry, &ctx);
	kvfree(ctx.kvalue);
	fdput(f);
	return error;
}

SYSCALL_DEFINE3(listxattr, const char *, pathname, char *, list, size_t, size)
{
	return path_listxattr(pathname, list, size, LOOKUP_FOLLOW_TRAILING);
}

SYSCALL_DEFINE3(llistxattr, const char *, pathname, char *, list, size_t, size)
{
	return path_listxattr(pathname, list, size, 0);
}

SYSCALL_DEFINE3(flistxattr, int, fd, char *, list, size_t, size)
{
	struct fd f = fdget((unsigned int)fd);
	if (fd_empty(f))
		return -EBADF;
	ssize_t error = listxattr_body(fd_file(f)->f_path.dentry, list, size);
	fdput(f);
	return error;
}

SYSCALL_DEFINE2(removexattr, const char *, pathname, const char *, name)
{
	return path_removexattr(pathname, name, LOOKUP_FOLLOW_TRAILING);
}

SYSCALL_DEFINE2(lremovexattr, const char *, pathname, const char *, name)
{
	return path_removexattr(pathname, name, 0);
}

SYSCALL_DEFINE2(fremovexattr, int, fd, const char *, name)
{
	struct fd f = fdget((unsigned int)fd);
	if (fd_empty(f))
		return -EBADF;
	struct file *file = fd_file(f);
	struct xattr_name kname;
	int error = copy_xattr_name(&kname, name);
	if (!error) {
		error = mnt_want_write(file->f_path.mnt);
		if (!error) {
			error = removexattr_body(file->f_path.mnt->mnt_idmap, file->f_path.dentry, kname.name);
			mnt_drop_write(file->f_path.mnt);
		}
	}
	fdput(f);
	return error;
}

// ---- The in-memory store ----

extern "C" {

void simple_xattrs_init(struct simple_xattrs *xattrs)
{
	xattrs->rb_root = RB_ROOT;
	rwlock_init(&xattrs->lock);
}

size_t simple_xattr_space(const char *name, size_t size)
{
	return sizeof(struct simple_xattr) + size + strlen(name);
}

struct simple_xattr *simple_xattr_alloc(const void *value, size_t size)
{
	if (size > ~(size_t)0 - sizeof(struct simple_xattr))
		return nullptr;
	auto *x = (struct simple_xattr *)kvmalloc(sizeof(struct simple_xattr) + size, GFP_KERNEL_ACCOUNT);
	if (!x)
		return nullptr;
	x->name = nullptr;
	x->size = size;
	memcpy(x->value, value, size);
	return x;
}

void simple_xattr_free(struct simple_xattr *xattr)
{
	if (xattr)
		kfree(xattr->name);
	kvfree(xattr);
}

} // extern "C"

// A key greater than an entry's name lies to its left.
static int rbtree_simple_xattr_cmp(const char *key, const struct simple_xattr *x)
{
	return strcmp(x->name, key);
}

extern "C" {

int simple_xattr_get(struct simple_xattrs *xattrs, const char *name, void *buffer, size_t size)
	__no_lock_analysis
{
	int ret = -ENODATA;

	read_lock(&xattrs->lock);
	for (struct rb_node *n = xattrs->rb_root.rb_node; n;) {
		auto *x = rb_entry(n, struct simple_xattr, rb_node);
		int c = rbtree_simple_xattr_cmp(name, x);
		if (c < 0) {
			n = n->rb_left;
		} else if (c > 0) {
			n = n->rb_right;
		} else {
			ret = (int)x->size;
			if (buffer) {
				if (size < x->size)
					ret = -ERANGE;
				else
					memcpy(buffer, x->value, x->size);
			}
			break;
		}
	}
	read_unlock(&xattrs->lock);
	return ret;
}

struct simple_xattr *simple_xattr_set(struct simple_xattrs *xattrs, const char *name,
				      const void *value, size_t size, int flags) __no_lock_analysis
{
	struct simple_xattr *old_xattr = nullptr, *new_xattr = nullptr;
	struct rb_node *parent = nullptr, **rbp;
	int err = 0;

	// Allocation happens outside the lock.
	if (value) {
		new_xattr = simple_xattr_alloc(value, size);
		if (!new_xattr)
			return (struct simple_xattr *)ERR_PTR(-ENOMEM);
		new_xattr->name = kstrdup(name, GFP_KERNEL_ACCOUNT);
		if (!new_xattr->name) {
			simple_xattr_free(new_xattr);
			return (struct simple_xattr *)ERR_PTR(-ENOMEM);
		}
	}
	write_lock(&xattrs->lock);
	rbp = &xattrs->rb_root.rb_node;
	while (*rbp) {
		parent = *rbp;
		auto *x = rb_entry(parent, struct simple_xattr, rb_node);
		int c = rbtree_simple_xattr_cmp(name, x);
		if (c < 0) {
			rbp = &(*rbp)->rb_left;
		} else if (c > 0) {
			rbp = &(*rbp)->rb_right;
		} else {
			old_xattr = x;
			break;
		}
	}
	if (old_xattr) {
		if (flags & XATTR_CREATE) {
			err = -EEXIST;
			goto out_unlock;
		}
		if (new_xattr)
			rb_replace_node(&old_xattr->rb_node, &new_xattr->rb_node, &xattrs->rb_root);
		else
			rb_erase(&old_xattr->rb_node, &xattrs->rb_root);
	} else {
		if (flags & XATTR_REPLACE) {
			err = -ENODATA;
			goto out_unlock;
		}
		if (new_xattr) {
			rb_link_node(&new_xattr->rb_node, parent, rbp);
			rb_insert_color(&new_xattr->rb_node, &xattrs->rb_root);
		}
	}
out_unlock:
	write_unlock(&xattrs->lock);
	if (err) {
		simple_xattr_free(new_xattr);
		return (struct simple_xattr *)ERR_PTR(err);
	}
	return old_xattr;
}

void simple_xattr_add(struct simple_xattrs *xattrs, struct simple_xattr *new_xattr)
	__no_lock_analysis
{
	struct rb_node *parent = nullptr, **rbp;

	write_lock(&xattrs->lock);
	rbp = &xattrs->rb_root.rb_node;
	while (*rbp) {
		parent = *rbp;
		if (rbtree_simple_xattr_cmp(new_xattr->name, rb_entry(parent, struct simple_xattr, rb_node)) < 0)
			rbp = &(*rbp)->rb_left;
		else
			rbp = &(*rbp)->rb_right;
	}
	rb_link_node(&new_xattr->rb_node, parent, rbp);
	rb_insert_color(&new_xattr->rb_node, &xattrs->rb_root);
	write_unlock(&xattrs->lock);
}

ssize_t simple_xattr_list(struct inode *inode, struct simple_xattrs *xattrs, char *buffer,
			  size_t size) __no_lock_analysis
{
	bool trusted = capable(CAP_SYS_ADMIN);
	ssize_t remaining = (ssize_t)size;
	int err = posix_acl_listxattr(inode, &buffer, &remaining);

	if (err)
		return err;
	err = security_inode_listsecurity(inode, buffer, (size_t)remaining);
	if (err < 0)
		return err;
	if (buffer) {
		if (remaining < err)
			return -ERANGE;
		buffer += err;
	}
	remaining -= err;

	read_lock(&xattrs->lock);
	for (struct rb_node *n = rb_first(&xattrs->rb_root); n; n = rb_next(n)) {
		auto *x = rb_entry(n, struct simple_xattr, rb_node);
		if (!trusted && has_prefix(x->name, XATTR_TRUSTED_PREFIX))
			continue;
		// A security module lists its own label.
		if (has_prefix(x->name, XATTR_SECURITY_PREFIX) &&
		    security_ismaclabel(x->name + strlen(XATTR_SECURITY_PREFIX)))
			continue;
		err = xattr_list_one(&buffer, &remaining, x->name);
		if (err)
			break;
	}
	read_unlock(&xattrs->lock);
	return err ? err : (ssize_t)size - remaining;
}

void simple_xattrs_free(struct simple_xattrs *xattrs, size_t *freed_space)
{
	if (freed_space)
		*freed_space = 0;
	struct rb_node *n = rb_first(&xattrs->rb_root);
	while (n) {
		struct rb_node *next = rb_next(n);
		auto *x = rb_entry(n, struct simple_xattr, rb_node);
		rb_erase(n, &xattrs->rb_root);
		if (freed_space)
			*freed_space += simple_xattr_space(x->name, x->size);
		simple_xattr_free(x);
		n = next;
	}
}

} // extern "C"
