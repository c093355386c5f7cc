// Stubs standing in until the scheduler's placement is built: the first task's boot
// placement is left as it is.
#include <orvex/types.h>

struct task_struct;

extern "C" {

void set_task_boot_affinity(struct task_struct *) {}

} // extern "C"
