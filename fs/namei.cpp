// The path walk: a name and a starting point become a path (a mount and a dentry), one
// component at a time through the dentry cache, the filesystems' lookups, mount points and
// symbolic links.
//
// A walk first runs under RCU without references, sampling the dentry sequence counts and
// the mount-lock sequence and checking them at every step; whenever it would have to block
// or a check fails it turns its state into references on the spot (try_to_unlazy), and if
// even that fails it answers -ECHILD and the driver walks again with references from the
// start. -ESTALE from a filesystem earns one more walk with forced revalidation.
#include <orvex/init.h>
#include <orvex/sysctl.h>
#include <orvex/bug.h>
#include <orvex/cred.h>
#include <orvex/dcache.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/filelock.h>
#include <orvex/fs.h>
#include <orvex/fsnotify_backend.h>
#include <orvex/kobj_map.h>
#include <orvex/mount.h>
#include <orvex/mutex.h>
#include <orvex/printk.h>
#include <orvex/rbtree.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/syscalls.h>
#include <orvex/wait.h>
#include <asm/special_insns.h>
#include "attr.h"
#include "internal.h"
#include "mount.h"
#include "namei.h"

#undef pr_fmt
#define pr_fmt(fmt) fmt

constexpr int CAP_DAC_OVERRIDE = 1;
constexpr int CAP_DAC_READ_SEARCH = 2;
constexpr int CAP_FOWNER = 3;

constexpr unsigned int WALK_TRAILING = 1;
constexpr unsigned int WALK_MORE = 2;
constexpr unsigned int WALK_NOFOLLOW = 4;

constexpr unsigned int DCACHE_MANAGED_DENTRY = DCACHE_MOUNTED | DCACHE_NEED_AUTOMOUNT |
					       DCACHE_MANAGE_TRANSIT;
static_assert(DCACHE_MANAGED_DENTRY == 0x70000);

// ---- Small helpers ----

static unsigned int d_seq_begin(const struct dentry *d)
{
	unsigned int seq;

	while ((seq = __atomic_load_n(&d->d_seq, __ATOMIC_ACQUIRE)) & 1)
		cpu_relax();
	return seq;
}

static bool d_seq_retry(const struct dentry *d, unsigned int seq)
{
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	return __atomic_load_n(&d->d_seq, __ATOMIC_RELAXED) != seq;
}

static bool d_can_lookup(const struct dentry *d) { return __d_entry_type(d) == DCACHE_DIRECTORY_TYPE; }
static bool d_is_symlink(const struct dentry *d) { return __d_entry_type(d) == DCACHE_SYMLINK_TYPE; }
static bool d_flags_negative(unsigned int flags) { return (flags & DCACHE_ENTRY_TYPE) == DCACHE_MISS_TYPE; }
static bool path_equal(const struct path *a, const struct path *b)
{
	return a->mnt == b->mnt && a->dentry == b->dentry;
}
static struct mnt_idmap *mnt_idmap_of(const struct vfsmount *mnt) { return mnt->mnt_idmap; }
static bool is_deaddir(const struct inode *inode) { return inode->i_flags & S_DEAD; }

static vfsuid_t i_uid_vfs(struct mnt_idmap *idmap, const struct inode *inode)
{
	return make_vfsuid(idmap, inode->i_sb->s_user_ns, inode->i_uid);
}
static vfsgid_t i_gid_vfs(struct mnt_idmap *idmap, const struct inode *inode)
{
	return make_vfsgid(idmap, inode->i_sb->s_user_ns, inode->i_gid);
}
static bool vfsuid_is_fsuid(vfsuid_t uid) { return vfsuid_valid(uid) && uid.val == current_cred()->fsuid.val; }
static bool has_unmapped_id(struct mnt_idmap *idmap, const struct inode *inode)
{
	return !vfsuid_valid(i_uid_vfs(idmap, inode)) || !vfsgid_valid(i_gid_vfs(idmap, inode));
}

extern "C" void path_get(const struct path *path)
{
	mntget(path->mnt);
	dget(path->dentry);
}

extern "C" void path_put(const struct path *path)
{
	dput(path->dentry);
	mntput(path->mnt);
}

static int d_revalidate(struct dentry *dentry, unsigned int flags)
{
	if (unlikely(dentry->d_flags & DCACHE_OP_REVALIDATE))
		return dentry->d_op->d_revalidate(dentry, flags);
	return 1;
}

// ---- Permission checks ----

extern "C" {
constinit int sysctl_protected_symlinks = 0;
constinit int sysctl_protected_hardlinks = 0;
constinit int sysctl_protected_fifos = 0;
constinit int sysctl_protected_regular = 0;
}

namespace {

constinit const struct ctl_table namei_sysctls[] = {
	{ "protected_symlinks", &sysctl_protected_symlinks, sizeof(int), 0644, proc_dointvec_minmax,
	  nullptr, SYSCTL_ZERO, SYSCTL_ONE },
	{ "protected_hardlinks", &sysctl_protected_hardlinks, sizeof(int), 0644,
	  proc_dointvec_minmax, nullptr, SYSCTL_ZERO, SYSCTL_ONE },
	{ "protected_fifos", &sysctl_protected_fifos, sizeof(int), 0644, proc_dointvec_minmax,
	  nullptr, SYSCTL_ZERO, SYSCTL_TWO },
	{ "protected_regular", &sysctl_protected_regular, sizeof(int), 0644, proc_dointvec_minmax,
	  nullptr, SYSCTL_ZERO, SYSCTL_TWO },
};

} // namespace

extern "C" int __init init_fs_namei_sysctls(void)
{
	register_sysctl_init("fs", namei_sysctls);
	return 0;
}
fs_initcall(init_fs_namei_sysctls);

static int acl_permission_check(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	unsigned int mode = inode->i_mode;

	if (vfsuid_is_fsuid(i_uid_vfs(idmap, inode))) {
		mask &= 7;
		mode >>= 6;
		return (mask & ~mode) ? -EACCES : 0;
	}
	if ((inode->i_sb->s_flags & SB_POSIXACL) && (mode & 0070)) {
		int error = check_acl(idmap, inode, mask);
		if (error != -EAGAIN)
			return error;
	}
	mask &= 7;
	// The group class decides only when it answers differently from the other class.
	if (mask & (mode ^ (mode >> 3))) {
		if (vfsgid_in_group_p(i_gid_vfs(idmap, inode)))
			mode >>= 3;
	}
	return (mask & ~mode) ? -EACCES : 0;
}

extern "C" int generic_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	int ret = acl_permission_check(idmap, inode, mask);

	if (ret != -EACCES)
		return ret;
	if (S_ISDIR(inode->i_mode)) {
		if (!(mask & MAY_WRITE) && vfs_capable_wrt_inode(idmap, inode, CAP_DAC_READ_SEARCH))
			return 0;
		if (vfs_capable_wrt_inode(idmap, inode, CAP_DAC_OVERRIDE))
			return 0;
		return -EACCES;
	}
	mask &= MAY_READ | MAY_WRITE | MAY_EXEC;
	if (mask == MAY_READ && vfs_capable_wrt_inode(idmap, inode, CAP_DAC_READ_SEARCH))
		return 0;
	// Overriding never makes a file executable that nobody may execute.
	if ((!(mask & MAY_EXEC) || (inode->i_mode & 0111)) &&
	    vfs_capable_wrt_inode(idmap, inode, CAP_DAC_OVERRIDE))
		return 0;
	return -EACCES;
}

static int do_inode_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	if (unlikely(!(__atomic_load_n(&inode->i_opflags, __ATOMIC_RELAXED) & IOP_FASTPERM))) {
		if (likely(inode->i_op->permission))
			return inode->i_op->permission(idmap, inode, mask);
		spin_lock(&inode->i_lock);
		inode->i_opflags |= IOP_FASTPERM;
		spin_unlock(&inode->i_lock);
	}
	return generic_permission(idmap, inode, mask);
}

extern "C" int inode_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	int retval;

	if (unlikely(mask & MAY_WRITE)) {
		umode_t mode = inode->i_mode;
		// Device nodes, FIFOs and sockets stay writable on a read-only filesystem.
		if (sb_rdonly(inode->i_sb) && (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)))
			return -EROFS;
		if (inode->i_flags & S_IMMUTABLE)
			return -EPERM;
		if (has_unmapped_id(idmap, inode))
			return -EACCES;
	}
	retval = do_inode_permission(idmap, inode, mask);
	if (retval)
		return retval;
	if ((S_ISBLK(inode->i_mode) || S_ISCHR(inode->i_mode)) && inode->i_rdev) {
		short access = 0;
		if (mask & MAY_WRITE)
			access |= 2;
		if (mask & MAY_READ)
			access |= 4;
		retval = devcgroup_check_permission(S_ISBLK(inode->i_mode) ? 1 : 2,
						    inode->i_rdev >> 20, inode->i_rdev & 0xfffff, access);
		if (retval)
			return retval;
	}
	return security_inode_permission(inode, mask);
}

extern "C" bool may_open_dev(const struct path *path)
{
	return !(path->mnt->mnt_flags & MNT_NODEV) && !(path->mnt->mnt_sb->s_iflags & SB_I_NODEV);
}

extern "C" int may_open(struct mnt_idmap *idmap, const struct path *path, int acc_mode, int flag)
{
	struct inode *inode = path->dentry->d_inode;
	int error;

	if (!inode)
		return -ENOENT;
	switch (inode->i_mode & S_IFMT) {
	case S_IFLNK:
		return -ELOOP;
	case S_IFDIR:
		if (acc_mode & MAY_WRITE)
			return -EISDIR;
		if (acc_mode & MAY_EXEC)
			return -EACCES;
		break;
	case S_IFBLK:
	case S_IFCHR:
		if (!may_open_dev(path))
			return -EACCES;
		[[fallthrough]];
	case S_IFIFO:
	case S_IFSOCK:
		if (acc_mode & MAY_EXEC)
			return -EACCES;
		flag &= ~(int)O_TRUNC;
		break;
	case S_IFREG:
		if ((acc_mode & MAY_EXEC) && (path->mnt->mnt_flags & MNT_NOEXEC))
			return -EACCES;
		break;
	default:
		break;
	}
	error = inode_permission(idmap, inode, MAY_FOR_OPEN | acc_mode);
	if (error)
		return error;
	if (inode->i_flags & S_APPEND) {
		if ((flag & O_ACCMODE) != O_RDONLY && !(flag & O_APPEND))
			return -EPERM;
		if (flag & O_TRUNC)
			return -EPERM;
	}
	if ((flag & O_NOATIME) && !inode_owner_or_capable(idmap, inode))
		return -EPERM;
	return 0;
}

extern "C" int __check_sticky(struct mnt_idmap *idmap, struct inode *dir, struct inode *inode)
{
	if (vfsuid_is_fsuid(i_uid_vfs(idmap, inode)))
		return 0;
	if (vfsuid_is_fsuid(i_uid_vfs(idmap, dir)))
		return 0;
	return !vfs_capable_wrt_inode(idmap, inode, CAP_FOWNER);
}

extern "C" int may_delete(struct mnt_idmap *idmap, struct inode *dir, struct dentry *victim, bool isdir)
{
	struct inode *inode = victim->d_inode;
	int error;

	if (d_is_negative(victim))
		return -ENOENT;
	BUG_ON(!inode);
	BUG_ON(victim->d_parent->d_inode != dir);
	if (has_unmapped_id(idmap, inode))
		return -EOVERFLOW;
	error = inode_permission(idmap, dir, MAY_WRITE | MAY_EXEC);
	if (error)
		return error;
	if (dir->i_flags & S_APPEND)
		return -EPERM;
	if (check_sticky(idmap, dir, inode) || (inode->i_flags & (S_APPEND | S_IMMUTABLE | S_SWAPFILE)) ||
	    has_unmapped_id(idmap, inode))
		return -EPERM;
	if (isdir) {
		if (!d_is_dir(victim))
			return -ENOTDIR;
		if (IS_ROOT(victim))
			return -EBUSY;
	} else if (d_is_dir(victim)) {
		return -EISDIR;
	}
	if (is_deaddir(dir))
		return -ENOENT;
	if (victim->d_flags & DCACHE_NFSFS_RENAMED)
		return -EBUSY;
	return 0;
}

static bool safe_hardlink_source(struct mnt_idmap *idmap, struct inode *inode)
{
	umode_t mode = inode->i_mode;

	if (!S_ISREG(mode))
		return false;
	if (mode & S_ISUID)
		return false;
	if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP))
		return false;
	if (inode_permission(idmap, inode, MAY_READ | MAY_WRITE))
		return false;
	return true;
}

extern "C" int may_linkat(struct mnt_idmap *idmap, const struct path *link)
{
	struct inode *inode = link->dentry->d_inode;

	if (has_unmapped_id(idmap, inode))
		return -EOVERFLOW;
	if (!__atomic_load_n(&sysctl_protected_hardlinks, __ATOMIC_RELAXED))
		return 0;
	if (safe_hardlink_source(idmap, inode) || inode_owner_or_capable(idmap, inode))
		return 0;
	audit_log_path_denied(1702, "linkat");
	return -EPERM;
}

static int may_follow_link(struct nameidata *nd, const struct inode *inode)
{
	struct mnt_idmap *idmap;
	vfsuid_t vfsuid;

	if (!__atomic_load_n(&sysctl_protected_symlinks, __ATOMIC_RELAXED))
		return 0;
	idmap = mnt_idmap_of(nd->path.mnt);
	vfsuid = i_uid_vfs(idmap, inode);
	if (vfsuid_is_fsuid(vfsuid))
		return 0;
	if ((nd->dir_mode & (S_ISVTX | 0002)) != (S_ISVTX | 0002))
		return 0;
	if (vfsuid_valid(nd->dir_vfsuid) && nd->dir_vfsuid.val == vfsuid.val)
		return 0;
	if (nd->flags & LOOKUP_RCU_WALK)
		return -ECHILD;
	audit_log_path_denied(1702, "follow_link");
	return -EACCES;
}

