// Tree RCU: waiting for grace periods. synchronize_rcu sleeps on the wait list that the
// grace-period kthread hands over at each grace-period end (or on a queued callback); polled
// cookies let a caller ask later, without blocking, whether a full grace period has passed,
// normal and expedited grace periods both advancing the polled counter; an expedited grace
// period interrupts every CPU still in the kernel instead of waiting for quiescent states to
// come on their own. Lock order: exp_mutex, then exp_wake_mutex; exp_poll_lock innermost.
#define pr_fmt(fmt) "rcu: " fmt

#include "kernel/rcu/tree.h"
#include <orvex/preempt.h>
#include <orvex/bug.h>
#include <orvex/context_tracking.h>
#include <orvex/cpumask.h>
#include <orvex/err.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/kthread.h>
#include <orvex/panic.h>
#include <orvex/percpu.h>
#include <orvex/printk.h>
#include <orvex/rcupdate_wait.h>
#include <orvex/sched.h>
#include <orvex/smp.h>
#include <orvex/timer.h>

static_assert(__builtin_offsetof(struct rcu_head, next) == 0,
	      "a waiter's rcu_head doubles as its llist_node");

extern "C" {

struct kthread_worker *rcu_exp_gp_kworker;

} // extern "C"

namespace {

// The polled hooks, with the root lock taken once rcu_init has run.
bool rcu_init_invoked(void) { return READ_ONCE(rcu_state.n_online_cpus) != 0; }

__no_lock_analysis void rcu_poll_gp_seq_start_unlocked(unsigned long *snap)
{
	struct rcu_node *rnp = rcu_get_root();
	unsigned long flags = 0;

	if (rcu_init_invoked())
		raw_spin_lock_irqsave(&rnp->lock, flags);
	rcu_poll_gp_seq_start(snap);
	if (rcu_init_invoked())
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
}

__no_lock_analysis void rcu_poll_gp_seq_end_unlocked(unsigned long *snap)
{
	struct rcu_node *rnp = rcu_get_root();
	unsigned long flags = 0;

	if (rcu_init_invoked())
		raw_spin_lock_irqsave(&rnp->lock, flags);
	rcu_poll_gp_seq_end(snap);
	if (rcu_init_invoked())
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
}

// The synchronize_rcu wait list.

llist_node *rs_node(struct rcu_synchronize *rs) { return reinterpret_cast<llist_node *>(&rs->head); }

bool rcu_sr_is_wait_head(struct rcu_state *rsp, llist_node *node)
{
	auto *first = &rsp->srs_wait_nodes[0];
	auto *last = &rsp->srs_wait_nodes[SR_NORMAL_GP_WAIT_HEAD_MAX - 1];
	auto *sr = container_of(node, struct sr_wait_node, node);
	return sr >= first && sr <= last;
}

llist_node *rcu_sr_get_wait_head(struct rcu_state *rsp)
{
	for (auto &sr : rsp->srs_wait_nodes) {
		int old = 0;
		if (atomic_try_cmpxchg_acquire(&sr.inuse, &old, 1))
			return &sr.node;
	}
	return nullptr;
}

void rcu_sr_put_wait_head(llist_node *node)
{
	atomic_set_release(&container_of(node, struct sr_wait_node, node)->inuse, 0);
}

// The waiter may return, and its record go, as soon as it is completed.
void rcu_sr_normal_complete(llist_node *node)
{
	auto *rs = container_of(reinterpret_cast<struct rcu_head *>(node), struct rcu_synchronize, head);
	complete(&rs->completion);
}

void synchronize_rcu_normal(void)
{
	struct rcu_synchronize rs;

	if (!READ_ONCE(rcu_normal_wake_from_gp)) {
		call_rcu_func_t crcu = call_rcu_hurry;
		__wait_rcu_gp(false, TASK_UNINTERRUPTIBLE, 1, &crcu, &rs);
		return;
	}
	init_completion(&rs.completion);
	llist_add(rs_node(&rs), &rcu_state.srs_next);
	(void)start_poll_synchronize_rcu();
	wait_for_completion(&rs.completion);
}

__no_lock_analysis void start_poll_synchronize_rcu_common(void)
{
	unsigned long flags;
	bool needwake = false;

	local_irq_save(flags);
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	struct rcu_node *rnp = rdp->mynode;
	if (rnp) {
		raw_spin_lock(&rnp->lock);
		smp_mb();
		needwake = rcu_start_this_gp(rnp, rdp, rcu_seq_snap(&rcu_state.gp_seq));
		raw_spin_unlock(&rnp->lock);
	}
	local_irq_restore(flags);
	if (needwake)
		rcu_gp_kthread_wake();
}

// Expedited grace periods.

unsigned long rcu_exp_gp_seq_snap(void)
{
	smp_mb();
	unsigned long s = rcu_seq_snap(&rcu_state.expedited_sequence);
	smp_mb();
	return s;
}

bool sync_exp_work_done(unsigned long s)
{
	if (rcu_seq_done(&rcu_state.expedited_sequence, s)) {
		smp_mb();
		return true;
	}
	return false;
}

struct wait_queue_head *exp_wq_of(struct rcu_node *rnp, unsigned long s)
{
	return &rnp->exp_wq[rcu_seq_ctr(s) & 0x3];
}

// Whether the node and its subtree reported for the current expedited grace period.
bool sync_rcu_exp_done(struct rcu_node *rnp) __requires_lock(rnp->lock)
{
	return !READ_ONCE(rnp->exp_tasks) && READ_ONCE(rnp->expmask) == 0;
}

bool sync_rcu_exp_done_unlocked(struct rcu_node *rnp)
{
	raw_spin_irqsave_guard guard(&rnp->lock);
	return sync_rcu_exp_done(rnp);
}

// Clears mask at rnp (locked) and climbs while nodes complete; releases the lock. At the
// root, wakes the driver waiting for the grace period when asked.
__no_lock_analysis void __rcu_report_exp_rnp(struct rcu_node *rnp, bool wake, unsigned long flags)
{
	for (;;) {
		if (!sync_rcu_exp_done(rnp)) {
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
			return;
		}
		if (!rnp->parent) {
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
			if (wake) {
				smp_mb();
				swake_up_one(&rcu_state.expedited_wq);
			}
			return;
		}
		unsigned long mask = rnp->grpmask;
		raw_spin_unlock(&rnp->lock);
		rnp = rnp->parent;
		raw_spin_lock(&rnp->lock);
		WARN_ON_ONCE(!(rnp->expmask & mask));
		WRITE_ONCE(rnp->expmask, rnp->expmask & ~mask);
	}
}

__no_lock_analysis void rcu_report_exp_cpu_mult(struct rcu_node *rnp, unsigned long mask, bool wake)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&rnp->lock, flags);
	if (!(rnp->expmask & mask)) {
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		return;
	}
	WARN_ON_ONCE(!rcu_is_leaf_node(rnp));
	WRITE_ONCE(rnp->expmask, rnp->expmask & ~mask);
	__rcu_report_exp_rnp(rnp, wake, flags);
}

