// Tree RCU: quiescent states from the tick, context switches and rescheduling points, their
// reports up the tree, the per-CPU core processing in RCU_SOFTIRQ (or the "rcuc" threads),
// and the bring-up half of CPU hot-plug.
#define pr_fmt(fmt) "rcu: " fmt

#include "kernel/rcu/tree.h"
#include <orvex/bug.h>
#include <orvex/context_tracking.h>
#include <orvex/cpumask.h>
#include <orvex/interrupt.h>
#include <orvex/jiffies.h>
#include <orvex/kernel_stat.h>
#include <orvex/panic.h>
#include <orvex/percpu.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/smp.h>
#include <orvex/smpboot.h>
#include <orvex/timer.h>

namespace {

inline bool rcu_seq_completed_gp(unsigned long old, unsigned long cur)
{
	return rcu_seq_lt(old, cur & ~RCU_SEQ_STATE_MASK);
}

inline bool rcu_seq_new_gp(unsigned long old, unsigned long cur)
{
	return rcu_seq_lt((old + RCU_SEQ_STATE_MASK) & ~RCU_SEQ_STATE_MASK, cur);
}

// A quiescent state of this CPU; the report to the tree is left to core processing.
void rcu_qs(void)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);

	if (!READ_ONCE(rdp->cpu_no_qs.s))
		return;
	WRITE_ONCE(rdp->cpu_no_qs.b.norm, (u8)false);
	if (READ_ONCE(rdp->cpu_no_qs.b.exp))
		rcu_report_exp_rdp(rdp);
}

// Whether this CPU has something for core processing.
bool rcu_pending(void)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	struct rcu_node *rnp = rdp->mynode;

	if (!rnp)
		return false;
	if (rdp->core_needs_qs && !rdp->cpu_no_qs.b.norm && rcu_gp_in_progress())
		return true;
	if (rcu_segcblist_ready_cbs(&rdp->cblist))
		return true;
	if (!rcu_gp_in_progress() && rcu_segcblist_is_enabled(&rdp->cblist) &&
	    !rcu_segcblist_restempty(&rdp->cblist, RCU_SEG_NEXT_READY))
		return true;
	return rcu_seq_current(&rnp->gp_seq) != rdp->gp_seq || READ_ONCE(rdp->gpwrap);
}

// Reports this CPU's quiescent state if it belongs to the grace period its leaf waits for.
__no_lock_analysis void rcu_report_qs_rdp(struct rcu_data *rdp)
{
	struct rcu_node *rnp = rdp->mynode;
	unsigned long flags;

	WARN_ON_ONCE(rdp->cpu != (int)smp_processor_id());
	raw_spin_lock_irqsave(&rnp->lock, flags);
	if (rdp->cpu_no_qs.b.norm || rdp->gp_seq != rnp->gp_seq || rdp->gpwrap) {
		// Taken before this CPU noticed the grace period: another one is needed.
		rdp->cpu_no_qs.b.norm = true;
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		return;
	}
	unsigned long mask = rdp->grpmask;
	rdp->core_needs_qs = false;
	if (!(rnp->qsmask & mask)) {
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		return;
	}
	// The grace period cannot end before this report, so no new one is asked for here.
	WARN_ON_ONCE(rcu_accelerate_cbs(rnp, rdp));
	WRITE_ONCE(rdp->rcu_urgent_qs, false);
	WRITE_ONCE(rdp->rcu_need_heavy_qs, false);
	rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
}

void rcu_core_si(void) { rcu_core(); }

void invoke_rcu_core_kthread(void)
{
	unsigned long flags;

	local_irq_save(flags);
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	WRITE_ONCE(rdp->rcu_cpu_has_work, (char)1);
	struct task_struct *t = rdp->rcu_cpu_kthread_task;
	if (t && t != get_current() &&
	    !(rdp->rcu_cpu_kthread_status == RCU_KTHREAD_YIELDING && !is_idle_task(get_current())))
		wake_up_process(t);
	local_irq_restore(flags);
}

int rcu_cpu_kthread_should_run(unsigned int)
{
	return READ_ONCE(this_cpu_ptr(&rcu_data)->rcu_cpu_has_work);
}

