// The stat family: one internal record, kstat, filled through the filesystem's getattr or
// generic_fillattr, copied out in the statx, 64-bit, compatible and old layouts with their
// overflow rules; readlink; and the byte counters of an inode.
#define pr_fmt(fmt) "VFS: " fmt
#include <orvex/bug.h>
#include <orvex/cred.h>
#include <orvex/dcache.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/kdev_t.h>
#include <orvex/libfs.h>
#include <orvex/mount.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/security.h>
#include <orvex/spinlock.h>
#include <orvex/stat.h>
#include <orvex/string.h>
#include <orvex/syscalls.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>
#include "internal.h"
#include "mount.h"
#include "namei.h"

constexpr int AT_SYMLINK_NOFOLLOW = 0x100;

extern "C" {

void generic_fillattr(struct mnt_idmap *idmap, u32 request_mask, struct inode *inode,
		      struct kstat *stat)
{
	struct user_namespace *ns = inode->i_sb->s_user_ns;
	vfsuid_t vfsuid = make_vfsuid(idmap, ns, inode->i_uid);
	vfsgid_t vfsgid = make_vfsgid(idmap, ns, inode->i_gid);

	stat->dev = inode->i_sb->s_dev;
	stat->ino = inode->i_ino;
	stat->mode = inode->i_mode;
	stat->nlink = inode->i_nlink;
	stat->uid = KUIDT_INIT(vfsuid.val);
	stat->gid = KGIDT_INIT(vfsgid.val);
	stat->rdev = inode->i_rdev;
	stat->size = inode->i_size;
	stat->atime = inode_get_atime(inode);
	stat->mtime = inode_get_mtime(inode);
	stat->ctime = inode_get_ctime(inode);
	stat->blksize = 1u << inode->i_blkbits;
	stat->blocks = inode->i_blocks;
	if ((request_mask & STATX_CHANGE_COOKIE) && (inode->i_sb->s_flags & SB_I_VERSION)) {
		stat->result_mask |= STATX_CHANGE_COOKIE;
		stat->change_cookie = inode_query_iversion(inode);
	}
}

void generic_fill_statx_attr(struct inode *inode, struct kstat *stat)
{
	if (inode->i_flags & S_IMMUTABLE)
		stat->attributes |= STATX_ATTR_IMMUTABLE;
	if (inode->i_flags & S_APPEND)
		stat->attributes |= STATX_ATTR_APPEND;
	stat->attributes_mask |= STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
}

void generic_fill_statx_atomic_writes(struct kstat *stat, unsigned int unit_min,
				      unsigned int unit_max)
{
	stat->result_mask |= STATX_WRITE_ATOMIC;
	stat->attributes_mask |= STATX_ATTR_WRITE_ATOMIC;
	if (unit_min) {
		stat->atomic_write_unit_min = unit_min;
		stat->atomic_write_unit_max = unit_max;
		stat->atomic_write_segments_max = 1;
		stat->attributes |= STATX_ATTR_WRITE_ATOMIC;
	}
}

int vfs_getattr_nosec(const struct path *path, struct kstat *stat, u32 request_mask,
		      unsigned int query_flags)
{
	struct inode *inode = d_inode(path->dentry);

	memset(stat, 0, sizeof(*stat));
	stat->result_mask |= STATX_BASIC_STATS;
	if (inode->i_sb->s_flags & SB_NOATIME)
		stat->result_mask &= ~STATX_ATIME;
	if (inode->i_flags & S_AUTOMOUNT)
		stat->attributes |= STATX_ATTR_AUTOMOUNT;
	if (inode->i_flags & S_DAX)
		stat->attributes |= STATX_ATTR_DAX;
	stat->attributes_mask |= STATX_ATTR_AUTOMOUNT | STATX_ATTR_DAX;
	query_flags &= AT_STATX_SYNC_TYPE | AT_GETATTR_NOSEC;
	if (inode->i_op->getattr)
		return inode->i_op->getattr(path->mnt->mnt_idmap, path, stat, request_mask, query_flags);
	generic_fillattr(path->mnt->mnt_idmap, request_mask, inode, stat);
	return 0;
}

int vfs_getattr(const struct path *path, struct kstat *stat, u32 request_mask,
		unsigned int query_flags)
{
	if (WARN_ON_ONCE(query_flags & AT_GETATTR_NOSEC))
		return -EPERM;
	int retval = security_inode_getattr(path);
	if (retval)
		return retval;
	return vfs_getattr_nosec(path, stat, request_mask, query_flags);
}

} // extern "C"

