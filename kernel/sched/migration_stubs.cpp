// Stubs standing in until task placement and migration are built with SMP scheduling: a task
// stays on the processor it last ran on while it may run there, and a running task is never
// pushed away.
#include "kernel/sched/sched.h"
#include <orvex/kthread.h>
#include "kernel/sched/pelt.h"

namespace {

// A per-CPU kernel thread may run on its processor from the moment it is online; any other
// task only on an active processor.
bool is_cpu_allowed(struct task_struct *p, unsigned int cpu)
{
	if (!cpumask_test_cpu(cpu, p->cpus_ptr))
		return false;
	if ((p->flags & PF_KTHREAD) && kthread_is_per_cpu(p))
		return cpu_online(cpu);
	if (p->flags & PF_KTHREAD)
		return cpu_online(cpu) && !cpu_dying(cpu);
	return cpu_active(cpu);
}

unsigned int select_fallback_rq(struct task_struct *p)
{
	unsigned int cpu;
	for_each_cpu(cpu, p->cpus_ptr) {
		if (is_cpu_allowed(p, cpu))
			return cpu;
	}
	// A per-CPU thread woken before its processor is up (to park there) stays where it is,
	// bound as it was: it runs on its processor once that is online.
	if ((p->flags & PF_KTHREAD) && kthread_is_per_cpu(p)) {
		cpu = task_cpu(p);
		return cpu_online(cpu) ? cpu : cpumask_first(cpu_online_mask);
	}
	// None of its processors is left: the task may run anywhere.
	cpumask_copy(&p->cpus_mask, cpu_possible_mask);
	p->nr_cpus_allowed = (int)cpumask_weight(cpu_possible_mask);
	for_each_cpu(cpu, cpu_active_mask)
		return cpu;
	return cpumask_first(cpu_online_mask);
}

} // namespace

extern "C" {

int select_task_rq(struct task_struct *p, int, int *)
{
	unsigned int cpu = task_cpu(p);
	if (!is_cpu_allowed(p, cpu))
		cpu = select_fallback_rq(p);
	return (int)cpu;
}

// A task moving to another processor's queue leaves its load behind (taken off the old
// queue's average at its next update) and is attached afresh where it is enqueued next.
void set_task_cpu(struct task_struct *p, unsigned int new_cpu)
{
	if (task_cpu(p) != new_cpu) {
		struct sched_entity *se = &p->se;
		if (se->cfs_rq && se->avg.last_update_time) {
			remove_entity_load_avg(se);
			se->avg.last_update_time = 0;
		}
		se->cfs_rq = &cpu_rq((int)new_cpu)->cfs;
		se->nr_migrations++;
	}
	__set_task_cpu(p, new_cpu);
}

// The stopper's push of a running task: it stays where it is, and the run queue may queue
// another push.
int push_cpu_stop(void *arg)
{
	struct task_struct *p = (struct task_struct *)arg;
	WRITE_ONCE(task_rq(p)->push_busy, 0);
	return 0;
}

} // extern "C"
