// Stubs standing in until task placement and migration are built with SMP scheduling: a task
// stays on the processor it last ran on.
#include "kernel/sched/sched.h"

extern "C" {

int select_task_rq(struct task_struct *p, int, int *) { return (int)task_cpu(p); }
void set_task_cpu(struct task_struct *p, unsigned int new_cpu) { __set_task_cpu(p, new_cpu); }

} // extern "C"
