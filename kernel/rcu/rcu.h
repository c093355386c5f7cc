// Grace-period sequence numbers shared by the RCU flavours. The two low bits hold the phase
// (0 idle, 1 a grace period in progress), the upper bits count grace periods; comparisons
// are wrap-safe.
#pragma once
#include <orvex/atomic.h>
#include <orvex/bug.h>
#include <orvex/compiler.h>
#include <orvex/rcu_segcblist.h>

constexpr int RCU_SEQ_CTR_SHIFT = 2;
constexpr unsigned long RCU_SEQ_STATE_MASK = (1UL << RCU_SEQ_CTR_SHIFT) - 1;

static inline unsigned long rcu_seq_ctr(unsigned long s) { return s >> RCU_SEQ_CTR_SHIFT; }
static inline int rcu_seq_state(unsigned long s) { return (int)(s & RCU_SEQ_STATE_MASK); }

// The first value that proves a whole grace period has passed since s was read: the end of
// the next grace period from idle, of the one after the current from in-progress.
static inline unsigned long rcu_seq_snap_value(unsigned long s)
{
	return (s + 2 * RCU_SEQ_STATE_MASK + 1) & ~RCU_SEQ_STATE_MASK;
}
// The end value of the grace period in progress at s.
static inline unsigned long rcu_seq_endval(unsigned long s) { return (s | RCU_SEQ_STATE_MASK) + 1; }

static inline bool rcu_seq_done_value(unsigned long cur, unsigned long s) { return rcu_seq_ge(cur, s); }

static inline unsigned long rcu_seq_current(unsigned long *sp) { return READ_ONCE(*sp); }

static inline unsigned long rcu_seq_snap(unsigned long *sp)
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	return rcu_seq_snap_value(READ_ONCE(*sp));
}

static inline bool rcu_seq_done(unsigned long *sp, unsigned long s)
{
	return rcu_seq_done_value(READ_ONCE(*sp), s);
}

// Starts a grace period (or barrier) at *sp: idle becomes in progress.
static inline void rcu_seq_start(unsigned long *sp)
{
	WRITE_ONCE(*sp, *sp + 1);
	smp_mb();
	WARN_ON_ONCE(rcu_seq_state(*sp) != 1);
}

// Ends the one in progress: the counter moves on and the phase returns to idle.
static inline void rcu_seq_end(unsigned long *sp)
{
	smp_mb();
	WARN_ON_ONCE(!rcu_seq_state(*sp));
	WRITE_ONCE(*sp, rcu_seq_endval(*sp));
}
