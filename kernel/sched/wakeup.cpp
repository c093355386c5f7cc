// Task wake-up: try_to_wake_up with the remote wake list, the batched wake queue, wake-up
// preemption, and the helpers that see a task held still.
#include "kernel/sched/sched.h"
#include <asm/processor.h>
#include <orvex/bug.h>
#include <orvex/panic.h>
#include <orvex/sched/wake_q.h>
#include <orvex/wait.h>

extern "C" long schedule_timeout_uninterruptible(long timeout);

namespace {

// Activates p on rq (locked, pinned, clock updated).
void ttwu_do_activate(struct rq *rq, struct task_struct *p, int wake_flags, struct rq_flags *rf)
{
	int en_flags = ENQUEUE_WAKEUP | ENQUEUE_NOCLOCK;

	if (p->sched_contributes_to_load)
		rq->nr_uninterruptible--;
	if (wake_flags & WF_RQ_SELECTED)
		en_flags |= ENQUEUE_RQ_SELECTED;
	if (wake_flags & WF_MIGRATED) {
		en_flags |= ENQUEUE_MIGRATED;
	} else if (p->in_iowait) {
		atomic_dec(&task_rq(p)->nr_iowait);
	}

	activate_task(rq, p, en_flags);
	wakeup_preempt(rq, p, wake_flags);
	WRITE_ONCE(p->__state, TASK_RUNNING);

	if (p->sched_class->task_woken) {
		rq_unpin_lock(rq, rf);
		p->sched_class->task_woken(rq, p);
		rq_repin_lock(rq, rf);
	}

	if (rq->idle_stamp) {
		assert_clock_updated(rq);
		s64 delta = (s64)(rq->clock - rq->idle_stamp);
		s64 avg = (s64)rq->avg_idle;
		avg += (delta - avg) / 8;
		u64 max = 2 * rq->max_idle_balance_cost;
		rq->avg_idle = (u64)avg > max ? max : (u64)avg;
		rq->idle_stamp = 0;
	}
}

// A wake-up of a task that never left its run queue: set it running in place.
int ttwu_runnable(struct task_struct *p, int wake_flags)
{
	struct rq_flags rf;
	struct rq *rq = __task_rq_lock(p, &rf);
	int ret = 0;

	if (task_on_rq_queued(p)) {
		update_rq_clock(rq);
		if (p->se.sched_delayed)
			enqueue_task(rq, p, ENQUEUE_NOCLOCK | ENQUEUE_DELAYED);
		if (!task_on_cpu(rq, p))
			wakeup_preempt(rq, p, wake_flags);
		WRITE_ONCE(p->__state, TASK_RUNNING);
		ret = 1;
	}
	__task_rq_unlock(rq, &rf);
	return ret;
}

bool ttwu_queue_cond(struct task_struct *p, int cpu)
{
	if (!sched_feat(TTWU_QUEUE))
		return false;
	if (p->sched_class == &stop_sched_class)
		return false;
	if (!cpu_active((unsigned int)cpu))
		return false;
	if (!cpumask_test_cpu((unsigned int)cpu, p->cpus_ptr))
		return false;
	if (cpu == smp_processor_id())
		return false;
	// Across caches always; within one only to an idle target.
	if (!cpus_share_cache(smp_processor_id(), cpu))
		return true;
	return !READ_ONCE(cpu_rq(cpu)->nr_running);
}

bool ttwu_queue_wakelist(struct task_struct *p, int cpu, int wake_flags)
{
	if (!ttwu_queue_cond(p, cpu))
		return false;
	struct rq *rq = cpu_rq(cpu);
	p->sched_remote_wakeup = !!(wake_flags & WF_MIGRATED);
	WRITE_ONCE(rq->ttwu_pending, 1);
	__smp_call_single_queue(cpu, &p->wake_entry.llist);
	return true;
}

void ttwu_queue(struct task_struct *p, int cpu, int wake_flags)
{
	struct rq *rq = cpu_rq(cpu);
	struct rq_flags rf;

	if (ttwu_queue_wakelist(p, cpu, wake_flags))
		return;
	rq_lock(rq, &rf);
	update_rq_clock(rq);
	ttwu_do_activate(rq, p, wake_flags, &rf);
	rq_unlock(rq, &rf);
}

void ttwu_stat(struct task_struct *, int cpu, int)
{
	struct rq *rq = this_rq();

	if (!sched_schedstats)
		return;
	if (cpu == smp_processor_id())
		rq->ttwu_local++;
	rq->ttwu_count++;
}

} // namespace