void rcu_cpu_kthread(unsigned int)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);

	for (int spincnt = 0; spincnt < 10; spincnt++) {
		WRITE_ONCE(rdp->rcuc_activity, jiffies);
		local_bh_disable();
		rdp->rcu_cpu_kthread_status = RCU_KTHREAD_RUNNING;
		local_irq_disable();
		char work = rdp->rcu_cpu_has_work;
		rdp->rcu_cpu_has_work = 0;
		local_irq_enable();
		if (work)
			rcu_core();
		local_bh_enable();
		if (!READ_ONCE(rdp->rcu_cpu_has_work)) {
			rdp->rcu_cpu_kthread_status = RCU_KTHREAD_WAITING;
			return;
		}
	}
	// Spun too long: let others run.
	rdp->rcu_cpu_kthread_status = RCU_KTHREAD_YIELDING;
	schedule_timeout_idle(2);
	rdp->rcu_cpu_kthread_status = RCU_KTHREAD_WAITING;
	WRITE_ONCE(rdp->rcuc_activity, jiffies);
}

void rcu_cpu_kthread_setup(unsigned int)
{
	WRITE_ONCE(this_cpu_ptr(&rcu_data)->rcuc_activity, jiffies);
}

void rcu_cpu_kthread_park(unsigned int cpu)
{
	per_cpu_ptr(&rcu_data, cpu)->rcu_cpu_kthread_status = RCU_KTHREAD_OFFCPU;
}

DEFINE_PER_CPU(struct task_struct *, rcu_cpu_kthread_task_slot);

struct smp_hotplug_thread rcu_cpu_thread_spec = {
	.store = &rcu_cpu_kthread_task_slot,
	.list = {},
	.thread_should_run = rcu_cpu_kthread_should_run,
	.thread_fn = rcu_cpu_kthread,
	.create = nullptr,
	.setup = rcu_cpu_kthread_setup,
	.cleanup = nullptr,
	.park = rcu_cpu_kthread_park,
	.unpark = nullptr,
	.selfparking = false,
	.thread_comm = "rcuc/%u",
};

// The stall probe's handler: the CPU still takes interrupts in this grace period.
__no_lock_analysis void rcu_iw_handler(struct irq_work *iwp)
{
	struct rcu_data *rdp = container_of(iwp, struct rcu_data, rcu_iw);
	struct rcu_node *rnp = rdp->mynode;

	raw_spin_lock(&rnp->lock);
	rdp->rcu_iw_gp_seq = rnp->gp_seq;
	rdp->rcu_iw_pending = false;
	raw_spin_unlock(&rnp->lock);
}

} // namespace

extern "C" {

// The tick or a cross-CPU call interrupted the idle loop itself (not a nested interrupt).
bool rcu_is_cpu_rrupt_from_idle(void)
{
	struct context_tracking *ct = this_cpu_ptr(&context_tracking);
	long nesting = READ_ONCE(ct->nmi_nesting);

	if (nesting > 1)
		return false;
	WARN_ON_ONCE(!nesting && !is_idle_task(get_current()));
	return READ_ONCE(ct->nesting) == 0;
}

void rcu_watching_wrap_check(struct rcu_data *rdp)
{
	struct rcu_node *rnp = rdp->mynode;

	if (rcu_seq_lt(rcu_seq_current(&rdp->gp_seq) + ULONG_MAX / 4, rnp->gp_seq))
		WRITE_ONCE(rdp->gpwrap, true);
	if (rcu_seq_lt(rdp->rcu_iw_gp_seq + ULONG_MAX / 4, rnp->gp_seq))
		rdp->rcu_iw_gp_seq = rnp->gp_seq + ULONG_MAX / 4;
}

bool rcu_is_watching(void)
{
	return __atomic_load_n(&this_cpu_ptr(&context_tracking)->state, __ATOMIC_RELAXED) &
	       CT_RCU_WATCHING;
}

bool rcu_cpu_online(int cpu)
{
	struct rcu_data *rdp = per_cpu_ptr(&rcu_data, (unsigned int)cpu);

	return rdp->mynode && (READ_ONCE(rdp->mynode->qsmaskinitnext) & rdp->grpmask);
}

bool rcu_needs_cpu(void) { return !rcu_segcblist_empty(&this_cpu_ptr(&rcu_data)->cblist); }

void rcu_sched_clock_irq(int user)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);

	rdp->ticks_this_gp++;
	rdp->last_sched_clock = jiffies;
	if (__atomic_load_n(&rdp->rcu_urgent_qs, __ATOMIC_ACQUIRE)) {
		if (!rcu_is_cpu_rrupt_from_idle() && !user) {
			set_tsk_thread_flag(get_current(), TIF_NEED_RESCHED);
			set_preempt_need_resched();
		}
		WRITE_ONCE(rdp->rcu_urgent_qs, false);
	}
	if (user || rcu_is_cpu_rrupt_from_idle())
		rcu_qs();
	if (rcu_pending())
		invoke_rcu_core();
}