extern "C" int may_create_in_sticky(struct mnt_idmap *idmap, struct nameidata *nd, struct inode *inode)
{
	umode_t dir_mode = nd->dir_mode;
	vfsuid_t dir_vfsuid = nd->dir_vfsuid, i_vfsuid;

	if (likely(!(dir_mode & S_ISVTX)))
		return 0;
	if (S_ISREG(inode->i_mode) && !__atomic_load_n(&sysctl_protected_regular, __ATOMIC_RELAXED))
		return 0;
	if (S_ISFIFO(inode->i_mode) && !__atomic_load_n(&sysctl_protected_fifos, __ATOMIC_RELAXED))
		return 0;
	i_vfsuid = i_uid_vfs(idmap, inode);
	if (vfsuid_valid(i_vfsuid) && (i_vfsuid.val == dir_vfsuid.val || vfsuid_is_fsuid(i_vfsuid)))
		return 0;
	if (dir_mode & 0002) {
		audit_log_path_denied(1703, "sticky_create");
		return -EACCES;
	}
	if (dir_mode & 0020) {
		if (sysctl_protected_fifos >= 2 && S_ISFIFO(inode->i_mode)) {
			audit_log_path_denied(1703, "sticky_create_fifo");
			return -EACCES;
		}
		if (sysctl_protected_regular >= 2 && S_ISREG(inode->i_mode)) {
			audit_log_path_denied(1703, "sticky_create_regular");
			return -EACCES;
		}
	}
	return 0;
}

// ---- Walk state ----

static void set_nameidata(struct nameidata *nd, int dfd, struct filename *name, const struct path *root)
{
	memset(nd, 0, sizeof(*nd));
	nd->stack = nd->internal;
	nd->saved = get_current()->nameidata;
	get_current()->nameidata = nd;
	nd->dfd = dfd;
	nd->name = name;
	if (root) {
		nd->root = *root;
		nd->state = NDS_ROOT_GIVEN;
	}
}

static void restore_nameidata(struct nameidata *nd)
{
	get_current()->nameidata = nd->saved;
	if (nd->stack != nd->internal)
		kfree(nd->stack);
}

static bool nd_alloc_stack(struct nameidata *nd)
{
	struct saved *p = static_cast<struct saved *>(
		kmalloc_array(MAXSYMLINKS, sizeof(struct saved),
			      (nd->flags & LOOKUP_RCU_WALK) ? GFP_ATOMIC : GFP_KERNEL));
	if (unlikely(!p))
		return false;
	memcpy(p, nd->internal, sizeof(nd->internal));
	nd->stack = p;
	return true;
}

static void drop_links(struct nameidata *nd)
{
	for (unsigned int i = nd->depth; i--;) {
		struct saved *last = nd->stack + i;
		do_delayed_call(&last->done);
		clear_delayed_call(&last->done);
	}
}

static void leave_rcu(struct nameidata *nd)
{
	nd->flags &= ~LOOKUP_RCU_WALK;
	nd->seq = nd->next_seq = 0;
	rcu_read_unlock();
}

static void terminate_walk(struct nameidata *nd)
{
	drop_links(nd);
	if (!(nd->flags & LOOKUP_RCU_WALK)) {
		path_put(&nd->path);
		for (unsigned int i = 0; i < nd->depth; i++)
			path_put(&nd->stack[i].link);
		if (nd->state & NDS_ROOT_HELD) {
			path_put(&nd->root);
			nd->state &= ~NDS_ROOT_HELD;
		}
	} else {
		leave_rcu(nd);
	}
	nd->depth = 0;
	nd->path.mnt = nullptr;
	nd->path.dentry = nullptr;
}

// A path seen under RCU becomes a referenced one, if nothing changed since it was sampled.
// On failure what could be taken is kept for terminate_walk and the rest forgotten.
static bool __legitimize_path(struct path *path, unsigned int seq, unsigned int mseq)
{
	int res = __legitimize_mnt(path->mnt, mseq);

	if (unlikely(res)) {
		if (res > 0)
			path->mnt = nullptr;
		path->dentry = nullptr;
		return false;
	}
	if (unlikely(!lockref_get_not_dead(&path->dentry->d_lockref))) {
		path->dentry = nullptr;
		return false;
	}
	return !d_seq_retry(path->dentry, seq);
}

static bool legitimize_path(struct nameidata *nd, struct path *path, unsigned int seq)
{
	return __legitimize_path(path, seq, nd->m_seq);
}

static bool legitimize_links(struct nameidata *nd)
{
	if (unlikely(nd->flags & LOOKUP_CACHED_ONLY)) {
		drop_links(nd);
		nd->depth = 0;
		return false;
	}
	for (unsigned int i = 0; i < nd->depth; i++) {
		struct saved *last = nd->stack + i;
		if (unlikely(!legitimize_path(nd, &last->link, last->seq))) {
			drop_links(nd);
			nd->depth = i + 1;
			return false;
		}
	}
	return true;
}

static bool legitimize_root(struct nameidata *nd)
{
	if (!nd->root.mnt || (nd->state & NDS_ROOT_GIVEN))
		return true;
	nd->state |= NDS_ROOT_HELD;
	return legitimize_path(nd, &nd->root, nd->root_seq);
}

static bool try_to_unlazy(struct nameidata *nd)
{
	BUG_ON(!(nd->flags & LOOKUP_RCU_WALK));
	if (unlikely(!legitimize_links(nd)))
		goto out1;
	if (unlikely(!legitimize_path(nd, &nd->path, nd->seq)))
		goto out;
	if (unlikely(!legitimize_root(nd)))
		goto out;
	leave_rcu(nd);
	return true;
out1:
	nd->path.mnt = nullptr;
	nd->path.dentry = nullptr;
out:
	leave_rcu(nd);
	return false;
}

// The same, also for the child the walk is about to enter (sampled in next_seq); on
// success the caller holds a reference on it.
static bool try_to_unlazy_next(struct nameidata *nd, struct dentry *dentry)
{
	int res;

	BUG_ON(!(nd->flags & LOOKUP_RCU_WALK));
	if (unlikely(!legitimize_links(nd)))
		goto out2;
	res = __legitimize_mnt(nd->path.mnt, nd->m_seq);
	if (unlikely(res)) {
		if (res > 0)
			goto out2;
		goto out1;
	}
	if (unlikely(!lockref_get_not_dead(&nd->path.dentry->d_lockref)))
		goto out1;
	// The child's sequence was sampled after the parent's: checking it covers both.
	if (unlikely(!lockref_get_not_dead(&dentry->d_lockref)))
		goto out;
	if (d_seq_retry(dentry, nd->next_seq))
		goto out_dput;
	if (unlikely(!legitimize_root(nd)))
		goto out_dput;
	leave_rcu(nd);
	return true;
out2:
	nd->path.mnt = nullptr;
out1:
	nd->path.dentry = nullptr;
out:
	leave_rcu(nd);
	return false;
out_dput:
	leave_rcu(nd);
	dput(dentry);
	return false;
}

// ---- Roots and jumps ----

static int set_root(struct nameidata *nd)
{
	struct path root;

	if (WARN_ON(nd->flags & LOOKUP_SCOPED))
		return -ENOTRECOVERABLE;
	if (nd->flags & LOOKUP_RCU_WALK) {
		if (!get_fs_root_path(&root))
			return -ENOENT;
		nd->root = root;
		nd->root_seq = d_seq_begin(root.dentry);
	} else {
		// A referenced copy taken under the context's lock: a concurrent chroot cannot
		// drop the old root between the read and the reference.
		if (!get_fs_root_ref(&root))
			return -ENOENT;
		nd->root = root;
		nd->state |= NDS_ROOT_HELD;
	}
	return 0;
}

static int nd_jump_root(struct nameidata *nd)
{
	if (unlikely(nd->flags & LOOKUP_STAY_BENEATH))
		return -EXDEV;
	if (unlikely(nd->flags & LOOKUP_DENY_XDEV)) {
		// An absolute name at the very start stays allowed.
		if (nd->path.mnt && nd->path.mnt != nd->root.mnt)
			return -EXDEV;
	}
	if (!nd->root.mnt) {
		int error = set_root(nd);
		if (error)
			return error;
	}
	if (nd->flags & LOOKUP_RCU_WALK) {
		struct dentry *d;
		nd->path = nd->root;
		d = nd->path.dentry;
		nd->inode = d->d_inode;
		nd->seq = nd->root_seq;
		if (unlikely(d_seq_retry(d, nd->seq)))
			return -ECHILD;
	} else {
		path_put(&nd->path);
		nd->path = nd->root;
		path_get(&nd->path);
		nd->inode = nd->path.dentry->d_inode;
	}
	nd->state |= NDS_JUMPED;
	return 0;
}

// ---- Symbolic links ----

// A link whose target is an object rather than a name: the walk continues at path, whose
// reference passes to the walk. Only reached outside RCU mode.
extern "C" int nd_jump_link(const struct path *path)
{
	struct nameidata *nd = get_current()->nameidata;
	int error = -ELOOP;

	if (unlikely(nd->flags & LOOKUP_DENY_MAGICLINKS))
		goto err;
	error = -EXDEV;
	if (unlikely(nd->flags & LOOKUP_DENY_XDEV)) {
		if (nd->path.mnt != path->mnt)
			goto err;
	}
	if (unlikely(nd->flags & LOOKUP_SCOPED)) {
		if (nd->path.mnt != path->mnt || !is_subdir(path->dentry, nd->path.dentry))
			goto err;
	}
	path_put(&nd->path);
	nd->path = *path;
	nd->inode = nd->path.dentry->d_inode;
	nd->state |= NDS_JUMPED;
	return 0;
err:
	path_put(path);
	return error;
}

static int reserve_stack(struct nameidata *nd, struct path *link)
{
	if (unlikely(nd->total_link_count++ >= MAXSYMLINKS))
		return -ELOOP;
	if (likely(nd->depth != EMBEDDED_LEVELS))
		return 0;
	if (likely(nd->stack != nd->internal))
		return 0;
	if (likely(nd_alloc_stack(nd)))
		return 0;
	if (nd->flags & LOOKUP_RCU_WALK) {
		// The allocation may block: take the link with us out of RCU mode and retry.
		bool grabbed_link = legitimize_path(nd, link, nd->next_seq);
		if (!try_to_unlazy(nd) || !grabbed_link)
			return -ECHILD;
		if (nd_alloc_stack(nd))
			return 0;
	}
	return -ENOMEM;
}

static void put_link(struct nameidata *nd)
{
	struct saved *last = nd->stack + --nd->depth;

	do_delayed_call(&last->done);
	if (!(nd->flags & LOOKUP_RCU_WALK))
		path_put(&last->link);
}

static const char *pick_link(struct nameidata *nd, struct path *link, struct inode *inode,
			     unsigned int flags)
{
	struct saved *last;
	const char *res;
	int error;

	error = reserve_stack(nd, link);
	if (unlikely(error)) {
		if (!(nd->flags & LOOKUP_RCU_WALK))
			path_put(link);
		return (const char *)ERR_PTR(error);
	}
	last = nd->stack + nd->depth++;
	last->link = *link;
	clear_delayed_call(&last->done);
	last->seq = nd->next_seq;

	if (flags & WALK_TRAILING) {
		error = may_follow_link(nd, inode);
		if (unlikely(error))
			return (const char *)ERR_PTR(error);
	}
	if (unlikely(nd->flags & LOOKUP_DENY_SYMLINKS) || unlikely(link->mnt->mnt_flags & MNT_NOSYMFOLLOW))
		return (const char *)ERR_PTR(-ELOOP);
	// Access times of links are not updated yet: the walk never leaves RCU mode for them.
	error = security_inode_follow_link(link->dentry, inode, nd->flags & LOOKUP_RCU_WALK);
	if (unlikely(error))
		return (const char *)ERR_PTR(error);

	res = __atomic_load_n(&inode->i_link, __ATOMIC_RELAXED);
	if (!res) {
		const char *(*get)(struct dentry *, struct inode *, struct delayed_call *) = inode->i_op->get_link;
		if (nd->flags & LOOKUP_RCU_WALK) {
			res = get(nullptr, inode, &last->done);
			if (res == (const char *)ERR_PTR(-ECHILD) && try_to_unlazy(nd))
				res = get(link->dentry, inode, &last->done);
		} else {
			res = get(link->dentry, inode, &last->done);
		}
		if (!res)
			goto all_done;
		if (IS_ERR(res))
			return res;
	}
	if (*res == '/') {
		error = nd_jump_root(nd);
		if (unlikely(error))
			return (const char *)ERR_PTR(error);
		while (unlikely(*++res == '/'))
			;
	}
	if (*res)
		return res;
all_done:
	put_link(nd);
	return nullptr;
}

// ---- Mount crossing ----

static int follow_automount(struct path *path, int *count, unsigned int lookup_flags)
{
	struct dentry *dentry = path->dentry;

	if (!(lookup_flags & (LOOKUP_PARENT_ONLY | LOOKUP_REQUIRE_DIR | LOOKUP_INTENT_OPEN |
			      LOOKUP_INTENT_CREATE | LOOKUP_FORCE_AUTOMOUNT)) &&
	    dentry->d_inode)
		return -EISDIR;
	if (lookup_flags & LOOKUP_DENY_XDEV)
		return -EXDEV;
	if (++*count > MAXSYMLINKS)
		return -ELOOP;
	if (!dentry->d_op || !dentry->d_op->d_automount)
		return -EREMOTE;
	return finish_automount(dentry->d_op->d_automount(path), path);
}

static int __traverse_mounts(struct path *path, unsigned int flags, bool *jumped, int *count,
			     unsigned int lookup_flags)
{
	struct vfsmount *mnt = path->mnt;
	bool need_mntput = false;
	int ret = 0;

	while (flags & DCACHE_MANAGED_DENTRY) {
		// Transit management needs a d_manage operation, which no filesystem has yet.
		if (flags & DCACHE_MOUNTED) {
			struct vfsmount *mounted = lookup_mnt(path);
			if (mounted) {
				dput(path->dentry);
				if (need_mntput)
					mntput(path->mnt);
				path->mnt = mounted;
				path->dentry = dget(mounted->mnt_root);
				flags = __atomic_load_n(&path->dentry->d_flags, __ATOMIC_ACQUIRE);
				need_mntput = true;
				continue;
			}
		}
		if (!(flags & DCACHE_NEED_AUTOMOUNT))
			break;
		ret = follow_automount(path, count, lookup_flags);
		flags = __atomic_load_n(&path->dentry->d_flags, __ATOMIC_ACQUIRE);
		if (ret < 0)
			break;
	}
	if (ret == -EISDIR)
		ret = 0;
	if (need_mntput && path->mnt == mnt)
		mntput(path->mnt);
	if (!ret && unlikely(d_flags_negative(flags)))
		ret = -ENOENT;
	*jumped = need_mntput;
	return ret;
}