extern "C" {

int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags)
{
	unsigned long flags;
	int cpu;

	wake_flags |= WF_TTWU;

	if (p == get_current()) {
		// Waking oneself (from an interrupt that came while setting the state): no lock.
		WARN_ONCE(p->se.sched_delayed, "p->se.sched_delayed");
		if (READ_ONCE(p->__state) & state) {
			WRITE_ONCE(p->__state, TASK_RUNNING);
		} else if (READ_ONCE(p->saved_state) & state) {
			WRITE_ONCE(p->saved_state, TASK_RUNNING);
		} else {
			return 0;
		}
		ttwu_stat(p, (int)task_cpu(p), wake_flags);
		return 1;
	}

	raw_spin_lock_irqsave(&p->pi_lock, flags);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (!(READ_ONCE(p->__state) & state)) {
		int ret = 0;
		// Asleep on an inner lock: the wake-up is recorded in the saved state.
		if (READ_ONCE(p->saved_state) & state) {
			WRITE_ONCE(p->saved_state, TASK_RUNNING);
			ret = 1;
		}
		raw_spin_unlock_irqrestore(&p->pi_lock, flags);
		return ret;
	}

	if (__atomic_load_n(&p->on_rq, __ATOMIC_ACQUIRE) && ttwu_runnable(p, wake_flags))
		goto out;

	WRITE_ONCE(p->__state, TASK_WAKING);

	// Still being switched out: its own processor can finish the wake-up.
	if (__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE) &&
	    ttwu_queue_wakelist(p, (int)task_cpu(p), wake_flags))
		goto out;

	while (__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE))
		cpu_relax();

	cpu = select_task_rq(p, p->wake_cpu, &wake_flags);
	if ((unsigned int)cpu != task_cpu(p)) {
		if (p->in_iowait)
			atomic_dec(&task_rq(p)->nr_iowait);
		wake_flags |= WF_MIGRATED;
		set_task_cpu(p, (unsigned int)cpu);
	}
	ttwu_queue(p, cpu, wake_flags);
out:
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	ttwu_stat(p, (int)task_cpu(p), wake_flags);
	return 1;
}

int wake_up_process(struct task_struct *p) { return try_to_wake_up(p, TASK_NORMAL, 0); }
int wake_up_state(struct task_struct *p, unsigned int state) { return try_to_wake_up(p, state, 0); }

int default_wake_function(struct wait_queue_entry *curr, unsigned int mode, int wake_flags, void *)
{
	WARN_ON_ONCE(wake_flags & ~(WF_SYNC | WF_CURRENT_CPU));
	return try_to_wake_up((struct task_struct *)curr->private_, mode, wake_flags);
}

// Drains this processor's remote wake list (arg: the list taken from the call queue).
void sched_ttwu_pending(void *arg)
{
	struct llist_node *llist = (struct llist_node *)arg;
	struct rq *rq = this_rq();
	struct rq_flags rf;

	if (!llist)
		return;
	rq_lock_irqsave(rq, &rf);
	update_rq_clock(rq);
	while (llist) {
		struct task_struct *p = container_of(llist, struct task_struct, wake_entry.llist);
		llist = llist->next;
		if (WARN_ON_ONCE(__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE)))
			while (__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE))
				cpu_relax();
		if (WARN_ON_ONCE(task_cpu(p) != (unsigned int)cpu_of(rq)))
			set_task_cpu(p, (unsigned int)cpu_of(rq));
		ttwu_do_activate(rq, p, p->sched_remote_wakeup ? WF_MIGRATED : 0, &rf);
	}
	// Cleared after the enqueues, so idle tests never see neither tasks nor pending ones.
	WRITE_ONCE(rq->ttwu_pending, 0);
	rq_unlock_irqrestore(rq, &rf);
}

void wakeup_preempt(struct rq *rq, struct task_struct *p, int flags)
{
	struct task_struct *donor = rq->curr;

	if (p->sched_class == donor->sched_class) {
		if (donor->sched_class->wakeup_preempt)
			donor->sched_class->wakeup_preempt(rq, p, flags);
	} else if (sched_class_above(p->sched_class, donor->sched_class)) {
		resched_curr(rq);
	}
	if (task_on_rq_queued(donor) && test_tsk_thread_flag(rq->curr, TIF_NEED_RESCHED))
		rq->clock_update_flags |= RQCF_REQ_SKIP;
}

