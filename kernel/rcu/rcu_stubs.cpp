// Stubs standing in until tasks-trace RCU, stall detection and the batched kvfree path are
// built.
#include "kernel/rcu/tree.h"
#include <orvex/jiffies.h>
#include <orvex/kernel.h>

extern "C" {

void rcu_init_tasks_generic(void) {}

// No page cache to refill: nothing waits for the scheduler.
void kfree_rcu_scheduler_running(void) {}

// Expedited stalls are not reported: the stall time-out only paces the waits.
unsigned long rcu_exp_jiffies_till_stall_check(void)
{
	return (unsigned long)clamp(READ_ONCE(rcu_cpu_stall_timeout), 3, 300) * HZ;
}
void synchronize_rcu_expedited_stall(unsigned long, unsigned long) {}

// The panic controls of stall reports ("kernel.panic_on_rcu_stall" and
// "kernel.max_rcu_stall_to_panic"): settable, and read once stalls are reported.
int sysctl_panic_on_rcu_stall;
int sysctl_max_rcu_stall_to_panic = 1;

} // extern "C"