static int traverse_mounts(struct path *path, bool *jumped, int *count, unsigned int lookup_flags)
{
	unsigned int flags = __atomic_load_n(&path->dentry->d_flags, __ATOMIC_ACQUIRE);

	if (likely(!(flags & DCACHE_MANAGED_DENTRY))) {
		*jumped = false;
		if (unlikely(d_flags_negative(flags)))
			return -ENOENT;
		return 0;
	}
	return __traverse_mounts(path, flags, jumped, count, lookup_flags);
}

static bool __follow_mount_rcu(struct nameidata *nd, struct path *path)
{
	struct dentry *dentry = path->dentry;
	unsigned int flags = dentry->d_flags;

	if (likely(!(flags & DCACHE_MANAGED_DENTRY)))
		return true;
	if (unlikely(nd->flags & LOOKUP_DENY_XDEV))
		return false;
	for (;;) {
		if (unlikely(flags & DCACHE_MANAGE_TRANSIT))
			return false;
		if (flags & DCACHE_MOUNTED) {
			struct mount *mounted = __lookup_mnt(path->mnt, dentry);
			if (mounted) {
				path->mnt = &mounted->mnt;
				dentry = path->dentry = mounted->mnt.mnt_root;
				nd->state |= NDS_JUMPED;
				nd->next_seq = d_seq_begin(dentry);
				flags = dentry->d_flags;
				if (mount_lock_read_retry(nd->m_seq))
					return false;
				continue;
			}
			if (mount_lock_read_retry(nd->m_seq))
				return false;
		}
		return !(flags & DCACHE_NEED_AUTOMOUNT);
	}
}

static int handle_mounts(struct nameidata *nd, struct dentry *dentry, struct path *path)
{
	bool jumped;
	int ret;

	path->mnt = nd->path.mnt;
	path->dentry = dentry;
	if (nd->flags & LOOKUP_RCU_WALK) {
		unsigned int seq = nd->next_seq;
		if (likely(__follow_mount_rcu(nd, path)))
			return 0;
		// Fall back to references at the place where the crossing began.
		path->mnt = nd->path.mnt;
		path->dentry = dentry;
		nd->next_seq = seq;
		if (!try_to_unlazy_next(nd, dentry))
			return -ECHILD;
	}
	ret = traverse_mounts(path, &jumped, &nd->total_link_count, nd->flags);
	if (jumped) {
		if (unlikely(nd->flags & LOOKUP_DENY_XDEV))
			ret = -EXDEV;
		else
			nd->state |= NDS_JUMPED;
	}
	if (unlikely(ret)) {
		dput(path->dentry);
		if (path->mnt != nd->path.mnt)
			mntput(path->mnt);
	}
	return ret;
}

static const char *step_into(struct nameidata *nd, unsigned int flags, struct dentry *dentry)
{
	struct path path;
	struct inode *inode;
	int err = handle_mounts(nd, dentry, &path);

	if (err < 0)
		return (const char *)ERR_PTR(err);
	inode = path.dentry->d_inode;
	if (likely(!d_is_symlink(path.dentry)) ||
	    ((flags & WALK_TRAILING) && !(nd->flags & LOOKUP_FOLLOW_TRAILING)) || (flags & WALK_NOFOLLOW)) {
		if (nd->flags & LOOKUP_RCU_WALK) {
			if (d_seq_retry(path.dentry, nd->next_seq))
				return (const char *)ERR_PTR(-ECHILD);
			if (unlikely(!inode))
				return (const char *)ERR_PTR(-ENOENT);
		} else {
			dput(nd->path.dentry);
			if (nd->path.mnt != path.mnt)
				mntput(nd->path.mnt);
		}
		nd->path = path;
		nd->inode = inode;
		nd->seq = nd->next_seq;
		return nullptr;
	}
	if (nd->flags & LOOKUP_RCU_WALK) {
		if (d_seq_retry(path.dentry, nd->next_seq))
			return (const char *)ERR_PTR(-ECHILD);
	} else if (path.mnt == nd->path.mnt) {
		mntget(path.mnt);
	}
	return pick_link(nd, &path, inode, flags);
}

// ---- ".." ----

// A parent is reachable from the mount when the mount shows its superblock's whole tree or
// the parent lies below the mount's root.
static bool path_connected(struct vfsmount *mnt, struct dentry *dentry)
{
	struct super_block *sb = mnt->mnt_sb;

	if (mnt->mnt_root == sb->s_root)
		return true;
	return is_subdir(dentry, mnt->mnt_root);
}

static bool choose_mountpoint_rcu(struct mount *m, const struct path *root, struct path *path,
				  unsigned int *seqp)
{
	while (mnt_has_parent(m)) {
		struct dentry *mountpoint = m->mnt_mountpoint;

		m = m->mnt_parent;
		if (unlikely(root->dentry == mountpoint && root->mnt == &m->mnt))
			break;
		if (mountpoint != m->mnt.mnt_root) {
			path->mnt = &m->mnt;
			path->dentry = mountpoint;
			*seqp = d_seq_begin(mountpoint);
			return true;
		}
	}
	return false;
}

static bool choose_mountpoint(struct mount *m, const struct path *root, struct path *path)
{
	bool found;

	rcu_read_lock();
	for (;;) {
		unsigned int seq, mseq = mount_lock_read_begin();

		found = choose_mountpoint_rcu(m, root, path, &seq);
		if (unlikely(!found)) {
			if (!mount_lock_read_retry(mseq))
				break;
		} else {
			if (likely(__legitimize_path(path, seq, mseq)))
				break;
			rcu_read_unlock();
			path_put(path);
			rcu_read_lock();
		}
	}
	rcu_read_unlock();
	return found;
}

static struct dentry *follow_dotdot_rcu(struct nameidata *nd)
{
	struct dentry *parent, *old;

	if (path_equal(&nd->path, &nd->root))
		goto in_root;
	if (unlikely(nd->path.dentry == nd->path.mnt->mnt_root)) {
		struct path path;
		unsigned int seq;
		if (!choose_mountpoint_rcu(real_mount(nd->path.mnt), &nd->root, &path, &seq))
			goto in_root;
		if (unlikely(nd->flags & LOOKUP_DENY_XDEV))
			return (struct dentry *)ERR_PTR(-ECHILD);
		nd->path = path;
		nd->inode = path.dentry->d_inode;
		nd->seq = seq;
		if (mount_lock_read_retry(nd->m_seq))
			return (struct dentry *)ERR_PTR(-ECHILD);
	}
	old = nd->path.dentry;
	parent = old->d_parent;
	nd->next_seq = d_seq_begin(parent);
	if (d_seq_retry(old, nd->seq))
		return (struct dentry *)ERR_PTR(-ECHILD);
	if (unlikely(!path_connected(nd->path.mnt, parent)))
		return (struct dentry *)ERR_PTR(-ECHILD);
	return parent;
in_root:
	if (mount_lock_read_retry(nd->m_seq))
		return (struct dentry *)ERR_PTR(-ECHILD);
	if (unlikely(nd->flags & LOOKUP_STAY_BENEATH))
		return (struct dentry *)ERR_PTR(-ECHILD);
	nd->next_seq = nd->seq;
	return nd->path.dentry;
}

static struct dentry *follow_dotdot(struct nameidata *nd)
{
	struct dentry *parent;

	if (path_equal(&nd->path, &nd->root))
		goto in_root;
	if (unlikely(nd->path.dentry == nd->path.mnt->mnt_root)) {
		struct path path;
		if (!choose_mountpoint(real_mount(nd->path.mnt), &nd->root, &path))
			goto in_root;
		path_put(&nd->path);
		nd->path = path;
		nd->inode = path.dentry->d_inode;
		if (unlikely(nd->flags & LOOKUP_DENY_XDEV))
			return (struct dentry *)ERR_PTR(-EXDEV);
	}
	parent = dget_parent(nd->path.dentry);
	if (unlikely(!path_connected(nd->path.mnt, parent))) {
		dput(parent);
		return (struct dentry *)ERR_PTR(-ENOENT);
	}
	return parent;
in_root:
	if (unlikely(nd->flags & LOOKUP_STAY_BENEATH))
		return (struct dentry *)ERR_PTR(-EXDEV);
	return dget(nd->path.dentry);
}

static const char *handle_dots(struct nameidata *nd, int type)
{
	if (type == LAST_DOTDOT) {
		const char *error;
		struct dentry *parent;

		if (!nd->root.mnt) {
			int err = set_root(nd);
			if (err)
				return (const char *)ERR_PTR(err);
		}
		if (nd->flags & LOOKUP_RCU_WALK)
			parent = follow_dotdot_rcu(nd);
		else
			parent = follow_dotdot(nd);
		if (IS_ERR(parent))
			return (const char *)parent;
		error = step_into(nd, WALK_NOFOLLOW, parent);
		if (unlikely(error))
			return error;
		// A scoped walk cannot vouch for ".." if the tree changed meanwhile.
		if (unlikely(nd->flags & LOOKUP_SCOPED) && mount_lock_read_retry(nd->m_seq))
			return (const char *)ERR_PTR(-EAGAIN);
	}
	return nullptr;
}

// ---- Lookups of one component ----

static struct dentry *lookup_fast(struct nameidata *nd)
{
	struct dentry *dentry, *parent = nd->path.dentry;
	int status = 1;

	if (nd->flags & LOOKUP_RCU_WALK) {
		dentry = __d_lookup_rcu(parent, &nd->last, &nd->next_seq);
		if (unlikely(!dentry)) {
			if (!try_to_unlazy(nd))
				return (struct dentry *)ERR_PTR(-ECHILD);
			return nullptr;
		}
		if (d_seq_retry(parent, nd->seq))
			return (struct dentry *)ERR_PTR(-ECHILD);
		status = d_revalidate(dentry, nd->flags);
		if (likely(status > 0))
			return dentry;
		if (!try_to_unlazy_next(nd, dentry))
			return (struct dentry *)ERR_PTR(-ECHILD);
		if (status == -ECHILD)
			status = d_revalidate(dentry, nd->flags);
	} else {
		dentry = __d_lookup(parent, &nd->last);
		if (unlikely(!dentry))
			return nullptr;
		status = d_revalidate(dentry, nd->flags);
	}
	if (unlikely(status <= 0)) {
		if (!status)
			d_drop(dentry);
		dput(dentry);
		return (struct dentry *)ERR_PTR(status);
	}
	return dentry;
}

static struct dentry *__lookup_slow(const struct qstr *name, struct dentry *dir, unsigned int flags)
{
	struct dentry *dentry, *old;
	struct inode *inode = dir->d_inode;
	struct wait_queue_head wq;

	if (unlikely(is_deaddir(inode)))
		return (struct dentry *)ERR_PTR(-ENOENT);
	init_waitqueue_head(&wq);
again:
	dentry = d_alloc_parallel(dir, name, &wq);
	if (IS_ERR(dentry))
		return dentry;
	if (unlikely(!d_in_lookup(dentry))) {
		int error = d_revalidate(dentry, flags);
		if (unlikely(error <= 0)) {
			if (!error) {
				d_drop(dentry);
				dput(dentry);
				goto again;
			}
			dput(dentry);
			dentry = (struct dentry *)ERR_PTR(error);
		}
	} else {
		old = inode->i_op->lookup(inode, dentry, flags);
		d_lookup_done(dentry);
		if (unlikely(old)) {
			dput(dentry);
			dentry = old;
		}
	}
	return dentry;
}

static struct dentry *lookup_slow(const struct qstr *name, struct dentry *dir, unsigned int flags)
	__no_lock_analysis
{
	struct inode *inode = dir->d_inode;
	struct dentry *res;

	down_read(&inode->i_rwsem);
	res = __lookup_slow(name, dir, flags);
	up_read(&inode->i_rwsem);
	return res;
}

static int may_lookup(struct mnt_idmap *idmap, struct nameidata *nd)
{
	if (nd->flags & LOOKUP_RCU_WALK) {
		int err = inode_permission(idmap, nd->inode, MAY_EXEC | MAY_NONBLOCKING);
		if (err != -ECHILD || !try_to_unlazy(nd))
			return err;
	}
	return inode_permission(idmap, nd->inode, MAY_EXEC);
}

static const char *walk_component(struct nameidata *nd, unsigned int flags)
{
	struct dentry *dentry;

	if (unlikely(nd->last_type != LAST_NORM)) {
		if (!(flags & WALK_MORE) && nd->depth)
			put_link(nd);
		return handle_dots(nd, nd->last_type);
	}
	dentry = lookup_fast(nd);
	if (IS_ERR(dentry))
		return (const char *)dentry;
	if (unlikely(!dentry)) {
		dentry = lookup_slow(&nd->last, nd->path.dentry, nd->flags);
		if (IS_ERR(dentry))
			return (const char *)dentry;
	}
	if (!(flags & WALK_MORE) && nd->depth)
		put_link(nd);
	return step_into(nd, flags, dentry);
}

// ---- The walk ----

static int link_path_walk(const char *name, struct nameidata *nd)
{
	int depth = 0;

	nd->last_type = LAST_ROOT;
	nd->flags |= LOOKUP_PARENT_ONLY;
	if (IS_ERR(name))
		return (int)PTR_ERR(name);
	while (*name == '/')
		name++;
	if (!*name) {
		nd->dir_mode = 0;
		return 0;
	}
	for (;;) {
		struct mnt_idmap *idmap = mnt_idmap_of(nd->path.mnt);
		struct dentry *parent = nd->path.dentry;
		const char *link;
		u64 lastword;
		int type, err;

		err = may_lookup(idmap, nd);
		if (unlikely(err))
			return err;
		parent = nd->path.dentry;
		const char *end = hash_name(parent, name, &nd->last, &lastword);
		type = LAST_NORM;
		if (lastword == DOT_WORD) {
			type = LAST_DOT;
		} else if (lastword == DOTDOT_WORD) {
			type = LAST_DOTDOT;
			nd->state |= NDS_JUMPED;
		} else {
			nd->state &= ~NDS_JUMPED;
			if (unlikely(parent->d_flags & DCACHE_OP_HASH)) {
				err = parent->d_op->d_hash(parent, &nd->last);
				if (err < 0)
					return err;
			}
		}
		nd->last_type = type;
		name = end;
		if (!*name)
			goto ok;
		do {
			name++;
		} while (unlikely(*name == '/'));
		if (unlikely(!*name)) {
ok:
			if (!depth) {
				nd->dir_vfsuid = i_uid_vfs(idmap, nd->inode);
				nd->dir_mode = nd->inode->i_mode;
				nd->flags &= ~LOOKUP_PARENT_ONLY;
				return 0;
			}
			// The last component of a link body: resume the enclosing string.
			name = nd->stack[--depth].name;
			link = walk_component(nd, 0);
		} else {
			link = walk_component(nd, WALK_MORE);
		}
		if (unlikely(link)) {
			if (IS_ERR(link))
				return (int)PTR_ERR(link);
			nd->stack[depth++].name = name;
			name = link;
			continue;
		}
		if (unlikely(!d_can_lookup(nd->path.dentry))) {
			if (nd->flags & LOOKUP_RCU_WALK) {
				if (!try_to_unlazy(nd))
					return -ECHILD;
			}
			return -ENOTDIR;
		}
	}
}

