// Stubs standing in until RCU and SRCU are built.
#include <orvex/types.h>

struct task_struct;

extern "C" {

void srcu_init(void) {}
void rcu_init_tasks_generic(void) {}
void rcu_end_inkernel_boot(void) {}

} // extern "C"