void rcu_note_context_switch(bool)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);

	rcu_qs();
	if (!__atomic_load_n(&rdp->rcu_urgent_qs, __ATOMIC_ACQUIRE))
		return;
	WRITE_ONCE(rdp->rcu_urgent_qs, false);
	if (READ_ONCE(rdp->rcu_need_heavy_qs))
		rcu_momentary_eqs();
}

void rcu_all_qs(void)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);

	if (!READ_ONCE(rdp->rcu_urgent_qs))
		return;
	if (!__atomic_load_n(&rdp->rcu_urgent_qs, __ATOMIC_ACQUIRE))
		return;
	WRITE_ONCE(rdp->rcu_urgent_qs, false);
	if (READ_ONCE(rdp->rcu_need_heavy_qs)) {
		unsigned long flags;
		local_irq_save(flags);
		rcu_momentary_eqs();
		local_irq_restore(flags);
	}
	rcu_qs();
}

void rcu_softirq_qs(void)
{
	rcu_qs();
	rcu_preempt_deferred_qs(get_current());
}

void rcu_preempt_deferred_qs(struct task_struct *)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);

	if (READ_ONCE(rdp->cpu_no_qs.b.exp))
		rcu_report_exp_rdp(rdp);
}

// Counts as a pass through an extended quiescent state: the context-tracking counter moves
// on two steps, so every forcing-pass snapshot sees a change.
void rcu_momentary_eqs(void)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);

	WRITE_ONCE(rdp->rcu_need_heavy_qs, false);
	int seq = __atomic_add_fetch(&this_cpu_ptr(&context_tracking)->state, 2 * CT_RCU_WATCHING,
				     __ATOMIC_SEQ_CST);
	WARN_ON_ONCE(!(seq & CT_RCU_WATCHING));
	if (READ_ONCE(rdp->cpu_no_qs.b.exp))
		rcu_report_exp_rdp(rdp);
}

bool __note_gp_changes(struct rcu_node *rnp, struct rcu_data *rdp)
{
	bool ret;

	if (rdp->gp_seq == rnp->gp_seq)
		return false;
	if (rcu_seq_completed_gp(rdp->gp_seq, rnp->gp_seq) || READ_ONCE(rdp->gpwrap)) {
		ret = rcu_advance_cbs(rnp, rdp);
		rdp->core_needs_qs = false;
	} else {
		ret = rcu_accelerate_cbs(rnp, rdp);
		if (rdp->core_needs_qs)
			rdp->core_needs_qs = !!(rnp->qsmask & rdp->grpmask);
	}
	if (rcu_seq_new_gp(rdp->gp_seq, rnp->gp_seq) || READ_ONCE(rdp->gpwrap)) {
		bool need_qs = !!(rnp->qsmask & rdp->grpmask);
		WRITE_ONCE(rdp->cpu_no_qs.b.norm, (u8)need_qs);
		rdp->core_needs_qs = need_qs;
		rdp->ticks_this_gp = 0;
		rdp->softirq_snap = per_cpu_ptr(&kstat, smp_processor_id())->softirqs[RCU_SOFTIRQ];
		WRITE_ONCE(rdp->last_fqs_resched, jiffies);
	}
	WRITE_ONCE(rdp->gp_seq, rnp->gp_seq);
	if (rcu_seq_lt(rdp->gp_seq_needed, rnp->gp_seq_needed) || rdp->gpwrap)
		WRITE_ONCE(rdp->gp_seq_needed, rnp->gp_seq_needed);
	if (READ_ONCE(rdp->gpwrap))
		WRITE_ONCE(rdp->gpwrap, false);
	rcu_watching_wrap_check(rdp);
	return ret;
}