static const char *path_init(struct nameidata *nd, unsigned int flags)
{
	const char *s = nd->name->name;

	if (unlikely((flags & (LOOKUP_RCU_WALK | LOOKUP_CACHED_ONLY)) == LOOKUP_CACHED_ONLY))
		return (const char *)ERR_PTR(-EAGAIN);
	if (!*s)
		flags &= ~LOOKUP_RCU_WALK;
	if (flags & LOOKUP_RCU_WALK)
		rcu_read_lock();
	else
		nd->seq = nd->next_seq = 0;
	nd->flags = flags;
	nd->state |= NDS_JUMPED;
	nd->total_link_count = nd->base_link_count;
	nd->m_seq = mount_lock_read_begin();
	nd->r_seq = 0;

	if (nd->state & NDS_ROOT_GIVEN) {
		struct dentry *root = nd->root.dentry;
		if (*s && unlikely(!d_can_lookup(root)))
			return (const char *)ERR_PTR(-ENOTDIR);
		nd->path = nd->root;
		nd->inode = root->d_inode;
		if (flags & LOOKUP_RCU_WALK) {
			nd->seq = d_seq_begin(nd->path.dentry);
			nd->root_seq = nd->seq;
		} else {
			path_get(&nd->path);
		}
		return s;
	}
	nd->root.mnt = nullptr;
	if (*s == '/' && !(flags & LOOKUP_DIRFD_IS_ROOT)) {
		int error = nd_jump_root(nd);
		if (unlikely(error))
			return (const char *)ERR_PTR(error);
		return s;
	}
	if (nd->dfd == AT_FDCWD) {
		struct path pwd;
		bool rcu = flags & LOOKUP_RCU_WALK;
		if (!(rcu ? get_fs_pwd_path(&pwd) : get_fs_pwd_ref(&pwd)))
			return (const char *)ERR_PTR(-ENOENT);
		nd->path = pwd;
		nd->inode = pwd.dentry->d_inode;
		if (rcu)
			nd->seq = d_seq_begin(pwd.dentry);
	} else {
		// Relative to an open descriptor, whatever kind of file it names.
		struct fd f = fdget_raw((unsigned int)nd->dfd);
		if (fd_empty(f))
			return (const char *)ERR_PTR(-EBADF);
		struct dentry *dentry = fd_file(f)->f_path.dentry;
		if (*s && unlikely(!d_can_lookup(dentry))) {
			fdput(f);
			return (const char *)ERR_PTR(-ENOTDIR);
		}
		nd->path = fd_file(f)->f_path;
		nd->inode = dentry->d_inode;
		if (flags & LOOKUP_RCU_WALK)
			nd->seq = d_seq_begin(dentry);
		else
			path_get(&nd->path);
		fdput(f);
	}
	if (flags & LOOKUP_SCOPED) {
		nd->root = nd->path;
		if (flags & LOOKUP_RCU_WALK) {
			nd->root_seq = nd->seq;
		} else {
			path_get(&nd->root);
			nd->state |= NDS_ROOT_HELD;
		}
	}
	return s;
}

static const char *lookup_last(struct nameidata *nd)
{
	if (nd->last_type == LAST_NORM && nd->last.name[nd->last.len])
		nd->flags |= LOOKUP_FOLLOW_TRAILING | LOOKUP_REQUIRE_DIR;
	return walk_component(nd, WALK_TRAILING);
}

static int handle_lookup_down(struct nameidata *nd)
{
	if (!(nd->flags & LOOKUP_RCU_WALK))
		dget(nd->path.dentry);
	nd->next_seq = nd->seq;
	return (int)PTR_ERR(step_into(nd, WALK_NOFOLLOW, nd->path.dentry));
}

static int complete_walk(struct nameidata *nd)
{
	struct dentry *dentry;
	int status;

	if (nd->flags & LOOKUP_RCU_WALK) {
		// A root that was only used to stop ".." need not be kept.
		if (!(nd->state & NDS_ROOT_GIVEN) && !(nd->flags & LOOKUP_SCOPED))
			nd->root.mnt = nullptr;
		nd->flags &= ~LOOKUP_CACHED_ONLY;
		if (!try_to_unlazy(nd))
			return -ECHILD;
	}
	if (unlikely(nd->flags & LOOKUP_SCOPED)) {
		if (!path_is_under(&nd->path, &nd->root))
			return -EXDEV;
	}
	if (likely(!(nd->state & NDS_JUMPED)))
		return 0;
	dentry = nd->path.dentry;
	if (likely(!(dentry->d_flags & DCACHE_OP_WEAK_REVALIDATE)))
		return 0;
	status = dentry->d_op->d_weak_revalidate(dentry, nd->flags);
	if (status > 0)
		return 0;
	if (!status)
		status = -ESTALE;
	return status;
}

static int path_lookupat(struct nameidata *nd, unsigned int flags, struct path *path)
{
	const char *s = path_init(nd, flags);
	int err;

	if (unlikely(flags & LOOKUP_MOUNTS_AT_START) && !IS_ERR(s)) {
		err = handle_lookup_down(nd);
		if (unlikely(err < 0))
			s = (const char *)ERR_PTR(err);
	}
	while (!(err = link_path_walk(s, nd)) && (s = lookup_last(nd)) != nullptr)
		;
	if (!err && unlikely(nd->flags & LOOKUP_MOUNTS_AT_END)) {
		err = handle_lookup_down(nd);
		nd->state &= ~NDS_JUMPED;
	}
	if (!err)
		err = complete_walk(nd);
	if (!err && (nd->flags & LOOKUP_REQUIRE_DIR) && !d_can_lookup(nd->path.dentry))
		err = -ENOTDIR;
	if (!err) {
		*path = nd->path;
		nd->path.mnt = nullptr;
		nd->path.dentry = nullptr;
	}
	terminate_walk(nd);
	return err;
}

// The three attempts of every walk: under RCU, with references after -ECHILD, and once more
// with forced revalidation after -ESTALE.
static int walk_with_retries(struct nameidata *nd, unsigned int flags, struct path *path,
			     int (*walk)(struct nameidata *, unsigned int, struct path *))
{
	int retval = walk(nd, flags | LOOKUP_RCU_WALK, path);

	if (unlikely(retval == -ECHILD))
		retval = walk(nd, flags, path);
	if (unlikely(retval == -ESTALE))
		retval = walk(nd, flags | LOOKUP_REVALIDATE, path);
	return retval;
}

extern "C" int filename_lookup(int dfd, struct filename *name, unsigned int flags, struct path *path,
			       struct path *root)
{
	struct nameidata nd;
	int retval;

	if (IS_ERR(name))
		return (int)PTR_ERR(name);
	set_nameidata(&nd, dfd, name, root);
	retval = walk_with_retries(&nd, flags, path, path_lookupat);
	restore_nameidata(&nd);
	return retval;
}

extern "C" int kern_path(const char *name, unsigned int flags, struct path *path)
{
	struct filename *filename = getname_kernel(name);
	int ret = filename_lookup(AT_FDCWD, filename, flags, path, nullptr);

	if (!IS_ERR(filename))
		putname(filename);
	return ret;
}

extern "C" int user_path_at(int dfd, const char *name, unsigned int flags, struct path *path)
{
	struct filename *filename = getname_flags(name, (int)flags);
	int ret = filename_lookup(dfd, filename, flags, path, nullptr);

	if (!IS_ERR(filename))
		putname(filename);
	return ret;
}

extern "C" int vfs_path_lookup(struct dentry *dentry, struct vfsmount *mnt, const char *name,
			       unsigned int flags, struct path *path)
{
	struct filename *filename = getname_kernel(name);
	struct path root = { mnt, dentry };
	int ret = filename_lookup(AT_FDCWD, filename, flags, path, &root);

	if (!IS_ERR(filename))
		putname(filename);
	return ret;
}

// ---- Walks to the parent of the last component ----

static int path_parentat(struct nameidata *nd, unsigned int flags, struct path *parent)
{
	const char *s = path_init(nd, flags);
	int err = link_path_walk(s, nd);

	if (!err)
		err = complete_walk(nd);
	if (!err) {
		*parent = nd->path;
		nd->path.mnt = nullptr;
		nd->path.dentry = nullptr;
	}
	terminate_walk(nd);
	return err;
}

// The parent of the last component and that component (pointing into name) with its kind.
extern "C" int __filename_parentat(int dfd, struct filename *name, unsigned int flags,
				   struct path *parent, struct qstr *last, int *type,
				   const struct path *root)
{
	struct nameidata nd;
	int retval;

	if (IS_ERR(name))
		return (int)PTR_ERR(name);
	set_nameidata(&nd, dfd, name, root);
	retval = walk_with_retries(&nd, flags, parent, path_parentat);
	if (likely(!retval)) {
		*last = nd.last;
		*type = nd.last_type;
	}
	restore_nameidata(&nd);
	return retval;
}

extern "C" int vfs_path_parent_lookup(struct filename *filename, unsigned int flags,
				      struct path *parent, struct qstr *last, int *type,
				      const struct path *root)
{
	return __filename_parentat(AT_FDCWD, filename, flags, parent, last, type, root);
}

// The parent locked for writing and the dentry of the last component (possibly negative);
// on error nothing is held.
static struct dentry *__kern_path_locked(int dfd, struct filename *name, struct path *path)
	__no_lock_analysis
{
	struct dentry *d;
	struct qstr last;
	int type, error;

	error = __filename_parentat(dfd, name, 0, path, &last, &type, nullptr);
	if (error)
		return (struct dentry *)ERR_PTR(error);
	if (unlikely(type != LAST_NORM)) {
		path_put(path);
		return (struct dentry *)ERR_PTR(-EINVAL);
	}
	down_write(&path->dentry->d_inode->i_rwsem);
	d = lookup_one_qstr_excl(&last, path->dentry, 0);
	if (IS_ERR(d)) {
		up_write(&path->dentry->d_inode->i_rwsem);
		path_put(path);
	}
	return d;
}

extern "C" struct dentry *kern_path_locked(const char *name, struct path *path)
{
	struct filename *filename = getname_kernel(name);
	struct dentry *d = __kern_path_locked(AT_FDCWD, filename, path);

	if (!IS_ERR(filename))
		putname(filename);
	return d;
}

extern "C" struct dentry *user_path_locked_at(int dfd, const char *name, struct path *path)
{
	struct filename *filename = getname(name);
	struct dentry *d = __kern_path_locked(dfd, filename, path);

	if (!IS_ERR(filename))
		putname(filename);
	return d;
}

// ---- Moving along mounts ----

extern "C" int follow_up(struct path *path)
{
	struct mount *mnt = real_mount(path->mnt);
	struct mount *parent;
	struct dentry *mountpoint;

	read_seqlock_mount();
	parent = mnt->mnt_parent;
	if (parent == mnt) {
		read_sequnlock_mount();
		return 0;
	}
	mntget(&parent->mnt);
	mountpoint = dget(mnt->mnt_mountpoint);
	read_sequnlock_mount();
	dput(path->dentry);
	path->dentry = mountpoint;
	mntput(path->mnt);
	path->mnt = &parent->mnt;
	return 1;
}

extern "C" int follow_down_one(struct path *path)
{
	struct vfsmount *mounted = lookup_mnt(path);

	if (mounted) {
		dput(path->dentry);
		mntput(path->mnt);
		path->mnt = mounted;
		path->dentry = dget(mounted->mnt_root);
		return 1;
	}
	return 0;
}

extern "C" int follow_down(struct path *path, unsigned int flags)
{
	struct vfsmount *mnt = path->mnt;
	bool jumped;
	int count = 0;
	int ret = traverse_mounts(path, &jumped, &count, flags);

	if (path->mnt != mnt)
		mntput(mnt);
	return ret;
}

// From a path in a pseudo-terminal directory to what is mounted on its sibling "pts": the
// path's references move with it. -ENOENT when the parent is outside the mount or there is
// no "pts" beside it.
extern "C" int path_pts(struct path *path)
{
	struct dentry *parent = dget_parent(path->dentry);
	struct qstr name = QSTR_INIT("pts", 3);

	if (unlikely(!path_connected(path->mnt, parent))) {
		dput(parent);
		return -ENOENT;
	}
	dput(path->dentry);
	path->dentry = parent;
	struct dentry *child = d_hash_and_lookup(parent, &name);
	if (IS_ERR_OR_NULL(child))
		return -ENOENT;
	path->dentry = child;
	dput(parent);
	follow_down(path, 0);
	return 0;
}

// ---- Single-component lookups ----

static int lookup_one_common(struct mnt_idmap *idmap, const char *name, struct dentry *base,
			     int len, struct qstr *q)
{
	q->name = reinterpret_cast<const unsigned char *>(name);
	q->len = (u32)len;
	q->hash = full_name_hash(base, name, (unsigned int)len);
	if (!len)
		return -EACCES;
	if (name[0] == '.' && (len == 1 || (len == 2 && name[1] == '.')))
		return -EACCES;
	for (int i = 0; i < len; i++) {
		if (name[i] == '/' || name[i] == '\0')
			return -EACCES;
	}
	if (base->d_flags & DCACHE_OP_HASH) {
		int err = base->d_op->d_hash(base, q);
		if (err < 0)
			return err;
	}
	return inode_permission(idmap, base->d_inode, MAY_EXEC);
}

static struct dentry *lookup_dcache(const struct qstr *name, struct dentry *dir, unsigned int flags)
{
	struct dentry *dentry = d_lookup(dir, name);

