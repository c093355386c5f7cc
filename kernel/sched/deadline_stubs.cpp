// Stubs standing in until the deadline class and its admission control are built: no
// deadline bandwidth is in use and none can be granted, so a request for the deadline policy
// fails admission (-EBUSY) and the global limits always validate.
#include "kernel/sched/policy.h"

extern "C" {

// Parameters are judged by admission, which refuses every request.
bool __checkparam_dl(const struct sched_attr *) { return true; }
int sched_dl_overflow(struct task_struct *, int policy, const struct sched_attr *)
{
	return dl_policy(policy) ? 1 : 0;
}
bool dl_param_changed(struct task_struct *, const struct sched_attr *) { return true; }
void __setparam_dl(struct task_struct *, const struct sched_attr *) {}
void __getparam_dl(struct task_struct *p, struct sched_attr *attr)
{
	attr->sched_priority = p->rt_priority;
}
int sched_dl_global_validate(void) { return 0; }
void sched_dl_do_global(void) {}
int dl_task_check_affinity(struct task_struct *, const struct cpumask *) { return 0; }
// No bandwidth is admitted: any set of processors carries it.
bool dl_cpuset_cpumask_can_shrink(const struct cpumask *, const struct cpumask *) { return true; }

} // extern "C"
