// The per-task filesystem context: root directory, working directory and umask, shared by
// the threads of a process. Writers change root and pwd under the lock with the sequence
// bumped, so that lock-free readers (the RCU walk, path names) can retry.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs_struct.h>
#include <orvex/gfp.h>
#include <orvex/rwlock.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/task.h>
#include <orvex/slab.h>
#include "mount.h"
#include "namei.h"

namespace {

bool path_same(const struct path *a, const struct path *b)
{
	return a->mnt == b->mnt && a->dentry == b->dentry;
}

// Installs a referenced copy of path in *slot and drops the old one after unlocking.
void set_fs_path(struct fs_struct *fs, struct path *slot, const struct path *path)
{
	struct path old;

	path_get(path);
	spin_lock(&fs->lock);
	write_seqcount_begin(&fs->seq);
	old = *slot;
	*slot = *path;
	write_seqcount_end(&fs->seq);
	spin_unlock(&fs->lock);
	if (old.dentry)
		path_put(&old);
}

// Copies *slot of the current task's context without references, retrying while a writer
// changes it; the caller is inside an RCU read section or holds what keeps it alive.
bool read_fs_path(const struct path *(*slot)(const struct fs_struct *), struct path *out)
{
	struct fs_struct *fs = get_current()->fs;
	unsigned int seq;

	if (!fs)
		return false;
	do {
		seq = read_seqcount_begin(&fs->seq);
		*out = *slot(fs);
	} while (read_seqcount_retry(&fs->seq, seq));
	return out->mnt != nullptr;
}

const struct path *root_of(const struct fs_struct *fs) { return &fs->root; }
const struct path *pwd_of(const struct fs_struct *fs) { return &fs->pwd; }

} // namespace

extern "C" {

struct fs_struct init_fs = {
	.users = 1,
	.lock = __SPIN_LOCK_UNLOCKED(init_fs.lock),
	.seq = SEQCNT_ZERO(init_fs.seq),
	.umask = 0022,
	.in_exec = 0,
	.root = { nullptr, nullptr },
	.pwd = { nullptr, nullptr },
};

void set_fs_root(struct fs_struct *fs, const struct path *path) { set_fs_path(fs, &fs->root, path); }
void set_fs_pwd(struct fs_struct *fs, const struct path *path) { set_fs_path(fs, &fs->pwd, path); }

void get_fs_root(struct fs_struct *fs, struct path *root)
{
	spin_guard guard(&fs->lock);
	*root = fs->root;
	if (root->dentry)
		path_get(root);
}

void get_fs_pwd(struct fs_struct *fs, struct path *pwd)
{
	spin_guard guard(&fs->lock);
	*pwd = fs->pwd;
	if (pwd->dentry)
		path_get(pwd);
}

void get_fs_root_and_pwd(struct fs_struct *fs, struct path *root, struct path *pwd)
{
	spin_guard guard(&fs->lock);
	*root = fs->root;
	if (root->dentry)
		path_get(root);
	*pwd = fs->pwd;
	if (pwd->dentry)
		path_get(pwd);
}

struct fs_struct *copy_fs_struct(struct fs_struct *old)
{
	struct fs_struct *fs = (struct fs_struct *)kmem_cache_alloc(fs_cachep, GFP_KERNEL);
	if (!fs)
		return nullptr;
	fs->users = 1;
	fs->in_exec = 0;
	spin_lock_init(&fs->lock);
	seqcount_init(&fs->seq);
	fs->umask = old->umask;
	get_fs_root_and_pwd(old, &fs->root, &fs->pwd);
	return fs;
}

void free_fs_struct(struct fs_struct *fs)
{
	if (fs->root.dentry)
		path_put(&fs->root);
	if (fs->pwd.dentry)
		path_put(&fs->pwd);
	kmem_cache_free(fs_cachep, fs);
}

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

int unshare_fs_struct(void)
{
	struct task_struct *cur = get_current();
	struct fs_struct *fs = cur->fs;
	struct fs_struct *new_fs = copy_fs_struct(fs);
	int kill;

	if (!new_fs)
		return -ENOMEM;
	task_lock(cur);
	spin_lock(&fs->lock);
	kill = !--fs->users;
	cur->fs = new_fs;
	spin_unlock(&fs->lock);
	task_unlock(cur);
	if (kill)
		free_fs_struct(fs);
	return 0;
}

void chroot_fs_refs(const struct path *old_root, const struct path *new_root)
{
	struct task_struct *g, *p;
	int count = 0;

	read_lock(&tasklist_lock);
	// init_task heads the list of group leaders; each leader's group lists its threads.
	g = &init_task;
	do {
		list_for_each_entry(p, &g->signal->thread_head, thread_node) {
			task_lock(p);
			struct fs_struct *fs = p->fs;
			if (fs) {
				spin_lock(&fs->lock);
				write_seqcount_begin(&fs->seq);
				if (path_same(&fs->root, old_root)) {
					fs->root = *new_root;
					path_get(new_root);
					count++;
				}
				if (path_same(&fs->pwd, old_root)) {
					fs->pwd = *new_root;
					path_get(new_root);
					count++;
				}
				write_seqcount_end(&fs->seq);
				spin_unlock(&fs->lock);
			}
			task_unlock(p);
		}
		g = list_entry(g->tasks.next, struct task_struct, tasks);
	} while (g != &init_task);
	read_unlock(&tasklist_lock);
	while (count--)
		path_put(old_root);
}

bool get_fs_root_path(struct path *root) { return read_fs_path(root_of, root); }
bool get_fs_pwd_path(struct path *pwd) { return read_fs_path(pwd_of, pwd); }

bool get_fs_root_ref(struct path *root)
{
	struct fs_struct *fs = get_current()->fs;

	if (!fs)
		return false;
	get_fs_root(fs, root);
	return root->mnt != nullptr;
}

bool get_fs_pwd_ref(struct path *pwd)
{
	struct fs_struct *fs = get_current()->fs;

	if (!fs)
		return false;
	get_fs_pwd(fs, pwd);
	return pwd->mnt != nullptr;
}

umode_t current_umask(void)
{
	struct fs_struct *fs = get_current()->fs;

	return fs ? (umode_t)fs->umask : 0022;
}

} // extern "C"
