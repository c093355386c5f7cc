// Stubs standing in until paths are built into the filesystem context: it holds no root or
// working directory yet, so a copy is a fresh record with the old umask, and releasing one
// only counts its users down. Every task resolves names from the root of the initial mount
// namespace, once it has one.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs_struct.h>
#include <orvex/gfp.h>
#include <orvex/sched.h>
#include <orvex/sched/task.h>
#include <orvex/slab.h>
#include "mount.h"
#include "namei.h"

extern "C" {

struct fs_struct init_fs = { .users = 1, .lock = __SPIN_LOCK_UNLOCKED(init_fs.lock), .umask = 0022 };

struct fs_struct *copy_fs_struct(struct fs_struct *old)
{
	struct fs_struct *fs = (struct fs_struct *)kmem_cache_alloc(fs_cachep, GFP_KERNEL);
	if (!fs)
		return nullptr;
	fs->users = 1;
	fs->in_exec = 0;
	spin_lock_init(&fs->lock);
	fs->umask = old->umask;
	return fs;
}

void free_fs_struct(struct fs_struct *fs) { kmem_cache_free(fs_cachep, fs); }

void exit_fs(struct task_struct *tsk)
{
	struct fs_struct *fs = tsk->fs;
	int kill;

	if (!fs)
		return;
	task_lock(tsk);
	spin_lock(&fs->lock);
	tsk->fs = nullptr;
	kill = !--fs->users;
	spin_unlock(&fs->lock);
	task_unlock(tsk);
	if (kill)
		free_fs_struct(fs);
}

static bool init_ns_root(struct path *p)
{
	struct mount *root = __atomic_load_n(&init_mnt_ns.root, __ATOMIC_ACQUIRE);

	if (!root)
		return false;
	p->mnt = &root->mnt;
	p->dentry = root->mnt.mnt_root;
	return true;
}

bool get_fs_root_path(struct path *root) { return init_ns_root(root); }
bool get_fs_pwd_path(struct path *pwd) { return init_ns_root(pwd); }

umode_t current_umask(void)
{
	struct fs_struct *fs = get_current()->fs;

	return fs ? (umode_t)fs->umask : 0022;
}

} // extern "C"