// Takes in CPUs that came online since the last expedited grace period: a leaf that gains
// its first CPU is added to its ancestors up to one that already had children.
__no_lock_analysis void sync_exp_reset_tree_hotplug(void)
{
	int ncpus = smp_load_acquire(&rcu_state.ncpus);
	unsigned long flags;
	struct rcu_node *rnp;

	if (ncpus == rcu_state.ncpus_snap)
		return;
	rcu_state.ncpus_snap = ncpus;
	rcu_for_each_leaf_node(rnp) {
		raw_spin_lock_irqsave(&rnp->lock, flags);
		if (rnp->expmaskinit == rnp->expmaskinitnext) {
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
			continue;
		}
		unsigned long oldmask = rnp->expmaskinit;
		rnp->expmaskinit = rnp->expmaskinitnext;
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		if (oldmask)
			continue;
		unsigned long mask = rnp->grpmask;
		for (struct rcu_node *up = rnp->parent; up; up = up->parent) {
			raw_spin_lock_irqsave(&up->lock, flags);
			bool done = up->expmaskinit != 0;
			up->expmaskinit |= mask;
			raw_spin_unlock_irqrestore(&up->lock, flags);
			if (done)
				break;
			mask = up->grpmask;
		}
	}
}

void sync_exp_reset_tree(void)
{
	struct rcu_node *rnp;

	sync_exp_reset_tree_hotplug();
	rcu_for_each_node_breadth_first(rnp) {
		raw_spin_irqsave_guard guard(&rnp->lock);
		WARN_ON_ONCE(rnp->expmask);
		WRITE_ONCE(rnp->expmask, rnp->expmaskinit);
	}
}

