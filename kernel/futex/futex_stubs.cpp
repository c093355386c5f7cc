// Stubs standing in until priority-inheritance futexes and requeue are built: their commands
// are not offered, and no task owns a PI state for the exit clean-up to release.
#include "kernel/futex/futex.h"
#include <orvex/errno.h>

extern "C" {

int futex_lock_pi(unsigned long, unsigned int, ktime_t *, int) { return -ENOSYS; }
int futex_unlock_pi(unsigned long, unsigned int) { return -ENOSYS; }
int futex_requeue(unsigned long, unsigned int, unsigned long, unsigned int, int, int, u32 *, int)
{
	return -ENOSYS;
}
int futex_wait_requeue_pi(unsigned long, unsigned int, u32, ktime_t *, u32, unsigned long)
{
	return -ENOSYS;
}
void exit_pi_state_list(struct task_struct *) {}

} // extern "C"
