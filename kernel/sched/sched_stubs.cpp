// Stubs standing in until the scheduler's isolation and placement and the task list are
// built: no processor is isolated, the first task's boot placement is left as it is, and
// there is no user thread whose real-time policy could be reset.
#include <orvex/types.h>

struct task_struct;

extern "C" {

void housekeeping_init(void) {}
void set_task_boot_affinity(struct task_struct *) {}
// Walks every user thread through normalize_task once the task list exists; the kernel
// threads that exist before it keep their settings.
void normalize_rt_tasks(void) {}

} // extern "C"