// The CPU passed through an extended quiescent state since snap was taken.
bool rcu_watching_snap_stopped_since(struct rcu_data *rdp, int snap)
{
	if (WARN_ON_ONCE(!(snap & CT_RCU_WATCHING)))
		return true;
	int cur = __atomic_load_n(&per_cpu_ptr(&context_tracking, rdp->cpu)->state, __ATOMIC_ACQUIRE);
	return snap != (cur & ~CT_STATE_MASK);
}

// Finds the CPUs of one leaf that may be in a reader: idle, user-mode, offline and the
// running CPU are quiescent; the others are interrupted and report by themselves.
__no_lock_analysis void __sync_rcu_exp_select_node_cpus(struct rcu_node *rnp)
{
	unsigned long mask_ofl_test = 0, mask_ofl_ipi, flags;
	int cpu;

	raw_spin_lock_irqsave(&rnp->lock, flags);
	WARN_ON_ONCE(!rcu_is_leaf_node(rnp));
	for_each_leaf_node_possible_cpu(rnp, cpu) {
		struct rcu_data *rdp = per_cpu_ptr(&rcu_data, (unsigned int)cpu);
		unsigned long mask = rdp->grpmask;
		if (!(rnp->expmask & mask))
			continue;
		if ((int)smp_processor_id() == cpu || !(rnp->qsmaskinitnext & mask)) {
			mask_ofl_test |= mask;
			continue;
		}
		int snap = __atomic_load_n(&per_cpu_ptr(&context_tracking, (unsigned int)cpu)->state,
					   __ATOMIC_ACQUIRE);
		if (!(snap & CT_RCU_WATCHING))
			mask_ofl_test |= mask;
		else
			rdp->exp_watching_snap = snap & ~CT_STATE_MASK;
	}
	mask_ofl_ipi = rnp->expmask & ~mask_ofl_test;
	raw_spin_unlock_irqrestore(&rnp->lock, flags);

	for_each_leaf_node_possible_cpu(rnp, cpu) {
		struct rcu_data *rdp = per_cpu_ptr(&rcu_data, (unsigned int)cpu);
		unsigned long mask = rdp->grpmask;
		if (!(mask_ofl_ipi & mask))
			continue;
		for (;;) {
			if (rcu_watching_snap_stopped_since(rdp, rdp->exp_watching_snap) ||
			    (int)smp_processor_id() == cpu) {
				mask_ofl_test |= mask;
				break;
			}
			if (!smp_call_function_single(cpu, rcu_exp_handler, nullptr, 0))
				break; // the CPU reports by itself
			// Lost a race with hot-plug: retry while the CPU is online and still wanted.
			raw_spin_lock_irqsave(&rnp->lock, flags);
			if ((rnp->qsmaskinitnext & mask) && (rnp->expmask & mask)) {
				raw_spin_unlock_irqrestore(&rnp->lock, flags);
				schedule_timeout_idle(1);
				continue;
			}
			if (rnp->expmask & mask)
				mask_ofl_test |= mask;
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
			break;
		}
	}
	if (mask_ofl_test)
		rcu_report_exp_cpu_mult(rnp, mask_ofl_test, false);
}

void sync_rcu_exp_select_node_cpus(struct kthread_work *wp)
{
	struct rcu_exp_work *rewp = container_of(wp, struct rcu_exp_work, rew_work);
	__sync_rcu_exp_select_node_cpus(container_of(rewp, struct rcu_node, rew));
}

void sync_rcu_exp_select_cpus(void)
{
	struct rcu_node *rnp;

	sync_exp_reset_tree();
	rcu_for_each_leaf_node(rnp) {
		rnp->exp_need_flush = false;
		if (!READ_ONCE(rnp->expmask))
			continue;
		if (!READ_ONCE(rnp->exp_kworker) ||
		    READ_ONCE(rcu_scheduler_active) != RCU_SCHEDULER_RUNNING ||
		    rnp == &rcu_state.node[rcu_num_nodes - 1]) {
			__sync_rcu_exp_select_node_cpus(rnp);
			continue;
		}
		kthread_init_work(&rnp->rew.rew_work, sync_rcu_exp_select_node_cpus);
		kthread_queue_work(rnp->exp_kworker, &rnp->rew.rew_work);
		rnp->exp_need_flush = true;
	}
	rcu_for_each_leaf_node(rnp)
		if (rnp->exp_need_flush)
			kthread_flush_work(&rnp->rew.rew_work);
}

