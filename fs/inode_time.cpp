// Inode timestamps (truncated to what the filesystem stores), access-time updates with the
// relative rule, modification-time updates on write, removal of set-id bits on write, and
// the owner, group and set-group-id rules of new inodes.
#include <orvex/bug.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/mnt_idmapping.h>
#include <orvex/mount.h>
#include <orvex/printk.h>
#include <orvex/security.h>
#include <orvex/spinlock.h>
#include <orvex/user_namespace.h>
#include "attr.h"
#include "internal.h"

#undef pr_fmt
#define pr_fmt(fmt) fmt

constexpr int CAP_FOWNER = 3;
constexpr int CAP_FSETID = 4;

// The capability question of this file, asked of the current task about one inode: held in
// a namespace that maps the inode's owner and group. The capability module answers it.
static bool default_capable_wrt_inode(struct mnt_idmap *idmap, const struct inode *inode, int cap)
{
	struct user_namespace *ns = current_user_ns();
	vfsuid_t u = make_vfsuid(idmap, inode->i_sb->s_user_ns, inode->i_uid);
	vfsgid_t g = make_vfsgid(idmap, inode->i_sb->s_user_ns, inode->i_gid);

	if (!vfsuid_valid(u) || !vfsgid_valid(g))
		return false;
	return ns_capable(ns, cap);
}
using capable_wrt_inode_fn = bool (*)(struct mnt_idmap *, const struct inode *, int);
constinit capable_wrt_inode_fn vfs_capable_wrt_inode = default_capable_wrt_inode;

static kuid_t fsuid(void) { return current_cred()->fsuid; }
static kgid_t fsgid(void) { return current_cred()->fsgid; }

