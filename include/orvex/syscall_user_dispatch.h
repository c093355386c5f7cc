// Syscall user dispatch: a process's own system calls turned into SIGSYS, except from one
// allowed range of code or while a selector byte in user memory says "allow".
#pragma once
#include <orvex/types.h>

struct pt_regs;
struct task_struct;

enum {
	PR_SYS_DISPATCH_OFF = 0,
	PR_SYS_DISPATCH_ON = 1,
};
// Values of the selector byte.
enum {
	SYSCALL_DISPATCH_FILTER_ALLOW = 0,
	SYSCALL_DISPATCH_FILTER_BLOCK = 1,
};

// The tracer's view of the configuration (ptrace requests 0x4210 and 0x4211).
struct ptrace_sud_config {
	u64 mode;
	u64 selector;
	u64 offset;
	u64 len;
};
static_assert(sizeof(struct ptrace_sud_config) == 32);
static_assert(__builtin_offsetof(struct ptrace_sud_config, selector) == 8);
static_assert(__builtin_offsetof(struct ptrace_sud_config, offset) == 16);
static_assert(__builtin_offsetof(struct ptrace_sud_config, len) == 24);

__BEGIN_DECLS
// 0, -EINVAL for an invalid mode or inconsistent arguments, -EFAULT for a selector outside
// the user address range.
int task_set_syscall_user_dispatch(struct task_struct *task, unsigned long mode,
				   unsigned long offset, unsigned long len, char *selector);
int set_syscall_user_dispatch(unsigned long mode, unsigned long offset, unsigned long len,
			      char *selector);
int syscall_user_dispatch_get_config(struct task_struct *task, unsigned long size, void *data);
int syscall_user_dispatch_set_config(struct task_struct *task, unsigned long size, void *data);
// True when the system call must not run (it was turned into a signal).
bool syscall_user_dispatch(struct pt_regs *regs);
__END_DECLS
