// Pid records and numbers: allocation with the cyclic cursor that skips the reserved low
// numbers after its first wrap, requested numbers (set_tid), the task links of each pid
// type, the lookups between numbers, records and tasks, and the pid behind a pid descriptor.
#include <orvex/bug.h>
#include <orvex/cpumask.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/gfp.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/mm_struct.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/task.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/ptrace.h>
#include <orvex/rwsem.h>
#include <orvex/syscalls.h>
#include "fs/pidfs.h"
#include "kernel/fork_internal.h"

extern "C" {

// The pid of the idle tasks: number 0 in the initial namespace, never freed.
struct pid init_struct_pid = {
	.count = REFCOUNT_INIT(1),
	.level = 0,
	.tasks = {},
	.numbers = { { 0, &init_pid_ns } },
};

int pid_max = PID_MAX_DEFAULT;
int pid_max_min = RESERVED_PIDS + 1;
int pid_max_max = PID_MAX_LIMIT;

DEFINE_SPINLOCK(pidmap_lock);
static u64 pidfs_ino;

static void delayed_put_pid(struct rcu_head *rhp)
{
	put_pid(container_of(rhp, struct pid, rcu));
}

void put_pid(struct pid *pid)
{
	if (!pid)
		return;
	struct pid_namespace *ns = pid->numbers[pid->level].ns;
	if (refcount_dec_and_test(&pid->count)) {
		kmem_cache_free(ns->pid_cachep, pid);
		atomic_long_dec(&fork_objects[FORK_OBJ_PID]);
		put_pid_ns(ns);
	}
}

void free_pid(struct pid *pid)
{
	unsigned long flags;

	spin_lock_irqsave(&pidmap_lock, flags);
	for (unsigned int i = 0; i <= pid->level; i++) {
		struct upid *upid = pid->numbers + i;
		struct pid_namespace *ns = upid->ns;

		switch (--ns->pid_allocated) {
		case 2:
		case 1:
			// Only the reaper is left: it may wait for the others to be released.
			if (ns->child_reaper)
				wake_up_process(ns->child_reaper);
			break;
		case PIDNS_ADDING:
			// The namespace's very first fork failed.
			WARN_ON(ns->child_reaper);
			ns->pid_allocated = 0;
			break;
		}
		idr_remove(&ns->idr, (unsigned long)upid->nr);
	}
	spin_unlock_irqrestore(&pidmap_lock, flags);
	call_rcu(&pid->rcu, delayed_put_pid);
}

static bool may_set_tid(struct pid_namespace *ns)
{
	return ns_capable(ns->user_ns, CAP_CHECKPOINT_RESTORE) || ns_capable(ns->user_ns, CAP_SYS_ADMIN);
}

struct pid *alloc_pid(struct pid_namespace *ns, pid_t *set_tid, size_t set_tid_size)
{
	struct pid *pid;
	struct pid_namespace *tmp;
	struct upid *upid;
	int retval = -ENOMEM;
	int i;

	if (set_tid_size > ns->level + 1)
		return (struct pid *)ERR_PTR(-EINVAL);

	pid = (struct pid *)kmem_cache_alloc(ns->pid_cachep, GFP_KERNEL);
	if (!pid)
		return (struct pid *)ERR_PTR(retval);
	atomic_long_inc(&fork_objects[FORK_OBJ_PID]);

	tmp = ns;
	pid->level = ns->level;

	for (i = (int)ns->level; i >= 0; i--) {
		int tid = 0;

		if (set_tid_size) {
			tid = set_tid[ns->level - (unsigned int)i];
			retval = -EINVAL;
			if (tid < 1 || tid >= pid_max)
				goto out_free;
			// Only an init may be named before the namespace has one.
			if (tid != 1 && !tmp->child_reaper)
				goto out_free;
			retval = -EPERM;
			if (!may_set_tid(tmp))
				goto out_free;
			set_tid_size--;
		}

		spin_lock_irq(&pidmap_lock);
		if (tid) {
			int nr = idr_alloc(&tmp->idr, nullptr, tid, tid + 1, GFP_ATOMIC);
			// A taken number is refused, not replaced.
			retval = nr == -ENOSPC ? -EEXIST : nr;
		} else {
			int pid_min = 1;
			// Once the cursor has passed the reserved numbers, a wrap starts above them.
			if (tmp->idr.idr_next > RESERVED_PIDS)
				pid_min = RESERVED_PIDS;
			retval = idr_alloc_cyclic(&tmp->idr, nullptr, pid_min, pid_max, GFP_ATOMIC);
		}
		spin_unlock_irq(&pidmap_lock);

		if (retval < 0) {
			if (retval == -ENOSPC)
				retval = -EAGAIN;
			goto out_free;
		}

		pid->numbers[i].nr = retval;
		pid->numbers[i].ns = tmp;
		tmp = tmp->parent;
	}

	get_pid_ns(ns);
	refcount_set(&pid->count, 1);
	spin_lock_init(&pid->lock);
	for (int type = 0; type < PIDTYPE_MAX; ++type)
		INIT_HLIST_HEAD(&pid->tasks[type]);
	init_waitqueue_head(&pid->wait_pidfd);
	INIT_HLIST_HEAD(&pid->inodes);

	upid = pid->numbers + ns->level;
	spin_lock_irq(&pidmap_lock);
	if (!(ns->pid_allocated & PIDNS_ADDING))
		goto out_unlock;
	pid->stashed = nullptr;
	pid->ino = ++pidfs_ino;
	for (; upid >= pid->numbers; --upid) {
		idr_replace(&upid->ns->idr, pid, (unsigned long)upid->nr);
		upid->ns->pid_allocated++;
	}
	spin_unlock_irq(&pidmap_lock);
	return pid;

out_unlock:
	spin_unlock_irq(&pidmap_lock);
	put_pid_ns(ns);
	retval = -ENOMEM;

out_free:
	spin_lock_irq(&pidmap_lock);
	while (++i <= (int)ns->level) {
		upid = pid->numbers + i;
		idr_remove(&upid->ns->idr, (unsigned long)upid->nr);
	}
	// A namespace that accepted nothing yet starts again at 1.
	if (ns->pid_allocated == PIDNS_ADDING)
		ns->idr.idr_next = 0;
	spin_unlock_irq(&pidmap_lock);

	kmem_cache_free(ns->pid_cachep, pid);
	atomic_long_dec(&fork_objects[FORK_OBJ_PID]);
	return (struct pid *)ERR_PTR(retval);
}

void disable_pid_allocation(struct pid_namespace *ns)
{
	spin_lock_irq(&pidmap_lock);
	ns->pid_allocated &= ~PIDNS_ADDING;
	spin_unlock_irq(&pidmap_lock);
}

struct pid *find_pid_ns(int nr, struct pid_namespace *ns)
{
	return (struct pid *)idr_find(&ns->idr, (unsigned long)nr);
}

struct pid *find_vpid(int nr) { return find_pid_ns(nr, task_active_pid_ns(get_current())); }

struct pid *find_ge_pid(int nr, struct pid_namespace *ns)
{
	return (struct pid *)idr_get_next(&ns->idr, &nr);
}

static struct pid **task_pid_ptr(struct task_struct *task, enum pid_type type)
{
	return type == PIDTYPE_PID ? &task->thread_pid : &task->signal->pids[type];
}

void attach_pid(struct task_struct *task, enum pid_type type)
{
	struct pid *pid = *task_pid_ptr(task, type);
	hlist_add_head(&task->pid_links[type], &pid->tasks[type]);
}

static void __change_pid(struct task_struct *task, enum pid_type type, struct pid *new_)
{
	struct pid **pid_ptr = task_pid_ptr(task, type);
	struct pid *pid = *pid_ptr;

	hlist_del_init(&task->pid_links[type]);
	*pid_ptr = new_;

	if (type == PIDTYPE_PID) {
		WARN_ON_ONCE(pid_task(pid, PIDTYPE_PID));
		wake_up_all(&pid->wait_pidfd);
	}

	for (int tmp = PIDTYPE_MAX; --tmp >= 0;)
		if (!hlist_empty(&pid->tasks[tmp]))
			return;
	free_pid(pid);
}

void detach_pid(struct task_struct *task, enum pid_type type) { __change_pid(task, type, nullptr); }

void change_pid(struct task_struct *task, enum pid_type type, struct pid *pid)
{
	__change_pid(task, type, pid);
	attach_pid(task, type);
}

void exchange_tids(struct task_struct *left, struct task_struct *right)
{
	struct pid *pid1 = left->thread_pid;
	struct pid *pid2 = right->thread_pid;
	struct hlist_head *head1 = &pid1->tasks[PIDTYPE_PID];
	struct hlist_head *head2 = &pid2->tasks[PIDTYPE_PID];

	// Swap the single entry tasks on the lists.
	hlist_del_init(&left->pid_links[PIDTYPE_PID]);
	hlist_del_init(&right->pid_links[PIDTYPE_PID]);
	hlist_add_head(&right->pid_links[PIDTYPE_PID], head1);
	hlist_add_head(&left->pid_links[PIDTYPE_PID], head2);

	left->thread_pid = pid2;
	right->thread_pid = pid1;
	int nr = left->pid;
	left->pid = right->pid;
	right->pid = nr;
}

void transfer_pid(struct task_struct *old, struct task_struct *new_, enum pid_type type)
{
	WARN_ON_ONCE(type == PIDTYPE_PID);
	if (type == PIDTYPE_PID)
		return;
	struct hlist_node *o = &old->pid_links[type];
	struct hlist_node *n = &new_->pid_links[type];
	// The new task takes the old one's place on the list.
	n->next = o->next;
	n->pprev = o->pprev;
	*n->pprev = n;
	if (n->next)
		n->next->pprev = &n->next;
	INIT_HLIST_NODE(o);
}

struct task_struct *pid_task(struct pid *pid, enum pid_type type)
{
	if (!pid)
		return nullptr;
	struct hlist_node *first = READ_ONCE(pid->tasks[type].first);
	if (!first)
		return nullptr;
	return (struct task_struct *)((char *)(first - type) -
				      __builtin_offsetof(struct task_struct, pid_links));
}

struct task_struct *find_task_by_pid_ns(pid_t nr, struct pid_namespace *ns)
{
	return pid_task(find_pid_ns(nr, ns), PIDTYPE_PID);
}

struct task_struct *find_task_by_vpid(pid_t vnr)
{
	return find_task_by_pid_ns(vnr, task_active_pid_ns(get_current()));
}

struct task_struct *find_get_task_by_vpid(pid_t nr)
{
	rcu_read_guard guard;
	struct task_struct *task = find_task_by_vpid(nr);
	if (task)
		get_task_struct(task);
	return task;
}

struct pid *get_task_pid(struct task_struct *task, enum pid_type type)
{
	rcu_read_guard guard;
	return get_pid(*task_pid_ptr(task, type));
}

struct task_struct *get_pid_task(struct pid *pid, enum pid_type type)
{
	rcu_read_guard guard;
	struct task_struct *result = pid_task(pid, type);
	if (result)
		get_task_struct(result);
	return result;
}

struct pid *find_get_pid(pid_t nr)
{
	rcu_read_guard guard;
	return get_pid(find_vpid(nr));
}

pid_t pid_nr_ns(struct pid *pid, struct pid_namespace *ns)
{
	if (pid && ns && ns->level <= pid->level) {
		struct upid *upid = &pid->numbers[ns->level];
		if (upid->ns == ns)
			return upid->nr;
	}
	return 0;
}

pid_t pid_vnr(struct pid *pid) { return pid_nr_ns(pid, task_active_pid_ns(get_current())); }

pid_t __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns)
{
	rcu_read_guard guard;
	if (!ns)
		ns = task_active_pid_ns(get_current());
	if (type != PIDTYPE_PID && !task->signal)
		return 0;
	return pid_nr_ns(*task_pid_ptr(task, type), ns);
}

