// The scheduler's hooks at process creation.
#pragma once
#include "kernel/sched/sched.h"

__BEGIN_DECLS
int sched_fork(unsigned long clone_flags, struct task_struct *p);
void sched_post_fork(struct task_struct *p);
void sched_cancel_fork(struct task_struct *p);
int sched_cgroup_fork(struct task_struct *p, struct kernel_clone_args *kargs);
void wake_up_new_task(struct task_struct *p);
__END_DECLS
