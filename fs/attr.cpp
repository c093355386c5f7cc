// Attribute changes: every change of owner, group, mode, size or times goes through
// notify_change, which checks it, normalises the request, lets the security module see it,
// calls the filesystem's setattr and reports the change; setattr_prepare and setattr_copy
// are the halves a filesystem's setattr uses. The utime system calls live here too.
#define pr_fmt(fmt) "attr: " fmt
#include <orvex/bug.h>
#include <orvex/cred.h>
#include <orvex/dcache.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/filelock.h>
#include <orvex/fsnotify_backend.h>
#include <orvex/mount.h>
#include <orvex/pagemap.h>
#include <orvex/rwsem.h>
#include <orvex/sched/signal.h>
#include <orvex/security.h>
#include <orvex/syscalls.h>
#include <orvex/uaccess.h>
#include "internal.h"
#include "attr.h"
#include "namei.h"

constexpr int CAP_CHOWN = 0;
constexpr int CAP_FSETID = 4;
constexpr int SIGXFSZ = 25;
constexpr int AT_SYMLINK_NOFOLLOW = 0x100;

extern "C" int send_sig(int sig, struct task_struct *p, int priv);

static vfsuid_t i_uid_into_vfsuid(struct mnt_idmap *idmap, const struct inode *inode)
{
	return make_vfsuid(idmap, inode->i_sb->s_user_ns, inode->i_uid);
}

static vfsgid_t i_gid_into_vfsgid(struct mnt_idmap *idmap, const struct inode *inode)
{
	return make_vfsgid(idmap, inode->i_sb->s_user_ns, inode->i_gid);
}

static bool vfsuid_eq(vfsuid_t a, vfsuid_t b) { return vfsuid_valid(a) && a.val == b.val; }
static bool vfsgid_eq(vfsgid_t a, vfsgid_t b) { return vfsgid_valid(a) && a.val == b.val; }
static bool vfsuid_is_caller(vfsuid_t u) { return vfsuid_valid(u) && u.val == current_cred()->fsuid.val; }

void fsnotify_dentry_event(struct dentry *dentry, u32 mask)
{
	struct inode *inode = dentry->d_inode;

	if (!mask)
		return;
	if (S_ISDIR(inode->i_mode))
		mask |= FS_ISDIR;
	if (!IS_ROOT(dentry) && (dentry->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED))
		__fsnotify_parent(dentry, mask, dentry, FSNOTIFY_EVENT_DENTRY);
	else
		fsnotify(mask, dentry, FSNOTIFY_EVENT_DENTRY, nullptr, nullptr, inode, 0);
}

extern "C" {

int may_setattr(struct mnt_idmap *idmap, struct inode *inode, unsigned int ia_valid)
{
	if (ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_TIMES_SET)) {
		if (inode->i_flags & (S_IMMUTABLE | S_APPEND))
			return -EPERM;
	}
	// A touch needs write access unless the caller owns the file.
	if (ia_valid & ATTR_TOUCH) {
		if (inode->i_flags & S_IMMUTABLE)
			return -EPERM;
		if (!inode_owner_or_capable(idmap, inode))
			return inode_permission(idmap, inode, MAY_WRITE);
	}
	return 0;
}

int inode_newsize_ok(const struct inode *inode, loff_t offset)
{
	if (offset < 0)
		return -EINVAL;
	if (inode->i_size < offset) {
		unsigned long limit = rlimit(RLIMIT_FSIZE);
		if (limit != RLIM_INFINITY && (unsigned long)offset > limit) {
			send_sig(SIGXFSZ, get_current(), 0);
			return -EFBIG;
		}
		if (offset > inode->i_sb->s_maxbytes)
			return -EFBIG;
	} else if (IS_SWAPFILE(inode)) {
		return -ETXTBSY;
	}
	return 0;
}

