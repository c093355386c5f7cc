// Stubs standing in until System V IPC is built: no task has semaphore undo state or
// attached shared memory, so there is nothing to share, copy or drop.
#include <orvex/types.h>

struct task_struct;

extern "C" {

int copy_semundo(u64, struct task_struct *) { return 0; }
void exit_sem(struct task_struct *) {}
void exit_shm(struct task_struct *) {}

} // extern "C"