void synchronize_rcu_expedited_wait(void)
{
	struct rcu_node *root = rcu_get_root();
	unsigned long start = jiffies;
	long t = (long)rcu_exp_jiffies_till_stall_check();

	for (;;) {
		long left = rcu_swait_event(&rcu_state.expedited_wq,
					    [root] { return sync_rcu_exp_done_unlocked(root); }, t,
					    TASK_UNINTERRUPTIBLE);
		if (left > 0 || sync_rcu_exp_done_unlocked(root))
			return;
		WARN_ON(left < 0);
		if (READ_ONCE(rcu_cpu_stall_suppress) ||
		    (READ_ONCE(rcu_cpu_stall_suppress_at_boot) && !rcu_inkernel_boot_has_ended()))
			continue;
		synchronize_rcu_expedited_stall(start, jiffies);
		t = 3 * (long)rcu_exp_jiffies_till_stall_check() + 3;
	}
}

// Ends the grace period s belongs to and wakes everyone waiting for it at any node.
void rcu_exp_wait_wake(unsigned long s)
{
	struct rcu_node *rnp;

	synchronize_rcu_expedited_wait();
	mutex_lock(&rcu_state.exp_wake_mutex);
	rcu_poll_gp_seq_end_unlocked(&rcu_state.gp_seq_polled_exp_snap);
	rcu_seq_end(&rcu_state.expedited_sequence);
	smp_mb();
	rcu_for_each_node_breadth_first(rnp) {
		if (rcu_seq_lt(READ_ONCE(rnp->exp_seq_rq), s)) {
			spin_guard guard(&rnp->exp_lock);
			if (rcu_seq_lt(rnp->exp_seq_rq, s))
				WRITE_ONCE(rnp->exp_seq_rq, s);
		}
		smp_mb();
		wake_up_all(exp_wq_of(rnp, s));
	}
	mutex_unlock(&rcu_state.exp_wake_mutex);
}

void wait_rcu_exp_gp(struct kthread_work *wp)
{
	unsigned long s = container_of(wp, struct rcu_exp_work, rew_work)->rew_s;

	sync_rcu_exp_select_cpus();
	rcu_exp_wait_wake(s);
}

// Funnels callers wanting the grace period s up the tree: the first drives it and returns
// false holding exp_mutex; the others wait at the first node already asked and return true.
__no_lock_analysis bool exp_funnel_lock(unsigned long s)
{
	struct rcu_node *rnp = raw_cpu_ptr(&rcu_data)->mynode;
	struct rcu_node *root = rcu_get_root();

	if (!(rcu_seq_lt(READ_ONCE(rnp->exp_seq_rq), s) &&
	      (rnp == root || rcu_seq_lt(READ_ONCE(root->exp_seq_rq), s)) &&
	      mutex_trylock(&rcu_state.exp_mutex))) {
		for (; rnp; rnp = rnp->parent) {
			if (sync_exp_work_done(s))
				return true;
			spin_lock(&rnp->exp_lock);
			if (rcu_seq_ge(rnp->exp_seq_rq, s)) {
				spin_unlock(&rnp->exp_lock);
				rcu_wait_event(exp_wq_of(rnp, s), [s] { return sync_exp_work_done(s); });
				return true;
			}
			WRITE_ONCE(rnp->exp_seq_rq, s);
			spin_unlock(&rnp->exp_lock);
		}
		mutex_lock(&rcu_state.exp_mutex);
	}
	if (sync_exp_work_done(s)) {
		mutex_unlock(&rcu_state.exp_mutex);
		return true;
	}
	rcu_seq_start(&rcu_state.expedited_sequence);
	rcu_poll_gp_seq_start_unlocked(&rcu_state.gp_seq_polled_exp_snap);
	return false;
}

} // namespace

