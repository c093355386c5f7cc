// Which system call a task is in, with its arguments, for the process files and tracers.
#pragma once
#include <orvex/types.h>

struct task_struct;

struct seccomp_data {
	int nr;
	u32 arch;
	u64 instruction_pointer;
	u64 args[6];
};

struct syscall_info {
	u64 sp; // the user stack pointer
	struct seccomp_data data;
};

__BEGIN_DECLS
// 0 with info filled (nr -1 when the task is in no system call), or -EAGAIN when the task
// ran meanwhile or is running.
int task_current_syscall(struct task_struct *target, struct syscall_info *info);
__END_DECLS
