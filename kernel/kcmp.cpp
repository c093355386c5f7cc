// kcmp: whether two processes share a kernel object (an open file, the address space, the
// descriptor table, ...). Object addresses are compared after a per-boot scrambling, so that
// equality is exact while the order says nothing about where the objects lie.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/init.h>
#include <orvex/pid.h>
#include <orvex/ptrace.h>
#include <orvex/random.h>
#include <orvex/rcupdate.h>
#include <orvex/rwsem.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/task.h>
#include <orvex/syscalls.h>
#include <orvex/uaccess.h>

extern "C" {
bool file_is_epoll(const struct file *f);
struct file *get_epoll_tfile_raw_ptr(struct file *file, int tfd, unsigned long toff);
}

namespace {

enum kcmp_type {
	KCMP_FILE,
	KCMP_VM,
	KCMP_FILES,
	KCMP_FS,
	KCMP_SIGHAND,
	KCMP_IO,
	KCMP_SYSVSEM,
	KCMP_EPOLL_TFD,
	KCMP_TYPES,
};

// The record user space names an epoll watch by.
struct kcmp_epoll_slot {
	u32 efd;
	u32 tfd;
	u32 toff;
};
static_assert(sizeof(kcmp_epoll_slot) == 12);

constinit u64 cookies[KCMP_TYPES][2];

u64 kptr_obfuscate(const void *v, int type)
{
	return ((u64)(uintptr_t)v ^ cookies[type][0]) * cookies[type][1];
}

// 0 equal, 1 when the first is below the second, 2 when above.
long kcmp_ptr(const void *v1, const void *v2, int type)
{
	u64 t1 = kptr_obfuscate(v1, type), t2 = kptr_obfuscate(v2, type);
	return (t1 < t2) | ((t1 > t2) << 1);
}

// The address of the task's file at fd (the file is not kept); nullptr when none is open.
const void *task_file_ptr(struct task_struct *task, unsigned int fd)
{
	struct file *file = fget_task(task, fd);
	if (file)
		fput(file);
	return file;
}

int lock_two_tasks(struct rw_semaphore *l1, struct rw_semaphore *l2) __no_lock_analysis
{
	if (l2 > l1) {
		struct rw_semaphore *t = l1;
		l1 = l2;
		l2 = t;
	}
	int err = down_read_killable(l1);
	if (!err && l1 != l2) {
		err = down_read_killable(l2);
		if (err)
			up_read(l1);
	}
	return err;
}

void unlock_two_tasks(struct rw_semaphore *l1, struct rw_semaphore *l2) __no_lock_analysis
{
	up_read(l1);
	if (l1 != l2)
		up_read(l2);
}

long kcmp_epoll_target(struct task_struct *task1, struct task_struct *task2, unsigned long idx1,
		       unsigned long uslot)
{
	struct kcmp_epoll_slot slot;

	if (copy_from_user(&slot, (const void *)uslot, sizeof(slot)))
		return -EFAULT;
	const void *target = task_file_ptr(task1, (unsigned int)idx1);
	if (!target)
		return -EBADF;
	struct file *epoll = fget_task(task2, slot.efd);
	if (!epoll)
		return -EBADF;
	struct file *watched = file_is_epoll(epoll)
				       ? get_epoll_tfile_raw_ptr(epoll, (int)slot.tfd, slot.toff)
				       : (struct file *)ERR_PTR(-EINVAL);
	fput(epoll);
	if (IS_ERR(watched))
		return PTR_ERR(watched);
	return kcmp_ptr(target, watched, KCMP_FILE);
}

long kcmp_tasks(struct task_struct *task1, struct task_struct *task2, int type,
		unsigned long idx1, unsigned long idx2)
{
	switch (type) {
	case KCMP_FILE: {
		const void *f1 = task_file_ptr(task1, (unsigned int)idx1);
		const void *f2 = task_file_ptr(task2, (unsigned int)idx2);
		if (!f1 || !f2)
			return -EBADF;
		return kcmp_ptr(f1, f2, KCMP_FILE);
	}
	case KCMP_VM:
		return kcmp_ptr(task1->mm, task2->mm, KCMP_VM);
	case KCMP_FILES:
		return kcmp_ptr(task1->files, task2->files, KCMP_FILES);
	case KCMP_FS:
		return kcmp_ptr(task1->fs, task2->fs, KCMP_FS);
	case KCMP_SIGHAND:
		return kcmp_ptr(task1->sighand, task2->sighand, KCMP_SIGHAND);
	case KCMP_IO:
		return kcmp_ptr(task1->io_context, task2->io_context, KCMP_IO);
	case KCMP_SYSVSEM:
		return kcmp_ptr(task1->sysvsem.undo_list, task2->sysvsem.undo_list, KCMP_SYSVSEM);
	case KCMP_EPOLL_TFD:
		return kcmp_epoll_target(task1, task2, idx1, idx2);
	default:
		return -EINVAL;
	}
}

} // namespace

extern "C" int __init kcmp_cookies_init(void)
{
	get_random_bytes(cookies, sizeof(cookies));
	// The multipliers are odd and large, so that the scrambling is one to one.
	for (int i = 0; i < KCMP_TYPES; i++)
		cookies[i][1] |= (~(~0ULL >> 1) | 1);
	return 0;
}

arch_initcall(kcmp_cookies_init);

SYSCALL_DEFINE5(kcmp, pid_t, pid1, pid_t, pid2, int, type, unsigned long, idx1, unsigned long,
		idx2)
{
	struct task_struct *task1, *task2;
	long ret;

	{
		rcu_read_guard rcu;
		task1 = find_task_by_vpid(pid1);
		task2 = find_task_by_vpid(pid2);
		if (!task1 || !task2)
			return -ESRCH;
		get_task_struct(task1);
		get_task_struct(task2);
	}
	struct rw_semaphore *l1 = &task1->signal->exec_update_lock;
	struct rw_semaphore *l2 = &task2->signal->exec_update_lock;
	ret = lock_two_tasks(l1, l2);
	if (ret)
		goto out_put;
	if (!ptrace_may_access(task1, PTRACE_MODE_READ_REALCREDS) ||
	    !ptrace_may_access(task2, PTRACE_MODE_READ_REALCREDS))
		ret = -EPERM;
	else
		ret = kcmp_tasks(task1, task2, type, idx1, idx2);
	unlock_two_tasks(l1, l2);
out_put:
	put_task_struct(task1);
	put_task_struct(task2);
	return ret;
}
