// Softirqs, bottom-half control and tasklets.
#pragma once
#include <orvex/types.h>
#include <orvex/atomic.h>
#include <orvex/bitops.h>
#include <orvex/preempt.h>
#include <orvex/spinlock.h> // local_bh_disable, local_bh_enable

enum {
	HI_SOFTIRQ = 0,
	TIMER_SOFTIRQ,
	NET_TX_SOFTIRQ,
	NET_RX_SOFTIRQ,
	BLOCK_SOFTIRQ,
	IRQ_POLL_SOFTIRQ,
	TASKLET_SOFTIRQ,
	SCHED_SOFTIRQ,
	HRTIMER_SOFTIRQ,
	RCU_SOFTIRQ,
	NR_SOFTIRQS
};

struct softirq_action {
	void (*action)(void);
};

// A deferred callback that runs once per scheduling, never on two processors at once.
struct tasklet_struct {
	struct tasklet_struct *next;
	unsigned long state;
	atomic_t count; // disable depth: nonzero means disabled
	bool use_callback;
	union {
		void (*func)(unsigned long data);
		void (*callback)(struct tasklet_struct *t);
	};
	unsigned long data;
};

enum {
	TASKLET_STATE_SCHED, // queued, not yet started
	TASKLET_STATE_RUN,   // running now
};

// A per-processor tasklet list: tail is the address of the last next pointer (of head when
// empty).
struct tasklet_head {
	struct tasklet_struct *head;
	struct tasklet_struct **tail;
};

__BEGIN_DECLS
extern const char *const softirq_to_name[NR_SOFTIRQS];
extern struct softirq_action softirq_vec[NR_SOFTIRQS];
extern struct tasklet_head tasklet_vec;	   // per CPU
extern struct tasklet_head tasklet_hi_vec; // per CPU
extern struct task_struct *ksoftirqd;	   // per CPU

void open_softirq(int nr, void (*action)(void));
void __raise_softirq_irqoff(unsigned int nr);
void raise_softirq_irqoff(unsigned int nr);
void raise_softirq(unsigned int nr);
void do_softirq(void);
void __do_softirq(void);
void softirq_init(void);
int takeover_tasklets(unsigned int cpu);

void _local_bh_enable(void);

void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data);
void tasklet_setup(struct tasklet_struct *t, void (*callback)(struct tasklet_struct *));
void __tasklet_schedule(struct tasklet_struct *t);
void __tasklet_hi_schedule(struct tasklet_struct *t);
void tasklet_kill(struct tasklet_struct *t);
void tasklet_unlock(struct tasklet_struct *t);
void tasklet_unlock_wait(struct tasklet_struct *t);
void tasklet_unlock_spin_wait(struct tasklet_struct *t);
bool tasklet_clear_sched(struct tasklet_struct *t);
__END_DECLS

static __always_inline u16 local_softirq_pending(void) { return this_cpu_read(pcpu_hot.softirq_pending); }
static __always_inline void set_softirq_pending(u16 pending)
{
	this_cpu_write(pcpu_hot.softirq_pending, pending);
}

static inline void tasklet_schedule(struct tasklet_struct *t)
{
	if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		__tasklet_schedule(t);
}
static inline void tasklet_hi_schedule(struct tasklet_struct *t)
{
	if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		__tasklet_hi_schedule(t);
}
static inline void tasklet_disable_nosync(struct tasklet_struct *t)
{
	atomic_inc(&t->count);
	smp_mb__after_atomic();
}
static inline void tasklet_disable(struct tasklet_struct *t)
{
	tasklet_disable_nosync(t);
	tasklet_unlock_wait(t);
	smp_mb();
}
static inline void tasklet_enable(struct tasklet_struct *t)
{
	smp_mb__before_atomic();
	atomic_dec(&t->count);
}
