// Stubs standing in until the scheduler is built: there is one task, no run queue to print,
// no idle loop and no scheduler functions to skip, and nothing to migrate.
#include <orvex/cpumask.h>
#include <orvex/sched.h>
#include <orvex/types.h>

extern "C" {

void show_state_filter(unsigned int) {}
int in_sched_functions(unsigned long) { return 0; }
bool cpu_in_idle(unsigned long) { return false; }
int set_cpus_allowed_ptr(struct task_struct *, const struct cpumask *) { return 0; }
// A new task's first half of the switch: no run-queue lock to release yet.
void schedule_tail(struct task_struct *) {}

// Nothing else can run: giving up the processor returns at once, the task runnable again as
// if woken, and the caller finds its condition unchanged and waits again.
void schedule(void)
{
	__atomic_store_n(&get_current()->__state, 0U, __ATOMIC_SEQ_CST);
}

// Waking marks the task runnable; the only task is running already.
int wake_up_process(struct task_struct *p)
{
	return __atomic_exchange_n(&p->__state, 0U, __ATOMIC_SEQ_CST) != 0;
}

// No run queues, no load average and no idle processor to kick: the tick's scheduler work
// has nothing to do.
void account_process_tick(struct task_struct *, int) {}
void sched_tick(void) {}
void calc_global_load(void) {}
void wake_up_nohz_cpu(int) {}

} // extern "C"