struct pid_namespace *task_active_pid_ns(struct task_struct *tsk)
{
	return ns_of_pid(tsk->thread_pid);
}

bool current_is_single_threaded(void)
{
	struct task_struct *task = get_current();
	struct mm_struct *mm = task->mm;

	if (atomic_read(&task->signal->live) != 1)
		return false;
	if (!mm || atomic_read(&mm->mm_users) == 1)
		return true;

	rcu_read_guard guard;
	struct task_struct *p;
	list_for_each_entry(p, &init_task.tasks, tasks) {
		if (unlikely(p->flags & PF_KTHREAD))
			continue;
		if (unlikely(p == task->group_leader))
			continue;
		struct task_struct *t;
		list_for_each_entry(t, &p->signal->thread_head, thread_node) {
			if (unlikely(t->mm == mm))
				return false;
			if (likely(t->mm))
				break;
		}
	}
	return true;
}

struct pid *pidfd_get_pid(unsigned int fd, unsigned int *flags)
{
	struct file *f = fget(fd);
	if (!f)
		return (struct pid *)ERR_PTR(-EBADF);
	struct pid *pid = pidfd_pid(f);
	if (!IS_ERR(pid)) {
		get_pid(pid);
		*flags = f->f_flags;
	}
	fput(f);
	return pid;
}