int setattr_should_drop_sgid(struct mnt_idmap *idmap, const struct inode *inode)
{
	umode_t mode = inode->i_mode;

	if (!(mode & S_ISGID))
		return 0;
	if (mode & S_IXGRP)
		return ATTR_KILL_SGID;
	if (!in_group_or_capable(idmap, inode, inode->i_gid))
		return ATTR_KILL_SGID;
	return 0;
}

int setattr_should_drop_suidgid(struct mnt_idmap *idmap, struct inode *inode)
{
	umode_t mode = inode->i_mode;
	int kill = 0;

	if (mode & S_ISUID)
		kill = ATTR_KILL_SUID;
	kill |= setattr_should_drop_sgid(idmap, inode);
	if (unlikely(kill && !capable(CAP_FSETID) && S_ISREG(mode)))
		return kill;
	return 0;
}

} // extern "C"

static bool chown_ok(struct mnt_idmap *idmap, const struct inode *inode, vfsuid_t ia_vfsuid)
{
	vfsuid_t vfsuid = i_uid_into_vfsuid(idmap, inode);

	if (vfsuid_is_caller(vfsuid) && vfsuid_eq(ia_vfsuid, vfsuid))
		return true;
	if (vfs_capable_wrt_inode(idmap, inode, CAP_CHOWN))
		return true;
	if (!vfsuid_valid(vfsuid) && ns_capable(inode->i_sb->s_user_ns, CAP_CHOWN))
		return true;
	return false;
}

static bool chgrp_ok(struct mnt_idmap *idmap, const struct inode *inode, vfsgid_t ia_vfsgid)
{
	vfsgid_t vfsgid = i_gid_into_vfsgid(idmap, inode);
	vfsuid_t vfsuid = i_uid_into_vfsuid(idmap, inode);

	if (vfsuid_is_caller(vfsuid)) {
		if (vfsgid_eq(ia_vfsgid, vfsgid))
			return true;
		if (vfsgid_in_group_p(ia_vfsgid))
			return true;
	}
	if (vfs_capable_wrt_inode(idmap, inode, CAP_CHOWN))
		return true;
	if (!vfsgid_valid(vfsgid) && ns_capable(inode->i_sb->s_user_ns, CAP_CHOWN))
		return true;
	return false;
}

extern "C" {

int setattr_prepare(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = d_inode(dentry);
	unsigned int ia_valid = attr->ia_valid;

	// The size check holds even for forced changes.
	if (ia_valid & ATTR_SIZE) {
		int error = inode_newsize_ok(inode, attr->ia_size);
		if (error)
			return error;
	}
	if (ia_valid & ATTR_FORCE)
		goto kill_priv;
	if ((ia_valid & ATTR_UID) && !chown_ok(idmap, inode, attr->ia_vfsuid))
		return -EPERM;
	if ((ia_valid & ATTR_GID) && !chgrp_ok(idmap, inode, attr->ia_vfsgid))
		return -EPERM;
	if (ia_valid & ATTR_MODE) {
		if (!inode_owner_or_capable(idmap, inode))
			return -EPERM;
		vfsgid_t vfsgid = (ia_valid & ATTR_GID) ? attr->ia_vfsgid : i_gid_into_vfsgid(idmap, inode);
		if (!vfsgid_in_group_p(vfsgid) && !vfs_capable_wrt_inode(idmap, inode, CAP_FSETID))
			attr->ia_mode &= ~S_ISGID;
	}
	if (ia_valid & (ATTR_MTIME_SET | ATTR_ATIME_SET | ATTR_TIMES_SET)) {
		if (!inode_owner_or_capable(idmap, inode))
			return -EPERM;
	}
kill_priv:
	if (ia_valid & ATTR_KILL_PRIV) {
		int error = security_inode_killpriv(idmap, dentry);
		if (error)
			return error;
	}
	return 0;
}

void setattr_copy(struct mnt_idmap *idmap, struct inode *inode, const struct iattr *attr)
{
	unsigned int ia_valid = attr->ia_valid;
	struct user_namespace *ns = inode->i_sb->s_user_ns;

	if (ia_valid & ATTR_UID)
		inode->i_uid = from_vfsuid(idmap, ns, attr->ia_vfsuid);
	if (ia_valid & ATTR_GID)
		inode->i_gid = from_vfsgid(idmap, ns, attr->ia_vfsgid);
	if (ia_valid & ATTR_ATIME)
		inode_set_atime_to_ts(inode, attr->ia_atime);
	if (ia_valid & ATTR_MTIME)
		inode_set_mtime_to_ts(inode, attr->ia_mtime);
	if (ia_valid & ATTR_CTIME)
		inode_set_ctime_to_ts(inode, attr->ia_ctime);
	if (ia_valid & ATTR_MODE) {
		umode_t mode = attr->ia_mode;
		if (!in_group_or_capable(idmap, inode, inode->i_gid))
			mode &= ~S_ISGID;
		inode->i_mode = mode;
	}
}

int simple_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *iattr)
{
	struct inode *inode = d_inode(dentry);
	int error = setattr_prepare(idmap, dentry, iattr);

	if (error)
		return error;
	if (iattr->ia_valid & ATTR_SIZE) {
		// The cache and the mappings follow the size; an inode without a cache of its
		// own has only the size to change.
		if (inode->i_mapping)
			truncate_setsize(inode, iattr->ia_size);
		else
			inode->i_size = iattr->ia_size;
	}
	setattr_copy(idmap, inode, iattr);
	return 0;
}

