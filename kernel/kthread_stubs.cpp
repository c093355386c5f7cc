// Stubs standing in until kernel threads are built: kthreadd sleeps for good, and a thread is
// created as a named task record that is never scheduled, so its function never runs;
// stopping it frees the record. Callers that drive a thread's body themselves (the tests) can
// do so through their own entry points.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/kthread.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <stdarg.h>

extern "C" {

struct task_struct *kthread_create_on_node(int (*)(void *), void *, int, const char namefmt[], ...)
{
	auto *task = static_cast<struct task_struct *>(kzalloc(sizeof(struct task_struct), GFP_KERNEL));
	if (!task)
		return static_cast<struct task_struct *>(ERR_PTR(-ENOMEM));
	va_list args;
	va_start(args, namefmt);
	vsnprintf(task->comm, sizeof(task->comm), namefmt, args);
	va_end(args);
	task->flags = PF_KTHREAD;
	return task;
}

int kthread_stop_put(struct task_struct *k)
{
	kfree(k);
	return 0;
}

// Only the boot task runs, and nobody asks it to stop.
bool kthread_should_stop(void) { return false; }

struct task_struct *kthreadd_task;

// The kernel-thread daemon: nothing asks it to create a thread yet, so it sleeps for good.
int kthreadd(void *)
{
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		schedule();
	}
	return 0;
}

// A kernel thread keeps no record of its own yet.
bool set_kthread_struct(struct task_struct *) { return true; }
void free_kthread_struct(struct task_struct *) {}
// No memory policy chooses a node for a new task.
int tsk_fork_get_node(struct task_struct *) { return -1; }

} // extern "C"
