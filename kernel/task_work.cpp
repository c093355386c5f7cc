// Task work: callbacks queued on a task, run by that task before it returns to user mode
// and once more while it exits. The list is a lock-free stack on task_works; an exiting
// task that found it empty closes it with a marker, after which adding fails.
#include <orvex/errno.h>
#include <orvex/sched.h>
#include <orvex/task_work.h>
#include <asm/thread_info.h>

namespace {
constinit callback_head work_exited = {};
} // namespace

extern "C" {

int task_work_add(struct task_struct *task, callback_head *work, enum task_work_notify_mode notify)
{
	callback_head *head = __atomic_load_n(&task->task_works, __ATOMIC_RELAXED);

	do {
		if (head == &work_exited)
			return -ESRCH;
		work->next = head;
	} while (!__atomic_compare_exchange_n(&task->task_works, &head, work, false,
					      __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
	if (notify == TWA_RESUME)
		set_tsk_thread_flag(task, TIF_NOTIFY_RESUME);
	return 0;
}

void task_work_run(void)
{
	struct task_struct *task = get_current();

	for (;;) {
		callback_head *work = __atomic_load_n(&task->task_works, __ATOMIC_ACQUIRE);
		callback_head *next;
		do {
			next = nullptr;
			if (!work) {
				if (!(task->flags & PF_EXITING))
					return;
				next = &work_exited;
			} else if (work == &work_exited) {
				return;
			}
		} while (!__atomic_compare_exchange_n(&task->task_works, &work, next, false,
						      __ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE));
		if (!work)
			return;
		while (work) {
			callback_head *n = work->next;
			work->func(work);
			work = n;
		}
	}
}

} // extern "C"
