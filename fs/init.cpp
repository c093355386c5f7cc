// File operations by name for start-up code: mount, chdir, chroot, owner and mode changes,
// access tests, stat, node and link creation, removal and time changes, and installing the
// first descriptors, all through the same VFS operations as the system calls.
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs_struct.h>
#include <orvex/init.h>
#include <orvex/init_syscalls.h>
#include <orvex/mount.h>
#include <orvex/sched.h>
#include <orvex/security.h>
#include <orvex/stat.h>
#include "attr.h"
#include "internal.h"
#include "mount.h"
#include "namei.h"

constexpr int AT_SYMLINK_NOFOLLOW = 0x100;

extern "C" int chmod_common(const struct path *path, umode_t mode);
extern "C" int chown_common(const struct path *path, uid_t user, gid_t group);

extern "C" {

int __init init_mount(const char *dev_name, const char *dir_name, const char *type_page,
		      unsigned long flags, void *data_page)
{
	struct path path;
	int ret = kern_path(dir_name, LOOKUP_FOLLOW_TRAILING, &path);

	if (ret)
		return ret;
	ret = path_mount(dev_name, &path, type_page, flags, data_page);
	path_put(&path);
	return ret;
}

int __init init_umount(const char *name, int flags)
{
	unsigned int lookup_flags = LOOKUP_MOUNTS_AT_END;
	struct path path;
	int ret;

	if (!(flags & UMOUNT_NOFOLLOW))
		lookup_flags |= LOOKUP_FOLLOW_TRAILING;
	ret = kern_path(name, lookup_flags, &path);
	if (ret)
		return ret;
	return path_umount(&path, flags);
}

// A directory the start-up task may enter.
static int __init chdir_target(const char *filename, struct path *path)
{
	int error = kern_path(filename, LOOKUP_FOLLOW_TRAILING | LOOKUP_REQUIRE_DIR, path);

	if (error)
		return error;
	error = inode_permission(path->mnt->mnt_idmap, path->dentry->d_inode, MAY_EXEC | MAY_FOR_CHDIR);
	if (error)
		path_put(path);
	return error;
}

int __init init_chdir(const char *filename)
{
	struct path path;
	int error = chdir_target(filename, &path);

	if (error)
		return error;
	set_fs_pwd(get_current()->fs, &path);
	path_put(&path);
	return 0;
}

int __init init_chroot(const char *filename)
{
	struct path path;
	int error = chdir_target(filename, &path);

	if (error)
		return error;
	error = -EPERM;
	if (ns_capable(current_cred()->user_ns, CAP_SYS_CHROOT))
		error = security_path_chroot(&path);
	if (!error)
		set_fs_root(get_current()->fs, &path);
	path_put(&path);
	return error;
}

int __init init_chown(const char *filename, uid_t user, gid_t group, int flags)
{
	unsigned int lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW_TRAILING;
	struct path path;
	int error = kern_path(filename, lookup_flags, &path);

	if (error)
		return error;
	error = mnt_want_write(path.mnt);
	if (!error) {
		error = chown_common(&path, user, group);
		mnt_drop_write(path.mnt);
	}
	path_put(&path);
	return error;
}

int __init init_chmod(const char *filename, umode_t mode)
{
	struct path path;
	int error = kern_path(filename, LOOKUP_FOLLOW_TRAILING, &path);

	if (error)
		return error;
	error = chmod_common(&path, mode);
	path_put(&path);
	return error;
}

int __init init_eaccess(const char *filename)
{
	struct path path;
	int error = kern_path(filename, LOOKUP_FOLLOW_TRAILING, &path);

	if (error)
		return error;
	error = inode_permission(path.mnt->mnt_idmap, path.dentry->d_inode, MAY_FOR_ACCESS);
	path_put(&path);
	return error;
}

int __init init_stat(const char *filename, struct kstat *stat, int flags)
{
	unsigned int lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW_TRAILING;
	struct path path;
	int error = kern_path(filename, lookup_flags, &path);

	if (error)
		return error;
	error = vfs_getattr(&path, stat, STATX_BASIC_STATS, (unsigned int)(flags | AT_NO_AUTOMOUNT));
	path_put(&path);
	return error;
}

int __init init_mknod(const char *filename, umode_t mode, unsigned int dev)
{
	struct dentry *dentry;
	struct path path;
	int error;

	if (S_ISFIFO(mode) || S_ISSOCK(mode))
		dev = 0;
	else if (!(S_ISBLK(mode) || S_ISCHR(mode)))
		return -EINVAL;
	dentry = kern_path_create(AT_FDCWD, filename, &path, 0);
	if (IS_ERR(dentry))
		return (int)PTR_ERR(dentry);
	mode = mode_strip_umask(path.dentry->d_inode, mode);
	error = security_path_mknod(&path, dentry, mode, dev);
	if (!error)
		error = vfs_mknod(path.mnt->mnt_idmap, path.dentry->d_inode, dentry, mode,
				  new_decode_dev(dev));
	done_path_create(&path, dentry);
	return error;
}

int __init init_link(const char *oldname, const char *newname)
{
	struct dentry *new_dentry;
	struct path old_path, new_path;
	int error = kern_path(oldname, 0, &old_path);

	if (error)
		return error;
	new_dentry = kern_path_create(AT_FDCWD, newname, &new_path, 0);
	error = (int)PTR_ERR(new_dentry);
	if (IS_ERR(new_dentry))
		goto out;
	error = -EXDEV;
	if (old_path.mnt != new_path.mnt)
		goto out_dput;
	error = may_linkat(new_path.mnt->mnt_idmap, &old_path);
	if (error)
		goto out_dput;
	error = security_path_link(old_path.dentry, &new_path, new_dentry);
	if (error)
		goto out_dput;
	error = vfs_link(old_path.dentry, new_path.mnt->mnt_idmap, new_path.dentry->d_inode,
			 new_dentry, nullptr);
out_dput:
	done_path_create(&new_path, new_dentry);
out:
	path_put(&old_path);
	return error;
}

int __init init_symlink(const char *oldname, const char *newname)
{
	struct path path;
	struct dentry *dentry = kern_path_create(AT_FDCWD, newname, &path, 0);
	int error;

	if (IS_ERR(dentry))
		return (int)PTR_ERR(dentry);
	error = security_path_symlink(&path, dentry, oldname);
	if (!error)
		error = vfs_symlink(path.mnt->mnt_idmap, path.dentry->d_inode, dentry, oldname);
	done_path_create(&path, dentry);
	return error;
}

int __init init_unlink(const char *pathname)
{
	return do_unlinkat(AT_FDCWD, getname_kernel(pathname));
}

int __init init_mkdir(const char *pathname, umode_t mode)
{
	struct path path;
	struct dentry *dentry = kern_path_create(AT_FDCWD, pathname, &path, LOOKUP_REQUIRE_DIR);
	int error;

	if (IS_ERR(dentry))
		return (int)PTR_ERR(dentry);
	mode = mode_strip_umask(path.dentry->d_inode, mode);
	error = security_path_mkdir(&path, dentry, mode);
	if (!error)
		error = vfs_mkdir(path.mnt->mnt_idmap, path.dentry->d_inode, dentry, mode);
	done_path_create(&path, dentry);
	return error;
}

int __init init_rmdir(const char *pathname)
{
	return do_rmdir(AT_FDCWD, getname_kernel(pathname));
}

int __init init_utimes(char *filename, struct timespec64 *ts)
{
	struct path path;
	int error = kern_path(filename, 0, &path);

	if (error)
		return error;
	error = vfs_utimes(&path, ts);
	path_put(&path);
	return error;
}

int __init init_dup(struct file *file)
{
	int fd = get_unused_fd_flags(0);

	if (fd < 0)
		return fd;
	fd_install((unsigned int)fd, get_file(file));
	return 0;
}

} // extern "C"
