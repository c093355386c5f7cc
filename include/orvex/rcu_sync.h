// RCU-sync: readers take a fast path while no writer is around; writers switch them to a
// slow path, with a grace period between every switch so that no reader is still on the old
// path when the switch is relied upon.
#pragma once
#include <orvex/rcupdate.h>
#include <orvex/wait.h>

// gp_state
enum { GP_IDLE = 0, GP_ENTER, GP_PASSED, GP_EXIT, GP_REPLAY };

struct rcu_sync {
	int gp_state;		      // under gp_wait.lock; read without it by readers
	int gp_count;		      // writers between enter and exit
	struct wait_queue_head gp_wait; // writers waiting for the first grace period
	struct rcu_head cb_head;      // at most one callback queued at a time
};

#define __RCU_SYNC_INITIALIZER(name) { GP_IDLE, 0, __WAIT_QUEUE_HEAD_INITIALIZER((name).gp_wait), { nullptr, nullptr } }

__BEGIN_DECLS
void rcu_sync_init(struct rcu_sync *rsp);
// Returns once every later reader takes the slow path; may sleep.
void rcu_sync_enter(struct rcu_sync *rsp);
// Ends one rcu_sync_enter; does not sleep; interrupts enabled.
void rcu_sync_exit(struct rcu_sync *rsp);
void rcu_sync_func(struct rcu_head *rhp);
// Before the record is freed: waits until any queued callback has run.
void rcu_sync_dtor(struct rcu_sync *rsp);
__END_DECLS

// Readers finish their fast-path step without sleeping once they saw the record idle.
static inline bool rcu_sync_is_idle(struct rcu_sync *rsp) { return !READ_ONCE(rsp->gp_state); }