void __init pid_idr_init(void)
{
	unsigned int cpus = cpumask_weight(cpu_possible_mask);

	pid_max = min(pid_max_max, max(pid_max, (int)(1024 * cpus)));
	pid_max_min = max(pid_max_min, (int)(8 * cpus));
	pr_info("pid_max: default: %u minimum: %u\n", pid_max, pid_max_min);

	idr_init(&init_pid_ns.idr);
	init_pid_ns.pid_cachep =
		kmem_cache_create("pid", sizeof(struct pid), 0,
				  SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

} // extern "C"

// ---- Pid descriptors ----

extern "C" {

struct task_struct *pidfd_get_task(int pidfd, unsigned int *flags)
{
	struct pid *pid = pidfd_get_pid((unsigned int)pidfd, flags);
	if (IS_ERR(pid))
		return (struct task_struct *)pid;
	struct task_struct *task = get_pid_task(pid, PIDTYPE_TGID);
	put_pid(pid);
	return task ? task : (struct task_struct *)ERR_PTR(-ESRCH);
}

// A descriptor number (close-on-exec) and a pid-descriptor file for pid, neither installed:
// the caller installs both or gives both back.
int __pidfd_prepare(struct pid *pid, unsigned int flags, struct file **ret)
{
	int fd = get_unused_fd_flags(O_CLOEXEC);
	if (fd < 0)
		return fd;
	struct file *file = pidfs_alloc_file(pid, flags | O_RDWR);
	if (IS_ERR(file)) {
		put_unused_fd((unsigned int)fd);
		return (int)PTR_ERR(file);
	}
	file->f_flags |= flags & PIDFD_SINGLE_THREAD;
	*ret = file;
	return fd;
}

// The same for a pid that a task of the asked kind uses: a thread with PIDFD_SINGLE_THREAD,
// else a thread-group leader.
int pidfd_prepare(struct pid *pid, unsigned int flags, struct file **ret)
{
	if (!pid)
		return -EINVAL;
	enum pid_type type = (flags & PIDFD_SINGLE_THREAD) ? PIDTYPE_PID : PIDTYPE_TGID;
	if (!READ_ONCE(pid->tasks[type].first))
		return -EINVAL;
	return __pidfd_prepare(pid, flags, ret);
}

} // extern "C"

SYSCALL_DEFINE2(pidfd_open, pid_t, upid, unsigned int, flags)
{
	struct file *file = nullptr;

	if (flags & ~(O_NONBLOCK | PIDFD_SINGLE_THREAD))
		return -EINVAL;
	if (upid <= 0)
		return -EINVAL;
	struct pid *p = find_get_pid(upid);
	if (!p)
		return -ESRCH;
	int fd = pidfd_prepare(p, flags, &file);
	put_pid(p);
	if (fd >= 0)
		fd_install((unsigned int)fd, file);
	return fd;
}

namespace {

// The target's file at fd, referenced, for a caller allowed to attach to it.
struct file *pidfd_target_file(struct task_struct *task, int fd) __no_lock_analysis
{
	int ret = down_read_killable(&task->signal->exec_update_lock);
	if (ret)
		return (struct file *)ERR_PTR(ret);
	struct file *file = nullptr;
	if (ptrace_may_access(task, PTRACE_MODE_ATTACH_REALCREDS))
		file = fget_task(task, (unsigned int)fd);
	else
		file = (struct file *)ERR_PTR(-EPERM);
	up_read(&task->signal->exec_update_lock);
	if (!file)
		return (struct file *)ERR_PTR((task->flags & PF_EXITING) ? -ESRCH : -EBADF);
	return file;
}

} // namespace

SYSCALL_DEFINE3(pidfd_getfd, int, pidfd, int, fd, unsigned int, flags)
{
	if (flags)
		return -EINVAL;
	struct file *f = fget((unsigned int)pidfd);
	if (!f)
		return -EBADF;
	struct pid *pid = pidfd_pid(f);
	struct task_struct *task = IS_ERR(pid) ? nullptr : get_pid_task(pid, PIDTYPE_PID);
	fput(f);
	if (IS_ERR(pid))
		return PTR_ERR(pid);
	if (!task)
		return -ESRCH;
	struct file *file = pidfd_target_file(task, fd);
	put_task_struct(task);
	if (IS_ERR(file))
		return PTR_ERR(file);
	int ret = receive_fd(file, nullptr, O_CLOEXEC);
	fput(file);
	return ret;
}