// The wake queue. Task references are not counted yet, so handing one over is the same as
// taking one.

void wake_q_add(struct wake_q_head *head, struct task_struct *task)
{
	struct wake_q_node *node = &task->wake_q;
	struct wake_q_node *expected = nullptr;

	// A task already queued (here or elsewhere) is woken by that queue.
	if (!__atomic_compare_exchange_n(&node->next, &expected, WAKE_Q_TAIL, false,
					 __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
		return;
	*head->lastp = node;
	head->lastp = &node->next;
}

void wake_q_add_safe(struct wake_q_head *head, struct task_struct *task)
{
	wake_q_add(head, task);
}

void wake_up_q(struct wake_q_head *head)
{
	struct wake_q_node *node = head->first;

	while (node != WAKE_Q_TAIL) {
		struct task_struct *task = container_of(node, struct task_struct, wake_q);
		node = node->next;
		// Off the queue before the wake-up, so that it can be queued again at once.
		__atomic_store_n(&task->wake_q.next, nullptr, __ATOMIC_SEQ_CST);
		wake_up_process(task);
	}
	wake_q_init(head);
}

void wake_up_if_idle(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	struct rq_flags rf;

	if (!is_idle_task(READ_ONCE(rq->curr)))
		return;
	rq_lock_irqsave(rq, &rf);
	if (is_idle_task(rq->curr))
		resched_curr(rq);
	rq_unlock_irqrestore(rq, &rf);
}

void wake_up_nohz_cpu(int cpu)
{
	if (!cpu_online((unsigned int)cpu) || cpu == smp_processor_id())
		return;
	struct task_struct *idle = cpu_rq(cpu)->idle;
	unsigned long old = __atomic_fetch_or(&idle->thread_info.flags, _TIF_NEED_RESCHED,
					      __ATOMIC_SEQ_CST);
	if (!(old & _TIF_POLLING_NRFLAG))
		smp_send_reschedule(cpu);
}

int task_call_func(struct task_struct *p, int (*func)(struct task_struct *, void *), void *arg)

{
	struct rq *rq = nullptr;
	struct rq_flags rf;
	int ret;

	raw_spin_lock_irqsave(&p->pi_lock, rf.flags);
	unsigned int state = READ_ONCE(p->__state);
	if (state == TASK_RUNNING || state == TASK_WAKING || p->on_rq)
		rq = __task_rq_lock(p, &rf);
	else
		while (__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE))
			cpu_relax();
	ret = func(p, arg);
	if (rq)
		__task_rq_unlock(rq, &rf);
	raw_spin_unlock_irqrestore(&p->pi_lock, rf.flags);
	return ret;
}

unsigned long wait_task_inactive(struct task_struct *p, unsigned int match_state)
{
	for (;;) {
		while (task_on_cpu(task_rq(p), p)) {
			unsigned long flags;
			bool match;

			raw_spin_lock_irqsave(&p->pi_lock, flags);
			match = (READ_ONCE(p->__state) & match_state) ||
				(READ_ONCE(p->saved_state) & match_state);
			raw_spin_unlock_irqrestore(&p->pi_lock, flags);
			if (!match)
				return 0;
			cpu_relax();
		}

		struct rq_flags rf;
		struct rq *rq = task_rq_lock(p, &rf);
		if (p->se.sched_delayed) {
			update_rq_clock(rq);
			dequeue_task(rq, p, DEQUEUE_SLEEP | DEQUEUE_DELAYED);
		}
		bool running = task_on_cpu(rq, p);
		bool queued = task_on_rq_queued(p);
		unsigned long ncsw = 0;
		if (READ_ONCE(p->__state) & match_state) {
			ncsw = p->nvcsw | (1UL << 63);
		} else if (READ_ONCE(p->saved_state) & match_state) {
			ncsw = p->nvcsw | (1UL << 63);
			queued = true;
		}
		task_rq_unlock(rq, p, &rf);

		if (!ncsw)
			return 0;
		if (running) {
			cpu_relax();
			continue;
		}
		if (queued) {
			// One tick, then look again.
			schedule_timeout_uninterruptible(1);
			continue;
		}
		return ncsw;
	}
}

} // extern "C"
