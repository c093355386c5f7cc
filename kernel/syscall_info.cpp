// The system call a task is executing, read from the register frame its entry saved at the
// top of its kernel stack. Another task is read only while it stays off its processor in
// the same sleep; a task that runs, or ran in between, gives -EAGAIN.
#include <orvex/errno.h>
#include <orvex/refcount.h>
#include <orvex/sched.h>
#include <orvex/sched/task.h>
#include <orvex/string.h>
#include <orvex/syscall_info.h>
#include <asm/ptrace.h>
#include <asm/stacktrace.h>

namespace {

constexpr unsigned long TS_COMPAT_STATUS = 0x2;

int collect_syscall(struct task_struct *target, struct syscall_info *info)
{
	// A task without a stack is not in a system call.
	if (!refcount_inc_not_zero(&target->stack_refcount)) {
		memset(info, 0, sizeof(*info));
		info->data.nr = -1;
		return 0;
	}
	struct pt_regs *regs = task_pt_regs(target);
	info->sp = regs->sp;
	info->data.instruction_pointer = regs->ip;
	info->data.nr = (int)regs->orig_ax;
	if (info->data.nr != -1) {
		u64 *a = info->data.args;
		if (target->thread_info.status & TS_COMPAT_STATUS) {
			a[0] = (u32)regs->bx, a[1] = (u32)regs->cx, a[2] = (u32)regs->dx;
			a[3] = (u32)regs->si, a[4] = (u32)regs->di, a[5] = (u32)regs->bp;
		} else {
			a[0] = regs->di, a[1] = regs->si, a[2] = regs->dx;
			a[3] = regs->r10, a[4] = regs->r8, a[5] = regs->r9;
		}
	} else {
		memset(info->data.args, 0, sizeof(info->data.args));
	}
	put_task_stack(target);
	return 0;
}

} // namespace

extern "C" int task_current_syscall(struct task_struct *target, struct syscall_info *info)
{
	if (target == get_current())
		return collect_syscall(target, info);

	unsigned int state = READ_ONCE(target->__state);
	if (unlikely(!state))
		return -EAGAIN;
	unsigned long ncsw = wait_task_inactive(target, state);
	if (unlikely(!ncsw) || unlikely(collect_syscall(target, info)) ||
	    unlikely(wait_task_inactive(target, state) != ncsw))
		return -EAGAIN;
	return 0;
}
