// The RCU-sync state machine. The first writer waits one grace period; writers coming while
// the record is busy do not wait unless that first grace period is still running; the last
// writer leaving queues one callback, and writers that come and go meanwhile cost exactly one
// more grace period (GP_REPLAY). All state changes are made under the gp_wait lock.
#include "kernel/rcu/rcu.h"
#include <orvex/bug.h>
#include <orvex/kernel.h>
#include <orvex/rcu_sync.h>
#include <orvex/string.h>

extern "C" {

void rcu_sync_init(struct rcu_sync *rsp)
{
	memset(rsp, 0, sizeof(*rsp));
	init_waitqueue_head(&rsp->gp_wait);
}

__no_lock_analysis void rcu_sync_func(struct rcu_head *rhp)
{
	struct rcu_sync *rsp = container_of(rhp, struct rcu_sync, cb_head);
	unsigned long flags;

	WARN_ON_ONCE(READ_ONCE(rsp->gp_state) == GP_IDLE);
	WARN_ON_ONCE(READ_ONCE(rsp->gp_state) == GP_PASSED);

	spin_lock_irqsave(&rsp->gp_wait.lock, flags);
	if (rsp->gp_count) {
		// Writers are active: readers stay on the slow path.
		WRITE_ONCE(rsp->gp_state, GP_PASSED);
		__wake_up_locked(&rsp->gp_wait, TASK_NORMAL, 1);
	} else if (rsp->gp_state == GP_REPLAY) {
		// A writer came and went during the last grace period: one more.
		WRITE_ONCE(rsp->gp_state, GP_EXIT);
		call_rcu(&rsp->cb_head, rcu_sync_func);
	} else {
		// A grace period passed since the last exit: the fast path is safe again.
		WRITE_ONCE(rsp->gp_state, GP_IDLE);
	}
	spin_unlock_irqrestore(&rsp->gp_wait.lock, flags);
}

void rcu_sync_enter(struct rcu_sync *rsp)
{
	int gp_state;

	{
		spin_irqsave_guard guard(&rsp->gp_wait.lock);
		gp_state = rsp->gp_state;
		if (gp_state == GP_IDLE) {
			WRITE_ONCE(rsp->gp_state, GP_ENTER);
			WARN_ON_ONCE(rsp->gp_count);
		}
		rsp->gp_count++;
	}
	if (gp_state == GP_IDLE) {
		synchronize_rcu();
		rcu_sync_func(&rsp->cb_head);
		return;
	}
	rcu_wait_event(&rsp->gp_wait, [rsp] { return READ_ONCE(rsp->gp_state) >= GP_PASSED; });
}

void rcu_sync_exit(struct rcu_sync *rsp)
{
	bool idle = READ_ONCE(rsp->gp_state) == GP_IDLE;

	WARN_ON_ONCE(idle);
	spin_irqsave_guard guard(&rsp->gp_wait.lock);
	// Unbalanced: the record is left as it is (a count below zero would let later writers
	// leave without a grace period); warned about once, with the idle case above.
	if (!rsp->gp_count) {
		WARN_ON_ONCE(!idle);
		return;
	}
	if (--rsp->gp_count)
		return;
	if (rsp->gp_state == GP_PASSED) {
		WRITE_ONCE(rsp->gp_state, GP_EXIT);
		call_rcu(&rsp->cb_head, rcu_sync_func);
	} else if (rsp->gp_state == GP_EXIT) {
		WRITE_ONCE(rsp->gp_state, GP_REPLAY);
	}
}

void rcu_sync_dtor(struct rcu_sync *rsp)
{
	int gp_state;

	WARN_ON_ONCE(READ_ONCE(rsp->gp_state) == GP_PASSED);
	{
		spin_irqsave_guard guard(&rsp->gp_wait.lock);
		WARN_ON_ONCE(rsp->gp_count);
		if (rsp->gp_state == GP_REPLAY)
			WRITE_ONCE(rsp->gp_state, GP_EXIT);
		gp_state = rsp->gp_state;
	}
	if (gp_state != GP_IDLE) {
		rcu_barrier();
		WARN_ON_ONCE(READ_ONCE(rsp->gp_state) != GP_IDLE);
	}
}

} // extern "C"
