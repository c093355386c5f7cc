// The process-creation system calls: fork, vfork, clone and clone3 (with the copy and the
// checks of its argument record), and set_tid_address.
#include <asm/page.h>
#include <asm/pgtable_64_types.h>
#include <asm/uaccess_64.h>
#include <orvex/errno.h>
#include <orvex/pid.h>
#include <orvex/sched.h>
#include <orvex/sched/task.h>
#include <orvex/string.h>
#include <orvex/syscalls.h>
#include <orvex/uaccess.h>
#include <uapi/sched.h>

namespace {

constexpr size_t MAX_PID_NS_LEVEL = 32;
constexpr int NSIG = 64;

} // namespace

extern "C" {

int copy_clone_args_from_user(struct kernel_clone_args *kargs, pid_t *kset_tid,
			      user_ptr<const struct clone_args> uargs, size_t usize)
{
	struct clone_args args = {};

	if (usize > PAGE_SIZE)
		return -E2BIG;
	if (usize < CLONE_ARGS_SIZE_VER0)
		return -EINVAL;
	// A larger record than this kernel knows is accepted while its extra bytes are zero.
	if (usize > sizeof(args)) {
		int zeroed = check_zeroed_user((const char *)uargs.addr() + sizeof(args),
					       usize - sizeof(args));
		if (zeroed < 0)
			return zeroed;
		if (!zeroed)
			return -E2BIG;
	}
	size_t len = usize < sizeof(args) ? usize : sizeof(args);
	if (copy_from_user(&args, uargs.cast<const void>(), len))
		return -EFAULT;

	if (args.set_tid_size > MAX_PID_NS_LEVEL)
		return -EINVAL;
	if (!args.set_tid && args.set_tid_size > 0)
		return -EINVAL;
	if (args.set_tid && args.set_tid_size == 0)
		return -EINVAL;
	if (args.exit_signal > (unsigned long long)NSIG)
		return -EINVAL;
	if ((args.flags & CLONE_TARGET_CGROUP) &&
	    (args.cgroup > 0x7fffffffULL || usize < CLONE_ARGS_SIZE_VER2))
		return -EINVAL;

	*kargs = {};
	kargs->flags = args.flags;
	kargs->pidfd = (unsigned long)args.pidfd;
	kargs->child_tid = (unsigned long)args.child_tid;
	kargs->parent_tid = (unsigned long)args.parent_tid;
	kargs->exit_signal = (int)args.exit_signal;
	kargs->stack = (unsigned long)args.stack;
	kargs->stack_size = (unsigned long)args.stack_size;
	kargs->tls = (unsigned long)args.tls;
	kargs->set_tid_size = (size_t)args.set_tid_size;
	kargs->cgroup = (int)args.cgroup;
	if (args.set_tid_size) {
		if (copy_from_user(kset_tid, user_ptr<const void>((unsigned long)args.set_tid),
				   args.set_tid_size * sizeof(pid_t)))
			return -EFAULT;
		kargs->set_tid = kset_tid;
	}
	return 0;
}

bool clone3_args_valid(struct kernel_clone_args *kargs)
{
	// Bits above the cgroup flag (bit 33), the obsolete detached flag and the low bits
	// that hold the exit signal in the legacy calls have no meaning here.
	if (kargs->flags >> 34)
		return false;
	if (kargs->flags & (CLONE_LEGACY_DETACHED | 0x7fULL))
		return false;
	if ((kargs->flags & (CLONE_RESET_SIGHAND | CLONE_SHARE_SIGHAND)) ==
	    (CLONE_RESET_SIGHAND | CLONE_SHARE_SIGHAND))
		return false;
	if ((kargs->flags & (CLONE_SAME_GROUP | CLONE_SIBLING)) && kargs->exit_signal)
		return false;

	// The stack: a base with its size, together inside user space; the child starts at
	// the top.
	if (kargs->stack) {
		if (!kargs->stack_size)
			return false;
		unsigned long top = kargs->stack + kargs->stack_size;
		if (top < kargs->stack || top > TASK_SIZE_MAX)
			return false;
		kargs->stack = top;
	} else if (kargs->stack_size) {
		return false;
	}
	return true;
}

} // extern "C"

SYSCALL_DEFINE0(fork)
{
	struct kernel_clone_args args = {};
	args.exit_signal = SIGCHLD;
	return kernel_clone(&args);
}

SYSCALL_DEFINE0(vfork)
{
	struct kernel_clone_args args = {};
	args.flags = CLONE_VFORK_WAIT | CLONE_SHARE_VM;
	args.exit_signal = SIGCHLD;
	return kernel_clone(&args);
}

SYSCALL_DEFINE5(clone, unsigned long, clone_flags, unsigned long, newsp, int *, parent_tidptr,
		int *, child_tidptr, unsigned long, tls)
{
	struct kernel_clone_args args = {};
	// Only the low 32 bits count; their low byte is the exit signal.
	args.flags = (u64)(u32)clone_flags & ~CLONE_EXIT_SIGNAL_MASK;
	args.exit_signal = (int)(clone_flags & CLONE_EXIT_SIGNAL_MASK);
	// A pid descriptor, when asked for, goes where the parent tid would.
	args.pidfd = (unsigned long)parent_tidptr;
	args.parent_tid = (unsigned long)parent_tidptr;
	args.child_tid = (unsigned long)child_tidptr;
	args.stack = newsp;
	args.tls = tls;
	return kernel_clone(&args);
}

SYSCALL_DEFINE2(clone3, struct clone_args *, uargs, size_t, size)
{
	struct kernel_clone_args kargs;
	pid_t set_tid[MAX_PID_NS_LEVEL];

	int err = copy_clone_args_from_user(&kargs, set_tid,
					    user_ptr<const struct clone_args>((unsigned long)uargs), size);
	if (err)
		return err;
	if (!clone3_args_valid(&kargs))
		return -EINVAL;
	return kernel_clone(&kargs);
}

SYSCALL_DEFINE1(set_tid_address, int *, tidptr)
{
	struct task_struct *cur = get_current();
	cur->clear_child_tid = (unsigned long)tidptr;
	return pid_vnr(cur->thread_pid);
}
