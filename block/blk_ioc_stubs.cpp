// Stubs standing in until I/O contexts are built: no task has one to share or drop.
#include <orvex/types.h>

struct task_struct;

extern "C" {

int __copy_io(u64, struct task_struct *) { return 0; }
void exit_io_context(struct task_struct *) {}

} // extern "C"
