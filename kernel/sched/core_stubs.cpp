// Stubs standing in until the scheduler is built: there is one task, no run queue to print,
// no idle loop and no scheduler functions to skip, and nothing to migrate.
#include <orvex/cpumask.h>
#include <orvex/types.h>

struct task_struct;

extern "C" {

void show_state_filter(unsigned int) {}
int in_sched_functions(unsigned long) { return 0; }
bool cpu_in_idle(unsigned long) { return false; }
int set_cpus_allowed_ptr(struct task_struct *, const struct cpumask *) { return 0; }
// A new task's first half of the switch: no run-queue lock to release yet.
void schedule_tail(struct task_struct *) {}

} // extern "C"
