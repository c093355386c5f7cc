// Syscall user dispatch. The entry check runs before any other system-call entry work
// while the task's dispatch work bit is set: a call from outside the allowed range, with
// the selector byte reading "block", is rolled back and turned into SIGSYS for the task's
// handler to emulate.
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <orvex/entry_common.h>
#include <orvex/errno.h>
#include <orvex/sched.h>
#include <orvex/string.h>
#include <orvex/syscall_user_dispatch.h>

__BEGIN_DECLS
// Services of signals, the x86 system-call paths and the user-memory routines.
int force_sig_info(struct kernel_siginfo *info);
void force_exit_sig(int sig);
bool arch_syscall_is_vdso_sigreturn(struct pt_regs *regs);
unsigned long copy_from_user(void *to, const void *from, unsigned long n);
unsigned long copy_to_user(void *to, const void *from, unsigned long n);
__END_DECLS

// The record of a SIGSYS from dispatch.
struct kernel_siginfo {
	int si_signo;
	int si_errno;
	int si_code;
	unsigned long si_call_addr;
	int si_syscall;
	unsigned int si_arch;
};

namespace {

constexpr int SIGSYS = 31;
constexpr int SYS_USER_DISPATCH = 2;
constexpr unsigned int AUDIT_ARCH_I386 = 0x40000003;
constexpr unsigned int AUDIT_ARCH_X86_64 = 0xc000003e;

void trigger_sigsys(struct pt_regs *regs)
{
	struct kernel_siginfo info = {};

	info.si_signo = SIGSYS;
	info.si_errno = 0;
	info.si_code = SYS_USER_DISPATCH;
	info.si_call_addr = instruction_pointer(regs);
	info.si_syscall = (int)regs->orig_ax;
	info.si_arch = (current_thread_info()->status & TS_COMPAT) ? AUDIT_ARCH_I386 : AUDIT_ARCH_X86_64;
	force_sig_info(&info);
}

void set_work_bit(struct task_struct *task, bool on)
{
	if (on)
		__atomic_fetch_or(&task->thread_info.syscall_work, SYSCALL_WORK_SYSCALL_USER_DISPATCH,
				  __ATOMIC_SEQ_CST);
	else
		__atomic_fetch_and(&task->thread_info.syscall_work, ~SYSCALL_WORK_SYSCALL_USER_DISPATCH,
				   __ATOMIC_SEQ_CST);
}

} // namespace

extern "C" {

bool syscall_user_dispatch(struct pt_regs *regs)
{
	struct syscall_user_dispatch *sd = &get_current()->syscall_dispatch;
	char state;

	// One unsigned comparison covers both ends of [offset, offset + len).
	if (likely(instruction_pointer(regs) - sd->offset < sd->len))
		return false;
	if (unlikely(arch_syscall_is_vdso_sigreturn(regs)))
		return false;

	if (likely(sd->selector)) {
		// The address was checked against the user range when it was configured.
		if (unlikely(copy_from_user(&state, (const void *)sd->selector, 1))) {
			force_exit_sig(SIGSEGV);
			return true;
		}
		if (likely(state == SYSCALL_DISPATCH_FILTER_ALLOW))
			return false;
		if (state != SYSCALL_DISPATCH_FILTER_BLOCK) {
			force_exit_sig(SIGSYS);
			return true;
		}
	}

	sd->on_dispatch = true;
	// The handler finds the call's own number in the return register.
	regs->ax = regs->orig_ax;
	trigger_sigsys(regs);
	return true;
}

int task_set_syscall_user_dispatch(struct task_struct *task, unsigned long mode,
				   unsigned long offset, unsigned long len, char *selector)
{
	switch (mode) {
	case PR_SYS_DISPATCH_OFF:
		if (offset || len || selector)
			return -EINVAL;
		break;
	case PR_SYS_DISPATCH_ON:
		// A nonzero offset needs a range that is not empty and does not wrap around.
		if (offset && offset + len <= offset)
			return -EINVAL;
		if (selector && (unsigned long)selector > TASK_SIZE_MAX)
			return -EFAULT;
		break;
	default:
		return -EINVAL;
	}

	task->syscall_dispatch.selector = (unsigned long)selector;
	task->syscall_dispatch.offset = offset;
	task->syscall_dispatch.len = len;
	task->syscall_dispatch.on_dispatch = false;
	set_work_bit(task, mode == PR_SYS_DISPATCH_ON);
	return 0;
}

int set_syscall_user_dispatch(unsigned long mode, unsigned long offset, unsigned long len,
			      char *selector)
{
	return task_set_syscall_user_dispatch(get_current(), mode, offset, len, selector);
}

int syscall_user_dispatch_get_config(struct task_struct *task, unsigned long size, void *data)
{
	struct syscall_user_dispatch *sd = &task->syscall_dispatch;
	struct ptrace_sud_config cfg;

	if (size != sizeof(cfg))
		return -EINVAL;
	cfg.mode = (task->thread_info.syscall_work & SYSCALL_WORK_SYSCALL_USER_DISPATCH) ? 1 : 0;
	cfg.selector = sd->selector;
	cfg.offset = sd->offset;
	cfg.len = sd->len;
	if (copy_to_user(data, &cfg, sizeof(cfg)))
		return -EFAULT;
	return 0;
}

int syscall_user_dispatch_set_config(struct task_struct *task, unsigned long size, void *data)
{
	struct ptrace_sud_config cfg;

	if (size != sizeof(cfg))
		return -EINVAL;
	if (copy_from_user(&cfg, data, sizeof(cfg)))
		return -EFAULT;
	return task_set_syscall_user_dispatch(task, cfg.mode, cfg.offset, cfg.len,
					      (char *)cfg.selector);
}

} // extern "C"
