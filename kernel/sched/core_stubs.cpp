// Stubs standing in until the scheduler's debug output and affinity calls are built: there
// is no run-queue state to print and nothing to migrate.
#include <orvex/cpumask.h>
#include <orvex/sched.h>
#include <orvex/types.h>

extern "C" {

void show_state_filter(unsigned int) {}
int set_cpus_allowed_ptr(struct task_struct *, const struct cpumask *) { return 0; }

} // extern "C"
