// Stubs standing in until the scheduler's isolation and placement are built: no processor is
// isolated and the first task's boot placement is left as it is.
#include <orvex/types.h>

struct task_struct;

extern "C" {

void housekeeping_init(void) {}
void set_task_boot_affinity(struct task_struct *) {}

} // extern "C"
