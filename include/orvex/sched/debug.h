// The scheduler's per-task views for the process files: where a task sleeps, and its
// statistics text.
#pragma once
#include <orvex/types.h>

struct task_struct;
struct pid_namespace;
struct seq_file;

__BEGIN_DECLS
// The kernel address a sleeping task waits at; 0 for the caller, a running or waking task
// and when unknown.
unsigned long get_wchan(struct task_struct *p);
// Writes the task's scheduler statistics for /proc/<pid>/sched.
void proc_sched_show_task(struct task_struct *p, struct pid_namespace *ns, struct seq_file *m);
// Clears the task's statistics counters (its run times stay).
void proc_sched_set_task(struct task_struct *p);
__END_DECLS
