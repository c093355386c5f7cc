// The pending-signal flag: whether a thread has a signal to take, recomputed when its
// pending or blocked sets change, and the hand-over of group signals by an exiting thread.
#include <orvex/list.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/task.h>
#include <orvex/spinlock.h>

namespace {

// Job-control bits that keep the pending flag: a stop to take part in, or a tracer trap.
constexpr unsigned long JOBCTL_PENDING_MASK = (1UL << 17) | (1UL << 19) | (1UL << 20);

bool has_pending_signals(const sigset_t *signal, const sigset_t *blocked)
{
	return (signal->sig[0] & ~blocked->sig[0]) != 0;
}

// Some other thread of the group that does not block a signal of which takes it; called with
// the handler table's lock held.
void retarget_shared_pending(struct task_struct *tsk, sigset_t *which)
{
	sigset_t retarget;
	retarget.sig[0] = which->sig[0] & tsk->signal->shared_pending.signal.sig[0];
	if (!retarget.sig[0])
		return;

	struct task_struct *t;
	list_for_each_entry(t, &tsk->signal->thread_head, thread_node) {
		if (t == tsk || (t->flags & PF_EXITING))
			continue;
		if (!has_pending_signals(&retarget, &t->blocked))
			continue;
		// This thread takes the signals it does not block.
		retarget.sig[0] &= t->blocked.sig[0];
		if (!signal_pending(t)) {
			set_tsk_thread_flag(t, TIF_SIGPENDING);
			wake_up_state(t, TASK_INTERRUPTIBLE);
		}
		if (!retarget.sig[0])
			break;
	}
}

} // namespace

extern "C" {

bool recalc_sigpending_tsk(struct task_struct *t)
{
	if ((t->jobctl & JOBCTL_PENDING_MASK) || has_pending_signals(&t->pending.signal, &t->blocked) ||
	    has_pending_signals(&t->signal->shared_pending.signal, &t->blocked)) {
		set_tsk_thread_flag(t, TIF_SIGPENDING);
		return true;
	}
	return false;
}

void recalc_sigpending(void)
{
	struct task_struct *cur = get_current();
	// A pending freeze also keeps the flag; the freezer is not built, so nothing freezes.
	if (!recalc_sigpending_tsk(cur))
		clear_tsk_thread_flag(cur, TIF_SIGPENDING);
}

void calculate_sigpending(void)
{
	struct task_struct *cur = get_current();
	// The flag is set first so that a signal sent to the group while the task was being
	// made is not missed; recalc_sigpending clears it again when nothing is there.
	spin_lock_irq(&cur->sighand->siglock);
	set_tsk_thread_flag(cur, TIF_SIGPENDING);
	recalc_sigpending();
	spin_unlock_irq(&cur->sighand->siglock);
}

void exit_signals(struct task_struct *tsk)
{
	if (thread_group_empty(tsk) || (tsk->signal->flags & SIGNAL_GROUP_EXIT)) {
		tsk->flags |= PF_EXITING;
		return;
	}

	spin_lock_irq(&tsk->sighand->siglock);
	tsk->flags |= PF_EXITING;
	if (signal_pending(tsk)) {
		sigset_t unblocked;
		unblocked.sig[0] = ~tsk->blocked.sig[0];
		retarget_shared_pending(tsk, &unblocked);
	}
	spin_unlock_irq(&tsk->sighand->siglock);
	// This thread takes no signal any more.
	clear_tsk_thread_flag(tsk, TIF_SIGPENDING);
}

} // extern "C"
