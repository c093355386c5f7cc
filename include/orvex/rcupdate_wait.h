// Waiting for grace periods: the record a synchronous wait queues as a callback, and the
// wait for one grace period of each of several RCU flavours at once.
#pragma once
#include <orvex/completion.h>
#include <orvex/rcupdate.h>

struct rcu_synchronize {
	struct rcu_head head; // also the node of the synchronize_rcu wait list
	struct completion completion;
};

// A callback-queueing function of some flavour.
typedef void (*call_rcu_func_t)(struct rcu_head *head, rcu_callback_t func);

__BEGIN_DECLS
// The callback that completes the rcu_synchronize holding head.
void wakeme_after_rcu(struct rcu_head *head);
// Waits, sleeping in state, for one grace period of each distinct flavour of crcu_array
// (plain call_rcu left out under checktiny); rs_array holds one record per entry.
void __wait_rcu_gp(bool checktiny, unsigned int state, int n, call_rcu_func_t *crcu_array,
		   struct rcu_synchronize *rs_array);
__END_DECLS
