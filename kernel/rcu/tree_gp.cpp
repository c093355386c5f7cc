// Tree RCU: the "rcu_sched" grace-period kthread. It sleeps until a CPU asks for a grace
// period through the funnel up the tree, starts it node by node, forces quiescent states on
// CPUs that are idle or slow, and ends it in every node so that CPUs can run their callbacks.
#define pr_fmt(fmt) "rcu: " fmt

#include "kernel/rcu/tree.h"
#include "kernel/sched/policy.h"
#include <orvex/bug.h>
#include <orvex/context_tracking.h>
#include <orvex/cpumask.h>
#include <orvex/err.h>
#include <orvex/hardirq.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/kthread.h>
#include <orvex/panic.h>
#include <orvex/percpu.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/smp.h>
#include <orvex/timer.h>

namespace {

// Stall warnings come later; their time-out (21 seconds) already paces the forcing passes.
constexpr unsigned long RCU_STALL_TIMEOUT = 21 * HZ;

// The grace period s waits for has started at a node showing cur.
inline bool rcu_seq_started(unsigned long cur, unsigned long s)
{
	return rcu_seq_lt((s - 1) & ~RCU_SEQ_STATE_MASK, cur);
}

// Debug slow-down of grace-period set-up and clean-up ("rcutree.gp_*_delay").
void rcu_gp_slow(int delay)
{
	atomic_t *suppress = READ_ONCE(rcu_gp_slow_suppress);

	if (suppress && atomic_read(suppress))
		return;
	if (delay > 0 && !(rcu_seq_ctr(rcu_state.gp_seq) % (unsigned long)(rcu_num_nodes * 3 * delay)))
		schedule_timeout_idle(delay);
}

void rcu_disable_urgency_upon_qs(struct rcu_data *rdp)
{
	WRITE_ONCE(rdp->rcu_urgent_qs, false);
	WRITE_ONCE(rdp->rcu_need_heavy_qs, false);
}

// A leaf gained its first CPU: its bit is set up the tree as far as an ancestor that already
// had children.
__no_lock_analysis void rcu_init_new_rnp(struct rcu_node *rnp_leaf)
{
	struct rcu_node *rnp = rnp_leaf;

	while (rnp->parent) {
		unsigned long mask = rnp->grpmask;
		rnp = rnp->parent;
		raw_spin_lock(&rnp->lock);
		unsigned long oldmask = rnp->qsmaskinit;
		rnp->qsmaskinit |= mask;
		raw_spin_unlock(&rnp->lock);
		if (oldmask)
			return;
	}
}

__no_lock_analysis bool rcu_gp_init(void)
{
	struct rcu_node *rnp = rcu_get_root();
	struct rcu_data *rdp;
	unsigned long flags;

	WRITE_ONCE(rcu_state.gp_activity, jiffies);
	raw_spin_lock_irq(&rnp->lock);
	if (!READ_ONCE(rcu_state.gp_flags)) {
		raw_spin_unlock_irq(&rnp->lock);
		return false;
	}
	WRITE_ONCE(rcu_state.gp_flags, (short)0);
	if (WARN_ON_ONCE(rcu_gp_in_progress())) {
		raw_spin_unlock_irq(&rnp->lock);
		return false;
	}

	rcu_state.gp_start = jiffies;
	smp_mb();
	WRITE_ONCE(rcu_state.nr_fqs_jiffies_stall, 0);
	WRITE_ONCE(rcu_state.jiffies_stall, jiffies + RCU_STALL_TIMEOUT);
	rcu_state.jiffies_resched = jiffies + RCU_STALL_TIMEOUT / 2;
	rcu_state.n_force_qs_gpstart = READ_ONCE(rcu_state.n_force_qs);

	bool start_new_poll = !rcu_sr_normal_gp_init(&rcu_state);
	rcu_seq_start(&rcu_state.gp_seq);
	rcu_poll_gp_seq_start(&rcu_state.gp_seq_polled_snap);
	raw_spin_unlock_irq(&rnp->lock);
	// No separator was free: the waiters queued now are served by the next grace period.
	if (start_new_poll)
		(void)start_poll_synchronize_rcu();

	// Apply the CPUs that came or went since the last grace period.
	WRITE_ONCE(rcu_state.gp_state, (short)RCU_GP_ONOFF);
	rcu_for_each_leaf_node(rnp) {
		local_irq_disable();
		raw_spin_lock(&rcu_state.ofl_lock);
		raw_spin_lock(&rnp->lock);
		if (rnp->qsmaskinit != rnp->qsmaskinitnext) {
			unsigned long oldmask = rnp->qsmaskinit;
			rnp->qsmaskinit = rnp->qsmaskinitnext;
			if (!oldmask && rnp->qsmaskinit)
				rcu_init_new_rnp(rnp);
			else if (oldmask && !rnp->qsmaskinit)
				rcu_cleanup_dead_rnp(rnp);
		}
		raw_spin_unlock(&rnp->lock);
		raw_spin_unlock(&rcu_state.ofl_lock);
		local_irq_enable();
	}
	rcu_gp_slow(gp_preinit_delay);

	// Every node waits for its children, root first.
	WRITE_ONCE(rcu_state.gp_state, (short)RCU_GP_INIT);
	rcu_for_each_node_breadth_first(rnp) {
		rcu_gp_slow(gp_init_delay);
		raw_spin_lock_irqsave(&rnp->lock, flags);
		rdp = this_cpu_ptr(&rcu_data);
		WARN_ON_ONCE(rnp->qsmask);
		WRITE_ONCE(rnp->qsmask, rnp->qsmaskinit);
		WRITE_ONCE(rnp->gp_seq, rcu_state.gp_seq);
		if (rnp == rdp->mynode)
			(void)__note_gp_changes(rnp, rdp);
		// CPUs that went offline since the pass above are quiescent.
		unsigned long mask = rnp->qsmask & ~rnp->qsmaskinitnext;
		rnp->rcu_gp_init_mask = mask;
		if (mask && rcu_is_leaf_node(rnp))
			rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
		else
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
		cond_resched();
		WRITE_ONCE(rcu_state.gp_activity, jiffies);
	}
	return true;
}

// Whether the forcing loop must look now.
bool rcu_gp_fqs_check_wake(short *gfp)
{
	if (*gfp & RCU_GP_REQ_OVLD)
		return true;
	*gfp = READ_ONCE(rcu_state.gp_flags);
	if (*gfp & RCU_GP_REQ_FQS)
		return true;
	return !READ_ONCE(rcu_get_root()->qsmask);
}

// First pass of a grace period: a CPU in an extended quiescent state is quiescent.
int rcu_watching_snap_save(struct rcu_data *rdp)
{
	int snap = __atomic_load_n(&per_cpu_ptr(&context_tracking, rdp->cpu)->state, __ATOMIC_ACQUIRE);

	rdp->watching_snap = snap & ~CT_STATE_MASK;
	if (!(snap & CT_RCU_WATCHING)) {
		rcu_watching_wrap_check(rdp);
		return 1;
	}
	return 0;
}

// Later passes: a CPU that passed through an extended quiescent state since the snapshot is
// quiescent; one that stays in the kernel is asked to reschedule, harder as time goes on.
int rcu_watching_snap_recheck(struct rcu_data *rdp)
{
	struct rcu_node *rnp = rdp->mynode;
	int cur = __atomic_load_n(&per_cpu_ptr(&context_tracking, rdp->cpu)->state, __ATOMIC_ACQUIRE);

	if (WARN_ON_ONCE(!(rdp->watching_snap & CT_RCU_WATCHING)) ||
	    (cur & ~CT_STATE_MASK) != rdp->watching_snap) {
		rcu_watching_wrap_check(rdp);
		return 1;
	}

	// A CPU that is not online cannot hold readers: it must not hold up the grace period.
	if (WARN_ON_ONCE(!rcu_cpu_online(rdp->cpu))) {
		const char *fn = "rcu_watching_snap_recheck";
		pr_info("%s: grp: %d-%d level: %d ->gp_seq %ld ->completedqs %ld\n", fn, rnp->grplo,
			rnp->grphi, rnp->level, (long)rnp->gp_seq, (long)rnp->completedqs);
		for (struct rcu_node *r = rnp; r; r = r->parent)
			pr_info("%s: %d:%d ->qsmask %#lx ->qsmaskinit %#lx ->qsmaskinitnext %#lx ->rcu_gp_init_mask %#lx\n",
				fn, r->grplo, r->grphi, r->qsmask, r->qsmaskinit, r->qsmaskinitnext,
				r->rcu_gp_init_mask);
		pr_info("%s %d: %c online: %ld(%d) offline: %ld(%d)\n", fn, rdp->cpu,
			rcu_cpu_online(rdp->cpu) ? 'o' : '.', (long)rdp->rcu_onl_gp_seq,
			rdp->rcu_onl_gp_state, (long)rdp->rcu_ofl_gp_seq, rdp->rcu_ofl_gp_state);
		return 1;
	}

	unsigned long jtsq = READ_ONCE(jiffies_to_sched_qs);
	if (!READ_ONCE(rdp->rcu_need_heavy_qs) &&
	    (time_after(jiffies, rcu_state.gp_start + 2 * jtsq) ||
	     time_after(jiffies, rcu_state.jiffies_resched) || rcu_state.cbovld)) {
		WRITE_ONCE(rdp->rcu_need_heavy_qs, true);
		__atomic_store_n(&rdp->rcu_urgent_qs, true, __ATOMIC_RELEASE);
	} else if (time_after(jiffies, rcu_state.gp_start + jtsq)) {
		WRITE_ONCE(rdp->rcu_urgent_qs, true);
	}

	int ret = 0;
	if (time_after(jiffies, rcu_state.jiffies_resched) &&
	    time_after(jiffies, READ_ONCE(rdp->last_fqs_resched) + jtsq)) {
		WRITE_ONCE(rdp->last_fqs_resched, jiffies);
		ret = -1;
	}
	return ret;
}

// Scans the leaves for CPUs still owed, reporting the quiescent ones and asking the rest to
// reschedule when f says so.
__no_lock_analysis void force_qs_rnp(int (*f)(struct rcu_data *rdp))
{
	struct rcu_node *rnp;

	rcu_state.cbovld = rcu_state.cbovldnext;
	rcu_state.cbovldnext = false;
	rcu_for_each_leaf_node(rnp) {
		unsigned long mask = 0, rsmask = 0, flags;

		cond_resched();
		raw_spin_lock_irqsave(&rnp->lock, flags);
		rcu_state.cbovldnext |= !!rnp->cbovldmask;
		if (!rnp->qsmask) {
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
			continue;
		}
		WARN_ON_ONCE(!rcu_is_leaf_node(rnp));
		for (int cpu = rnp->grplo; cpu <= rnp->grphi; cpu++) {
			struct rcu_data *rdp = per_cpu_ptr(&rcu_data, (unsigned int)cpu);
			if (!(rnp->qsmask & rdp->grpmask))
				continue;
			int ret = f(rdp);
			if (ret > 0) {
				mask |= rdp->grpmask;
				rcu_disable_urgency_upon_qs(rdp);
			} else if (ret < 0) {
				rsmask |= rdp->grpmask;
			}
		}
		if (mask)
			rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
		else
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
		for (int cpu = rnp->grplo; cpu <= rnp->grphi; cpu++)
			if (rsmask & (1UL << (cpu - rnp->grplo)))
				resched_cpu(cpu);
	}
}

void rcu_gp_fqs(bool first_time)
{
	int nr_fqs = READ_ONCE(rcu_state.nr_fqs_jiffies_stall);
	struct rcu_node *rnp = rcu_get_root();

	WRITE_ONCE(rcu_state.gp_activity, jiffies);
	WRITE_ONCE(rcu_state.n_force_qs, rcu_state.n_force_qs + 1);
	WARN_ON_ONCE(nr_fqs > 3);
	if (nr_fqs) {
		if (nr_fqs == 1)
			WRITE_ONCE(rcu_state.jiffies_stall, jiffies + RCU_STALL_TIMEOUT);
		WRITE_ONCE(rcu_state.nr_fqs_jiffies_stall, nr_fqs - 1);
	}
	force_qs_rnp(first_time ? rcu_watching_snap_save : rcu_watching_snap_recheck);
	if (READ_ONCE(rcu_state.gp_flags) & RCU_GP_REQ_FQS) {
		raw_spin_lock_irq(&rnp->lock);
		WRITE_ONCE(rcu_state.gp_flags, (short)(rcu_state.gp_flags & ~RCU_GP_REQ_FQS));
		raw_spin_unlock_irq(&rnp->lock);
	}
}

void rcu_gp_fqs_loop(void)
{
	struct rcu_node *rnp = rcu_get_root();
	bool first = true;
	short gf = rcu_state.cbovld ? RCU_GP_REQ_OVLD : 0;
	unsigned long j = READ_ONCE(jiffies_till_first_fqs);
	int ret = 0;

	for (;;) {
		if (rcu_state.cbovld)
			j = max((j + 2) / 3, 1UL);
		if (!ret || time_before(jiffies + j, rcu_state.jiffies_force_qs)) {
			WRITE_ONCE(rcu_state.jiffies_force_qs, jiffies + j);
			WRITE_ONCE(rcu_state.jiffies_kick_kthreads, jiffies + (j ? 3 * j : 2));
		}
		WRITE_ONCE(rcu_state.gp_state, (short)RCU_GP_WAIT_FQS);
		(void)rcu_swait_event(&rcu_state.gp_wq, [&] { return rcu_gp_fqs_check_wake(&gf); },
				      (long)j, TASK_IDLE);
		WRITE_ONCE(rcu_state.gp_state, (short)RCU_GP_DOING_FQS);
		if (!READ_ONCE(rnp->qsmask))
			return;
		if (!time_after(rcu_state.jiffies_force_qs, jiffies) ||
		    (gf & (RCU_GP_REQ_FQS | RCU_GP_REQ_OVLD))) {
			rcu_gp_fqs(first);
			gf = 0;
			if (first) {
				first = false;
				gf = rcu_state.cbovld ? RCU_GP_REQ_OVLD : 0;
			}
			cond_resched();
			WRITE_ONCE(rcu_state.gp_activity, jiffies);
			ret = 0;
			j = READ_ONCE(jiffies_till_next_fqs);
		} else {
			// Woken early: keep the deadline.
			cond_resched();
			WRITE_ONCE(rcu_state.gp_activity, jiffies);
			WARN_ON(signal_pending(get_current()));
			ret = 1;
			unsigned long now = jiffies;
			j = time_after(now, rcu_state.jiffies_force_qs) ? 1 : rcu_state.jiffies_force_qs - now;
			gf = 0;
		}
	}
}

__no_lock_analysis void rcu_gp_cleanup(void)
{
	struct rcu_node *rnp = rcu_get_root();
	struct rcu_data *rdp;
	bool needgp = false;

	WRITE_ONCE(rcu_state.gp_activity, jiffies);
	raw_spin_lock_irq(&rnp->lock);
	rcu_state.gp_end = jiffies;
	unsigned long gp_duration = rcu_state.gp_end - rcu_state.gp_start;
	if (gp_duration > rcu_state.gp_max)
		rcu_state.gp_max = gp_duration;
	rcu_poll_gp_seq_end(&rcu_state.gp_seq_polled_snap);
	raw_spin_unlock_irq(&rnp->lock);

	smp_mb();
	WARN_ON_ONCE(!rcu_seq_state(rcu_state.gp_seq));
	unsigned long new_gp_seq = rcu_seq_endval(rcu_state.gp_seq);
	rcu_for_each_node_breadth_first(rnp) {
		raw_spin_lock_irq(&rnp->lock);
		WARN_ON_ONCE(rnp->qsmask);
		WRITE_ONCE(rnp->gp_seq, new_gp_seq);
		if (!rnp->parent)
			smp_mb();
		rdp = this_cpu_ptr(&rcu_data);
		if (rnp == rdp->mynode)
			needgp = __note_gp_changes(rnp, rdp) || needgp;
		if (rcu_seq_lt(rnp->gp_seq, rnp->gp_seq_needed))
			needgp = true;
		else
			WRITE_ONCE(rnp->gp_seq_needed, rnp->gp_seq);
		if (rcu_is_leaf_node(rnp) && qovld_calc > 0) {
			for (int cpu = rnp->grplo; cpu <= rnp->grphi; cpu++) {
				struct rcu_data *c = per_cpu_ptr(&rcu_data, (unsigned int)cpu);
				if (!(rnp->cbovldmask & c->grpmask))
					continue;
				if (rcu_segcblist_n_cbs(&c->cblist) < qovld_calc)
					WRITE_ONCE(rnp->cbovldmask, rnp->cbovldmask & ~c->grpmask);
			}
		}
		raw_spin_unlock_irq(&rnp->lock);
		cond_resched();
		WRITE_ONCE(rcu_state.gp_activity, jiffies);
		rcu_gp_slow(gp_cleanup_delay);
	}

	rnp = rcu_get_root();
	raw_spin_lock_irq(&rnp->lock);
	rcu_seq_end(&rcu_state.gp_seq);
	WRITE_ONCE(rcu_state.gp_state, (short)RCU_GP_IDLE);
	if (!needgp && rcu_seq_lt(rnp->gp_seq, rnp->gp_seq_needed))
		needgp = true;
	rdp = this_cpu_ptr(&rcu_data);
	if (!rcu_accelerate_cbs(rnp, rdp) && needgp) {
		WRITE_ONCE(rcu_state.gp_flags, RCU_GP_REQ_INIT);
		WRITE_ONCE(rcu_state.gp_req_activity, jiffies);
	} else {
		WRITE_ONCE(rcu_state.gp_flags, (short)(rcu_state.gp_flags & RCU_GP_REQ_INIT));
	}
	raw_spin_unlock_irq(&rnp->lock);
	rcu_sr_normal_gp_cleanup(&rcu_state);
}

} // namespace

