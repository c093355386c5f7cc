// Scratch worlds for the mount-call, propagation, namespace and path-name tests: a kernel
// thread that runs a test body in a private copy of the initial mount namespace, with a
// fresh ramfs mounted on a directory of the rootfs as its root and working directory. The
// namespace, and every mount made in it, goes when the thread ends.
#pragma once
#include "../../testing/ktest/ktest.h"
#include "../mount.h"
#include "../namei.h"
#include "../ramfs/internal.h"
#include <orvex/completion.h>
#include <orvex/dcache.h>
#include <orvex/err.h>
#include <orvex/fs_struct.h>
#include <orvex/kthread.h>
#include <orvex/mnt_idmapping.h>
#include <orvex/nsproxy.h>
#include <orvex/rwsem.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/task.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <uapi/sched.h>

namespace ns_fixture {

// A new entry under parent made through the directory's own operations: a directory, a
// file, a link with body, or a character device. The filesystem pins it; the result
// carries no reference.
inline struct dentry *make(struct dentry *parent, const char *name, umode_t mode,
			   const char *body = nullptr, dev_t dev = 0) __no_lock_analysis
{
	struct inode *dir = parent->d_inode;
	struct dentry *d;
	int err;

	down_write(&dir->i_rwsem);
	d = lookup_one_len(name, parent, (int)strlen(name));
	if (IS_ERR(d)) {
		up_write(&dir->i_rwsem);
		return nullptr;
	}
	if (d->d_inode)
		err = -EEXIST;
	else if (S_ISDIR(mode))
		err = dir->i_op->mkdir(&nop_mnt_idmap, dir, d, mode);
	else if (S_ISLNK(mode))
		err = dir->i_op->symlink(&nop_mnt_idmap, dir, d, body);
	else if (S_ISREG(mode))
		err = dir->i_op->create(&nop_mnt_idmap, dir, d, mode, false);
	else
		err = dir->i_op->mknod(&nop_mnt_idmap, dir, d, mode, dev);
	up_write(&dir->i_rwsem);
	dput(d);
	return err ? nullptr : d;
}

// Removes a directory made by make() (it must be empty and unmounted).
inline void remove_dir(struct dentry *parent, struct dentry *d) __no_lock_analysis
{
	struct inode *dir = parent->d_inode;

	down_write(&dir->i_rwsem);
	dget(d);
	if (!dir->i_op->rmdir(dir, d))
		d_delete(d);
	up_write(&dir->i_rwsem);
	dput(d);
}

struct world;
typedef void (*body_fn)(struct ktest *t, struct world &w);

// The thread's world: its namespace, the scratch mount (a ramfs on "/ktest-<n>" of the
// rootfs) and the scratch root as a path.
struct world {
	struct ktest *t;
	body_fn body;
	struct completion done;
	struct mnt_namespace *ns = nullptr;
	struct path scratch = {};
	u64 ns_seq = 0;
	int setup_err = 0;

	struct mount *scratch_mnt() const { return real_mount(scratch.mnt); }
	struct dentry *r() const { return scratch.dentry; }
};

inline constinit int scratch_serial = 0;

// Back to the initial namespace, so that the private one and its mounts go now, before the
// caller is told the test is over (a thread's own exit would release them later).
inline void leave_namespace()
{
	struct task_struct *me = get_current();
	struct mnt_namespace *ns = init_task.nsproxy->mnt_ns;
	struct path root = { &ns->root->mnt, ns->root->mnt.mnt_root };

	set_fs_root(me->fs, &root);
	set_fs_pwd(me->fs, &root);
	get_nsproxy(&init_nsproxy);
	switch_task_namespaces(me, &init_nsproxy);
}

inline int thread_fn(void *arg)
{
	struct world &w = *(struct world *)arg;
	struct task_struct *me = get_current();
	char dir[32];

	w.setup_err = (int)ksys_unshare(CLONE_NEW_MOUNT);
	if (!w.setup_err) {
		w.ns = me->nsproxy->mnt_ns;
		w.ns_seq = w.ns->seq;
		snprintf(dir, sizeof(dir), "/ktest-%d", ++scratch_serial);
		struct path root;
		get_fs_root(me->fs, &root);
		struct dentry *d = make(root.dentry, dir + 1, S_IFDIR | 0755);
		w.setup_err = d ? do_mount("scratch", dir, "ramfs", 0, nullptr) : -ENOMEM;
		if (!w.setup_err)
			w.setup_err = kern_path(dir, LOOKUP_FOLLOW_TRAILING, &w.scratch);
		if (!w.setup_err) {
			set_fs_root(me->fs, &w.scratch);
			set_fs_pwd(me->fs, &w.scratch);
			w.body(w.t, w);
			path_put(&w.scratch);
		}
		if (d) {
			// The directory stays in the rootfs; the mount on it goes with the
			// namespace. Unmount it here so that the directory can go too.
			struct path at = { root.mnt, d };
			struct vfsmount *top = lookup_mnt(&at);
			if (top) {
				struct path p = { top, dget(top->mnt_root) };
				path_umount(&p, MNT_DETACH);
			}
			remove_dir(root.dentry, d);
		}
		path_put(&root);
		leave_namespace();
	}
	complete(&w.done);
	return 0;
}

// Runs body in a kernel thread inside a private mount namespace; fails the test when the
// world cannot be made.
inline void run(struct ktest *t, body_fn body)
{
	struct world w;
	w.t = t;
	w.body = body;
	init_completion(&w.done);
	struct task_struct *k = kthread_run(thread_fn, &w, "ktest-ns");
	if (IS_ERR(k)) {
		ktest_fail(t, __FILE__, __LINE__, "no thread: %ld", PTR_ERR(k));
		return;
	}
	wait_for_completion(&w.done);
	if (w.setup_err)
		ktest_fail(t, __FILE__, __LINE__, "world set-up: %d", w.setup_err);
}

// The mount on top at (parent, dentry), or null; no reference is kept.
inline struct mount *mounted_at(struct mount *parent, struct dentry *dentry)
{
	struct path p = { &parent->mnt, dentry };
	struct vfsmount *m = lookup_mnt(&p);
	mntput(m);
	return m ? real_mount(m) : nullptr;
}

// The top mount and its root at name, or null.
inline struct mount *mount_of(const char *name)
{
	struct path p;
	if (kern_path(name, LOOKUP_FOLLOW_TRAILING, &p))
		return nullptr;
	struct mount *m = real_mount(p.mnt);
	path_put(&p);
	return m;
}

} // namespace ns_fixture