int notify_change(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr,
		  struct inode **delegated_inode)
{
	struct inode *inode = dentry->d_inode;
	umode_t mode = inode->i_mode;
	struct timespec64 now;
	unsigned int ia_valid = attr->ia_valid;
	int error;

	WARN_ON_ONCE(!atomic_long_read(&inode->i_rwsem.count));
	error = may_setattr(idmap, inode, ia_valid);
	if (error)
		return error;
	if (ia_valid & ATTR_MODE) {
		if (S_ISLNK(inode->i_mode))
			return -EOPNOTSUPP;
		if (attr->ia_mode & (S_ISUID | S_ISGID))
			inode->i_flags &= ~S_NOSEC;
	}
	now = current_time(inode);
	attr->ia_ctime = now;
	if (!(ia_valid & ATTR_ATIME_SET))
		attr->ia_atime = now;
	else
		attr->ia_atime = timestamp_truncate(attr->ia_atime, inode);
	if (!(ia_valid & ATTR_MTIME_SET))
		attr->ia_mtime = now;
	else
		attr->ia_mtime = timestamp_truncate(attr->ia_mtime, inode);

	if (ia_valid & ATTR_KILL_PRIV) {
		error = security_inode_need_killpriv(dentry);
		if (error < 0)
			return error;
		if (error == 0)
			ia_valid = attr->ia_valid &= ~ATTR_KILL_PRIV;
	}
	// A kill bit with an explicit mode would contradict it.
	BUG_ON((ia_valid & (ATTR_KILL_SUID | ATTR_KILL_SGID)) && (ia_valid & ATTR_MODE));
	if ((ia_valid & ATTR_KILL_SUID) && (mode & S_ISUID)) {
		ia_valid = attr->ia_valid |= ATTR_MODE;
		attr->ia_mode = (umode_t)(inode->i_mode & ~S_ISUID);
	}
	if ((ia_valid & ATTR_KILL_SGID) && (mode & S_ISGID)) {
		if (!(ia_valid & ATTR_MODE)) {
			ia_valid = attr->ia_valid |= ATTR_MODE;
			attr->ia_mode = inode->i_mode;
		}
		attr->ia_mode &= ~S_ISGID;
	}
	if (!(attr->ia_valid & ~(ATTR_KILL_SUID | ATTR_KILL_SGID)))
		return 0;