extern "C" {

// Polled counter: whichever grace period started it ends it; an overlapping one leaves it.
void rcu_poll_gp_seq_start(unsigned long *snap)
{
	if (!rcu_seq_state(rcu_state.gp_seq_polled))
		rcu_seq_start(&rcu_state.gp_seq_polled);
	*snap = rcu_state.gp_seq_polled;
}

void rcu_poll_gp_seq_end(unsigned long *snap)
{
	if (*snap && *snap == rcu_state.gp_seq_polled) {
		rcu_seq_end(&rcu_state.gp_seq_polled);
		rcu_state.gp_seq_polled_snap = 0;
		rcu_state.gp_seq_polled_exp_snap = 0;
	} else {
		*snap = 0;
	}
}

// At grace-period start, root locked: a separator goes in front of the waiters queued so far.
bool rcu_sr_normal_gp_init(struct rcu_state *rsp)
{
	llist_node *first = READ_ONCE(rsp->srs_next.first);

	if (!first || rcu_sr_is_wait_head(rsp, first))
		return true;
	llist_node *wait_head = rcu_sr_get_wait_head(rsp);
	if (!wait_head)
		return false;
	llist_add(wait_head, &rsp->srs_next);
	WARN_ON_ONCE(rsp->srs_wait_tail);
	rsp->srs_wait_tail = wait_head;
	return true;
}

// At grace-period end: the first waiters behind this grace period's separator are woken
// here, the rest by the clean-up work.
void rcu_sr_normal_gp_cleanup(struct rcu_state *rsp)
{
	llist_node *wait_tail = rsp->srs_wait_tail;

	if (!wait_tail)
		return;
	rsp->srs_wait_tail = nullptr;
	WARN_ON_ONCE(!rcu_sr_is_wait_head(rsp, wait_tail));

	int done = 0;
	for (llist_node *rcu = wait_tail->next; rcu && done < SR_MAX_USERS_WAKE_FROM_GP;) {
		if (rcu_sr_is_wait_head(rsp, rcu))
			break;
		llist_node *next = rcu->next;
		WRITE_ONCE(wait_tail->next, next);
		rcu_sr_normal_complete(rcu);
		done++;
		rcu = next;
	}

	llist_node *rest = wait_tail->next;
	if (rest && !rest->next && rcu_sr_is_wait_head(rsp, rest) &&
	    !atomic_read_acquire(&rsp->srs_cleanups_pending)) {
		rcu_sr_put_wait_head(rest);
		WRITE_ONCE(wait_tail->next, (llist_node *)nullptr);
	}
	smp_store_release(&rsp->srs_done_tail, wait_tail);
	if (wait_tail->next) {
		atomic_inc(&rsp->srs_cleanups_pending);
		if (!queue_work(sync_wq, &rsp->srs_cleanup_work))
			atomic_dec(&rsp->srs_cleanups_pending);
	}
}

void rcu_sr_normal_gp_cleanup_work(struct work_struct *work)
{
	struct rcu_state *rsp = container_of(work, struct rcu_state, srs_cleanup_work);
	llist_node *done = smp_load_acquire(&rsp->srs_done_tail);

	if (WARN_ON_ONCE(!done))
		return;
	WARN_ON_ONCE(!rcu_sr_is_wait_head(rsp, done));
	llist_node *head = done->next;
	WRITE_ONCE(done->next, (llist_node *)nullptr);
	for (llist_node *rcu = head, *next; rcu; rcu = next) {
		next = rcu->next;
		if (rcu_sr_is_wait_head(rsp, rcu))
			rcu_sr_put_wait_head(rcu);
		else
			rcu_sr_normal_complete(rcu);
	}
	atomic_dec_return_release(&rsp->srs_cleanups_pending);
}

void synchronize_rcu(void)
{
	unsigned long flags;

	if (READ_ONCE(rcu_scheduler_active) == RCU_SCHEDULER_INACTIVE) {
		// One CPU, nothing else runs: the call itself is a grace period.
		rcu_poll_gp_seq_start_unlocked(&rcu_state.gp_seq_polled_snap);
		rcu_poll_gp_seq_end_unlocked(&rcu_state.gp_seq_polled_snap);
		local_irq_save(flags);
		WARN_ON_ONCE(num_online_cpus() > 1);
		rcu_state.gp_seq += 1UL << RCU_SEQ_CTR_SHIFT;
		for (struct rcu_node *rnp = this_cpu_ptr(&rcu_data)->mynode; rnp; rnp = rnp->parent)
			rnp->gp_seq_needed = rnp->gp_seq = rcu_state.gp_seq;
		local_irq_restore(flags);
		return;
	}
	if (rcu_gp_is_expedited())
		synchronize_rcu_expedited();
	else
		synchronize_rcu_normal();
}

unsigned long get_state_synchronize_rcu(void)
{
	smp_mb();
	unsigned long s = rcu_seq_snap(&rcu_state.gp_seq_polled);
	smp_mb();
	return s;
}

unsigned long start_poll_synchronize_rcu(void)
{
	unsigned long s = get_state_synchronize_rcu();

	start_poll_synchronize_rcu_common();
	return s;
}

bool poll_state_synchronize_rcu(unsigned long oldstate)
{
	if (oldstate == RCU_POLL_STATE_DONE || rcu_seq_done_exact(&rcu_state.gp_seq_polled, oldstate)) {
		smp_mb();
		return true;
	}
	return false;
}

void cond_synchronize_rcu(unsigned long oldstate)
{
	if (!poll_state_synchronize_rcu(oldstate))
		synchronize_rcu();
}

void cond_synchronize_rcu_expedited(unsigned long oldstate)
{
	if (!poll_state_synchronize_rcu(oldstate))
		synchronize_rcu_expedited();
}

void get_state_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp)
{
	smp_mb();
	rgosp->rgos_norm = rcu_seq_snap(&rcu_state.gp_seq);
	smp_mb();
	rgosp->rgos_exp = rcu_seq_snap(&rcu_state.expedited_sequence);
	smp_mb();
}