	if (dentry) {
		int error = d_revalidate(dentry, flags);
		if (unlikely(error <= 0)) {
			if (!error)
				d_drop(dentry);
			dput(dentry);
			return (struct dentry *)ERR_PTR(error);
		}
	}
	return dentry;
}

extern "C" struct dentry *lookup_one_qstr_excl(const struct qstr *name, struct dentry *base,
					       unsigned int flags)
{
	struct dentry *dentry = lookup_dcache(name, base, flags);
	struct dentry *old;
	struct inode *dir = base->d_inode;

	if (dentry)
		return dentry;
	if (unlikely(is_deaddir(dir)))
		return (struct dentry *)ERR_PTR(-ENOENT);
	dentry = d_alloc(base, name);
	if (unlikely(!dentry))
		return (struct dentry *)ERR_PTR(-ENOMEM);
	old = dir->i_op->lookup(dir, dentry, flags);
	if (unlikely(old)) {
		dput(dentry);
		dentry = old;
	}
	return dentry;
}

extern "C" struct dentry *lookup_one(struct mnt_idmap *idmap, const char *name, struct dentry *base, int len)
{
	struct qstr q;
	int err = lookup_one_common(idmap, name, base, len, &q);

	if (err)
		return (struct dentry *)ERR_PTR(err);
	return lookup_one_qstr_excl(&q, base, 0);
}

extern "C" struct dentry *lookup_one_len(const char *name, struct dentry *base, int len)
{
	return lookup_one(&nop_mnt_idmap, name, base, len);
}

extern "C" struct dentry *try_lookup_one_len(const char *name, struct dentry *base, int len)
{
	struct qstr q;
	int err = lookup_one_common(&nop_mnt_idmap, name, base, len, &q);

	if (err)
		return (struct dentry *)ERR_PTR(err);
	return lookup_dcache(&q, base, 0);
}

extern "C" struct dentry *lookup_one_unlocked(struct mnt_idmap *idmap, const char *name,
					      struct dentry *base, int len)
{
	struct qstr q;
	int err = lookup_one_common(idmap, name, base, len, &q);
	struct dentry *ret;

	if (err)
		return (struct dentry *)ERR_PTR(err);
	ret = lookup_dcache(&q, base, 0);
	if (!ret)
		ret = lookup_slow(&q, base, 0);
	return ret;
}

extern "C" struct dentry *lookup_one_len_unlocked(const char *name, struct dentry *base, int len)
{
	return lookup_one_unlocked(&nop_mnt_idmap, name, base, len);
}

extern "C" struct dentry *lookup_one_positive_unlocked(struct mnt_idmap *idmap, const char *name,
						       struct dentry *base, int len)
{
	struct dentry *ret = lookup_one_unlocked(idmap, name, base, len);

	if (!IS_ERR(ret) && d_flags_negative(__atomic_load_n(&ret->d_flags, __ATOMIC_ACQUIRE))) {
		dput(ret);
		ret = (struct dentry *)ERR_PTR(-ENOENT);
	}
	return ret;
}

extern "C" struct dentry *lookup_positive_unlocked(const char *name, struct dentry *base, int len)
{
	return lookup_one_positive_unlocked(&nop_mnt_idmap, name, base, len);
}

// ---- Opening by path ----

static bool trailing_slash(const struct nameidata *nd) { return nd->last.name[nd->last.len] != '\0'; }

static struct dentry *lookup_fast_for_open(struct nameidata *nd, unsigned int open_flag)
{
	struct dentry *dentry;

	if (open_flag & O_CREAT) {
		if (trailing_slash(nd))
			return (struct dentry *)ERR_PTR(-EISDIR);
		// Exclusive creation needs the directory lock: the cache cannot answer it.
		if (open_flag & O_EXCL)
			return nullptr;
	}
	if (trailing_slash(nd))
		nd->flags |= LOOKUP_FOLLOW_TRAILING | LOOKUP_REQUIRE_DIR;
	dentry = lookup_fast(nd);
	if (IS_ERR_OR_NULL(dentry))
		return dentry;
	if ((open_flag & O_CREAT) && !dentry->d_inode) {
		// A negative entry: creating the name needs the directory lock.
		if (!(nd->flags & LOOKUP_RCU_WALK))
			dput(dentry);
		dentry = nullptr;
	}
	return dentry;
}

static bool fsuidgid_has_mapping(struct super_block *sb, struct mnt_idmap *idmap)
{
	const struct cred *cred = current_cred();
	vfsuid_t u = { cred->fsuid.val };
	vfsgid_t g = { cred->fsgid.val };

	return from_vfsuid(idmap, sb->s_user_ns, u).val != INVALID_UID_VAL &&
	       from_vfsgid(idmap, sb->s_user_ns, g).val != INVALID_UID_VAL;
}

static int may_o_create(struct mnt_idmap *idmap, const struct path *dir, struct dentry *dentry,
			umode_t mode)
{
	int error = security_path_mknod(dir, dentry, mode, 0);

	if (error)
		return error;
	if (!fsuidgid_has_mapping(dir->dentry->d_sb, idmap))
		return -EOVERFLOW;
	error = inode_permission(idmap, dir->dentry->d_inode, MAY_WRITE | MAY_EXEC);
	if (error)
		return error;
	return security_inode_create(dir->dentry->d_inode, dentry, mode);
}

// The mode of a new inode: set-group-ID stripped, the umask applied unless the directory's
// filesystem applies ACL defaults or asks for none, the file type from type.
static umode_t vfs_prepare_mode(struct mnt_idmap *idmap, const struct inode *dir, umode_t mode,
				umode_t mask_perms, umode_t type)
{
	mode = mode_strip_sgid(idmap, dir, mode);
	if (!(dir->i_sb->s_flags & SB_POSIXACL) && !(dir->i_sb->s_iflags & SB_I_NOUMASK))
		mode &= ~current_umask();
	mode &= (mask_perms & ~S_IFMT);
	mode |= (type & S_IFMT);
	return mode;
}

static struct dentry *atomic_open(struct nameidata *nd, struct dentry *dentry, struct file *file,
				  unsigned int open_flag, umode_t mode)
{
	struct dentry *const DENTRY_NOT_SET = (struct dentry *)~0UL;
	struct inode *dir = nd->path.dentry->d_inode;
	int error;

	if (nd->flags & LOOKUP_REQUIRE_DIR)
		open_flag |= O_DIRECTORY;
	file->f_path.dentry = DENTRY_NOT_SET;
	file->f_path.mnt = nd->path.mnt;
	error = dir->i_op->atomic_open(dir, dentry, file, (open_flag & ~O_ACCMODE) |
				       ((open_flag & O_ACCMODE) == 3 ? O_RDWR : (open_flag & O_ACCMODE)),
				       mode);
	d_lookup_done(dentry);
	if (!error) {
		if (file->f_mode & FMODE_OPENED) {
			if (unlikely(dentry != file->f_path.dentry)) {
				dput(dentry);
				dentry = dget(file->f_path.dentry);
			}
		} else if (WARN_ON(file->f_path.dentry == DENTRY_NOT_SET)) {
			error = -EIO;
		} else {
			if (file->f_path.dentry) {
				dput(dentry);
				dentry = file->f_path.dentry;
			}
			if (unlikely(d_is_negative(dentry)))
				error = -ENOENT;
		}
	}
	if (error) {
		dput(dentry);
		dentry = (struct dentry *)ERR_PTR(error);
	}
	return dentry;
}

static struct dentry *lookup_open(struct nameidata *nd, struct file *file,
				  const struct open_flags *op, bool got_write)
{
	struct mnt_idmap *idmap = mnt_idmap_of(nd->path.mnt);
	struct dentry *dir = nd->path.dentry;
	struct inode *dir_inode = dir->d_inode;
	unsigned int open_flag = op->open_flag;
	struct dentry *dentry;
	int error, create_error = 0;
	umode_t mode = op->mode;
	struct wait_queue_head wq;

	if (unlikely(is_deaddir(dir_inode)))
		return (struct dentry *)ERR_PTR(-ENOENT);
	init_waitqueue_head(&wq);
	file->f_mode &= ~FMODE_CREATED;
	dentry = d_lookup(dir, &nd->last);
	for (;;) {
		if (!dentry) {
			dentry = d_alloc_parallel(dir, &nd->last, &wq);
			if (IS_ERR(dentry))
				return dentry;
		}
		if (d_in_lookup(dentry))
			break;
		error = d_revalidate(dentry, nd->flags);
		if (likely(error > 0))
			break;
		if (error)
			goto out_dput;
		d_drop(dentry);
		dput(dentry);
		dentry = nullptr;
	}
	if (dentry->d_inode)
		return dentry; // an existing file: do_open opens it

	if (unlikely(!got_write))
		open_flag &= ~O_TRUNC;
	if (open_flag & O_CREAT) {
		if (open_flag & O_EXCL)
			open_flag &= ~O_TRUNC;
		mode = vfs_prepare_mode(idmap, dir_inode, mode, mode, mode);
		if (likely(got_write))
			create_error = may_o_create(idmap, &nd->path, dentry, mode);
		else
			create_error = -EROFS;
	}
	// Without the right to create, an existing file may still be opened.
	if (create_error)
		open_flag &= ~O_CREAT;
	if (dir_inode->i_op->atomic_open) {
		dentry = atomic_open(nd, dentry, file, open_flag, mode);
		if (unlikely(create_error) && dentry == (struct dentry *)ERR_PTR(-ENOENT))
			dentry = (struct dentry *)ERR_PTR(create_error);
		return dentry;
	}
	if (d_in_lookup(dentry)) {
		struct dentry *res = dir_inode->i_op->lookup(dir_inode, dentry, nd->flags);
		d_lookup_done(dentry);
		if (unlikely(res)) {
			if (IS_ERR(res)) {
				error = (int)PTR_ERR(res);
				goto out_dput;
			}
			dput(dentry);
			dentry = res;
		}
	}
	if (!dentry->d_inode && (open_flag & O_CREAT)) {
		file->f_mode |= FMODE_CREATED;
		if (!dir_inode->i_op->create) {
			error = -EACCES;
			goto out_dput;
		}
		error = dir_inode->i_op->create(idmap, dir_inode, dentry, mode, open_flag & O_EXCL);
		if (error)
			goto out_dput;
	}
	if (unlikely(create_error) && !dentry->d_inode) {
		error = create_error;
		goto out_dput;
	}
	return dentry;
out_dput:
	dput(dentry);
	return (struct dentry *)ERR_PTR(error);
}

static const char *open_last_lookups(struct nameidata *nd, struct file *file,
				     const struct open_flags *op) __no_lock_analysis
{
	struct dentry *dir = nd->path.dentry;
	unsigned int open_flag = op->open_flag;
	bool got_write = false;
	struct dentry *dentry;
	const char *res;

	nd->flags |= op->intent;
	if (nd->last_type != LAST_NORM) {
		if (nd->depth)
			put_link(nd);
		return handle_dots(nd, nd->last_type);
	}
	dentry = lookup_fast_for_open(nd, open_flag);
	if (IS_ERR(dentry))
		return (const char *)dentry;
	if (likely(dentry))
		goto finish_lookup;

	if (!(open_flag & O_CREAT)) {
		if (WARN_ON_ONCE(nd->flags & LOOKUP_RCU_WALK))
			return (const char *)ERR_PTR(-ECHILD);
	} else if (nd->flags & LOOKUP_RCU_WALK) {
		if (!try_to_unlazy(nd))
			return (const char *)ERR_PTR(-ECHILD);
	}
	// Write access to the mount is taken before the directory lock; missing it is no error
	// yet: only creating a missing file needs it.
	if (open_flag & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR))
		got_write = !mnt_want_write(nd->path.mnt);
	if (open_flag & O_CREAT)
		down_write(&dir->d_inode->i_rwsem);
	else
		down_read(&dir->d_inode->i_rwsem);
	dentry = lookup_open(nd, file, op, got_write);
	if (open_flag & O_CREAT)
		up_write(&dir->d_inode->i_rwsem);
	else
		up_read(&dir->d_inode->i_rwsem);
	if (got_write)
		mnt_drop_write(nd->path.mnt);
	if (IS_ERR(dentry))
		return (const char *)dentry;
	if (file->f_mode & (FMODE_OPENED | FMODE_CREATED)) {
		dput(nd->path.dentry);
		nd->path.dentry = dentry;
		return nullptr;
	}
finish_lookup:
	if (nd->depth)
		put_link(nd);
	res = step_into(nd, WALK_TRAILING, dentry);
	if (unlikely(res))
		nd->flags &= ~(LOOKUP_INTENT_OPEN | LOOKUP_INTENT_CREATE | LOOKUP_INTENT_EXCL);
	return res;
}

static int handle_truncate(struct mnt_idmap *idmap, struct file *filp)
{
	const struct path *path = &filp->f_path;
	struct inode *inode = path->dentry->d_inode;
	int error = get_write_access(inode);

	if (error)
		return error;
	error = security_file_truncate(filp);
	if (!error)
		error = do_truncate(idmap, path->dentry, 0, ATTR_MTIME | ATTR_CTIME | ATTR_OPEN, filp);
	put_write_access(inode);
	return error;
}

static int do_open(struct nameidata *nd, struct file *file, const struct open_flags *op)
{
	struct mnt_idmap *idmap;
	unsigned int open_flag = op->open_flag;
	bool do_truncate_file = false;
	int acc_mode;
	int error;

	if (!(file->f_mode & (FMODE_OPENED | FMODE_CREATED))) {
		error = complete_walk(nd);
		if (error)
			return error;
	}
	idmap = mnt_idmap_of(nd->path.mnt);
	if (open_flag & O_CREAT) {
		if ((open_flag & O_EXCL) && !(file->f_mode & FMODE_CREATED))
			return -EEXIST;
		if (d_is_dir(nd->path.dentry))
			return -EISDIR;
		error = may_create_in_sticky(idmap, nd, nd->path.dentry->d_inode);
		if (unlikely(error))
			return error;
	}
	if ((nd->flags & LOOKUP_REQUIRE_DIR) && !d_can_lookup(nd->path.dentry))
		return -ENOTDIR;
	acc_mode = op->acc_mode;
	if (file->f_mode & FMODE_CREATED) {
		// A file this open made is neither checked for write access nor truncated.
		open_flag &= ~O_TRUNC;
		acc_mode = 0;
	} else if (d_is_reg(nd->path.dentry) && (open_flag & O_TRUNC)) {
		error = mnt_want_write(nd->path.mnt);
		if (error)
			return error;
		do_truncate_file = true;
	}
	error = may_open(idmap, &nd->path, acc_mode, (int)open_flag);
	if (!error && !(file->f_mode & FMODE_OPENED))
		error = vfs_open(&nd->path, file);
	if (!error)
		error = security_file_post_open(file, op->acc_mode);
	if (!error && do_truncate_file)
		error = handle_truncate(idmap, file);
	if (unlikely(error > 0)) {
		WARN_ON(1);
		error = -EINVAL;
	}
	if (do_truncate_file)
		mnt_drop_write(nd->path.mnt);
	return error;
}

