// Stubs standing in until the out-of-memory killer is built: it never finds a victim, and no
// task is one.
#include <orvex/mutex.h>

struct oom_control;
struct task_struct;

extern "C" {

DEFINE_MUTEX(oom_lock);
bool out_of_memory(struct oom_control *) { return false; }
bool tsk_is_oom_victim(struct task_struct *) { return false; }
// A user fault that ran out of memory simply returns and faults again.
void pagefault_out_of_memory(void) {}

} // extern "C"