__no_lock_analysis void note_gp_changes(struct rcu_data *rdp)
{
	unsigned long flags;

	local_irq_save(flags);
	struct rcu_node *rnp = rdp->mynode;
	if ((rdp->gp_seq == rcu_seq_current(&rnp->gp_seq) && !READ_ONCE(rdp->gpwrap)) ||
	    !raw_spin_trylock(&rnp->lock)) {
		local_irq_restore(flags);
		return;
	}
	bool needwake = __note_gp_changes(rnp, rdp);
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	if (needwake)
		rcu_gp_kthread_wake();
}

// Clears mask at rnp (locked) and climbs while nodes complete; releases the lock.
__no_lock_analysis void rcu_report_qs_rnp(unsigned long mask, struct rcu_node *rnp,
					  unsigned long gps, unsigned long flags)
{
	unsigned long oldmask = 0;

	for (;;) {
		if ((!(rnp->qsmask & mask) && mask) || rnp->gp_seq != gps) {
			// Stale or already reported.
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
			return;
		}
		WARN_ON_ONCE(oldmask);
		WRITE_ONCE(rnp->qsmask, rnp->qsmask & ~mask);
		if (rnp->qsmask) {
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
			return;
		}
		rnp->completedqs = rnp->gp_seq;
		mask = rnp->grpmask;
		if (!rnp->parent)
			break;
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		struct rcu_node *rnp_c = rnp;
		rnp = rnp->parent;
		raw_spin_lock_irqsave(&rnp->lock, flags);
		oldmask = READ_ONCE(rnp_c->qsmask);
	}
	// Every CPU has reported: the kthread ends the grace period.
	WARN_ON_ONCE(!rcu_gp_in_progress());
	WRITE_ONCE(rcu_state.gp_flags, (short)(rcu_state.gp_flags | RCU_GP_REQ_FQS));
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	rcu_gp_kthread_wake();
}

bool rcu_accelerate_cbs(struct rcu_node *rnp, struct rcu_data *rdp)
{
	if (!rcu_segcblist_pend_cbs(&rdp->cblist))
		return false;
	unsigned long gp_seq_req = rcu_seq_snap(&rcu_state.gp_seq);
	if (rcu_segcblist_accelerate(&rdp->cblist, gp_seq_req))
		return rcu_start_this_gp(rnp, rdp, gp_seq_req);
	return false;
}

__no_lock_analysis void rcu_accelerate_cbs_unlocked(struct rcu_node *rnp, struct rcu_data *rdp)
{
	unsigned long c = rcu_seq_snap(&rcu_state.gp_seq);

	if (!READ_ONCE(rdp->gpwrap) && rcu_seq_ge(rdp->gp_seq_needed, c)) {
		// A grace period covering c is already asked for.
		(void)rcu_segcblist_accelerate(&rdp->cblist, c);
		return;
	}
	raw_spin_lock(&rnp->lock);
	bool needwake = rcu_accelerate_cbs(rnp, rdp);
	raw_spin_unlock(&rnp->lock);
	if (needwake)
		rcu_gp_kthread_wake();
}

bool rcu_advance_cbs(struct rcu_node *rnp, struct rcu_data *rdp)
{
	if (!rcu_segcblist_pend_cbs(&rdp->cblist))
		return false;
	rcu_segcblist_advance(&rdp->cblist, rnp->gp_seq);
	return rcu_accelerate_cbs(rnp, rdp);
}

void invoke_rcu_core(void)
{
	if (!cpu_online(smp_processor_id()))
		return;
	if (use_softirq)
		raise_softirq(RCU_SOFTIRQ);
	else
		invoke_rcu_core_kthread();
}

