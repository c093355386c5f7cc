// Task work: callbacks queued on a task, run by that task before it returns to user mode
// and once more while it exits. The list is a lock-free stack on task_works; an exiting
// task that found it empty closes it with a marker, after which adding fails. Cancelling
// walks the list under the task's pi_lock, which the runner takes once after grabbing the
// list so that no cancel is still unlinking behind it.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/irq_work.h>
#include <orvex/percpu.h>
#include <orvex/sched.h>
#include <orvex/spinlock.h>
#include <orvex/task_work.h>
#include <asm/thread_info.h>

namespace {

constinit callback_head work_exited = {};

// Run in the interrupt that an NMI's queueing raises: the flag set in the NMI is then seen
// by that interrupt's own return to user mode.
void nmi_resume_fn(struct irq_work *)
{
	set_tsk_thread_flag(get_current(), TIF_NOTIFY_RESUME);
}

bool match_func(callback_head *cb, void *data) { return cb->func == (rcu_callback_t)data; }
bool match_entry(callback_head *cb, void *data) { return cb == data; }

} // namespace

// Queued by task work added from an NMI, whose return does not look at the flag.
DEFINE_PER_CPU(struct irq_work, irq_work_NMI_resume) = IRQ_WORK_INIT_HARD(nmi_resume_fn);

extern "C" {

int task_work_add(struct task_struct *task, callback_head *work, enum task_work_notify_mode notify)
{
	notify = (enum task_work_notify_mode)(notify & ~TWA_FLAGS);
	if (notify == TWA_NMI_CURRENT && WARN_ON_ONCE(task != get_current()))
		return -EINVAL;

	callback_head *head = __atomic_load_n(&task->task_works, __ATOMIC_RELAXED);
	do {
		if (head == &work_exited)
			return -ESRCH;
		work->next = head;
	} while (!__atomic_compare_exchange_n(&task->task_works, &head, work, false,
					      __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));

	switch (notify) {
	case TWA_NONE:
		break;
	case TWA_RESUME:
		if (!(__atomic_fetch_or(&task->thread_info.flags, 1UL << TIF_NOTIFY_RESUME,
					__ATOMIC_SEQ_CST) & (1UL << TIF_NOTIFY_RESUME)))
			kick_process(task);
		break;
	case TWA_SIGNAL:
	case TWA_SIGNAL_NO_IPI:
		// Like a signal: a sleep in a system call ends, a running task is kicked.
		if (!(__atomic_fetch_or(&task->thread_info.flags, 1UL << TIF_NOTIFY_SIGNAL,
					__ATOMIC_SEQ_CST) & (1UL << TIF_NOTIFY_SIGNAL))) {
			if (!wake_up_state(task, TASK_INTERRUPTIBLE) && notify == TWA_SIGNAL)
				kick_process(task);
		}
		break;
	case TWA_NMI_CURRENT:
		// An NMI's own return does not look at the flag: a self-interrupt follows it.
		set_tsk_thread_flag(task, TIF_NOTIFY_RESUME);
		irq_work_queue(this_cpu_ptr(&irq_work_NMI_resume));
		break;
	default:
		WARN_ON_ONCE(1);
		break;
	}
	return 0;
}

callback_head *task_work_cancel_match(struct task_struct *task,
				      bool (*match)(callback_head *, void *data), void *data)
{
	if (!__atomic_load_n(&task->task_works, __ATOMIC_RELAXED))
		return nullptr;

	raw_spin_irqsave_guard guard(&task->pi_lock);
	callback_head **pprev = &task->task_works;
	callback_head *work = __atomic_load_n(pprev, __ATOMIC_ACQUIRE);
	while (work && work != &work_exited) {
		if (!match(work, data)) {
			pprev = &work->next;
			work = __atomic_load_n(pprev, __ATOMIC_ACQUIRE);
			continue;
		}
		callback_head *next = work->next;
		// A new head was pushed, or the runner took the list: go on from what is there.
		if (__atomic_compare_exchange_n(pprev, &work, next, false, __ATOMIC_SEQ_CST,
						__ATOMIC_ACQUIRE))
			return work;
	}
	return nullptr;
}

callback_head *task_work_cancel_func(struct task_struct *task, rcu_callback_t func)
{
	return task_work_cancel_match(task, match_func, (void *)func);
}

bool task_work_cancel(struct task_struct *task, callback_head *cb)
{
	return task_work_cancel_match(task, match_entry, cb) == cb;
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
		// A cancel may still be unlinking an entry behind the head it saw.
		raw_spin_lock_irq(&task->pi_lock);
		raw_spin_unlock_irq(&task->pi_lock);
		while (work) {
			callback_head *n = work->next;
			work->func(work);
			work = n;
			cond_resched();
		}
	}
}

} // extern "C"