extern "C" int vfs_tmpfile(struct mnt_idmap *idmap, const struct path *parentpath, struct file *file,
			   umode_t mode)
{
	static const struct qstr slash = QSTR_INIT("/", 1);
	struct dentry *child;
	struct inode *dir = parentpath->dentry->d_inode;
	struct inode *inode;
	// Opening the file clears O_EXCL from its flags: the request's flags are read first.
	unsigned int open_flag = file->f_flags;
	int error;

	error = inode_permission(idmap, dir, MAY_WRITE | MAY_EXEC);
	if (error)
		return error;
	if (!dir->i_op->tmpfile)
		return -EOPNOTSUPP;
	child = d_alloc(parentpath->dentry, &slash);
	if (unlikely(!child))
		return -ENOMEM;
	file->f_path.mnt = parentpath->mnt;
	file->f_path.dentry = child;
	mode = vfs_prepare_mode(idmap, dir, mode, mode, mode);
	error = dir->i_op->tmpfile(idmap, dir, file, mode);
	dput(child);
	if (error)
		return error;
	error = may_open(idmap, &file->f_path, 0, (int)file->f_flags);
	if (error)
		return error;
	inode = file->f_path.dentry->d_inode;
	if (!(open_flag & O_EXCL)) {
		spin_lock(&inode->i_lock);
		inode->i_state |= I_LINKABLE;
		spin_unlock(&inode->i_lock);
	}
	return 0;
}

static int do_tmpfile(struct nameidata *nd, unsigned int flags, const struct open_flags *op,
		      struct file *file)
{
	struct path path;
	int error = path_lookupat(nd, flags | LOOKUP_REQUIRE_DIR, &path);

	if (unlikely(error))
		return error;
	error = mnt_want_write(path.mnt);
	if (unlikely(error))
		goto out;
	error = vfs_tmpfile(mnt_idmap_of(path.mnt), &path, file, op->mode);
	mnt_drop_write(path.mnt);
out:
	path_put(&path);
	return error;
}

static int do_o_path(struct nameidata *nd, unsigned int flags, struct file *file)
{
	struct path path;
	int error = path_lookupat(nd, flags, &path);

	if (!error) {
		error = vfs_open(&path, file);
		path_put(&path);
	}
	return error;
}

static struct file *path_openat(struct nameidata *nd, const struct open_flags *op, unsigned int flags)
{
	struct file *file;
	int error;

	file = alloc_empty_file(op->open_flag, current_cred());
	if (IS_ERR(file))
		return file;
	if (unlikely(file->f_flags & __O_TMPFILE)) {
		error = do_tmpfile(nd, flags, op, file);
	} else if (unlikely(file->f_flags & O_PATH)) {
		error = do_o_path(nd, flags, file);
	} else {
		const char *s = path_init(nd, flags);
		while (!(error = link_path_walk(s, nd)) && (s = open_last_lookups(nd, file, op)) != nullptr)
			;
		if (!error)
			error = do_open(nd, file, op);
		terminate_walk(nd);
	}
	if (likely(!error)) {
		if (likely(file->f_mode & FMODE_OPENED))
			return file;
		WARN_ON(1);
		error = -EINVAL;
	}
	fput(file);
	if (error == -EOPENSTALE)
		error = (flags & LOOKUP_RCU_WALK) ? -ECHILD : -ESTALE;
	return (struct file *)ERR_PTR(error);
}

static struct file *open_with_retries(struct nameidata *nd, const struct open_flags *op)
{
	unsigned int flags = op->lookup_flags;
	struct file *filp = path_openat(nd, op, flags | LOOKUP_RCU_WALK);

	if (unlikely(filp == (struct file *)ERR_PTR(-ECHILD)))
		filp = path_openat(nd, op, flags);
	if (unlikely(filp == (struct file *)ERR_PTR(-ESTALE)))
		filp = path_openat(nd, op, flags | LOOKUP_REVALIDATE);
	return filp;
}

extern "C" struct file *do_filp_open(int dfd, struct filename *pathname, const struct open_flags *op)
{
	struct nameidata nd;
	struct file *filp;

	if (IS_ERR(pathname))
		return (struct file *)pathname;
	set_nameidata(&nd, dfd, pathname, nullptr);
	filp = open_with_retries(&nd, op);
	restore_nameidata(&nd);
	return filp;
}

extern "C" struct file *do_file_open_root(const struct path *root, const char *name,
					  const struct open_flags *op)
{
	struct nameidata nd;
	struct file *file;
	struct filename *filename;

	if (d_is_symlink(root->dentry) && (op->intent & LOOKUP_INTENT_OPEN))
		return (struct file *)ERR_PTR(-ELOOP);
	filename = getname_kernel(name);
	if (IS_ERR(filename))
		return (struct file *)filename;
	set_nameidata(&nd, -1, filename, root);
	file = open_with_retries(&nd, op);
	restore_nameidata(&nd);
	putname(filename);
	return file;
}

// ---- Making, linking, removing and renaming names ----

constexpr int CAP_MKNOD = 27;
constexpr unsigned int RENAME_NOREPLACE = 0x1;
constexpr unsigned int RENAME_EXCHANGE = 0x2;
constexpr unsigned int RENAME_WHITEOUT = 0x4;
constexpr int AT_SYMLINK_FOLLOW = 0x400;
constexpr int AT_REMOVEDIR = 0x200;
constexpr short DEVCG_DEV_BLOCK = 1, DEVCG_DEV_CHAR = 2, DEVCG_ACC_MKNOD = 1;


// Two non-directories in address order (either may be null).
extern "C" void lock_two_nondirectories(struct inode *a, struct inode *b) __no_lock_analysis
{
	if (a > b) {
		struct inode *t = a;
		a = b;
		b = t;
	}
	if (a)
		inode_lock(a);
	if (b && b != a)
		inode_lock(b);
}

extern "C" void unlock_two_nondirectories(struct inode *a, struct inode *b) __no_lock_analysis
{
	if (a)
		inode_unlock(a);
	if (b && b != a)
		inode_unlock(b);
}

// A character device numbered 0 stands for a removed name of a lower layer.
static bool is_whiteout(umode_t mode, dev_t dev) { return S_ISCHR(mode) && dev == WHITEOUT_DEV; }

// Tells the watchers of dir about a new, or a removed, child.
static void notify_dir_change(struct inode *dir, struct dentry *dentry, u32 mask)
{
	if (d_is_dir(dentry))
		mask |= FS_ISDIR;
	fsnotify(mask, dentry, FSNOTIFY_EVENT_DENTRY, dir, &dentry->d_name, nullptr, 0);
}

// Whether a mount of the caller's namespace sits on dentry.
extern "C" bool is_local_mountpoint(struct dentry *dentry) __no_lock_analysis
{
	struct mnt_namespace *ns = current_mnt_ns();
	bool found = false;

	if (!d_mountpoint(dentry) || !ns)
		return false;
	down_read(&namespace_sem);
	for (struct rb_node *n = rb_first(&ns->mounts); n && !found; n = rb_next(n)) {
		struct mount *m = rb_entry(n, struct mount, mnt_node);
		found = m->mnt_mountpoint == dentry && m->mnt_parent != m;
	}
	up_read(&namespace_sem);
	return found;
}

// No mount may be made on dentry any more.
extern "C" void dont_mount(struct dentry *dentry)
{
	spin_guard guard(&dcache_lock);
	dentry->d_flags |= DCACHE_CANT_MOUNT;
}

static void detach_mounts(struct dentry *dentry)
{
	if (d_mountpoint(dentry))
		__detach_mounts(dentry);
}

static int may_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *child)
{
	if (d_really_is_positive(child))
		return -EEXIST;
	if (is_deaddir(dir))
		return -ENOENT;
	if (!fsuidgid_has_mapping(dir->i_sb, idmap))
		return -EOVERFLOW;
	return inode_permission(idmap, dir, MAY_WRITE | MAY_EXEC);
}

extern "C" int vfs_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry,
			  umode_t mode, bool want_excl)
{
	int error = may_create(idmap, dir, dentry);

	if (error)
		return error;
	if (!dir->i_op->create)
		return -EACCES;
	mode = vfs_prepare_mode(idmap, dir, mode, S_IALLUGO, S_IFREG);
	error = security_inode_create(dir, dentry, mode);
	if (error)
		return error;
	error = dir->i_op->create(idmap, dir, dentry, mode, want_excl);
	if (!error)
		notify_dir_change(dir, dentry, FS_CREATE);
	return error;
}

extern "C" int vfs_mkobj(struct dentry *dentry, umode_t mode,
			 int (*f)(struct dentry *, umode_t, void *), void *arg)
{
	struct inode *dir = dentry->d_parent->d_inode;
	int error = may_create(&nop_mnt_idmap, dir, dentry);

	if (error)
		return error;
	mode = (mode & S_IALLUGO) | S_IFREG;
	error = security_inode_create(dir, dentry, mode);
	if (error)
		return error;
	error = f(dentry, mode, arg);
	if (!error)
		notify_dir_change(dir, dentry, FS_CREATE);
	return error;
}

extern "C" int vfs_mknod(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry,
			 umode_t mode, dev_t dev)
{
	bool is_dev = S_ISBLK(mode) || S_ISCHR(mode);
	int error = may_create(idmap, dir, dentry);

	if (error)
		return error;
	if (is_dev && !is_whiteout(mode, dev) && !capable(CAP_MKNOD))
		return -EPERM;
	if (!dir->i_op->mknod)
		return -EPERM;
	mode = vfs_prepare_mode(idmap, dir, mode, mode, mode);
	if (is_dev && !is_whiteout(mode, dev)) {
		error = devcgroup_check_permission(S_ISBLK(mode) ? DEVCG_DEV_BLOCK : DEVCG_DEV_CHAR,
						   MAJOR(dev), MINOR(dev), DEVCG_ACC_MKNOD);
		if (error)
			return error;
	}
	error = security_inode_mknod(dir, dentry, mode, dev);
	if (error)
		return error;
	error = dir->i_op->mknod(idmap, dir, dentry, mode, dev);
	if (!error)
		notify_dir_change(dir, dentry, FS_CREATE);
	return error;
}

extern "C" int vfs_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry,
			 umode_t mode)
{
	unsigned int max_links = dir->i_sb->s_max_links;
	int error = may_create(idmap, dir, dentry);

	if (error)
		return error;
	if (!dir->i_op->mkdir)
		return -EPERM;
	mode = vfs_prepare_mode(idmap, dir, mode, S_IRWXUGO | S_ISVTX, 0);
	error = security_inode_mkdir(dir, dentry, mode);
	if (error)
		return error;
	if (max_links && dir->i_nlink >= max_links)
		return -EMLINK;
	error = dir->i_op->mkdir(idmap, dir, dentry, mode);
	if (!error)
		notify_dir_change(dir, dentry, FS_CREATE);
	return error;
}

extern "C" int vfs_symlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry,
			   const char *oldname)
{
	int error = may_create(idmap, dir, dentry);

	if (error)
		return error;
	if (!dir->i_op->symlink)
		return -EPERM;
	error = security_inode_symlink(dir, dentry, oldname);
	if (error)
		return error;
	error = dir->i_op->symlink(idmap, dir, dentry, oldname);
	if (!error)
		notify_dir_change(dir, dentry, FS_CREATE);
	return error;
}

extern "C" int vfs_link(struct dentry *old_dentry, struct mnt_idmap *idmap, struct inode *dir,
			struct dentry *new_dentry, struct inode **delegated_inode)
{
	struct inode *inode = old_dentry->d_inode;
	unsigned int max_links = dir->i_sb->s_max_links;
	int error;

	if (!inode)
		return -ENOENT;
	error = may_create(idmap, dir, new_dentry);
	if (error)
		return error;
	if (dir->i_sb != inode->i_sb)
		return -EXDEV;
	if (inode->i_flags & (S_APPEND | S_IMMUTABLE))
		return -EPERM;
	if (has_unmapped_id(idmap, inode))
		return -EPERM;
	if (!dir->i_op->link)
		return -EPERM;
	if (S_ISDIR(inode->i_mode))
		return -EPERM;
	error = security_inode_link(old_dentry, dir, new_dentry);
	if (error)
		return error;

	inode_lock(inode);
	if (inode->i_nlink == 0 && !(inode->i_state & I_LINKABLE))
		error = -ENOENT;
	else if (max_links && inode->i_nlink >= max_links)
		error = -EMLINK;
	else {
		error = try_break_deleg(inode, delegated_inode);
		if (!error)
			error = dir->i_op->link(old_dentry, dir, new_dentry);
	}
	if (!error && (inode->i_state & I_LINKABLE)) {
		spin_lock(&inode->i_lock);
		inode->i_state &= ~I_LINKABLE;
		spin_unlock(&inode->i_lock);
	}
	inode_unlock(inode);
	if (!error) {
		fsnotify(FS_ATTRIB, inode, FSNOTIFY_EVENT_INODE, nullptr, nullptr, inode, 0);
		notify_dir_change(dir, new_dentry, FS_CREATE);
	}
	return error;
}

extern "C" int vfs_unlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry,
			  struct inode **delegated_inode)
{
	struct inode *target = dentry->d_inode;
	int error = may_delete(idmap, dir, dentry, false);

	if (error)
		return error;
	if (!dir->i_op->unlink)
		return -EPERM;

	inode_lock(target);
	if (IS_SWAPFILE(target))
		error = -EPERM;
	else if (is_local_mountpoint(dentry))
		error = -EBUSY;
	else {
		error = security_inode_unlink(dir, dentry);
		if (!error)
			error = try_break_deleg(target, delegated_inode);
		if (!error) {
			error = dir->i_op->unlink(dir, dentry);
			if (!error) {
				dont_mount(dentry);
				detach_mounts(dentry);
			}
		}
	}
	inode_unlock(target);

