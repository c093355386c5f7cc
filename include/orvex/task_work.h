// Work a task runs for itself on its way back to user mode (and once more as it exits).
#pragma once
#include <orvex/rcupdate.h>

struct task_struct;

enum task_work_notify_mode {
	TWA_NONE = 0,	       // queue only
	TWA_RESUME = 1,	       // run on the next return to user mode
	TWA_SIGNAL = 2,	       // also interrupt a system call, as a signal does
	TWA_SIGNAL_NO_IPI = 3, // the same without kicking the task's processor
	TWA_NMI_CURRENT = 4,   // the current task, from NMI context
	TWA_FLAGS = 0xff00,
	TWAF_NO_ALLOC = 0x0100,
};

__BEGIN_DECLS
// 0, -ESRCH when the task has run its last task work (it is exiting), or -EINVAL for
// TWA_NMI_CURRENT on another task.
int task_work_add(struct task_struct *task, callback_head *work, enum task_work_notify_mode notify);
// The first (newest) entry match accepts, taken off the list; NULL when none.
callback_head *task_work_cancel_match(struct task_struct *task,
				      bool (*match)(callback_head *, void *data), void *data);
callback_head *task_work_cancel_func(struct task_struct *task, rcu_callback_t func);
// Whether the entry was still queued and is now taken off.
bool task_work_cancel(struct task_struct *task, callback_head *cb);
// Runs everything queued on the current task; an exiting task then accepts no more.
void task_work_run(void);
__END_DECLS

static inline void init_task_work(callback_head *twork, rcu_callback_t func)
{
	twork->func = func;
}