static int vfs_statx_path(const struct path *path, int, struct kstat *stat, u32 request_mask)
{
	int error = vfs_getattr(path, stat, request_mask, 0);
	struct mount *mnt = real_mount(path->mnt);

	if (request_mask & STATX_MNT_ID_UNIQUE) {
		stat->mnt_id = mnt->mnt_id_unique;
		stat->result_mask |= STATX_MNT_ID_UNIQUE;
	} else {
		stat->mnt_id = (u64)mnt->mnt_id;
		stat->result_mask |= STATX_MNT_ID;
	}
	if (path->mnt->mnt_root == path->dentry)
		stat->attributes |= STATX_ATTR_MOUNT_ROOT;
	stat->attributes_mask |= STATX_ATTR_MOUNT_ROOT;
	return error;
}

static unsigned int getname_statx_lookup_flags(int flags)
{
	unsigned int lookup_flags = 0;

	if (!(flags & AT_SYMLINK_NOFOLLOW))
		lookup_flags |= LOOKUP_FOLLOW_TRAILING;
	if (!(flags & AT_NO_AUTOMOUNT))
		lookup_flags |= LOOKUP_FORCE_AUTOMOUNT;
	if (flags & AT_EMPTY_PATH)
		lookup_flags |= LOOKUP_ALLOW_EMPTY;
	return lookup_flags;
}

static int vfs_statx(int dfd, struct filename *filename, int flags, struct kstat *stat,
		     u32 request_mask)
{
	unsigned int lookup_flags = getname_statx_lookup_flags(flags);
	struct path path;
	int error;

	if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_EMPTY_PATH | AT_STATX_SYNC_TYPE))
		return -EINVAL;
retry:
	error = filename_lookup(dfd, filename, lookup_flags, &path, nullptr);
	if (error)
		return error;
	error = vfs_statx_path(&path, flags, stat, request_mask);
	path_put(&path);
	if (error == -ESTALE && !(lookup_flags & LOOKUP_REVALIDATE)) {
		lookup_flags |= LOOKUP_REVALIDATE;
		goto retry;
	}
	return error;
}

// Whether a user name is absent or empty (a fault counts as not empty).
static bool empty_user_name(const char *name)
{
	char c;

	if (!name)
		return true;
	if (copy_from_user(&c, name, 1))
		return false;
	return c == 0;
}

extern "C" {

int vfs_fstat(int fd, struct kstat *stat)
{
	struct fd f = fdget_raw((unsigned int)fd);

	if (fd_empty(f))
		return -EBADF;
	int error = vfs_getattr(&fd_file(f)->f_path, stat, STATX_BASIC_STATS, 0);
	fdput(f);
	return error;
}

int vfs_fstatat(int dfd, const char *filename, struct kstat *stat, int flags)
{
	if (flags == AT_EMPTY_PATH && dfd >= 0 && empty_user_name(filename))
		return vfs_fstat(dfd, stat);
	struct filename *name = getname_flags(filename, (int)getname_statx_lookup_flags(flags));
	if (IS_ERR(name))
		return (int)PTR_ERR(name);
	int ret = vfs_statx(dfd, name, flags | AT_NO_AUTOMOUNT, stat, STATX_BASIC_STATS);
	putname(name);
	return ret;
}

} // extern "C"

// Ids as the caller's namespace sees them, and the 16-bit forms with the overflow ids.
static u32 caller_uid(kuid_t uid)
{
	return from_kuid(current_cred()->user_ns, uid);
}
static u32 caller_gid(kgid_t gid)
{
	return from_kgid(current_cred()->user_ns, gid);
}
static u32 munged_uid(kuid_t uid)
{
	u32 v = caller_uid(uid);
	return v == (u32)-1 ? (u32)overflowuid : v;
}
static u32 munged_gid(kgid_t gid)
{
	u32 v = caller_gid(gid);
	return v == (u32)-1 ? (u32)overflowgid : v;
}
static u16 high2lowuid(u32 uid) { return uid > 65535 ? (u16)overflowuid : (u16)uid; }
static u16 high2lowgid(u32 gid) { return gid > 65535 ? (u16)overflowgid : (u16)gid; }

