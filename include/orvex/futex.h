// Futexes as the rest of the kernel sees them: the clean-up of a thread's robust list and
// PI states when it exits or executes a new program.
#pragma once
#include <orvex/compiler.h>

struct task_struct;

__BEGIN_DECLS
void futex_exit_release(struct task_struct *tsk);
void futex_exec_release(struct task_struct *tsk);
void futex_exit_recursive(struct task_struct *tsk);
__END_DECLS
