// Per-process state at fork and unshare: the signal-handler table and the thread group's
// record, made or shared by a new task; dropping the sharing of state with unshare; and the
// walk over a process's descendants.
#define pr_fmt(fmt) "fork: " fmt
#include <orvex/signalfd.h>
#include <orvex/bug.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs_struct.h>
#include <orvex/gfp.h>
#include <orvex/nsproxy.h>
#include <orvex/pid.h>
#include <orvex/posix_timers.h>
#include <orvex/sched.h>
#include <orvex/tty.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/task.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/user_namespace.h>
#include <uapi/sched.h>
#include "kernel/fork_internal.h"

extern "C" {
void taskstats_tgid_free(struct signal_struct *sig);
void exit_sem(struct task_struct *tsk);
void exit_shm(struct task_struct *tsk);
void perf_event_namespaces(struct task_struct *task);
void mmdrop_async(struct mm_struct *mm);
}

extern "C" {

struct kmem_cache *sighand_cachep;
struct kmem_cache *signal_cachep;
int unprivileged_userns_clone;

// The lock and wait queue outlive any one use of the object: a reader that found the
// table under RCU may still take its lock.
void sighand_ctor(void *data)
{
	struct sighand_struct *sighand = (struct sighand_struct *)data;

	spin_lock_init(&sighand->siglock);
	init_waitqueue_head(&sighand->signalfd_wqh);
}

int copy_sighand(u64 clone_flags, struct task_struct *tsk)
{
	struct task_struct *cur = get_current();
	struct sighand_struct *sig;

	if (clone_flags & CLONE_SHARE_SIGHAND) {
		refcount_inc(&cur->sighand->count);
		return 0;
	}
	sig = (struct sighand_struct *)kmem_cache_alloc(sighand_cachep, GFP_KERNEL);
	tsk->sighand = sig;
	if (!sig)
		return -ENOMEM;
	atomic_long_inc(&fork_objects[FORK_OBJ_SIGHAND]);

	refcount_set(&sig->count, 1);
	{
		spin_irqsave_guard guard(&cur->sighand->siglock);
		memcpy(sig->action, cur->sighand->action, sizeof(sig->action));
	}
	if (clone_flags & CLONE_RESET_SIGHAND)
		flush_signal_handlers(tsk, 0);
	return 0;
}

void __cleanup_sighand(struct sighand_struct *sighand)
{
	if (refcount_dec_and_test(&sighand->count)) {
		signalfd_cleanup(sighand);
		kmem_cache_free(sighand_cachep, sighand);
		atomic_long_dec(&fork_objects[FORK_OBJ_SIGHAND]);
	}
}

int copy_signal(u64 clone_flags, struct task_struct *tsk)
{
	struct task_struct *cur = get_current();
	struct signal_struct *sig;

	if (clone_flags & CLONE_SAME_GROUP)
		return 0;

	sig = (struct signal_struct *)kmem_cache_zalloc(signal_cachep, GFP_KERNEL);
	tsk->signal = sig;
	if (!sig)
		return -ENOMEM;
	atomic_long_inc(&fork_objects[FORK_OBJ_SIGNAL]);

	sig->nr_threads = 1;
	sig->quick_threads = 1;
	atomic_set(&sig->live, 1);
	refcount_set(&sig->sigcnt, 1);

	// The first thread of the group is on the list from the start.
	sig->thread_head.next = &tsk->thread_node;
	sig->thread_head.prev = &tsk->thread_node;
	tsk->thread_node.next = &sig->thread_head;
	tsk->thread_node.prev = &sig->thread_head;

	init_waitqueue_head(&sig->wait_chldexit);
	sig->curr_target = tsk;
	init_sigpending(&sig->shared_pending);
	INIT_HLIST_HEAD(&sig->multiprocess);
	INIT_LIST_HEAD(&sig->posix_timers);
	hrtimer_init(&sig->real_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	sig->real_timer.function = it_real_fn;
	spin_lock_init(&sig->stats_lock);
	raw_spin_lock_init(&sig->prev_cputime.lock);

	task_lock(cur->group_leader);
	memcpy(sig->rlim, cur->signal->rlim, sizeof(sig->rlim));
	task_unlock(cur->group_leader);

	tty_audit_fork(sig);
	sig->oom_score_adj = cur->signal->oom_score_adj;
	sig->oom_score_adj_min = cur->signal->oom_score_adj_min;
	mutex_init(&sig->cred_guard_mutex);
	init_rwsem(&sig->exec_update_lock);
	return 0;
}

void free_signal_struct(struct signal_struct *sig)
{
	taskstats_tgid_free(sig);
	if (sig->oom_mm)
		mmdrop_async(sig->oom_mm);
	kmem_cache_free(signal_cachep, sig);
	atomic_long_dec(&fork_objects[FORK_OBJ_SIGNAL]);
}

void put_signal_struct(struct signal_struct *sig)
{
	if (refcount_dec_and_test(&sig->sigcnt))
		free_signal_struct(sig);
}

void walk_process_tree(struct task_struct *top,
		       int (*visitor)(struct task_struct *child, void *data), void *data)
{
	struct task_struct *leader, *parent, *child;
	int res;

	read_lock(&tasklist_lock);
	leader = top = top->group_leader;
down:
	list_for_each_entry(parent, &leader->signal->thread_head, thread_node) {
		list_for_each_entry(child, &parent->children, sibling) {
			res = visitor(child, data);
			if (res) {
				if (res < 0)
					goto out;
				leader = child;
				goto down;
			}
up:;
		}
	}

	if (leader != top) {
		child = leader;
		parent = child->real_parent;
		leader = parent->group_leader;
		goto up;
	}
out:
	read_unlock(&tasklist_lock);
}

} // extern "C"

namespace {

constexpr u64 UNSHARE_VALID = CLONE_SAME_GROUP | CLONE_SHARE_FS | CLONE_NEW_MOUNT |
			      CLONE_SHARE_SIGHAND | CLONE_SHARE_VM | CLONE_SHARE_FILES |
			      CLONE_SHARE_SEMUNDO | CLONE_NEW_UTS | CLONE_NEW_IPC | CLONE_NEW_NET |
			      CLONE_NEW_USER | CLONE_NEW_PID | CLONE_NEW_CGROUP | CLONE_NEW_TIME;
static_assert(UNSHARE_VALID == 0x7e070f80);

int check_unshare_flags(u64 unshare_flags)
{
	struct task_struct *cur = get_current();

	if (unshare_flags & ~UNSHARE_VALID)
		return -EINVAL;
	if (unshare_flags & (CLONE_SAME_GROUP | CLONE_SHARE_SIGHAND | CLONE_SHARE_VM)) {
		if (cur->group_leader != cur || cur->signal->nr_threads != 1)
			return -EINVAL;
	}
	if (unshare_flags & (CLONE_SHARE_SIGHAND | CLONE_SHARE_VM)) {
		if (refcount_read(&cur->sighand->count) > 1)
			return -EINVAL;
	}
	if (unshare_flags & CLONE_SHARE_VM) {
		if (!current_is_single_threaded())
			return -EINVAL;
	}
	return 0;
}

int unshare_fs(u64 unshare_flags, struct fs_struct **new_fsp)
{
	struct fs_struct *fs = get_current()->fs;

	if (!(unshare_flags & CLONE_SHARE_FS) || !fs)
		return 0;
	if (fs->users == 1)
		return 0;
	*new_fsp = copy_fs_struct(fs);
	return *new_fsp ? 0 : -ENOMEM;
}

int unshare_fd(u64 unshare_flags, struct files_struct **new_fdp)
{
	struct files_struct *fd = get_current()->files;

	if ((unshare_flags & CLONE_SHARE_FILES) && fd && atomic_read(&fd->count) > 1) {
		struct files_struct *f = dup_fd(fd, nullptr);
		if (IS_ERR(f))
			return (int)PTR_ERR(f);
		*new_fdp = f;
	}
	return 0;
}

} // namespace

extern "C" {

long ksys_unshare(u64 unshare_flags)
{
	struct task_struct *cur = get_current();
	struct fs_struct *fs, *new_fs = nullptr;
	struct files_struct *new_fd = nullptr;
	struct cred *new_cred = nullptr;
	struct nsproxy *new_nsproxy = nullptr;
	int do_sysvsem = 0;
	int err;

	if (unshare_flags & CLONE_NEW_USER)
		unshare_flags |= CLONE_SAME_GROUP | CLONE_SHARE_FS;
	if (unshare_flags & CLONE_SHARE_VM)
		unshare_flags |= CLONE_SHARE_SIGHAND;
	if (unshare_flags & CLONE_SHARE_SIGHAND)
		unshare_flags |= CLONE_SAME_GROUP;
	if (unshare_flags & CLONE_NEW_MOUNT)
		unshare_flags |= CLONE_SHARE_FS;

	if ((unshare_flags & CLONE_NEW_USER) && !unprivileged_userns_clone &&
	    !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
		return -EPERM;

	err = check_unshare_flags(unshare_flags);
	if (err)
		goto bad_unshare_out;
	if (unshare_flags & (CLONE_SHARE_SEMUNDO | CLONE_NEW_IPC))
		do_sysvsem = 1;
	err = unshare_fs(unshare_flags, &new_fs);
	if (err)
		goto bad_unshare_out;
	err = unshare_fd(unshare_flags, &new_fd);
	if (err)
		goto bad_unshare_cleanup_fs;
	err = unshare_userns(unshare_flags, &new_cred);
	if (err)
		goto bad_unshare_cleanup_fd;
	err = unshare_nsproxy_namespaces(unshare_flags, &new_nsproxy, new_cred, new_fs);
	if (err)
		goto bad_unshare_cleanup_cred;
	if (new_cred) {
		err = set_cred_ucounts(new_cred);
		if (err)
			goto bad_unshare_cleanup_cred;
	}

	if (new_fs || new_fd || do_sysvsem || new_cred || new_nsproxy) {
		if (do_sysvsem)
			exit_sem(cur);
		if (unshare_flags & CLONE_NEW_IPC) {
			exit_shm(cur);
			INIT_LIST_HEAD(&cur->sysvshm);
		}
		if (new_nsproxy)
			switch_task_namespaces(cur, new_nsproxy);

		task_lock(cur);
		if (new_fs) {
			fs = cur->fs;
			spin_lock(&fs->lock);
			cur->fs = new_fs;
			// The old context is freed below once its last user is gone.
			new_fs = --fs->users ? nullptr : fs;
			spin_unlock(&fs->lock);
		}
		if (new_fd) {
			struct files_struct *old = cur->files;
			cur->files = new_fd;
			new_fd = old;
		}
		task_unlock(cur);

		if (new_cred) {
			commit_creds(new_cred);
			new_cred = nullptr;
		}
	}
	perf_event_namespaces(cur);

bad_unshare_cleanup_cred:
	if (new_cred)
		put_cred(new_cred);
bad_unshare_cleanup_fd:
	if (new_fd)
		put_files_struct(new_fd);
bad_unshare_cleanup_fs:
	if (new_fs)
		free_fs_struct(new_fs);
bad_unshare_out:
	return err;
}

int unshare_files(void)
{
	struct task_struct *task = get_current();
	struct files_struct *old, *copy = nullptr;
	int error;

	error = unshare_fd(CLONE_SHARE_FILES, &copy);
	if (error || !copy)
		return error;
	old = task->files;
	task_lock(task);
	task->files = copy;
	task_unlock(task);
	put_files_struct(old);
	return 0;
}

} // extern "C"
