// Simple wait queues and the completions built on them.
#include "kernel/sched/sched.h"
#include <orvex/completion.h>
#include <orvex/errno.h>
#include <orvex/swait.h>

#define __sched __section(".sched.text")

namespace {

void complete_with_flags(struct completion *x, int wake_flags)
{
	raw_spin_irqsave_guard guard(&x->wait.lock);
	if (x->done != UINT_MAX)
		x->done++;
	swake_up_locked(&x->wait, wake_flags);
}

// Lock of x->wait held, interrupts off; dropped around each sleep.
__no_lock_analysis long __sched do_wait_for_common(struct completion *x, long (*action)(long), long timeout,
			unsigned int state)
{
	struct swait_queue wait;

	if (!x->done) {
		INIT_LIST_HEAD(&wait.task_list);
		do {
			if (signal_pending_state(state, get_current())) {
				timeout = -ERESTARTSYS;
				break;
			}
			__prepare_to_swait(&x->wait, &wait);
			__set_current_state(state);
			raw_spin_unlock_irq(&x->wait.lock);
			timeout = action(timeout);
			raw_spin_lock_irq(&x->wait.lock);
		} while (!x->done && timeout);
		__finish_swait(&x->wait, &wait);
		if (!x->done)
			return timeout;
	}
	if (x->done != UINT_MAX)
		x->done--;
	return timeout ? timeout : 1;
}

long __sched __wait_for_common(struct completion *x, long (*action)(long), long timeout, unsigned int state)

{
	raw_spin_lock_irq(&x->wait.lock);
	timeout = do_wait_for_common(x, action, timeout, state);
	raw_spin_unlock_irq(&x->wait.lock);
	return timeout;
}

long __sched wait_for_common(struct completion *x, long timeout, unsigned int state)
{
	return __wait_for_common(x, schedule_timeout, timeout, state);
}

long __sched wait_for_common_io(struct completion *x, long timeout, unsigned int state)
{
	return __wait_for_common(x, io_schedule_timeout, timeout, state);
}

} // namespace

extern "C" {

// Simple wait queues.

void __init_swait_queue_head(struct swait_queue_head *q, const char *, struct lock_class_key *)
{
	raw_spin_lock_init(&q->lock);
	INIT_LIST_HEAD(&q->task_list);
}

void swake_up_locked(struct swait_queue_head *q, int wake_flags)
{
	if (list_empty(&q->task_list))
		return;
	struct swait_queue *curr = list_first_entry(&q->task_list, struct swait_queue, task_list);
	try_to_wake_up(curr->task, TASK_NORMAL, wake_flags);
	list_del_init(&curr->task_list);
}

void swake_up_all_locked(struct swait_queue_head *q)
{
	while (!list_empty(&q->task_list))
		swake_up_locked(q, 0);
}

void swake_up_one(struct swait_queue_head *q)
{
	raw_spin_irqsave_guard guard(&q->lock);
	swake_up_locked(q, 0);
}

// Wakes everybody queued now, one per lock hold.
void swake_up_all(struct swait_queue_head *q)
{
	struct swait_queue *curr;
	LIST_HEAD(tmp);

	raw_spin_lock_irq(&q->lock);
	list_splice_init(&q->task_list, &tmp);
	while (!list_empty(&tmp)) {
		curr = list_first_entry(&tmp, struct swait_queue, task_list);
		wake_up_state(curr->task, TASK_NORMAL);
		list_del_init(&curr->task_list);
		if (list_empty(&tmp))
			break;
		raw_spin_unlock_irq(&q->lock);
		raw_spin_lock_irq(&q->lock);
	}
	raw_spin_unlock_irq(&q->lock);
}

void __prepare_to_swait(struct swait_queue_head *q, struct swait_queue *wait)
{
	wait->task = get_current();
	if (list_empty(&wait->task_list))
		list_add_tail(&wait->task_list, &q->task_list);
}

void prepare_to_swait_exclusive(struct swait_queue_head *q, struct swait_queue *wait, int state)
{
	raw_spin_irqsave_guard guard(&q->lock);
	__prepare_to_swait(q, wait);
	set_current_state((unsigned int)state);
}

long prepare_to_swait_event(struct swait_queue_head *q, struct swait_queue *wait, int state)
{
	raw_spin_irqsave_guard guard(&q->lock);
	if (signal_pending_state((unsigned int)state, get_current())) {
		list_del_init(&wait->task_list);
		return -ERESTARTSYS;
	}
	__prepare_to_swait(q, wait);
	set_current_state((unsigned int)state);
	return 0;
}

void __finish_swait(struct swait_queue_head *, struct swait_queue *wait)
{
	__set_current_state(TASK_RUNNING);
	if (!list_empty(&wait->task_list))
		list_del_init(&wait->task_list);
}

void finish_swait(struct swait_queue_head *q, struct swait_queue *wait)
{
	__set_current_state(TASK_RUNNING);
	if (!list_empty_careful(&wait->task_list)) {
		raw_spin_irqsave_guard guard(&q->lock);
		list_del_init(&wait->task_list);
	}
}

// Completions.

void complete(struct completion *x) { complete_with_flags(x, 0); }
void complete_on_current_cpu(struct completion *x) { complete_with_flags(x, WF_CURRENT_CPU); }

void complete_all(struct completion *x)
{
	raw_spin_irqsave_guard guard(&x->wait.lock);
	x->done = UINT_MAX;
	swake_up_all_locked(&x->wait);
}

bool completion_done(struct completion *x)
{
	if (!READ_ONCE(x->done))
		return false;
	// A complete() still running has finished touching x once its lock is free.
	raw_spin_irqsave_guard guard(&x->wait.lock);
	return true;
}

bool try_wait_for_completion(struct completion *x)
{
	if (!READ_ONCE(x->done))
		return false;
	raw_spin_irqsave_guard guard(&x->wait.lock);
	if (!x->done)
		return false;
	if (x->done != UINT_MAX)
		x->done--;
	return true;
}

void __sched wait_for_completion(struct completion *x)
{
	wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}

unsigned long __sched wait_for_completion_timeout(struct completion *x, unsigned long timeout)
{
	return (unsigned long)wait_for_common(x, (long)timeout, TASK_UNINTERRUPTIBLE);
}

void __sched wait_for_completion_io(struct completion *x)
{
	wait_for_common_io(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}

unsigned long __sched wait_for_completion_io_timeout(struct completion *x, unsigned long timeout)
{
	return (unsigned long)wait_for_common_io(x, (long)timeout, TASK_UNINTERRUPTIBLE);
}

int __sched wait_for_completion_interruptible(struct completion *x)
{
	long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE);
	return t == -ERESTARTSYS ? (int)t : 0;
}

long __sched wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout)
{
	return wait_for_common(x, (long)timeout, TASK_INTERRUPTIBLE);
}

int __sched wait_for_completion_killable(struct completion *x)
{
	long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE);
	return t == -ERESTARTSYS ? (int)t : 0;
}

long __sched wait_for_completion_killable_timeout(struct completion *x, unsigned long timeout)
{
	return wait_for_common(x, (long)timeout, TASK_KILLABLE);
}

int __sched wait_for_completion_state(struct completion *x, unsigned int state)
{
	long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, state);
	return t == -ERESTARTSYS ? (int)t : 0;
}

} // extern "C"