void get_completed_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp)
{
	rgosp->rgos_norm = RCU_POLL_STATE_DONE;
	rgosp->rgos_exp = RCU_POLL_STATE_DONE;
}

void start_poll_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp)
{
	get_state_synchronize_rcu_full(rgosp);
	start_poll_synchronize_rcu_common();
}

bool poll_state_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp)
{
	smp_mb();
	if (rgosp->rgos_norm == RCU_POLL_STATE_DONE ||
	    rcu_seq_done_exact(&rcu_get_root()->gp_seq, rgosp->rgos_norm) ||
	    rgosp->rgos_exp == RCU_POLL_STATE_DONE ||
	    rcu_seq_done_exact(&rcu_state.expedited_sequence, rgosp->rgos_exp)) {
		smp_mb();
		return true;
	}
	return false;
}

void cond_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp)
{
	if (!poll_state_synchronize_rcu_full(rgosp))
		synchronize_rcu();
}

void cond_synchronize_rcu_expedited_full(struct rcu_gp_oldstate *rgosp)
{
	if (!poll_state_synchronize_rcu_full(rgosp))
		synchronize_rcu_expedited();
}

// exp_mutex is taken by the funnel and released here.
__no_lock_analysis void synchronize_rcu_expedited(void)
{
	unsigned long flags;

	if (READ_ONCE(rcu_scheduler_active) == RCU_SCHEDULER_INACTIVE) {
		rcu_poll_gp_seq_start_unlocked(&rcu_state.gp_seq_polled_exp_snap);
		rcu_poll_gp_seq_end_unlocked(&rcu_state.gp_seq_polled_exp_snap);
		local_irq_save(flags);
		WARN_ON_ONCE(num_online_cpus() > 1);
		rcu_state.expedited_sequence += 1UL << RCU_SEQ_CTR_SHIFT;
		local_irq_restore(flags);
		return;
	}
	if (rcu_gp_is_normal()) {
		synchronize_rcu_normal();
		return;
	}

	unsigned long s = rcu_exp_gp_seq_snap();
	if (exp_funnel_lock(s))
		return;

	struct rcu_exp_work rew;
	bool queued = false;
	if (READ_ONCE(rcu_scheduler_active) == RCU_SCHEDULER_INIT || !READ_ONCE(rcu_exp_gp_kworker)) {
		sync_rcu_exp_select_cpus();
		rcu_exp_wait_wake(s);
	} else {
		rew.rew_s = s;
		kthread_init_work(&rew.rew_work, wait_rcu_exp_gp);
		kthread_queue_work(rcu_exp_gp_kworker, &rew.rew_work);
		queued = true;
	}
	rcu_wait_event(exp_wq_of(rcu_get_root(), s), [s] { return sync_exp_work_done(s); });
	// The worker may still be finishing the item that lives on this stack.
	if (queued)
		kthread_flush_work(&rew.rew_work);
	smp_mb();
	mutex_unlock(&rcu_state.exp_mutex);
}

