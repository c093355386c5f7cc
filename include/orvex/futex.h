// Futexes as the rest of the kernel sees them: the clean-up of a thread's robust list and
// PI states when it exits or executes a new program.
#pragma once
#include <orvex/compiler.h>
#include <orvex/ktime.h>
#include <orvex/types.h>

struct task_struct;

__BEGIN_DECLS
void futex_exit_release(struct task_struct *tsk);
void futex_exec_release(struct task_struct *tsk);
void futex_exit_recursive(struct task_struct *tsk);
// The futex operation op (with its flag bits) on the word at uaddr, as the system call.
long do_futex(unsigned long uaddr, int op, u32 val, ktime_t *timeout, unsigned long uaddr2,
	      u32 val2, u32 val3);
__END_DECLS
