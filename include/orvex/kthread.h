// Kernel threads: creating, stopping and the stop test of a thread's own loop.
#pragma once
#include <orvex/types.h>

struct task_struct;

__BEGIN_DECLS
// The new, not yet woken thread, or an error pointer.
struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
					   const char namefmt[], ...) __printf(4, 5);
// Stops the thread, waits for its function to return and drops the creator's reference;
// the function's result.
int kthread_stop_put(struct task_struct *k);
// Whether the calling thread was asked to stop.
bool kthread_should_stop(void);
__END_DECLS