unsigned long start_poll_synchronize_rcu_expedited(void)
{
	unsigned long s = get_state_synchronize_rcu();
	unsigned long flags;

	if (!rcu_init_invoked())
		return s;
	struct rcu_node *rnp = this_cpu_ptr(&rcu_data)->mynode;
	raw_spin_lock_irqsave(&rnp->exp_poll_lock, flags);
	if (!poll_state_synchronize_rcu(s)) {
		rnp->exp_seq_poll_rq = s;
		queue_work(rcu_gp_wq, &rnp->exp_poll_wq);
	}
	raw_spin_unlock_irqrestore(&rnp->exp_poll_lock, flags);
	return s;
}

void start_poll_synchronize_rcu_expedited_full(struct rcu_gp_oldstate *rgosp)
{
	get_state_synchronize_rcu_full(rgosp);
	(void)start_poll_synchronize_rcu_expedited();
}

void sync_rcu_do_polled_gp(struct work_struct *wp)
{
	struct rcu_node *rnp = container_of(wp, struct rcu_node, exp_poll_wq);
	unsigned long s;

	{
		raw_spin_irqsave_guard guard(&rnp->exp_poll_lock);
		s = rnp->exp_seq_poll_rq;
		rnp->exp_seq_poll_rq = RCU_POLL_STATE_DONE;
	}
	if (s == RCU_POLL_STATE_DONE)
		return;
	for (int i = 0; !poll_state_synchronize_rcu(s); i++) {
		synchronize_rcu_expedited();
		if (i == 10 || i == 20)
			pr_info("%s: i = %d s = %lx gp_seq_polled = %lx\n", "sync_rcu_do_polled_gp", i, s,
				READ_ONCE(rcu_state.gp_seq_polled));
	}
	raw_spin_irqsave_guard guard(&rnp->exp_poll_lock);
	if (poll_state_synchronize_rcu(rnp->exp_seq_poll_rq))
		rnp->exp_seq_poll_rq = RCU_POLL_STATE_DONE;
}

// Runs on a CPU an expedited grace period waits for, interrupts off.
void rcu_exp_handler(void *)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	struct rcu_node *rnp = rdp->mynode;

	if (!(READ_ONCE(rnp->expmask) & rdp->grpmask) || READ_ONCE(rdp->cpu_no_qs.b.exp))
		return;
	if (rcu_is_cpu_rrupt_from_idle()) {
		rcu_report_exp_rdp(rdp);
		return;
	}
	// In the kernel: the next quiescent state reports.
	WRITE_ONCE(rdp->cpu_no_qs.b.exp, (u8)true);
	__atomic_store_n(&rdp->rcu_urgent_qs, true, __ATOMIC_RELEASE);
	set_tsk_thread_flag(get_current(), TIF_NEED_RESCHED);
	set_preempt_need_resched();
}

void rcu_report_exp_rdp(struct rcu_data *rdp)
{
	WRITE_ONCE(rdp->cpu_no_qs.b.exp, (u8)false);
	rcu_report_exp_cpu_mult(rdp->mynode, rdp->grpmask, true);
}

void rcu_spawn_exp_par_gp_kworker(struct rcu_node *rnp)
{
	if (!rnp)
		return;
	mutex_lock(&rnp->kthread_mutex);
	if (!rnp->exp_kworker) {
		int index = (int)(rnp - rcu_get_root());
		struct kthread_worker *w = kthread_create_worker(0, "rcu_exp_par_gp_kthread_worker/%d", index);
		if (IS_ERR_OR_NULL(w))
			pr_err("Failed to create par gp kworker on %d/%d\n", rnp->grplo, rnp->grphi);
		else
			WRITE_ONCE(rnp->exp_kworker, w);
	}
	mutex_unlock(&rnp->kthread_mutex);
}

void rcu_spawn_exp_gp_kworker(void)
{
	const char *name = "rcu_exp_gp_kthread_worker";
	struct kthread_worker *w = kthread_create_worker(0, "%s", name);

	if (IS_ERR_OR_NULL(w)) {
		pr_err("Failed to create %s!\n", name);
		return;
	}
	WRITE_ONCE(rcu_exp_gp_kworker, w);
}

} // extern "C"