	if (!error) {
		fsnotify(FS_ATTRIB, target, FSNOTIFY_EVENT_INODE, nullptr, nullptr, target, 0);
		notify_dir_change(dir, dentry, FS_DELETE);
		d_delete(dentry);
	}
	return error;
}

extern "C" int vfs_rmdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry)
{
	int error = may_delete(idmap, dir, dentry, true);

	if (error)
		return error;
	if (!dir->i_op->rmdir)
		return -EPERM;

	dget(dentry);
	inode_lock(dentry->d_inode);
	if (is_local_mountpoint(dentry) || (dentry->d_inode->i_flags & S_KERNEL_FILE))
		error = -EBUSY;
	else {
		error = security_inode_rmdir(dir, dentry);
		if (!error)
			error = dir->i_op->rmdir(dir, dentry);
		if (!error) {
			shrink_dcache_parent(dentry);
			dentry->d_inode->i_flags |= S_DEAD;
			dont_mount(dentry);
			detach_mounts(dentry);
		}
	}
	inode_unlock(dentry->d_inode);
	if (!error)
		notify_dir_change(dir, dentry, FS_DELETE);
	dput(dentry);
	if (!error)
		d_delete(dentry);
	return error;
}

// Locks two directories of one filesystem for a rename: ancestor first; the trap is the
// child of the ancestor on the way down to the other one (null when they are unrelated).
static struct dentry *lock_two_directories(struct dentry *p1, struct dentry *p2) __no_lock_analysis
{
	struct dentry *p = p1, *q;

	for (; !IS_ROOT(p); p = p->d_parent)
		if (p->d_parent == p2) {
			inode_lock(p2->d_inode);
			inode_lock(p1->d_inode);
			return p;
		}
	struct dentry *root1 = p;
	for (q = p2; !IS_ROOT(q); q = q->d_parent)
		if (q->d_parent == p1) {
			inode_lock(p1->d_inode);
			inode_lock(p2->d_inode);
			return q;
		}
	if (root1 != q)
		return (struct dentry *)ERR_PTR(-EXDEV);
	inode_lock(p1->d_inode);
	inode_lock(p2->d_inode);
	return nullptr;
}

extern "C" struct dentry *lock_rename(struct dentry *p1, struct dentry *p2) __no_lock_analysis
{
	if (p1 == p2) {
		inode_lock(p1->d_inode);
		return nullptr;
	}
	mutex_lock(&p1->d_sb->s_vfs_rename_mutex);
	struct dentry *trap = lock_two_directories(p1, p2);
	if (IS_ERR(trap))
		mutex_unlock(&p1->d_sb->s_vfs_rename_mutex);
	return trap;
}

extern "C" struct dentry *lock_rename_child(struct dentry *c1, struct dentry *p2) __no_lock_analysis
{
	if (READ_ONCE(c1->d_parent) == p2) {
		inode_lock(p2->d_inode);
		if (likely(c1->d_parent == p2))
			return nullptr;
		inode_unlock(p2->d_inode);
	}
	mutex_lock(&c1->d_sb->s_vfs_rename_mutex);
	if (likely(c1->d_parent != p2)) {
		struct dentry *trap = lock_two_directories(c1->d_parent, p2);
		if (IS_ERR(trap))
			mutex_unlock(&c1->d_sb->s_vfs_rename_mutex);
		return trap;
	}
	// c1 moved into p2 while the mutex was taken.
	inode_lock(p2->d_inode);
	mutex_unlock(&c1->d_sb->s_vfs_rename_mutex);
	return nullptr;
}

extern "C" void unlock_rename(struct dentry *p1, struct dentry *p2) __no_lock_analysis
{
	inode_unlock(p1->d_inode);
	if (p1 != p2) {
		inode_unlock(p2->d_inode);
		mutex_unlock(&p1->d_sb->s_vfs_rename_mutex);
	}
}

static void fsnotify_move(struct inode *old_dir, struct inode *new_dir,
			  const struct qstr *old_name, bool isdir, struct inode *target,
			  struct dentry *moved)
{
	struct inode *source = moved->d_inode;
	u32 cookie = fsnotify_get_cookie();
	u32 isdir_bit = isdir ? FS_ISDIR : 0;
	const struct qstr *new_name = &moved->d_name;

	fsnotify(FS_RENAME | isdir_bit, moved, FSNOTIFY_EVENT_DENTRY, old_dir, old_name, nullptr, 0);
	fsnotify(FS_MOVED_FROM | isdir_bit, source, FSNOTIFY_EVENT_INODE, old_dir, old_name,
		 nullptr, cookie);
	fsnotify(FS_MOVED_TO | isdir_bit, source, FSNOTIFY_EVENT_INODE, new_dir, new_name,
		 nullptr, cookie);
	if (target)
		fsnotify(FS_ATTRIB, target, FSNOTIFY_EVENT_INODE, nullptr, nullptr, target, 0);
	fsnotify(FS_MOVE_SELF, source, FSNOTIFY_EVENT_INODE, nullptr, nullptr, source, 0);
}

extern "C" int vfs_rename(struct renamedata *rd) __no_lock_analysis
{
	struct inode *old_dir = rd->old_dir, *new_dir = rd->new_dir;
	struct dentry *old_dentry = rd->old_dentry, *new_dentry = rd->new_dentry;
	struct inode *source = old_dentry->d_inode, *target = new_dentry->d_inode;
	unsigned int flags = rd->flags;
	bool is_dir = d_is_dir(old_dentry);
	bool new_is_dir = false;
	unsigned int max_links = new_dir->i_sb->s_max_links;
	struct inode *locked_source = nullptr, *locked_target = nullptr;
	struct name_snapshot old_name;
	int error;

	if (source == target)
		return 0;
	error = may_delete(rd->old_mnt_idmap, old_dir, old_dentry, is_dir);
	if (error)
		return error;
	if (!target) {
		error = may_create(rd->new_mnt_idmap, new_dir, new_dentry);
	} else {
		new_is_dir = d_is_dir(new_dentry);
		error = may_delete(rd->new_mnt_idmap, new_dir, new_dentry,
				   (flags & RENAME_EXCHANGE) ? new_is_dir : is_dir);
	}
	if (error)
		return error;
	if (!old_dir->i_op->rename)
		return -EPERM;
	// A directory moving to another parent has its ".." rewritten.
	if (new_dir != old_dir) {
		if (is_dir) {
			error = inode_permission(rd->old_mnt_idmap, source, MAY_WRITE);
			if (error)
				return error;
		}
		if ((flags & RENAME_EXCHANGE) && new_is_dir) {
			error = inode_permission(rd->new_mnt_idmap, target, MAY_WRITE);
			if (error)
				return error;
		}
	}
	error = security_inode_rename(old_dir, old_dentry, new_dir, new_dentry, flags);
	if (error)
		return error;

	take_dentry_name_snapshot(&old_name, old_dentry);
	dget(new_dentry);
	// The children: a moving directory, a replaced or exchanged target, or both
	// non-directories together in address order.
	if (!is_dir || old_dir != new_dir)
		locked_source = source;
	if (target && (!new_is_dir || old_dir != new_dir || !(flags & RENAME_EXCHANGE)))
		locked_target = target;
	if (locked_source && locked_target && !is_dir && !new_is_dir) {
		lock_two_nondirectories(locked_source, locked_target);
	} else {
		if (locked_source)
			inode_lock(locked_source);
		if (locked_target)
			inode_lock(locked_target);
	}

	error = -EPERM;
	if (IS_SWAPFILE(source) || (target && IS_SWAPFILE(target)))
		goto out;
	error = -EBUSY;
	if (is_local_mountpoint(old_dentry) || is_local_mountpoint(new_dentry))
		goto out;
	if (max_links && new_dir != old_dir) {
		error = -EMLINK;
		if (is_dir && !new_is_dir && new_dir->i_nlink >= max_links)
			goto out;
		if ((flags & RENAME_EXCHANGE) && !is_dir && new_is_dir &&
		    old_dir->i_nlink >= max_links)
			goto out;
	}
	if (!is_dir) {
		error = try_break_deleg(source, rd->delegated_inode);
		if (error)
			goto out;
	}
	if (target && !new_is_dir) {
		error = try_break_deleg(target, rd->delegated_inode);
		if (error)
			goto out;
	}
	error = old_dir->i_op->rename(rd->new_mnt_idmap, old_dir, old_dentry, new_dir, new_dentry,
				      flags);
	if (error)
		goto out;
	if (!(flags & RENAME_EXCHANGE) && target) {
		if (is_dir) {
			shrink_dcache_parent(new_dentry);
			target->i_flags |= S_DEAD;
		}
		dont_mount(new_dentry);
		detach_mounts(new_dentry);
	}
	if (!(old_dir->i_sb->s_type->fs_flags & FS_RENAME_DOES_D_MOVE)) {
		if (!(flags & RENAME_EXCHANGE))
			d_move(old_dentry, new_dentry);
		else
			d_exchange(old_dentry, new_dentry);
	}
out:
	if (locked_source && locked_target && !is_dir && !new_is_dir) {
		unlock_two_nondirectories(locked_source, locked_target);
	} else {
		if (locked_target)
			inode_unlock(locked_target);
		if (locked_source)
			inode_unlock(locked_source);
	}
	dput(new_dentry);
	if (!error) {
		fsnotify_move(old_dir, new_dir, &old_name.name, is_dir,
			      !(flags & RENAME_EXCHANGE) ? target : nullptr, old_dentry);
		if (flags & RENAME_EXCHANGE)
			fsnotify_move(new_dir, old_dir, &old_dentry->d_name, new_is_dir, nullptr,
				      new_dentry);
	}
	release_dentry_name_snapshot(&old_name);
	return error;
}

// The parent locked, mount write access held and a negative dentry for the new name; on
// error nothing is held.
static struct dentry *filename_create(int dfd, struct filename *name, struct path *path,
				      unsigned int lookup_flags) __no_lock_analysis
{
	bool want_dir = lookup_flags & LOOKUP_REQUIRE_DIR;
	unsigned int reval_flag = lookup_flags & LOOKUP_REVALIDATE;
	unsigned int create_flags = LOOKUP_INTENT_CREATE | LOOKUP_INTENT_EXCL;
	struct dentry *dentry;
	struct qstr last;
	int type, err2, error;

	error = __filename_parentat(dfd, name, reval_flag, path, &last, &type, nullptr);
	if (error)
		return (struct dentry *)ERR_PTR(error);
	if (unlikely(type != LAST_NORM)) {
		dentry = (struct dentry *)ERR_PTR(-EEXIST);
		goto out;
	}
	err2 = mnt_want_write(path->mnt);
	// A trailing slash asks for a directory: a plain creation sees it as a miss.
	if (last.name[last.len] && !want_dir)
		create_flags = 0;
	inode_lock(path->dentry->d_inode);
	dentry = lookup_one_qstr_excl(&last, path->dentry, reval_flag | create_flags);
	if (IS_ERR(dentry))
		goto unlock;
	error = -EEXIST;
	if (!d_is_negative(dentry))
		goto fail;
	if (unlikely(!create_flags)) {
		error = -ENOENT;
		goto fail;
	}
	if (unlikely(err2)) {
		error = err2;
		goto fail;
	}
	return dentry;
fail:
	dput(dentry);
	dentry = (struct dentry *)ERR_PTR(error);
unlock:
	inode_unlock(path->dentry->d_inode);
	if (!err2)
		mnt_drop_write(path->mnt);
out:
	path_put(path);
	return dentry;
}

extern "C" struct dentry *kern_path_create(int dfd, const char *pathname, struct path *path,
					   unsigned int lookup_flags)
{
	struct filename *filename = getname_kernel(pathname);
	if (IS_ERR(filename))
		return (struct dentry *)filename;
	struct dentry *res = filename_create(dfd, filename, path, lookup_flags);
	putname(filename);
	return res;
}

extern "C" struct dentry *user_path_create(int dfd, const char *pathname, struct path *path,
					   unsigned int lookup_flags)
{
	struct filename *filename = getname(pathname);
	if (IS_ERR(filename))
		return (struct dentry *)filename;
	struct dentry *res = filename_create(dfd, filename, path, lookup_flags);
	putname(filename);
	return res;
}

extern "C" void done_path_create(struct path *path, struct dentry *dentry) __no_lock_analysis
{
	dput(dentry);
	inode_unlock(path->dentry->d_inode);
	mnt_drop_write(path->mnt);
	path_put(path);
}

static bool retry_estale(int error, unsigned int flags)
{
	return error == -ESTALE && !(flags & LOOKUP_REVALIDATE);
}

static void put_if_name(struct filename *name)
{
	if (!IS_ERR(name))
		putname(name);
}

static int may_mknod(umode_t mode)
{
	switch (mode & S_IFMT) {
	case S_IFREG:
	case S_IFCHR:
	case S_IFBLK:
	case S_IFIFO:
	case S_IFSOCK:
	case 0:
		return 0;
	case S_IFDIR:
		return -EPERM;
	default:
		return -EINVAL;
	}
}

extern "C" int do_mknodat(int dfd, struct filename *name, umode_t mode, unsigned int dev)
{
	struct mnt_idmap *idmap;
	struct dentry *dentry;
	struct path path;
	unsigned int lookup_flags = 0;
	int error = may_mknod(mode);

	if (error)
		goto out;
retry:
	dentry = filename_create(dfd, name, &path, lookup_flags);
	error = (int)PTR_ERR(dentry);
	if (IS_ERR(dentry))
		goto out;
	error = security_path_mknod(&path, dentry, mode_strip_umask(path.dentry->d_inode, mode), dev);
	if (error)
		goto out2;
	idmap = mnt_idmap_of(path.mnt);
	switch (mode & S_IFMT) {
	case 0:
	case S_IFREG:
		error = vfs_create(idmap, path.dentry->d_inode, dentry, mode, true);
		if (!error)
			security_path_post_mknod(idmap, dentry);
		break;
	case S_IFCHR:
	case S_IFBLK:
		error = vfs_mknod(idmap, path.dentry->d_inode, dentry, mode, new_decode_dev(dev));
		break;
	default:
		error = vfs_mknod(idmap, path.dentry->d_inode, dentry, mode, 0);
		break;
	}
out2:
	done_path_create(&path, dentry);
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= LOOKUP_REVALIDATE;
		goto retry;
	}
out:
	put_if_name(name);
	return error;
}

