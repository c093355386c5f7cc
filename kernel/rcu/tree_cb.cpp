// Tree RCU callbacks: call_rcu queues on the running CPU, core processing invokes them in
// batches after their grace period, rcu_barrier waits for every callback queued before it.
#define pr_fmt(fmt) "rcu: " fmt
#define MODULE_PARAM_PREFIX "rcutree."

#include "kernel/rcu/tree.h"
#include <orvex/bug.h>
#include <orvex/cpumask.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/ktime.h>
#include <orvex/sprintf.h>
#include <orvex/kstrtox.h>
#include <orvex/moduleparam.h>
#include <orvex/panic.h>
#include <orvex/percpu.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/sched_clock.h>
#include <orvex/slab.h>
#include <orvex/smp.h>
#include <orvex/timer.h>

namespace {

// kvfree_call_rcu stores the head's offset in its object, plus one, where the function goes:
// offsets are below a page, function addresses are not, and no offset reads as NULL.
constexpr unsigned long KVFREE_OFFSET_LIMIT = 4096;

// Runs one callback taken off a list; a NULL function (memory corruption) is described and
// skipped.
void rcu_invoke_one(struct rcu_head *rhp)
{
	rcu_callback_t f = rhp->func;
	unsigned long v = (unsigned long)f;

	WRITE_ONCE(rhp->func, (rcu_callback_t) nullptr);
	if (!f) {
		pr_err("callback %p has no function; skipped\n", (void *)rhp);
		kmem_dump_obj(rhp);
		return;
	}
	if (v <= KVFREE_OFFSET_LIMIT) {
		kvfree((char *)rhp - (v - 1));
		return;
	}
	f(rhp);
}

// Marks or clears this CPU as overloaded with callbacks in its leaf (interrupts off).
void check_cb_ovld(struct rcu_data *rdp)
{
	struct rcu_node *rnp = rdp->mynode;

	if (qovld_calc <= 0)
		return;
	bool ovld = rcu_segcblist_n_cbs(&rdp->cblist) >= qovld_calc;
	if (ovld == !!(READ_ONCE(rnp->cbovldmask) & rdp->grpmask))
		return;
	raw_spin_guard guard(&rnp->lock);
	if (ovld)
		WRITE_ONCE(rnp->cbovldmask, rnp->cbovldmask | rdp->grpmask);
	else
		WRITE_ONCE(rnp->cbovldmask, rnp->cbovldmask & ~rdp->grpmask);
}

void rcu_queue_cb(struct rcu_head *head, rcu_callback_t func)
{
	unsigned long flags;

	head->func = func;
	head->next = nullptr;
	local_irq_save(flags);
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	if (!rcu_segcblist_is_enabled(&rdp->cblist)) {
		// Before start-up, or a CPU that went offline.
		WARN_ON_ONCE(rcu_scheduler_active);
		WARN_ON_ONCE(!rcu_is_watching());
		if (rcu_segcblist_empty(&rdp->cblist))
			rcu_segcblist_init(&rdp->cblist);
	}
	if (rdp->mynode)
		check_cb_ovld(rdp);
	rcu_segcblist_enqueue(&rdp->cblist, head);
	if (!rcu_is_watching())
		invoke_rcu_core();
	if (arch_irqs_disabled_flags(flags) || !cpu_online(smp_processor_id()) || !rdp->mynode) {
		local_irq_restore(flags);
		return;
	}
	if (rcu_segcblist_n_cbs(&rdp->cblist) > rdp->qlen_last_fqs_check + qhimark) {
		note_gp_changes(rdp);
		if (!rcu_gp_in_progress())
			rcu_accelerate_cbs_unlocked(rdp->mynode, rdp);
		else
			rcu_cb_overflow_raise(rdp, head);
	}
	local_irq_restore(flags);
}

void __call_rcu_common(struct rcu_head *head, rcu_callback_t func)
{
	WARN_ON_ONCE((unsigned long)head & (sizeof(void *) - 1));
	if (WARN_ON_ONCE(!func))
		return;
	rcu_queue_cb(head, func);
}

// Before the grace-period kthread runs, only the boot CPU is up and the caller is outside
// any reader (it may sleep), as is every other task: all callbacks queued may run now.
void rcu_run_boot_callbacks(void)
{
	struct rcu_cblist done, pend;
	unsigned long flags;

	rcu_cblist_init(&done);
	rcu_cblist_init(&pend);
	local_irq_save(flags);
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	if (rcu_segcblist_is_enabled(&rdp->cblist)) {
		rcu_segcblist_extract_done_cbs(&rdp->cblist, &done);
		rcu_segcblist_extract_pend_cbs(&rdp->cblist, &pend);
	}
	local_irq_restore(flags);

	long count = 0;
	struct rcu_cblist *lists[] = { &done, &pend };
	for (struct rcu_cblist *l : lists) {
		for (struct rcu_head *rhp = rcu_cblist_dequeue(l); rhp; rhp = rcu_cblist_dequeue(l)) {
			rcu_invoke_one(rhp);
			count++;
		}
	}
	local_irq_save(flags);
	if (count)
		rcu_segcblist_add_len(&rdp->cblist, -count);
	local_irq_restore(flags);
}

void rcu_barrier_callback(struct rcu_head *rhp)
{
	// Invoked, not queued.
	rhp->next = rhp;
	if (atomic_dec_return(&rcu_state.barrier_cpu_count) == 0)
		complete(&rcu_state.barrier_completion);
}

void rcu_barrier_handler(void *cpu_in)
{
	uintptr_t cpu = (uintptr_t)cpu_in;
	struct rcu_data *rdp = per_cpu_ptr(&rcu_data, (unsigned int)cpu);

	WARN_ON_ONCE(cpu != (uintptr_t)rdp->cpu);
	WARN_ON_ONCE(cpu != (uintptr_t)smp_processor_id());
	raw_spin_irqsave_guard guard(&rcu_state.barrier_lock);
	rcu_barrier_entrain(rdp);
}

atomic_t do_rcu_barrier_writers;
unsigned long rcu_barrier_last_throttle;

// At most one barrier per sixteenth of a second for the parameter's writers; one that has to
// wait returns when a barrier ran meanwhile.
void rcu_barrier_throttled(void)
{
	unsigned long j = jiffies;
	unsigned long old = READ_ONCE(rcu_barrier_last_throttle);
	unsigned long s = rcu_seq_snap(&rcu_state.barrier_sequence);

	while ((time_after_eq(j, old) && time_before_eq(j, old + HZ / 16)) ||
	       !__atomic_compare_exchange_n(&rcu_barrier_last_throttle, &old, j, false,
					    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
		schedule_timeout_idle(HZ / 16);
		if (rcu_seq_done(&rcu_state.barrier_sequence, s)) {
			smp_mb();
			return;
		}
		j = jiffies;
		old = READ_ONCE(rcu_barrier_last_throttle);
	}
	rcu_barrier();
}

int param_set_do_rcu_barrier(const char *val, const struct kernel_param *)
{
	bool b;

	if (READ_ONCE(rcu_scheduler_active) != 2)
		return -EAGAIN;
	int ret = kstrtobool(val, &b);
	if (ret || !b)
		return ret;
	atomic_inc_return(&do_rcu_barrier_writers);
	rcu_barrier_throttled();
	atomic_dec_return(&do_rcu_barrier_writers);
	return 0;
}

int param_get_do_rcu_barrier(char *buffer, const struct kernel_param *)
{
	return sprintf(buffer, "%d\n", atomic_read(&do_rcu_barrier_writers));
}

const struct kernel_param_ops do_rcu_barrier_ops = {
	0, param_set_do_rcu_barrier, param_get_do_rcu_barrier, nullptr
};

} // namespace

module_param_cb(do_rcu_barrier, &do_rcu_barrier_ops, nullptr, 0644);

extern "C" {

void call_rcu(struct rcu_head *head, rcu_callback_t func) { __call_rcu_common(head, func); }

// Every callback is urgent here: the same as call_rcu.
void call_rcu_hurry(struct rcu_head *head, rcu_callback_t func) { __call_rcu_common(head, func); }

void kvfree_call_rcu(struct rcu_head *head, void *ptr)
{
	if (!head) {
		synchronize_rcu();
		kvfree(ptr);
		return;
	}
	unsigned long offset = (unsigned long)head - (unsigned long)ptr;
	// A head too far into its object cannot be told from a function: wait here instead.
	if (WARN_ON_ONCE(offset >= KVFREE_OFFSET_LIMIT)) {
		synchronize_rcu();
		kvfree(ptr);
		return;
	}
	rcu_queue_cb(head, (rcu_callback_t)(offset + 1));
}

void rcu_cb_overflow_raise(struct rcu_data *rdp, struct rcu_head *head)
{
	rdp->blimit = DEFAULT_MAX_RCU_BLIMIT;
	if (READ_ONCE(rcu_state.n_force_qs) == rdp->n_force_qs_snap &&
	    rcu_segcblist_first_pend_cb(&rdp->cblist) != head)
		rcu_force_quiescent_state();
	rdp->n_force_qs_snap = READ_ONCE(rcu_state.n_force_qs);
	rdp->qlen_last_fqs_check = rcu_segcblist_n_cbs(&rdp->cblist);
}

long rcu_batch_limit(const struct rcu_data *rdp, long pending)
{
	int div = READ_ONCE(rcu_divisor);

	div = div < 0 ? 7 : div > (int)sizeof(long) * 8 - 2 ? (int)sizeof(long) * 8 - 2 : div;
	return max(rdp->blimit, pending >> div);
}

long rcu_batch_time_ns(void)
{
	return clamp(READ_ONCE(rcu_resched_ns), (long)NSEC_PER_MSEC, (long)NSEC_PER_SEC);
}

void rcu_batch_done_bookkeeping(struct rcu_data *rdp, long n)
{
	if (rdp->blimit >= DEFAULT_MAX_RCU_BLIMIT && n <= qlowmark)
		rdp->blimit = blimit;
	if (n == 0 && rdp->qlen_last_fqs_check != 0) {
		rdp->qlen_last_fqs_check = 0;
		rdp->n_force_qs_snap = READ_ONCE(rcu_state.n_force_qs);
	} else if (n < rdp->qlen_last_fqs_check - qhimark) {
		rdp->qlen_last_fqs_check = n;
	}
}

void rcu_do_batch(struct rcu_data *rdp)
{
	struct rcu_cblist rcl;
	unsigned long flags;
	u64 tlimit = 0;
	long count = 0;

	if (!rcu_segcblist_ready_cbs(&rdp->cblist))
		return;

	local_irq_save(flags);
	WARN_ON_ONCE(!cpu_online(smp_processor_id()));
	long pending = rcu_segcblist_get_seglen(&rdp->cblist, RCU_SEG_DONE);
	long bl = rcu_batch_limit(rdp, pending);
	bool in_serving = in_serving_softirq();
	if ((in_serving || rdp->rcu_cpu_kthread_status == RCU_KTHREAD_RUNNING) && bl > 100)
		tlimit = local_clock() + (u64)rcu_batch_time_ns();
	rcu_cblist_init(&rcl);
	rcu_segcblist_extract_done_cbs(&rdp->cblist, &rcl);
	local_irq_restore(flags);

	for (struct rcu_head *rhp = rcu_cblist_dequeue(&rcl); rhp; rhp = rcu_cblist_dequeue(&rcl)) {
		rcu_invoke_one(rhp);
		count++;
		if (in_serving) {
			if (count >= bl && (need_resched() || !is_idle_task(get_current())))
				break;
			if (tlimit && !(count & 31) && local_clock() >= tlimit)
				break;
		} else {
			local_bh_enable();
			cond_resched();
			local_bh_disable();
			if (rdp->rcu_cpu_kthread_status == RCU_KTHREAD_RUNNING && tlimit &&
			    !(count & 31) && local_clock() >= tlimit) {
				rdp->rcu_cpu_has_work = 1;
				break;
			}
		}
	}

	local_irq_save(flags);
	rdp->n_cbs_invoked += (unsigned long)count;
	rcu_segcblist_insert_done_cbs(&rdp->cblist, &rcl);
	rcu_segcblist_add_len(&rdp->cblist, -count);
	long n = rcu_segcblist_n_cbs(&rdp->cblist);
	rcu_batch_done_bookkeeping(rdp, n);
	bool empty = rcu_segcblist_empty(&rdp->cblist);
	long segs = rcu_segcblist_n_segment_cbs(&rdp->cblist);
	WARN_ON_ONCE(!n && !empty);
	WARN_ON_ONCE(n && empty);
	WARN_ON_ONCE(!n && segs);
	WARN_ON_ONCE(!empty && !segs);
	local_irq_restore(flags);
}

void rcu_barrier_entrain(struct rcu_data *rdp)
{
	unsigned long gseq = READ_ONCE(rcu_state.barrier_sequence);
	unsigned long lseq = READ_ONCE(rdp->barrier_seq_snap);

	// Only a running barrier that has not dealt with this CPU yet.
	if (rcu_seq_state(lseq) || !rcu_seq_state(gseq) || rcu_seq_ctr(gseq) != rcu_seq_ctr(lseq))
		return;
	rdp->barrier_head.func = rcu_barrier_callback;
	if (rcu_segcblist_entrain(&rdp->cblist, &rdp->barrier_head))
		atomic_inc_return(&rcu_state.barrier_cpu_count);
	__atomic_store_n(&rdp->barrier_seq_snap, gseq, __ATOMIC_RELEASE);
}

void rcu_barrier(void)
{
	unsigned long flags;
	unsigned int cpu;

	if (!READ_ONCE(rcu_scheduler_fully_active)) {
		rcu_run_boot_callbacks();
		return;
	}

	unsigned long s = rcu_seq_snap(&rcu_state.barrier_sequence);
	mutex_lock(&rcu_state.barrier_mutex);
	if (rcu_seq_done(&rcu_state.barrier_sequence, s)) {
		// Another barrier covered this call.
		smp_mb();
		mutex_unlock(&rcu_state.barrier_mutex);
		return;
	}

	raw_spin_lock_irqsave(&rcu_state.barrier_lock, flags);
	rcu_seq_start(&rcu_state.barrier_sequence);
	unsigned long gseq = rcu_state.barrier_sequence;
	reinit_completion(&rcu_state.barrier_completion);
	atomic_set(&rcu_state.barrier_cpu_count, 2);
	raw_spin_unlock_irqrestore(&rcu_state.barrier_lock, flags);

	for_each_possible_cpu(cpu) {
		struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
	retry:
		if (__atomic_load_n(&rdp->barrier_seq_snap, __ATOMIC_ACQUIRE) == gseq)
			continue;
		raw_spin_lock_irqsave(&rcu_state.barrier_lock, flags);
		if (!rcu_segcblist_n_cbs(&rdp->cblist)) {
			WRITE_ONCE(rdp->barrier_seq_snap, gseq);
			raw_spin_unlock_irqrestore(&rcu_state.barrier_lock, flags);
			continue;
		}
		if (!rcu_cpu_online((int)cpu)) {
			rcu_barrier_entrain(rdp);
			WARN_ON_ONCE(READ_ONCE(rdp->barrier_seq_snap) != gseq);
			raw_spin_unlock_irqrestore(&rcu_state.barrier_lock, flags);
			continue;
		}
		raw_spin_unlock_irqrestore(&rcu_state.barrier_lock, flags);
		if (smp_call_function_single((int)cpu, rcu_barrier_handler, (void *)(uintptr_t)cpu, 1)) {
			schedule_timeout_uninterruptible(1);
			goto retry;
		}
		WARN_ON_ONCE(READ_ONCE(rdp->barrier_seq_snap) != gseq);
	}

	// The bias of 2 kept the count above 0 while callbacks were posted.
	if (atomic_sub_return(2, &rcu_state.barrier_cpu_count) == 0)
		complete(&rcu_state.barrier_completion);
	wait_for_completion(&rcu_state.barrier_completion);

	rcu_seq_end(&rcu_state.barrier_sequence);
	gseq = rcu_state.barrier_sequence;
	for_each_possible_cpu(cpu)
		WRITE_ONCE(per_cpu_ptr(&rcu_data, cpu)->barrier_seq_snap, gseq);
	mutex_unlock(&rcu_state.barrier_mutex);
}

// Runs the callbacks queued so far: a full barrier where the caller may sleep, the boot-time
// shortcut before the grace-period kthread runs.
void rcu_stub_quiescent(void)
{
	if (!READ_ONCE(rcu_scheduler_fully_active)) {
		rcu_run_boot_callbacks();
		return;
	}
	if (WARN_ON_ONCE(irqs_disabled() || __preempt_count()))
		return;
	rcu_barrier();
}

} // extern "C"