extern "C" {

int cp_new_stat(struct kstat *stat, struct orvex_stat *statbuf)
{
	struct orvex_stat tmp;

	memset(&tmp, 0, sizeof(tmp));
	tmp.st_dev = new_encode_dev(stat->dev);
	tmp.st_ino = stat->ino;
	tmp.st_nlink = stat->nlink;
	tmp.st_mode = stat->mode;
	tmp.st_uid = munged_uid(stat->uid);
	tmp.st_gid = munged_gid(stat->gid);
	tmp.st_rdev = new_encode_dev(stat->rdev);
	tmp.st_size = stat->size;
	tmp.st_atime = (u64)stat->atime.tv_sec;
	tmp.st_mtime = (u64)stat->mtime.tv_sec;
	tmp.st_ctime = (u64)stat->ctime.tv_sec;
	tmp.st_atime_nsec = (u64)stat->atime.tv_nsec;
	tmp.st_mtime_nsec = (u64)stat->mtime.tv_nsec;
	tmp.st_ctime_nsec = (u64)stat->ctime.tv_nsec;
	tmp.st_blocks = (s64)stat->blocks;
	tmp.st_blksize = stat->blksize;
	return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

int cp_compat_stat(struct kstat *stat, struct compat_stat *ubuf)
{
	struct compat_stat tmp;

	if (stat->ino > 0xffffffffULL || stat->nlink > 0xffff || stat->size >= (1LL << 31))
		return -EOVERFLOW;
	memset(&tmp, 0, sizeof(tmp));
	tmp.st_dev = new_encode_dev(stat->dev);
	tmp.st_ino = (u32)stat->ino;
	tmp.st_mode = stat->mode;
	tmp.st_nlink = (u16)stat->nlink;
	tmp.st_uid = high2lowuid(munged_uid(stat->uid));
	tmp.st_gid = high2lowgid(munged_gid(stat->gid));
	tmp.st_rdev = new_encode_dev(stat->rdev);
	tmp.st_size = (u32)stat->size;
	tmp.st_atime = (u32)stat->atime.tv_sec;
	tmp.st_atime_nsec = (u32)stat->atime.tv_nsec;
	tmp.st_mtime = (u32)stat->mtime.tv_sec;
	tmp.st_mtime_nsec = (u32)stat->mtime.tv_nsec;
	tmp.st_ctime = (u32)stat->ctime.tv_sec;
	tmp.st_ctime_nsec = (u32)stat->ctime.tv_nsec;
	tmp.st_blocks = (u32)stat->blocks;
	tmp.st_blksize = stat->blksize;
	return copy_to_user(ubuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

// Uses of the old record left to warn about.
static constinit int old_stat_warnings = 5;

int cp_old_stat(struct kstat *stat, struct __old_kernel_stat *statbuf)
{
	struct __old_kernel_stat tmp;

	if (old_stat_warnings > 0) {
		old_stat_warnings--;
		pr_warn("Warning: %s using old stat() call. Recompile your binary.\n",
			get_current()->comm);
	} else if (old_stat_warnings < 0) {
		old_stat_warnings = 0;
	}
	if (stat->ino > 0xffff || stat->nlink > 0xffff)
		return -EOVERFLOW;
	memset(&tmp, 0, sizeof(tmp));
	tmp.st_dev = old_encode_dev(stat->dev);
	tmp.st_ino = (u16)stat->ino;
	tmp.st_mode = stat->mode;
	tmp.st_nlink = (u16)stat->nlink;
	tmp.st_uid = high2lowuid(munged_uid(stat->uid));
	tmp.st_gid = high2lowgid(munged_gid(stat->gid));
	tmp.st_rdev = old_encode_dev(stat->rdev);
	tmp.st_size = (u32)stat->size;
	tmp.st_atime = (u32)stat->atime.tv_sec;
	tmp.st_mtime = (u32)stat->mtime.tv_sec;
	tmp.st_ctime = (u32)stat->ctime.tv_sec;
	return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

int cp_statx(const struct kstat *stat, struct statx *buffer)
{
	struct statx tmp;

	memset(&tmp, 0, sizeof(tmp));
	// Internal-only bits never reach user space.
	tmp.stx_mask = stat->result_mask & ~STATX_CHANGE_COOKIE;
	tmp.stx_blksize = stat->blksize;
	tmp.stx_attributes = stat->attributes & ~STATX_ATTR_CHANGE_MONOTONIC;
	tmp.stx_nlink = stat->nlink;
	tmp.stx_uid = munged_uid(stat->uid);
	tmp.stx_gid = munged_gid(stat->gid);
	tmp.stx_mode = stat->mode;
	tmp.stx_ino = stat->ino;
	tmp.stx_size = (u64)stat->size;
	tmp.stx_blocks = stat->blocks;
	tmp.stx_attributes_mask = stat->attributes_mask;
	tmp.stx_atime = { stat->atime.tv_sec, (u32)stat->atime.tv_nsec, 0 };
	tmp.stx_btime = { stat->btime.tv_sec, (u32)stat->btime.tv_nsec, 0 };
	tmp.stx_ctime = { stat->ctime.tv_sec, (u32)stat->ctime.tv_nsec, 0 };
	tmp.stx_mtime = { stat->mtime.tv_sec, (u32)stat->mtime.tv_nsec, 0 };
	tmp.stx_rdev_major = (u32)stat->rdev >> 20;
	tmp.stx_rdev_minor = (u32)stat->rdev & 0xfffff;
	tmp.stx_dev_major = (u32)stat->dev >> 20;
	tmp.stx_dev_minor = (u32)stat->dev & 0xfffff;
	tmp.stx_mnt_id = stat->mnt_id;
	tmp.stx_dio_mem_align = stat->dio_mem_align;
	tmp.stx_dio_offset_align = stat->dio_offset_align;
	tmp.stx_subvol = stat->subvol;
	tmp.stx_atomic_write_unit_min = stat->atomic_write_unit_min;
	tmp.stx_atomic_write_unit_max = stat->atomic_write_unit_max;
	tmp.stx_atomic_write_segments_max = stat->atomic_write_segments_max;
	return copy_to_user(buffer, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

} // extern "C"

static int statx_check(int flags, unsigned int mask)
{
	if (mask & STATX__RESERVED)
		return -EINVAL;
	if ((flags & AT_STATX_SYNC_TYPE) == AT_STATX_SYNC_TYPE)
		return -EINVAL;
	return 0;
}

static int do_statx(int dfd, struct filename *filename, int flags, unsigned int mask,
		    struct statx *buffer)
{
	struct kstat stat;
	int error = statx_check(flags, mask);

	if (error)
		return error;
	error = vfs_statx(dfd, filename, flags, &stat, mask & ~STATX_CHANGE_COOKIE);
	return error ? error : cp_statx(&stat, buffer);
}

static int do_statx_fd(int fd, int flags, unsigned int mask, struct statx *buffer)
{
	struct kstat stat;
	int error = statx_check(flags, mask);

	if (error)
		return error;
	struct fd f = fdget_raw((unsigned int)fd);
	if (fd_empty(f))
		return -EBADF;
	error = vfs_statx_path(&fd_file(f)->f_path, flags, &stat, mask & ~STATX_CHANGE_COOKIE);
	fdput(f);
	return error ? error : cp_statx(&stat, buffer);
}

SYSCALL_DEFINE5(statx, int, dfd, const char *, filename, unsigned int, flags, unsigned int, mask,
		struct statx *, buffer)
{
	int lflags = (int)flags & ~(AT_NO_AUTOMOUNT | AT_STATX_SYNC_TYPE);

	if (lflags == AT_EMPTY_PATH && dfd >= 0 && empty_user_name(filename))
		return do_statx_fd(dfd, (int)flags & ~AT_NO_AUTOMOUNT, mask, buffer);
	struct filename *name = getname_flags(filename, (int)getname_statx_lookup_flags((int)flags));
	if (IS_ERR(name))
		return PTR_ERR(name);
	int ret = do_statx(dfd, name, (int)flags, mask, buffer);
	putname(name);
	return ret;
}

SYSCALL_DEFINE2(newstat, const char *, filename, struct orvex_stat *, statbuf)
{
	struct kstat stat;
	int error = vfs_fstatat(AT_FDCWD, filename, &stat, 0);

	return error ? error : cp_new_stat(&stat, statbuf);
}

SYSCALL_DEFINE2(newlstat, const char *, filename, struct orvex_stat *, statbuf)
{
	struct kstat stat;
	int error = vfs_fstatat(AT_FDCWD, filename, &stat, AT_SYMLINK_NOFOLLOW);

	return error ? error : cp_new_stat(&stat, statbuf);
}

SYSCALL_DEFINE4(newfstatat, int, dfd, const char *, filename, struct orvex_stat *, statbuf, int,
		flag)
{
	struct kstat stat;
	int error = vfs_fstatat(dfd, filename, &stat, flag);

	return error ? error : cp_new_stat(&stat, statbuf);
}

SYSCALL_DEFINE2(newfstat, unsigned int, fd, struct orvex_stat *, statbuf)
{
	struct kstat stat;
	int error = vfs_fstat((int)fd, &stat);

	return error ? error : cp_new_stat(&stat, statbuf);
}

static int do_readlinkat(int dfd, const char *pathname, char *buf, int bufsiz)
{
	struct path path;
	struct filename *name;
	unsigned int lookup_flags = 0;
	int error;

	if (bufsiz <= 0)
		return -EINVAL;
	name = getname_flags(pathname, LOOKUP_ALLOW_EMPTY);
retry:
	error = filename_lookup(dfd, name, lookup_flags, &path, nullptr);
	if (unlikely(error)) {
		putname(name);
		return error;
	}
	// An empty name with nothing to read names no link.
	struct inode *inode = path.dentry->d_inode;
	if (__d_entry_type(path.dentry) == DCACHE_SYMLINK_TYPE || inode->i_op->readlink) {
		error = security_inode_readlink(path.dentry);
		if (!error) {
			touch_atime(&path);
			error = vfs_readlink(path.dentry, buf, bufsiz);
		}
	} else {
		error = (name->name[0] == '\0') ? -ENOENT : -EINVAL;
	}
	path_put(&path);
	if (error == -ESTALE && !(lookup_flags & LOOKUP_REVALIDATE)) {
		lookup_flags |= LOOKUP_REVALIDATE;
		goto retry;
	}
	putname(name);
	return error;
}

SYSCALL_DEFINE4(readlinkat, int, dfd, const char *, pathname, char *, buf, int, bufsiz)
{
	return do_readlinkat(dfd, pathname, buf, bufsiz);
}

SYSCALL_DEFINE3(readlink, const char *, path, char *, buf, int, bufsiz)
{
	return do_readlinkat(AT_FDCWD, path, buf, bufsiz);
}

extern "C" {

void __inode_add_bytes(struct inode *inode, loff_t bytes)
{
	inode->i_blocks += (u64)(bytes >> 9);
	bytes &= 511;
	inode->i_bytes += (unsigned short)bytes;
	if (inode->i_bytes >= 512) {
		inode->i_blocks++;
		inode->i_bytes -= 512;
	}
}

void inode_add_bytes(struct inode *inode, loff_t bytes)
{
	spin_guard guard(&inode->i_lock);
	__inode_add_bytes(inode, bytes);
}

void __inode_sub_bytes(struct inode *inode, loff_t bytes)
{
	inode->i_blocks -= (u64)(bytes >> 9);
	bytes &= 511;
	if (inode->i_bytes < bytes) {
		inode->i_blocks--;
		inode->i_bytes += 512;
	}
	inode->i_bytes -= (unsigned short)bytes;
}

void inode_sub_bytes(struct inode *inode, loff_t bytes)
{
	spin_guard guard(&inode->i_lock);
	__inode_sub_bytes(inode, bytes);
}

loff_t inode_get_bytes(struct inode *inode)
{
	spin_guard guard(&inode->i_lock);
	return (loff_t)(inode->i_blocks << 9) + inode->i_bytes;
}

void inode_set_bytes(struct inode *inode, loff_t bytes)
{
	inode->i_blocks = (u64)(bytes >> 9);
	inode->i_bytes = (unsigned short)(bytes & 511);
}

} // extern "C"