static bool tseq(struct timespec64 a, struct timespec64 b)
{
	return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

extern "C" {

struct timespec64 timestamp_truncate(struct timespec64 t, struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	unsigned int gran = sb->s_time_gran;

	if (t.tv_sec < sb->s_time_min)
		t.tv_sec = sb->s_time_min;
	if (t.tv_sec > sb->s_time_max)
		t.tv_sec = sb->s_time_max;
	if (t.tv_sec == sb->s_time_min || t.tv_sec == sb->s_time_max)
		t.tv_nsec = 0;
	if (gran == 1)
		;
	else if (gran == 1000000000)
		t.tv_nsec = 0;
	else if (gran > 1 && gran < 1000000000)
		t.tv_nsec -= t.tv_nsec % gran;
	else
		WARN(1, "invalid file time granularity: %u", gran);
	return t;
}

struct timespec64 current_time(struct inode *inode)
{
	struct timespec64 now;

	ktime_get_coarse_real_ts64(&now);
	return timestamp_truncate(now, inode);
}

struct timespec64 inode_set_ctime_current(struct inode *inode)
{
	return inode_set_ctime_to_ts(inode, current_time(inode));
}

// The change counter: bit 0 says someone read it since it last changed; the value is
// counted above it.
static bool inode_maybe_inc_iversion(struct inode *inode, bool force)
{
	s64 cur = atomic64_read(&inode->i_version);

	if (!force && !(cur & 1))
		return false;
	atomic64_set(&inode->i_version, (cur & ~1LL) + 2);
	return true;
}

int inode_update_timestamps(struct inode *inode, int flags)
{
	int updated = 0;
	struct timespec64 now;

	if (flags & (S_MTIME | S_CTIME | S_VERSION)) {
		struct timespec64 ctime = inode_get_ctime(inode);
		struct timespec64 mtime = inode_get_mtime(inode);

		now = inode_set_ctime_current(inode);
		if (!tseq(now, ctime))
			updated |= S_CTIME;
		if (!tseq(now, mtime)) {
			inode_set_mtime_to_ts(inode, now);
			updated |= S_MTIME;
		}
		if ((inode->i_sb->s_flags & SB_I_VERSION) && inode_maybe_inc_iversion(inode, updated))
			updated |= S_VERSION;
	} else {
		now = current_time(inode);
	}
	if ((flags & S_ATIME) && !tseq(now, inode_get_atime(inode))) {
		inode_set_atime_to_ts(inode, now);
		updated |= S_ATIME;
	}
	return updated;
}

// Writeback is not built: marking dirty records the kind in i_state, where iput and the
// LRU read it.
static void mark_inode_dirty_kind(struct inode *inode, unsigned long kind)
{
	if (!kind)
		return;
	spin_guard guard(&inode->i_lock);
	__atomic_store_n(&inode->i_state, inode->i_state | kind, __ATOMIC_RELEASE);
}

int generic_update_time(struct inode *inode, int flags)
{
	int updated = inode_update_timestamps(inode, flags);
	unsigned long dirty = 0;

	if (updated & (S_ATIME | S_MTIME | S_CTIME))
		dirty = (inode->i_sb->s_flags & SB_LAZYTIME) ? I_DIRTY_TIME : I_DIRTY_SYNC;
	if (updated & S_VERSION)
		dirty |= I_DIRTY_SYNC;
	mark_inode_dirty_kind(inode, dirty);
	return updated;
}

int inode_update_time(struct inode *inode, int flags)
{
	if (inode->i_op->update_time)
		return inode->i_op->update_time(inode, flags);
	generic_update_time(inode, flags);
	return 0;
}

// The times a write changes that differ from now, and the change counter when someone read
// it since its last change.
static int inode_needs_update_time(struct inode *inode)
{
	if (inode->i_flags & S_NOCMTIME)
		return 0;
	struct timespec64 now = current_time(inode);
	int sync_it = 0;
	if (!tseq(inode_get_mtime(inode), now))
		sync_it |= S_MTIME;
	if (!tseq(inode_get_ctime(inode), now))
		sync_it |= S_CTIME;
	if ((inode->i_sb->s_flags & SB_I_VERSION) && (atomic64_read(&inode->i_version) & 1))
		sync_it |= S_VERSION;
	return sync_it;
}

// The caller is inside the superblock's freeze protection already (a write or a page
// fault), so only the mount's write access is taken; a mount that cannot be written leaves
// the times alone.
int file_update_time(struct file *file)
{
	struct inode *inode = file_inode(file);
	int needed = inode_needs_update_time(inode);

	if (!needed)
		return 0;
	if (mnt_get_write_access(file->f_path.mnt))
		return 0;
	int ret = inode_update_time(inode, needed);
	mnt_put_write_access(file->f_path.mnt);
	return ret;
}

} // extern "C"

// The relative access-time rule: update when mtime or ctime is not older than atime, or
// atime is a day old.
bool relatime_need_update(struct inode *inode, struct timespec64 now)
{
	struct timespec64 atime = inode_get_atime(inode);
	struct timespec64 mtime = inode_get_mtime(inode);
	struct timespec64 ctime = inode_get_ctime(inode);

	if (timespec64_compare(&mtime, &atime) >= 0)
		return true;
	if (timespec64_compare(&ctime, &atime) >= 0)
		return true;
	return now.tv_sec - atime.tv_sec >= 24 * 60 * 60;
}

// The access-time test with the mount's flags and id mapping given directly, until mounts
// are built.
bool atime_needs_update_mnt(int mnt_flags, struct mnt_idmap *idmap, struct inode *inode)
{
	struct timespec64 now;

	if (inode->i_flags & S_NOATIME)
		return false;
	if (!vfsuid_valid(make_vfsuid(idmap, inode->i_sb->s_user_ns, inode->i_uid)) ||
	    !vfsgid_valid(make_vfsgid(idmap, inode->i_sb->s_user_ns, inode->i_gid)))
		return false;
	if (inode->i_sb->s_flags & (SB_RDONLY | SB_NOATIME))
		return false;
	if ((inode->i_sb->s_flags & SB_NODIRATIME) && S_ISDIR(inode->i_mode))
		return false;
	if (mnt_flags & MNT_NOATIME_FLAG)
		return false;
	if ((mnt_flags & MNT_NODIRATIME_FLAG) && S_ISDIR(inode->i_mode))
		return false;
	now = current_time(inode);
	if ((mnt_flags & MNT_RELATIME_FLAG) && !relatime_need_update(inode, now))
		return false;
	return !tseq(inode_get_atime(inode), now);
}

extern "C" {

bool in_group_or_capable(struct mnt_idmap *idmap, const struct inode *inode, kgid_t gid)
{
	vfsgid_t vg = make_vfsgid(idmap, inode->i_sb->s_user_ns, gid);

	if (vfsgid_in_group_p(vg))
		return true;
	return vfs_capable_wrt_inode(idmap, inode, CAP_FSETID);
}

bool inode_owner_or_capable(struct mnt_idmap *idmap, const struct inode *inode)
{
	vfsuid_t u = make_vfsuid(idmap, inode->i_sb->s_user_ns, inode->i_uid);

	if (vfsuid_valid(u) && u.val == fsuid().val)
		return true;
	return vfs_capable_wrt_inode(idmap, inode, CAP_FOWNER);
}

void inode_init_owner(struct mnt_idmap *idmap, struct inode *inode, const struct inode *dir,
		      umode_t mode)
{
	struct user_namespace *ns = inode->i_sb->s_user_ns;

	inode->i_uid = from_vfsuid(idmap, ns, vfsuid_t{ fsuid().val });
	if (dir && (dir->i_mode & S_ISGID)) {
		inode->i_gid = dir->i_gid;
		if (S_ISDIR(mode))
			mode |= S_ISGID;
	} else {
		inode->i_gid = from_vfsgid(idmap, ns, vfsgid_t{ fsgid().val });
	}
	inode->i_mode = mode;
}

umode_t mode_strip_sgid(struct mnt_idmap *idmap, const struct inode *dir, umode_t mode)
{
	if ((mode & (S_ISGID | S_IXGRP)) != (S_ISGID | S_IXGRP))
		return mode;
	if (S_ISDIR(mode) || !dir || !(dir->i_mode & S_ISGID))
		return mode;
	if (in_group_or_capable(idmap, dir, dir->i_gid))
		return mode;
	return mode & ~S_ISGID;
}

} // extern "C"

// The set-id bits a write must clear: set-user-id always, set-group-id when group-execute
// marks it as such, unless the writer may keep them (CAP_FSETID).
static int should_drop_suidgid(struct mnt_idmap *idmap, struct inode *inode)
{
	umode_t mode = inode->i_mode;
	int kill = 0;

	if (mode & S_ISUID)
		kill = ATTR_KILL_SUID_FLAG;
	if ((mode & S_ISGID) && (mode & S_IXGRP))
		kill |= ATTR_KILL_SGID_FLAG;
	if (kill && S_ISREG(mode) && !vfs_capable_wrt_inode(idmap, inode, CAP_FSETID))
		return kill;
	return 0;
}

extern "C" {

int dentry_needs_remove_privs(struct mnt_idmap *idmap, struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;

	if (inode->i_flags & S_NOSEC)
		return 0;
	int mask = should_drop_suidgid(idmap, inode);
	// The security modules' own privileges, such as file capabilities, go too.
	int ret = security_inode_need_killpriv(dentry);
	if (ret < 0)
		return ret;
	if (ret)
		mask |= ATTR_KILL_PRIV;
	return mask;
}

} // extern "C"

// The privilege removal of a write, with the request's flags and the mount's id mapping.
int file_remove_privs_idmap(struct mnt_idmap *idmap, struct dentry *dentry, int flags)
{
	struct inode *inode = dentry->d_inode;
	int kill;

	if ((inode->i_flags & S_NOSEC) || !S_ISREG(inode->i_mode))
		return 0;
	kill = dentry_needs_remove_privs(idmap, dentry);
	if (kill < 0)
		return kill;
	if (kill) {
		if (flags & IOCB_NOWAIT_FLAG)
			return -EAGAIN;
		// The writer may not own the file: the change is forced. The writer holds the
		// inode's lock.
		struct iattr newattrs = {};
		newattrs.ia_valid = ATTR_FORCE | (unsigned int)kill;
		int error = notify_change(idmap, dentry, &newattrs, nullptr);
		if (error)
			return error;
	}
	if (!(inode->i_mode & (S_ISUID | S_ISGID)) && (inode->i_sb->s_flags & SB_NOSEC))
		inode->i_flags |= S_NOSEC;
	return 0;
}

extern "C" {

int file_remove_privs_flags(struct file *file, int flags)
{
	return file_remove_privs_idmap(&nop_mnt_idmap, file->f_path.dentry, flags);
}

int file_remove_privs(struct file *file) { return file_remove_privs_flags(file, 0); }

} // extern "C"

extern "C" {

// The access time of a file reached through path, updated when the rule asks and the
// mount can be written.
void touch_atime(const struct path *path)
{
	struct inode *inode = path->dentry->d_inode;

	if (!atime_needs_update_mnt(path->mnt->mnt_flags, path->mnt->mnt_idmap, inode))
		return;
	if (mnt_want_write(path->mnt))
		return;
	inode_update_time(inode, S_ATIME);
	mnt_drop_write(path->mnt);
}

} // extern "C"