extern "C" int do_mkdirat(int dfd, struct filename *name, umode_t mode)
{
	struct dentry *dentry;
	struct path path;
	unsigned int lookup_flags = LOOKUP_REQUIRE_DIR;
	int error;

retry:
	dentry = filename_create(dfd, name, &path, lookup_flags);
	error = (int)PTR_ERR(dentry);
	if (IS_ERR(dentry))
		goto out;
	error = security_path_mkdir(&path, dentry, mode_strip_umask(path.dentry->d_inode, mode));
	if (!error)
		error = vfs_mkdir(mnt_idmap_of(path.mnt), path.dentry->d_inode, dentry, mode);
	done_path_create(&path, dentry);
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= LOOKUP_REVALIDATE;
		goto retry;
	}
out:
	put_if_name(name);
	return error;
}

extern "C" int do_symlinkat(struct filename *from, int newdfd, struct filename *to)
{
	struct dentry *dentry;
	struct path path;
	unsigned int lookup_flags = 0;
	int error;

	if (IS_ERR(from)) {
		error = (int)PTR_ERR(from);
		goto out;
	}
retry:
	dentry = filename_create(newdfd, to, &path, lookup_flags);
	error = (int)PTR_ERR(dentry);
	if (IS_ERR(dentry))
		goto out;
	error = security_path_symlink(&path, dentry, from->name);
	if (!error)
		error = vfs_symlink(mnt_idmap_of(path.mnt), path.dentry->d_inode, dentry, from->name);
	done_path_create(&path, dentry);
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= LOOKUP_REVALIDATE;
		goto retry;
	}
out:
	put_if_name(to);
	put_if_name(from);
	return error;
}

extern "C" int do_linkat(int olddfd, struct filename *old, int newdfd, struct filename *new_,
			 int flags)
{
	struct inode *delegated_inode = nullptr;
	struct dentry *new_dentry;
	struct path old_path, new_path;
	unsigned int how = 0;
	int error;

	if ((flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH)) != 0) {
		error = -EINVAL;
		goto out_putnames;
	}
	if (flags & AT_EMPTY_PATH)
		how |= LOOKUP_LINKAT_EMPTY_PATH;
	if (flags & AT_SYMLINK_FOLLOW)
		how |= LOOKUP_FOLLOW_TRAILING;
retry:
	error = filename_lookup(olddfd, old, how, &old_path, nullptr);
	if (error)
		goto out_putnames;
	new_dentry = filename_create(newdfd, new_, &new_path, how & LOOKUP_REVALIDATE);
	error = (int)PTR_ERR(new_dentry);
	if (IS_ERR(new_dentry))
		goto out_putpath;
	error = -EXDEV;
	if (old_path.mnt != new_path.mnt)
		goto out_dput;
	error = may_linkat(mnt_idmap_of(new_path.mnt), &old_path);
	if (unlikely(error))
		goto out_dput;
	error = security_path_link(old_path.dentry, &new_path, new_dentry);
	if (error)
		goto out_dput;
	error = vfs_link(old_path.dentry, mnt_idmap_of(new_path.mnt), new_path.dentry->d_inode,
			 new_dentry, &delegated_inode);
out_dput:
	done_path_create(&new_path, new_dentry);
	// A delegation on the source is waited for with no lock held, then the link retried.
	if (delegated_inode) {
		error = break_deleg_wait(&delegated_inode);
		if (!error) {
			path_put(&old_path);
			goto retry;
		}
	}
out_putpath:
	path_put(&old_path);
	if (retry_estale(error, how)) {
		how |= LOOKUP_REVALIDATE;
		goto retry;
	}
out_putnames:
	put_if_name(old);
	put_if_name(new_);
	return error;
}

extern "C" int do_rmdir(int dfd, struct filename *name) __no_lock_analysis
{
	struct dentry *dentry;
	struct path path;
	struct qstr last;
	int type, error;
	unsigned int lookup_flags = 0;

retry:
	error = __filename_parentat(dfd, name, lookup_flags, &path, &last, &type, nullptr);
	if (error)
		goto exit1;
	switch (type) {
	case LAST_DOTDOT:
		error = -ENOTEMPTY;
		goto exit2;
	case LAST_DOT:
		error = -EINVAL;
		goto exit2;
	case LAST_ROOT:
		error = -EBUSY;
		goto exit2;
	}
	error = mnt_want_write(path.mnt);
	if (error)
		goto exit2;
	inode_lock(path.dentry->d_inode);
	dentry = lookup_one_qstr_excl(&last, path.dentry, lookup_flags);
	error = (int)PTR_ERR(dentry);
	if (IS_ERR(dentry))
		goto exit3;
	if (!dentry->d_inode) {
		error = -ENOENT;
		goto exit4;
	}
	error = security_path_rmdir(&path, dentry);
	if (!error)
		error = vfs_rmdir(mnt_idmap_of(path.mnt), path.dentry->d_inode, dentry);
exit4:
	dput(dentry);
exit3:
	inode_unlock(path.dentry->d_inode);
	mnt_drop_write(path.mnt);
exit2:
	path_put(&path);
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= LOOKUP_REVALIDATE;
		goto retry;
	}
exit1:
	put_if_name(name);
	return error;
}

extern "C" int do_unlinkat(int dfd, struct filename *name) __no_lock_analysis
{
	struct dentry *dentry;
	struct path path;
	struct qstr last;
	int type, error;
	struct inode *inode = nullptr;
	struct inode *delegated_inode = nullptr;
	unsigned int lookup_flags = 0;

retry:
	error = __filename_parentat(dfd, name, lookup_flags, &path, &last, &type, nullptr);
	if (error)
		goto exit1;
	error = -EISDIR;
	if (type != LAST_NORM)
		goto exit2;
	error = mnt_want_write(path.mnt);
	if (error)
		goto exit2;
retry_deleg:
	inode_lock(path.dentry->d_inode);
	dentry = lookup_one_qstr_excl(&last, path.dentry, lookup_flags);
	error = (int)PTR_ERR(dentry);
	if (!IS_ERR(dentry)) {
		// A trailing slash names a directory.
		if (last.name[last.len] || d_is_negative(dentry)) {
			error = d_is_negative(dentry) ? -ENOENT : d_is_dir(dentry) ? -EISDIR : -ENOTDIR;
		} else {
			inode = dentry->d_inode;
			ihold(inode);
			error = security_path_unlink(&path, dentry);
			if (!error)
				error = vfs_unlink(mnt_idmap_of(path.mnt), path.dentry->d_inode, dentry,
						   &delegated_inode);
		}
		dput(dentry);
	}
	inode_unlock(path.dentry->d_inode);
	// The last reference to an unlinked inode goes after the directory lock.
	if (inode)
		iput(inode);
	inode = nullptr;
	// A delegation on the victim is waited for with no lock held, then the removal retried.
	if (delegated_inode) {
		error = break_deleg_wait(&delegated_inode);
		if (!error)
			goto retry_deleg;
	}
	mnt_drop_write(path.mnt);
exit2:
	path_put(&path);
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= LOOKUP_REVALIDATE;
		goto retry;
	}
exit1:
	put_if_name(name);
	return error;
}

extern "C" int do_renameat2(int olddfd, struct filename *from, int newdfd, struct filename *to,
			    unsigned int flags) __no_lock_analysis
{
	struct renamedata rd;
	struct dentry *old_dentry, *new_dentry, *trap;
	struct path old_path, new_path;
	struct qstr old_last, new_last;
	int old_type, new_type;
	struct inode *delegated_inode = nullptr;
	unsigned int lookup_flags = 0, target_flags = LOOKUP_INTENT_RENAME;
	bool should_retry = false;
	int error = -EINVAL;

	if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
		goto put_names;
	if ((flags & (RENAME_NOREPLACE | RENAME_WHITEOUT)) && (flags & RENAME_EXCHANGE))
		goto put_names;
	if (flags & RENAME_EXCHANGE)
		target_flags = 0;
retry:
	error = __filename_parentat(olddfd, from, lookup_flags, &old_path, &old_last, &old_type,
				    nullptr);
	if (error)
		goto put_names;
	error = __filename_parentat(newdfd, to, lookup_flags, &new_path, &new_last, &new_type,
				    nullptr);
	if (error)
		goto exit1;
	error = -EXDEV;
	if (old_path.mnt != new_path.mnt)
		goto exit2;
	error = -EBUSY;
	if (old_type != LAST_NORM)
		goto exit2;
	if (flags & RENAME_NOREPLACE)
		error = -EEXIST;
	if (new_type != LAST_NORM)
		goto exit2;
	error = mnt_want_write(old_path.mnt);
	if (error)
		goto exit2;
retry_deleg:
	trap = lock_rename(new_path.dentry, old_path.dentry);
	if (IS_ERR(trap)) {
		error = (int)PTR_ERR(trap);
		goto exit_lock_rename;
	}
	old_dentry = lookup_one_qstr_excl(&old_last, old_path.dentry, lookup_flags);
	error = (int)PTR_ERR(old_dentry);
	if (IS_ERR(old_dentry))
		goto exit3;
	error = -ENOENT;
	if (d_is_negative(old_dentry))
		goto exit4;
	new_dentry = lookup_one_qstr_excl(&new_last, new_path.dentry, lookup_flags | target_flags);
	error = (int)PTR_ERR(new_dentry);
	if (IS_ERR(new_dentry))
		goto exit4;
	error = -EEXIST;
	if ((flags & RENAME_NOREPLACE) && !d_is_negative(new_dentry))
		goto exit5;
	if (flags & RENAME_EXCHANGE) {
		error = -ENOENT;
		if (d_is_negative(new_dentry))
			goto exit5;
		if (!d_is_dir(new_dentry)) {
			error = -ENOTDIR;
			if (new_last.name[new_last.len])
				goto exit5;
		}
	}
	if (!d_is_dir(old_dentry)) {
		error = -ENOTDIR;
		if (old_last.name[old_last.len])
			goto exit5;
		if (!(flags & RENAME_EXCHANGE) && new_last.name[new_last.len])
			goto exit5;
	}
	// The source must not become its own ancestor.
	error = -EINVAL;
	if (old_dentry == trap)
		goto exit5;
	if (new_dentry == trap) {
		error = (flags & RENAME_EXCHANGE) ? -EINVAL : -ENOTEMPTY;
		goto exit5;
	}
	error = security_path_rename(&old_path, old_dentry, &new_path, new_dentry, flags);
	if (error)
		goto exit5;
	rd.old_mnt_idmap = mnt_idmap_of(old_path.mnt);
	rd.old_dir = old_path.dentry->d_inode;
	rd.old_dentry = old_dentry;
	rd.new_mnt_idmap = mnt_idmap_of(new_path.mnt);
	rd.new_dir = new_path.dentry->d_inode;
	rd.new_dentry = new_dentry;
	rd.delegated_inode = &delegated_inode;
	rd.flags = flags;
	error = vfs_rename(&rd);
exit5:
	dput(new_dentry);
exit4:
	dput(old_dentry);
exit3:
	unlock_rename(new_path.dentry, old_path.dentry);
	// A delegation on the source or the target is waited for with no lock held, then the
	// rename retried.
	if (delegated_inode) {
		error = break_deleg_wait(&delegated_inode);
		if (!error)
			goto retry_deleg;
	}
exit_lock_rename:
	mnt_drop_write(old_path.mnt);
exit2:
	if (retry_estale(error, lookup_flags))
		should_retry = true;
	path_put(&new_path);
exit1:
	path_put(&old_path);
	if (should_retry) {
		should_retry = false;
		lookup_flags |= LOOKUP_REVALIDATE;
		goto retry;
	}
put_names:
	put_if_name(from);
	put_if_name(to);
	return error;
}

SYSCALL_DEFINE4(mknodat, int, dfd, const char *, filename, umode_t, mode, unsigned int, dev)
{
	return do_mknodat(dfd, getname(filename), mode, dev);
}

SYSCALL_DEFINE3(mknod, const char *, filename, umode_t, mode, unsigned int, dev)
{
	return do_mknodat(AT_FDCWD, getname(filename), mode, dev);
}

SYSCALL_DEFINE3(mkdirat, int, dfd, const char *, pathname, umode_t, mode)
{
	return do_mkdirat(dfd, getname(pathname), mode);
}

SYSCALL_DEFINE2(mkdir, const char *, pathname, umode_t, mode)
{
	return do_mkdirat(AT_FDCWD, getname(pathname), mode);
}

SYSCALL_DEFINE1(rmdir, const char *, pathname)
{
	return do_rmdir(AT_FDCWD, getname(pathname));
}

SYSCALL_DEFINE3(unlinkat, int, dfd, const char *, pathname, int, flag)
{
	if ((flag & ~AT_REMOVEDIR) != 0)
		return -EINVAL;
	if (flag & AT_REMOVEDIR)
		return do_rmdir(dfd, getname(pathname));
	return do_unlinkat(dfd, getname(pathname));
}

SYSCALL_DEFINE1(unlink, const char *, pathname)
{
	return do_unlinkat(AT_FDCWD, getname(pathname));
}

SYSCALL_DEFINE3(symlinkat, const char *, oldname, int, newdfd, const char *, newname)
{
	return do_symlinkat(getname(oldname), newdfd, getname(newname));
}

SYSCALL_DEFINE2(symlink, const char *, oldname, const char *, newname)
{
	return do_symlinkat(getname(oldname), AT_FDCWD, getname(newname));
}

SYSCALL_DEFINE5(linkat, int, olddfd, const char *, oldname, int, newdfd, const char *, newname,
		int, flags)
{
	return do_linkat(olddfd, getname_uflags(oldname, flags), newdfd, getname(newname), flags);
}

SYSCALL_DEFINE2(link, const char *, oldname, const char *, newname)
{
	return do_linkat(AT_FDCWD, getname(oldname), AT_FDCWD, getname(newname), 0);
}

SYSCALL_DEFINE5(renameat2, int, olddfd, const char *, oldname, int, newdfd, const char *,
		newname, unsigned int, flags)
{
	return do_renameat2(olddfd, getname(oldname), newdfd, getname(newname), flags);
}

SYSCALL_DEFINE4(renameat, int, olddfd, const char *, oldname, int, newdfd, const char *, newname)
{
	return do_renameat2(olddfd, getname(oldname), newdfd, getname(newname), 0);
}

SYSCALL_DEFINE2(rename, const char *, oldname, const char *, newname)
{
	return do_renameat2(AT_FDCWD, getname(oldname), AT_FDCWD, getname(newname), 0);
}