void rcu_core(void)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	struct rcu_node *rnp = rdp->mynode;
	unsigned long flags;

	if (!cpu_online(smp_processor_id()))
		return;
	WARN_ON_ONCE(!rdp->beenonline);

	note_gp_changes(rdp);
	if (rdp->core_needs_qs && !rdp->cpu_no_qs.b.norm)
		rcu_report_qs_rdp(rdp);

	if (!rcu_gp_in_progress() && rcu_segcblist_is_enabled(&rdp->cblist)) {
		local_irq_save(flags);
		if (!rcu_segcblist_restempty(&rdp->cblist, RCU_SEG_NEXT_READY))
			rcu_accelerate_cbs_unlocked(rnp, rdp);
		local_irq_restore(flags);
	}

	if (rcu_segcblist_ready_cbs(&rdp->cblist) && READ_ONCE(rcu_scheduler_fully_active)) {
		rcu_do_batch(rdp);
		if (rcu_segcblist_ready_cbs(&rdp->cblist))
			invoke_rcu_core();
	}
}

void rcu_spawn_core_kthreads(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		per_cpu_ptr(&rcu_data, cpu)->rcu_cpu_has_work = 0;
	if (use_softirq)
		return;
	WARN_ONCE(smpboot_register_percpu_thread(&rcu_cpu_thread_spec),
		  "%s: Could not start rcuc kthread, OOM is now expected behavior\n",
		  "rcu_spawn_core_kthreads");
	for_each_possible_cpu(cpu)
		per_cpu_ptr(&rcu_data, cpu)->rcu_cpu_kthread_task =
			*per_cpu_ptr(&rcu_cpu_kthread_task_slot, cpu);
}

// Bring-up: the CPU's record is made ready before the CPU starts.
__no_lock_analysis int rcutree_prepare_cpu(unsigned int cpu)
{
	struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
	struct rcu_node *rnp = rcu_get_root();
	unsigned long flags;

	raw_spin_lock_irqsave(&rnp->lock, flags);
	rdp->qlen_last_fqs_check = 0;
	rdp->n_force_qs_snap = READ_ONCE(rcu_state.n_force_qs);
	rdp->blimit = blimit;
	per_cpu_ptr(&context_tracking, cpu)->nesting = 1;
	raw_spin_unlock(&rnp->lock);

	// Callbacks queued before this CPU was prepared (the boot CPU's) stay.
	if (!rcu_segcblist_is_enabled(&rdp->cblist))
		rcu_segcblist_init(&rdp->cblist);

	rnp = rdp->mynode;
	raw_spin_lock(&rnp->lock);
	rdp->gp_seq = rnp->gp_seq;
	rdp->gp_seq_needed = rnp->gp_seq;
	rdp->cpu_no_qs.b.norm = true;
	rdp->core_needs_qs = false;
	rdp->rcu_iw_pending = false;
	rdp->rcu_iw = IRQ_WORK_INIT_HARD(rcu_iw_handler);
	rdp->rcu_iw_gp_seq = rdp->gp_seq - 1;
	raw_spin_unlock_irqrestore(&rnp->lock, flags);

	if (READ_ONCE(rcu_scheduler_fully_active))
		rcu_spawn_exp_par_gp_kworker(rdp->mynode);
	rcu_state.n_online_cpus++;
	return 0;
}

// On the incoming CPU, interrupts off: from here on grace periods wait for it.
__no_lock_analysis void rcutree_report_cpu_starting(unsigned int cpu)
{
	struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
	struct rcu_node *rnp = rdp->mynode;
	unsigned long mask = rdp->grpmask;
	unsigned long flags;

	if (rdp->cpu_started)
		return;
	rdp->cpu_started = true;

	raw_spin_lock(&rcu_state.ofl_lock);
	struct context_tracking *ct = per_cpu_ptr(&context_tracking, cpu);
	if (!(__atomic_load_n(&ct->state, __ATOMIC_RELAXED) & CT_RCU_WATCHING))
		__atomic_add_fetch(&ct->state, CT_RCU_WATCHING, __ATOMIC_SEQ_CST);
	raw_spin_lock(&rcu_state.barrier_lock);
	raw_spin_lock_irqsave(&rnp->lock, flags);
	WRITE_ONCE(rnp->qsmaskinitnext, rnp->qsmaskinitnext | mask);
	raw_spin_unlock(&rcu_state.barrier_lock);
	bool newcpu = !(rnp->expmaskinitnext & mask);
	rnp->expmaskinitnext |= mask;
	__atomic_store_n(&rcu_state.ncpus, rcu_state.ncpus + (int)newcpu, __ATOMIC_RELEASE);
	rcu_watching_wrap_check(rdp);
	rdp->rcu_onl_gp_seq = READ_ONCE(rcu_state.gp_seq);
	rdp->rcu_onl_gp_state = READ_ONCE(rcu_state.gp_state);

	// An incoming CPU never holds up a grace period already waiting for it.
	if (WARN_ON_ONCE(rnp->qsmask & mask)) {
		WRITE_ONCE(rdp->rcu_urgent_qs, false);
		WRITE_ONCE(rdp->rcu_need_heavy_qs, false);
		rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
	} else {
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
	}
	raw_spin_unlock(&rcu_state.ofl_lock);
	rdp->beenonline = true;
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}

