// Stubs standing in until task placement and migration are built with SMP scheduling: a task
// stays on the processor it last ran on, and a running task is never pushed away.
#include "kernel/sched/sched.h"

extern "C" {

int select_task_rq(struct task_struct *p, int, int *) { return (int)task_cpu(p); }
void set_task_cpu(struct task_struct *p, unsigned int new_cpu) { __set_task_cpu(p, new_cpu); }

// The stopper's push of a running task: it stays where it is, and the run queue may queue
// another push.
int push_cpu_stop(void *arg)
{
	struct task_struct *p = (struct task_struct *)arg;
	WRITE_ONCE(task_rq(p)->push_busy, 0);
	return 0;
}

} // extern "C"
