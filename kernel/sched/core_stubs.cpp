// Stubs standing in until the scheduler's debug output, affinity calls, accounting and load
// average are built: there is no run-queue state to print, nothing to migrate or to count.
#include <orvex/cpumask.h>
#include <orvex/sched.h>
#include <orvex/types.h>

extern "C" {

void show_state_filter(unsigned int) {}
int set_cpus_allowed_ptr(struct task_struct *, const struct cpumask *) { return 0; }

// No accounting and no load average yet: the tick's scheduler work has nothing to do.
void account_process_tick(struct task_struct *, int) {}
void sched_tick(void) {}
void calc_global_load(void) {}

} // extern "C"
