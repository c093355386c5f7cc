// Grace-period sequence numbers shared by the RCU flavours. The two low bits hold the phase
// (0 idle, 1 a grace period in progress), the upper bits count grace periods; comparisons
// are wrap-safe.
#pragma once
#include <orvex/atomic.h>
#include <orvex/bug.h>
#include <orvex/compiler.h>
#include <orvex/rcu_segcblist.h>
#include <orvex/sched.h>
#include <orvex/wait.h>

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

// rcu_scheduler_active: no second task yet, the scheduler being set up, running.
constexpr int RCU_SCHEDULER_INACTIVE = 0;
constexpr int RCU_SCHEDULER_INIT = 1;
constexpr int RCU_SCHEDULER_RUNNING = 2;

constexpr int RCU_CPU_STALL_TIMEOUT_DEFAULT = 60;	   // seconds
constexpr int RCU_TASK_STALL_TIMEOUT_DEFAULT = 150000; // jiffies: ten minutes

// Exact completion test of a polled cookie against its counter: done when the counter is at
// or after the cookie, or more than 10 below it (it wrapped past the cookie long ago).
static inline bool rcu_seq_done_exact(unsigned long *sp, unsigned long s)
{
	unsigned long cur = READ_ONCE(*sp);

	return rcu_seq_ge(cur, s) || (long)(cur - s) < -10;
}

__BEGIN_DECLS
extern int rcu_scheduler_active;
extern int rcu_expedited;
extern int rcu_normal;
extern int rcu_normal_after_boot;
extern atomic_t rcu_expedited_nesting;
extern bool rcu_boot_ended;
extern int rcu_cpu_stall_suppress;
extern int rcu_cpu_stall_suppress_at_boot;
extern int rcu_cpu_stall_timeout;
extern int rcu_task_stall_timeout;
extern int rcu_task_stall_info_mult;
extern int rcu_normal_wake_from_gp;

int rcu_set_runtime_mode(void);
void rcupdate_announce_bootup_oddness(void);
void do_trace_rcu_torture_read(const char *rcutorturename, struct rcu_head *rhp,
			       unsigned long secs, unsigned long c_old, unsigned long c);
void rcu_test_sync_prims(void);
void rcu_early_boot_tests(void);
// The batched kvfree path learns that the scheduler runs.
void kfree_rcu_scheduler_running(void);
__END_DECLS

// Waits uninterruptibly on wq until cond() holds.
template <typename Cond> static inline void rcu_wait_event(struct wait_queue_head *wq, Cond cond)
{
	struct wait_queue_entry wait;

	if (cond())
		return;
	init_wait_entry(&wait, 0);
	for (;;) {
		prepare_to_wait(wq, &wait, TASK_UNINTERRUPTIBLE);
		if (cond())
			break;
		schedule();
	}
	finish_wait(wq, &wait);
}