extern "C" {

// Records a request for the grace period ending at gp_seq_req, from rnp_start (locked) up
// the tree as far as a node that already knows; true when the kthread must be woken.
__no_lock_analysis bool rcu_start_this_gp(struct rcu_node *rnp_start, struct rcu_data *rdp,
					  unsigned long gp_seq_req)
{
	struct rcu_node *rnp;
	bool ret = false;

	for (rnp = rnp_start; true; rnp = rnp->parent) {
		if (rnp != rnp_start)
			raw_spin_lock(&rnp->lock);
		if (rcu_seq_ge(rnp->gp_seq_needed, gp_seq_req) ||
		    rcu_seq_started(rnp->gp_seq, gp_seq_req) ||
		    (rnp != rnp_start && rcu_seq_state(rcu_seq_current(&rnp->gp_seq))))
			goto unlock_out;
		WRITE_ONCE(rnp->gp_seq_needed, gp_seq_req);
		// A grace period in progress here: its clean-up sees the request.
		if (rcu_seq_state(rcu_seq_current(&rnp->gp_seq)))
			goto unlock_out;
		if (!rnp->parent)
			break;
		if (rnp != rnp_start)
			raw_spin_unlock(&rnp->lock);
	}

	// At the root.
	if (rcu_gp_in_progress())
		goto unlock_out;
	WRITE_ONCE(rcu_state.gp_flags, (short)(rcu_state.gp_flags | RCU_GP_REQ_INIT));
	WRITE_ONCE(rcu_state.gp_req_activity, jiffies);
	if (!READ_ONCE(rcu_state.gp_kthread))
		goto unlock_out;
	ret = true;
unlock_out:
	if (rcu_seq_lt(gp_seq_req, rnp->gp_seq_needed)) {
		WRITE_ONCE(rnp_start->gp_seq_needed, rnp->gp_seq_needed);
		WRITE_ONCE(rdp->gp_seq_needed, rnp->gp_seq_needed);
	}
	if (rnp != rnp_start)
		raw_spin_unlock(&rnp->lock);
	return ret;
}

void rcu_gp_kthread_wake(void)
{
	struct task_struct *t = READ_ONCE(rcu_state.gp_kthread);

	if ((get_current() == t && !in_hardirq() && !in_serving_softirq()) ||
	    !READ_ONCE(rcu_state.gp_flags) || !t)
		return;
	WRITE_ONCE(rcu_state.gp_wake_time, jiffies);
	WRITE_ONCE(rcu_state.gp_wake_seq, READ_ONCE(rcu_state.gp_seq));
	swake_up_one(&rcu_state.gp_wq);
}

__no_lock_analysis void rcu_force_quiescent_state(void)
{
	struct rcu_node *rnp_old = nullptr;
	struct rcu_node *rnp;
	unsigned long flags;

	if (!rcu_gp_in_progress())
		return;
	// Funnel through the fqslocks so a storm of callers collapses into one.
	for (rnp = raw_cpu_ptr(&rcu_data)->mynode; rnp; rnp = rnp->parent) {
		bool ret = (READ_ONCE(rcu_state.gp_flags) & RCU_GP_REQ_FQS) ||
			   !raw_spin_trylock(&rnp->fqslock);
		if (rnp_old)
			raw_spin_unlock(&rnp_old->fqslock);
		if (ret)
			return;
		rnp_old = rnp;
	}
	rnp = rcu_get_root();
	raw_spin_lock_irqsave(&rnp->lock, flags);
	raw_spin_unlock(&rnp_old->fqslock);
	if (READ_ONCE(rcu_state.gp_flags) & RCU_GP_REQ_FQS) {
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		return;
	}
	WRITE_ONCE(rcu_state.gp_flags, (short)(rcu_state.gp_flags | RCU_GP_REQ_FQS));
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	rcu_gp_kthread_wake();
}

// A leaf lost its last CPU: its bit leaves its ancestors as far as one with other children.
__no_lock_analysis void rcu_cleanup_dead_rnp(struct rcu_node *rnp_leaf)
{
	struct rcu_node *rnp = rnp_leaf;

	if (WARN_ON_ONCE(rnp_leaf->qsmaskinit))
		return;
	for (;;) {
		unsigned long mask = rnp->grpmask;
		rnp = rnp->parent;
		if (!rnp)
			break;
		raw_spin_lock(&rnp->lock);
		rnp->qsmaskinit &= ~mask;
		WARN_ON_ONCE(rnp->qsmask);
		if (rnp->qsmaskinit) {
			raw_spin_unlock(&rnp->lock);
			return;
		}
		raw_spin_unlock(&rnp->lock);
	}
}

int rcu_gp_kthread(void *)
{
	for (;;) {
		for (;;) {
			WRITE_ONCE(rcu_state.gp_state, (short)RCU_GP_WAIT_GPS);
			(void)rcu_swait_event(&rcu_state.gp_wq,
					      [] { return READ_ONCE(rcu_state.gp_flags) & RCU_GP_REQ_INIT; },
					      -1, TASK_IDLE);
			WRITE_ONCE(rcu_state.gp_state, (short)RCU_GP_DONE_GPS);
			if (rcu_gp_init())
				break;
			cond_resched();
			WRITE_ONCE(rcu_state.gp_activity, jiffies);
			WARN_ON(signal_pending(get_current()));
		}
		rcu_gp_fqs_loop();
		WRITE_ONCE(rcu_state.gp_state, (short)RCU_GP_CLEANUP);
		rcu_gp_cleanup();
		WRITE_ONCE(rcu_state.gp_state, (short)RCU_GP_CLEANED);
	}
	return 0;
}

int rcu_spawn_gp_kthread(void)
{
	struct rcu_node *rnp = rcu_get_root();
	unsigned long flags;

	rcu_scheduler_fully_active = 1;
	struct task_struct *t = kthread_create(rcu_gp_kthread, nullptr, "%s", rcu_state.name);
	if (WARN_ONCE(IS_ERR(t), "%s: Could not start grace-period kthread, OOM is now expected behavior\n",
		      "rcu_spawn_gp_kthread"))
		return 0;
	if (kthread_prio) {
		struct sched_param sp = {};
		sp.sched_priority = kthread_prio;
		sched_setscheduler_nocheck(t, SCHED_FIFO, &sp);
	}
	raw_spin_lock_irqsave(&rnp->lock, flags);
	WRITE_ONCE(rcu_state.gp_activity, jiffies);
	WRITE_ONCE(rcu_state.gp_req_activity, jiffies);
	__atomic_store_n(&rcu_state.gp_kthread, t, __ATOMIC_RELEASE);
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	wake_up_process(t);
	WARN_ON(num_online_cpus() > 1);
	rcu_spawn_exp_par_gp_kworker(this_cpu_ptr(&rcu_data)->mynode);
	rcu_spawn_core_kthreads();
	rcu_spawn_exp_gp_kworker();
	return 0;
}
early_initcall(rcu_spawn_gp_kthread);

} // extern "C"