	// Ids the mount cannot map back can only be changed by making them valid.
	struct user_namespace *ns = inode->i_sb->s_user_ns;
	if (ia_valid & ATTR_UID) {
		if (!uid_valid(from_vfsuid(idmap, ns, attr->ia_vfsuid)))
			return -EOVERFLOW;
	} else if (!vfsuid_valid(i_uid_into_vfsuid(idmap, inode))) {
		return -EOVERFLOW;
	}
	if (ia_valid & ATTR_GID) {
		if (!gid_valid(from_vfsgid(idmap, ns, attr->ia_vfsgid)))
			return -EOVERFLOW;
	} else if (!vfsgid_valid(i_gid_into_vfsgid(idmap, inode))) {
		return -EOVERFLOW;
	}

	error = security_inode_setattr(idmap, dentry, attr);
	if (error)
		return error;
	// A change made for a delegation's holder leaves the delegation alone.
	if (!(ia_valid & ATTR_DELEG)) {
		error = try_break_deleg(inode, delegated_inode);
		if (error)
			return error;
	}
	if (inode->i_op->setattr)
		error = inode->i_op->setattr(idmap, dentry, attr);
	else
		error = simple_setattr(idmap, dentry, attr);
	if (!error) {
		u32 mask = 0;
		if (ia_valid & (ATTR_UID | ATTR_GID | ATTR_MODE))
			mask |= FS_ATTRIB;
		if (ia_valid & ATTR_SIZE)
			mask |= FS_MODIFY;
		if ((ia_valid & (ATTR_ATIME | ATTR_MTIME)) == (ATTR_ATIME | ATTR_MTIME))
			mask |= FS_ATTRIB;
		else if (ia_valid & ATTR_ATIME)
			mask |= FS_ACCESS;
		else if (ia_valid & ATTR_MTIME)
			mask |= FS_MODIFY;
		fsnotify_dentry_event(dentry, mask);
		security_inode_post_setattr(idmap, dentry, (int)ia_valid);
	}
	return error;
}

int do_truncate(struct mnt_idmap *idmap, struct dentry *dentry, loff_t length,
		unsigned int time_attrs, struct file *filp)
{
	struct iattr newattrs = {};
	int ret;

	if (length < 0)
		return -EINVAL;
	newattrs.ia_size = length;
	newattrs.ia_valid = ATTR_SIZE | time_attrs;
	if (filp) {
		newattrs.ia_file = filp;
		newattrs.ia_valid |= ATTR_FILE;
	}
	ret = dentry_needs_remove_privs(idmap, dentry);
	if (ret < 0)
		return ret;
	if (ret)
		newattrs.ia_valid |= (unsigned int)ret | ATTR_FORCE;
	inode_lock(dentry->d_inode);
	ret = notify_change(idmap, dentry, &newattrs, nullptr);
	inode_unlock(dentry->d_inode);
	return ret;
}

static bool nsec_valid(long nsec)
{
	if (nsec == UTIME_OMIT || nsec == UTIME_NOW)
		return true;
	return nsec >= 0 && nsec <= 999999999;
}

int vfs_utimes(const struct path *path, struct timespec64 *times)
{
	struct inode *inode = path->dentry->d_inode;
	struct iattr newattrs = {};
	int error;

	if (times) {
		if (!nsec_valid(times[0].tv_nsec) || !nsec_valid(times[1].tv_nsec))
			return -EINVAL;
		if (times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW)
			times = nullptr;
	}
	error = mnt_want_write(path->mnt);
	if (error)
		return error;
	newattrs.ia_valid = ATTR_CTIME | ATTR_MTIME | ATTR_ATIME;
	if (times) {
		if (times[0].tv_nsec == UTIME_OMIT) {
			newattrs.ia_valid &= ~ATTR_ATIME;
		} else if (times[0].tv_nsec != UTIME_NOW) {
			newattrs.ia_atime = times[0];
			newattrs.ia_valid |= ATTR_ATIME_SET;
		}
		if (times[1].tv_nsec == UTIME_OMIT) {
			newattrs.ia_valid &= ~ATTR_MTIME;
		} else if (times[1].tv_nsec != UTIME_NOW) {
			newattrs.ia_mtime = times[1];
			newattrs.ia_valid |= ATTR_MTIME_SET;
		}
		newattrs.ia_valid |= ATTR_TIMES_SET;
	} else {
		newattrs.ia_valid |= ATTR_TOUCH;
	}
	struct inode *delegated_inode = nullptr;
retry_deleg:
	inode_lock(inode);
	error = notify_change(path->mnt->mnt_idmap, path->dentry, &newattrs, &delegated_inode);
	inode_unlock(inode);
	if (delegated_inode) {
		error = break_deleg_wait(&delegated_inode);
		if (!error)
			goto retry_deleg;
	}
	mnt_drop_write(path->mnt);
	return error;
}

