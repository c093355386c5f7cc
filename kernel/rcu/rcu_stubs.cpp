// Stubs standing in until RCU and SRCU are built.
#include <orvex/types.h>

struct task_struct;

extern "C" {

void srcu_init(void) {}
void rcu_init_tasks_generic(void) {}
void rcu_end_inkernel_boot(void) {}
// No grace period waits for a quiescent state.
void rcu_softirq_qs(void) {}
void rcu_preempt_deferred_qs(struct task_struct *) {}
// No grace period runs yet: the tick has nothing to report.
void rcu_sched_clock_irq(int) {}
void rcu_all_qs(void) {}
void rcu_momentary_eqs(void) {}

} // extern "C"