int rcutree_online_cpu(unsigned int cpu)
{
	struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
	struct rcu_node *rnp = rdp->mynode;

	{
		raw_spin_irqsave_guard guard(&rnp->lock);
		rnp->ffmask |= rdp->grpmask;
	}
	if (READ_ONCE(rcu_scheduler_active) == RCU_SCHEDULER_INACTIVE)
		return 0;
	// The leaf's expedited worker may run here again.
	rcutree_affinity_setting(cpu, -1);
	// A running expedited grace period that waits for this CPU but has not told it.
	if (!(READ_ONCE(rnp->expmask) & rdp->grpmask) || READ_ONCE(rdp->cpu_no_qs.b.exp))
		return 0;
	if ((int)cpu == smp_processor_id()) {
		unsigned long flags;
		local_irq_save(flags);
		WRITE_ONCE(rdp->cpu_no_qs.b.exp, (u8)true);
		__atomic_store_n(&rdp->rcu_urgent_qs, true, __ATOMIC_RELEASE);
		set_tsk_thread_flag(get_current(), TIF_NEED_RESCHED);
		set_preempt_need_resched();
		local_irq_restore(flags);
	} else {
		WARN_ON_ONCE(smp_call_function_single((int)cpu, rcu_exp_handler, nullptr, 0));
	}
	return 0;
}

// The boot CPU takes part from the start; core processing runs in RCU_SOFTIRQ.
void rcu_init_boot_cpu(void)
{
	if (use_softirq)
		open_softirq(RCU_SOFTIRQ, rcu_core_si);
	WARN_ON(num_online_cpus() > 1);
	unsigned int cpu = smp_processor_id();
	rcutree_prepare_cpu(cpu);
	rcutree_report_cpu_starting(cpu);
	rcutree_online_cpu(cpu);
}

// Asks the CPU running t, if t runs now, for a quiescent state soon.
void rcu_request_urgent_qs_task(struct task_struct *t)
{
	int cpu = (int)task_cpu(t);

	if (!task_curr(t))
		return;
	__atomic_store_n(&per_cpu_ptr(&rcu_data, (unsigned int)cpu)->rcu_urgent_qs, true,
			 __ATOMIC_RELEASE);
}

// Reports a quiescent state at once where nothing can hold a reader.
void rcu_read_unlock_strict(void)
{
	if (irqs_disabled() || __preempt_count() || !READ_ONCE(rcu_state.gp_kthread))
		return;
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	WRITE_ONCE(rdp->cpu_no_qs.b.norm, (u8)false);
	rcu_report_qs_rdp(rdp);
}

// True when *vp is 0 and cpu is still in the extended quiescent state it was in when first
// sampled.
bool rcu_watching_zero_in_eqs(int cpu, int *vp)
{
	int *state = &per_cpu_ptr(&context_tracking, (unsigned int)cpu)->state;
	int snap = __atomic_load_n(state, __ATOMIC_ACQUIRE) & ~CT_STATE_MASK;

	if (snap & CT_RCU_WATCHING)
		return false;
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	if (READ_ONCE(*vp))
		return false;
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	return snap == (__atomic_load_n(state, __ATOMIC_ACQUIRE) & ~CT_STATE_MASK);
}

} // extern "C"