long do_utimes(int dfd, const char *filename, struct timespec64 *times, int flags)
{
	struct path path;
	unsigned int lookup_flags;
	int error;

	if (!filename && dfd != AT_FDCWD) {
		if (flags)
			return -EINVAL;
		struct file *f = fget(dfd);
		if (!f)
			return -EBADF;
		error = vfs_utimes(&f->f_path, times);
		fput(f);
		return error;
	}
	if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
		return -EINVAL;
	lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW_TRAILING;
	if (flags & AT_EMPTY_PATH)
		lookup_flags |= LOOKUP_ALLOW_EMPTY;
retry:
	error = user_path_at(dfd, filename, lookup_flags, &path);
	if (error)
		return error;
	error = vfs_utimes(&path, times);
	path_put(&path);
	if (error == -ESTALE && !(lookup_flags & LOOKUP_REVALIDATE)) {
		lookup_flags |= LOOKUP_REVALIDATE;
		goto retry;
	}
	return error;
}

} // extern "C"

// The user's two 16-byte records: seconds and microseconds.
struct user_timeval {
	s64 tv_sec;
	s64 tv_usec;
};
struct user_timespec {
	s64 tv_sec;
	s64 tv_nsec;
};

static long do_futimesat(int dfd, const char *filename, const struct user_timeval *utimes)
{
	struct user_timeval times[2];
	struct timespec64 tstimes[2];

	if (utimes) {
		if (copy_from_user(&times, utimes, sizeof(times)))
			return -EFAULT;
		for (int i = 0; i < 2; i++) {
			if (times[i].tv_usec >= 1000000 || times[i].tv_usec < 0)
				return -EINVAL;
			tstimes[i].tv_sec = times[i].tv_sec;
			tstimes[i].tv_nsec = (long)(1000 * times[i].tv_usec);
		}
	}
	return do_utimes(dfd, filename, utimes ? tstimes : nullptr, 0);
}

SYSCALL_DEFINE4(utimensat, int, dfd, const char *, filename, const struct user_timespec *, utimes,
		int, flags)
{
	struct timespec64 tstimes[2];

	if (utimes) {
		struct user_timespec t[2];
		if (copy_from_user(t, utimes, sizeof(t)))
			return -EFAULT;
		tstimes[0] = { t[0].tv_sec, (long)t[0].tv_nsec };
		tstimes[1] = { t[1].tv_sec, (long)t[1].tv_nsec };
		// Nothing to change: not even the name is looked at.
		if (tstimes[0].tv_nsec == UTIME_OMIT && tstimes[1].tv_nsec == UTIME_OMIT)
			return 0;
	}
	return do_utimes(dfd, filename, utimes ? tstimes : nullptr, flags);
}

SYSCALL_DEFINE3(futimesat, int, dfd, const char *, filename, const struct user_timeval *, utimes)
{
	return do_futimesat(dfd, filename, utimes);
}

SYSCALL_DEFINE2(utimes, const char *, filename, const struct user_timeval *, utimes)
{
	return do_futimesat(AT_FDCWD, filename, utimes);
}

SYSCALL_DEFINE2(utime, const char *, filename, const s64 *, times)
{
	struct timespec64 tv[2];

	if (times) {
		s64 t[2];
		if (copy_from_user(t, times, sizeof(t)))
			return -EFAULT;
		tv[0] = { t[0], 0 };
		tv[1] = { t[1], 0 };
	}
	return do_utimes(AT_FDCWD, filename, times ? tv : nullptr, 0);
}
