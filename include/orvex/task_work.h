// Work a task runs for itself on its way back to user mode (and once more as it exits).
#pragma once
#include <orvex/rcupdate.h>

struct task_struct;

enum task_work_notify_mode {
	TWA_NONE = 0,	// queue only
	TWA_RESUME = 1, // run on the next return to user mode
};

__BEGIN_DECLS
// 0, or -ESRCH when the task has run its last task work (it is exiting).
int task_work_add(struct task_struct *task, callback_head *work, enum task_work_notify_mode notify);
// Runs everything queued on the current task; an exiting task then accepts no more.
void task_work_run(void);
__END_DECLS

static inline void init_task_work(callback_head *twork, rcu_callback_t func)
{
	twork->func = func;
}
