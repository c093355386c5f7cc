// Tree RCU and processors going down: the leaf masks lose the processor (after its pending
// quiescent state is reported), and its callbacks move to a surviving processor, with any
// rcu_barrier in progress still counting them.
#include "kernel/rcu/tree.h"
#include "kernel/sched/affinity.h"
#include <orvex/bug.h>
#include <orvex/cpumask.h>
#include <orvex/kthread.h>
#include <orvex/mutex.h>
#include <orvex/panic.h>
#include <orvex/percpu.h>
#include <orvex/printk.h>
#include <orvex/sched/isolation.h>

extern "C" {

// Keeps the leaf's expedited worker on the leaf's processors that take part in grace
// periods, leaving out one that is going away (outgoing, or -1), and within the processors
// allowed to do RCU work.
void rcutree_affinity_setting(unsigned int cpu, int outgoing)
{
	struct rcu_node *rnp = per_cpu_ptr(&rcu_data, cpu)->mynode;
	struct cpumask cm;

	if (!rnp || !READ_ONCE(rnp->exp_kworker))
		return;
	mutex_lock(&rnp->kthread_mutex);
	struct kthread_worker *worker = rnp->exp_kworker;
	WARN_ON_ONCE(!rcu_is_leaf_node(rnp));
	cpumask_clear(&cm);
	unsigned long mask = READ_ONCE(rnp->qsmaskinitnext);
	for (int c = rnp->grplo; c <= rnp->grphi; c++) {
		if (c != outgoing && cpu_possible((unsigned int)c) &&
		    (mask & (1UL << (c - rnp->grplo))))
			cpumask_set_cpu((unsigned int)c, &cm);
	}
	cpumask_and(&cm, &cm, housekeeping_cpumask(HK_TYPE_RCU));
	if (cpumask_empty(&cm)) {
		cpumask_copy(&cm, housekeeping_cpumask(HK_TYPE_RCU));
		if (outgoing >= 0)
			cpumask_clear_cpu((unsigned int)outgoing, &cm);
	}
	if (worker && worker->task)
		set_cpus_allowed_ptr(worker->task, &cm);
	mutex_unlock(&rnp->kthread_mutex);
}

int rcutree_offline_cpu(unsigned int cpu)
{
	struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
	struct rcu_node *rnp = rdp->mynode;

	{
		raw_spin_irqsave_guard guard(&rnp->lock);
		rnp->ffmask &= ~rdp->grpmask;
	}
	rcutree_affinity_setting(cpu, (int)cpu);
	return 0;
}

// Nothing to do on the dying processor itself: its report comes from the idle loop.
int rcutree_dying_cpu(unsigned int) { return 0; }

// On the outgoing processor, interrupts off: a grace period waiting for it is told it passed
// a quiescent state, then the processor leaves the leaf's mask.
__no_lock_analysis void rcutree_report_cpu_dead(void)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	struct rcu_node *rnp = rdp->mynode;
	unsigned long mask = rdp->grpmask;
	unsigned long flags;

	// An expedited grace period told this processor it waits for it: the processor is
	// quiescent for good now.
	if (READ_ONCE(rdp->cpu_no_qs.b.exp))
		rcu_report_exp_rdp(rdp);

	raw_spin_lock(&rcu_state.ofl_lock);
	raw_spin_lock_irqsave(&rnp->lock, flags);
	rdp->rcu_ofl_gp_seq = READ_ONCE(rcu_state.gp_seq);
	rdp->rcu_ofl_gp_state = READ_ONCE(rcu_state.gp_state);
	if (rnp->qsmask & mask) {
		WRITE_ONCE(rdp->rcu_urgent_qs, false);
		WRITE_ONCE(rdp->rcu_need_heavy_qs, false);
		// The report releases the leaf lock.
		rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
		raw_spin_lock_irqsave(&rnp->lock, flags);
	}
	WRITE_ONCE(rnp->qsmaskinitnext, rnp->qsmaskinitnext & ~mask);
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	raw_spin_unlock(&rcu_state.ofl_lock);
	rdp->cpu_started = false;
}

// On a surviving processor once the dead one has stopped: its callbacks join this
// processor's list, after the barrier callback of an rcu_barrier in progress.
__no_lock_analysis void rcutree_migrate_callbacks(int cpu)
{
	struct rcu_data *rdp = per_cpu_ptr(&rcu_data, (unsigned int)cpu);
	unsigned long flags;

	raw_spin_lock_irqsave(&rcu_state.barrier_lock, flags);
	if (rcu_segcblist_empty(&rdp->cblist)) {
		raw_spin_unlock_irqrestore(&rcu_state.barrier_lock, flags);
		return;
	}
	WARN_ON_ONCE(rcu_cpu_online(cpu));
	rcu_barrier_entrain(rdp);

	struct rcu_data *my_rdp = this_cpu_ptr(&rcu_data);
	struct rcu_node *my_rnp = my_rdp->mynode;
	raw_spin_lock(&my_rnp->lock);
	bool needwake = rcu_advance_cbs(my_rnp, rdp) || rcu_advance_cbs(my_rnp, my_rdp);
	rcu_segcblist_merge(&my_rdp->cblist, &rdp->cblist);
	raw_spin_unlock(&rcu_state.barrier_lock);
	if (!needwake)
		needwake = rcu_advance_cbs(my_rnp, my_rdp);
	rcu_segcblist_disable(&rdp->cblist);
	WARN_ON_ONCE(rcu_segcblist_empty(&my_rdp->cblist) != !rcu_segcblist_n_cbs(&my_rdp->cblist));
	if (qovld_calc > 0) {
		if (rcu_segcblist_n_cbs(&my_rdp->cblist) >= qovld_calc)
			my_rnp->cbovldmask |= my_rdp->grpmask;
		else
			my_rnp->cbovldmask &= ~my_rdp->grpmask;
	}
	raw_spin_unlock_irqrestore(&my_rnp->lock, flags);
	if (needwake)
		rcu_gp_kthread_wake();
	WARN_ONCE(rcu_segcblist_n_cbs(&rdp->cblist) != 0 || !rcu_segcblist_empty(&rdp->cblist),
		  "rcu_cleanup_dead_cpu: Callbacks on offline CPU %d: qlen=%lu, 1stCB=%p\n", cpu,
		  (unsigned long)rcu_segcblist_n_cbs(&rdp->cblist), (void *)rdp->cblist.head);
}

int rcutree_dead_cpu(unsigned int)
{
	rcu_state.n_online_cpus--;
	return 0;
}

} // extern "C"
