// The scheduler's own view: the per-processor run queue, the class operation table and the
// locking and queueing helpers shared by the core and the classes.
#pragma once
#include <orvex/atomic.h>
#include <orvex/cpumask.h>
#include <orvex/kernel.h>
#include <orvex/panic.h>
#include <orvex/list.h>
#include <orvex/llist.h>
#include <orvex/irq_work.h>
#include <orvex/plist.h>
#include <orvex/rcupdate.h>
#include <orvex/stop_machine.h>
#include <orvex/smp.h>
#include "kernel/sched/cpupri.h"
#include <orvex/percpu.h>
#include <orvex/sched.h>
#include <orvex/spinlock.h>
#include <asm/irqflags.h>
#include <asm/percpu.h>

struct rq;
struct rq_flags;
struct sched_domain;

// A change of a task's allowed processors.
struct affinity_context {
	const struct cpumask *new_mask;
	struct cpumask *user_mask;
	unsigned int flags;
};
constexpr unsigned int SCA_CHECK = 0x01;
constexpr unsigned int SCA_MIGRATE_DISABLE = 0x02;
constexpr unsigned int SCA_MIGRATE_ENABLE = 0x04;
constexpr unsigned int SCA_USER = 0x08;
struct load_weight;

// Queue flags of enqueue_task/dequeue_task.
constexpr int DEQUEUE_SLEEP = 0x001;
constexpr int DEQUEUE_SAVE = 0x002;
constexpr int DEQUEUE_MOVE = 0x004;
constexpr int DEQUEUE_NOCLOCK = 0x008;
constexpr int DEQUEUE_SPECIAL = 0x010;
constexpr int DEQUEUE_DELAYED = 0x200;
constexpr int ENQUEUE_WAKEUP = 0x001;
constexpr int ENQUEUE_RESTORE = 0x002;
constexpr int ENQUEUE_MOVE = 0x004;
constexpr int ENQUEUE_NOCLOCK = 0x008;
constexpr int ENQUEUE_HEAD = 0x010;
constexpr int ENQUEUE_REPLENISH = 0x020;
constexpr int ENQUEUE_MIGRATED = 0x040;
constexpr int ENQUEUE_INITIAL = 0x080;
constexpr int ENQUEUE_DELAYED = 0x200;
constexpr int ENQUEUE_RQ_SELECTED = 0x400;

// Wake flags.
constexpr int WF_EXEC = 0x02;
constexpr int WF_FORK = 0x04;
constexpr int WF_TTWU = 0x08;
constexpr int WF_SYNC = 0x10;
constexpr int WF_MIGRATED = 0x20;
constexpr int WF_CURRENT_CPU = 0x40;
constexpr int WF_RQ_SELECTED = 0x80;

// Run-queue clock update state.
constexpr unsigned int RQCF_REQ_SKIP = 0x1;
constexpr unsigned int RQCF_ACT_SKIP = 0x2;
constexpr unsigned int RQCF_UPDATED = 0x4;

// on_rq values.
constexpr int TASK_ON_RQ_QUEUED = 1;
constexpr int TASK_ON_RQ_MIGRATING = 2;

// Modes of __schedule.
constexpr int SM_IDLE = -1;
constexpr int SM_NONE = 0;
constexpr int SM_PREEMPT = 1;

// Scheduler features: bit n is the feature named by sched_feat_names[n].
enum {
	__SCHED_FEAT_PLACE_LAG,
	__SCHED_FEAT_PLACE_DEADLINE_INITIAL,
	__SCHED_FEAT_PLACE_REL_DEADLINE,
	__SCHED_FEAT_RUN_TO_PARITY,
	__SCHED_FEAT_PREEMPT_SHORT,
	__SCHED_FEAT_NEXT_BUDDY,
	__SCHED_FEAT_PICK_BUDDY,
	__SCHED_FEAT_CACHE_HOT_BUDDY,
	__SCHED_FEAT_DELAY_DEQUEUE,
	__SCHED_FEAT_DELAY_ZERO,
	__SCHED_FEAT_WAKEUP_PREEMPTION,
	__SCHED_FEAT_HRTICK,
	__SCHED_FEAT_HRTICK_DL,
	__SCHED_FEAT_DOUBLE_TICK,
	__SCHED_FEAT_NONTASK_CAPACITY,
	__SCHED_FEAT_TTWU_QUEUE,
	__SCHED_FEAT_SIS_UTIL,
	__SCHED_FEAT_WARN_DOUBLE_CLOCK,
	__SCHED_FEAT_RT_PUSH_IPI,
	__SCHED_FEAT_RT_RUNTIME_SHARE,
	__SCHED_FEAT_LB_MIN,
	__SCHED_FEAT_ATTACH_AGE_LOAD,
	__SCHED_FEAT_WA_IDLE,
	__SCHED_FEAT_WA_WEIGHT,
	__SCHED_FEAT_WA_BIAS,
	__SCHED_FEAT_UTIL_EST,
	__SCHED_FEAT_LATENCY_WARN,
	__SCHED_FEAT_NI_RANDOM,
	__SCHED_FEAT_NR,
};

__BEGIN_DECLS
extern unsigned int sysctl_sched_features;
extern const char *const sched_feat_names[__SCHED_FEAT_NR];
__END_DECLS
#define sched_feat(x) ((__atomic_load_n(&sysctl_sched_features, __ATOMIC_RELAXED) >> __SCHED_FEAT_##x) & 1)

// Work queued under the run-queue lock, run before the lock is dropped after a switch.
struct balance_callback {
	struct balance_callback *next;
	void (*func)(struct rq *rq);
};

// The class operation table; any slot may be empty.
struct sched_class {
	void (*enqueue_task)(struct rq *rq, struct task_struct *p, int flags);
	bool (*dequeue_task)(struct rq *rq, struct task_struct *p, int flags);
	void (*yield_task)(struct rq *rq);
	bool (*yield_to_task)(struct rq *rq, struct task_struct *p);
	void (*wakeup_preempt)(struct rq *rq, struct task_struct *p, int flags);
	int (*balance)(struct rq *rq, struct task_struct *prev, struct rq_flags *rf);
	struct task_struct *(*pick_task)(struct rq *rq);
	struct task_struct *(*pick_next_task)(struct rq *rq, struct task_struct *prev);
	void (*put_prev_task)(struct rq *rq, struct task_struct *p, struct task_struct *next);
	void (*set_next_task)(struct rq *rq, struct task_struct *p, bool first);
	int (*select_task_rq)(struct task_struct *p, int task_cpu, int flags);
	void (*migrate_task_rq)(struct task_struct *p, int new_cpu);
	void (*task_woken)(struct rq *this_rq, struct task_struct *task);
	void (*set_cpus_allowed)(struct task_struct *p, struct affinity_context *ctx);
	void (*rq_online)(struct rq *rq);
	void (*rq_offline)(struct rq *rq);
	struct rq *(*find_lock_rq)(struct task_struct *p, struct rq *rq);
	void (*task_tick)(struct rq *rq, struct task_struct *p, int queued);
	void (*task_fork)(struct task_struct *p);
	void (*task_dead)(struct task_struct *p);
	void (*switching_to)(struct rq *this_rq, struct task_struct *task);
	void (*switched_from)(struct rq *this_rq, struct task_struct *task);
	void (*switched_to)(struct rq *this_rq, struct task_struct *task);
	void (*reweight_task)(struct rq *this_rq, struct task_struct *task,
			      const struct load_weight *lw);
	void (*prio_changed)(struct rq *this_rq, struct task_struct *task, int oldprio);
	unsigned int (*get_rr_interval)(struct rq *rq, struct task_struct *task);
	void (*update_curr)(struct rq *rq);
	void (*task_change_group)(struct task_struct *p);
};
static_assert(sizeof(struct sched_class) == 28 * sizeof(void *));

// The five classes, strongest first, next to each other in one array.
__BEGIN_DECLS
extern const struct sched_class sched_classes[5];
__END_DECLS
#define stop_sched_class (sched_classes[0])
#define dl_sched_class (sched_classes[1])
#define rt_sched_class (sched_classes[2])
#define fair_sched_class (sched_classes[3])
#define idle_sched_class (sched_classes[4])
#define __sched_class_highest (&sched_classes[0])
#define __sched_class_lowest (&sched_classes[5])
#define sched_class_above(a, b) ((a) < (b))
#define for_class_range(class, _from, _to) for (class = (_from); class < (_to); class++)
#define for_each_class(class) for_class_range(class, __sched_class_highest, __sched_class_lowest)
#define for_active_class_range(class, _from, _to) for_class_range(class, _from, _to)

// Per-class sub-queues: only what the core reads until the classes are built.
struct cfs_rq {
	struct load_weight load;     // the queued entities' weights, the running one included
	unsigned int nr_running;     // entities queued on this queue itself
	unsigned int h_nr_queued;    // fair tasks queued here and below, delayed ones included
	unsigned int h_nr_runnable;  // of those, the ones not delayed
	unsigned int idle_nr_running;
	unsigned int idle_h_nr_running;
	unsigned int h_nr_delayed;
	s64 avg_vruntime;	     // sum of (vruntime - zero_vruntime) * w' over the tree
	u64 avg_load;		     // sum of w' over the tree
	u64 zero_vruntime;	     // reference point of the sum, kept at V
	struct rb_root_cached tasks_timeline;
	struct sched_entity *curr;
	struct sched_entity *next;
	struct sched_avg avg;
	struct {
		raw_spinlock_t lock;
		int nr;
		unsigned long load_avg;
		unsigned long util_avg;
		unsigned long runnable_avg;
	} removed;
	struct rq *rq;
	int idle;
};
// The real-time queue: one FIFO list per priority and a bitmap of the non-empty ones. Bit
// MAX_RT_PRIO is set for good and ends every first-set-bit search.
struct rt_prio_array {
	unsigned long bitmap[2];
	struct list_head queue[MAX_RT_PRIO];
};
struct rt_rq {
	struct rt_prio_array active;
	unsigned int rt_nr_running;
	unsigned int rr_nr_running;
	struct {
		int curr; // best queued prio, MAX_RT_PRIO - 1 when none
		int next; // best pushable prio, MAX_RT_PRIO - 1 when none
	} highest_prio;
	bool overloaded;		 // marked in the root domain's overload mask
	struct plist_head pushable_tasks; // queued, not running, free to move
	int rt_queued;			 // rt_nr_running is counted in the run queue's nr_running
};

// A set of processors that balance with each other; the real-time class keeps its overload
// mask, push chain and priority map here.
struct root_domain {
	atomic_t refcount;
	struct cpumask span;
	struct cpumask online;
	atomic_t rto_count;	 // overloaded processors
	struct cpumask rto_mask; // which ones
	struct irq_work rto_push_work;
	raw_spinlock_t rto_lock;
	int rto_loop;		 // the pass the push chain is on; under rto_lock
	int rto_cpu;		 // the processor it visits, -1 while none runs; under rto_lock
	atomic_t rto_loop_next;	 // bumped by every request for a pass
	atomic_t rto_loop_start; // one-bit lock of starting a chain
	struct cpupri cpupri;
	struct rcu_head rcu; // freeing after the last processor left
	bool overloaded;     // some processor has more than one task
	bool overutilized;
};
struct dl_rq {
	unsigned int dl_nr_running;
};

struct rq_flags {
	unsigned long flags;
	unsigned int clock_update_flags;
};

struct rq {
	raw_spinlock_t __lock;
	unsigned int nr_running;
	unsigned int ttwu_pending;
	u64 nr_switches;
	struct cfs_rq cfs;
	struct rt_rq rt;
	struct dl_rq dl;
	unsigned long nr_uninterruptible;
	struct task_struct *curr;
	struct task_struct *idle;
	struct task_struct *stop;
	struct mm_struct *prev_mm;
	unsigned int clock_update_flags;
	u64 clock;
	u64 clock_task;
	atomic_t nr_iowait;
	u64 last_seen_need_resched_ns;
	struct balance_callback *balance_callback;
	int cpu;
	int online;
	struct root_domain *rd;
	int push_busy;			// a stopper push of the running task is queued
	struct cpu_stop_work push_work; // its work buffer
	struct sched_avg avg_rt;	// real-time utilisation
	u64 idle_stamp;
	u64 avg_idle;
	u64 max_idle_balance_cost;
	unsigned long calc_load_update;
	long calc_load_active;
	struct sched_info rq_sched_info;
	u64 rq_cpu_time;
	unsigned int sched_count;
	unsigned int sched_goidle;
	unsigned int yld_count;
	unsigned int ttwu_count;
	unsigned int ttwu_local;
	void *idle_state;
	unsigned int nr_pinned;
	// Remote wake-ups handed to this processor, drained by sched_ttwu_pending.
	struct llist_head wake_list;
	struct list_head cfs_tasks; // queued fair tasks, the most recently run first
	u64 clock_pelt;		    // task time scaled by capacity and frequency
	u64 clock_idle;
	u64 clock_pelt_idle;
	u64 lost_idle_time;
	u64 prev_steal_time_rq; // the steal clock at the last update
	u64 prev_steal_time;	// the steal clock at the last tick's accounting
	int ticks_without_resched;
	unsigned char idle_balance;
	unsigned long next_balance; // jiffies of the next load balance
	// Balancing between processors.
	struct sched_domain *sd;	// the lowest domain, read under RCU
	unsigned long cpu_capacity;	// what is left to fair tasks
	unsigned long misfit_task_load;
	int active_balance;		// a stopper push of the running task is queued
	int push_cpu;			// its destination
	struct cpu_stop_work active_balance_work;
	unsigned char nohz_idle_balance; // pending on-behalf kick bits
	int nohz_tick_stopped;
	int has_blocked_load;
	unsigned long last_blocked_load_update_tick;
	atomic_t nohz_flags;
	call_single_data_t nohz_csd;	// raises the balancing soft interrupt here
	struct sched_avg avg_dl;	// deadline utilisation
	struct sched_avg avg_irq;	// interrupt-time utilisation
	struct cpumask scratch_mask;	// affinity changes, under the queue lock
	struct rcuwait hotplug_wait;	// the hot-plug thread waiting for the queue to empty
};

__BEGIN_DECLS
extern struct rq runqueues; // per-CPU
extern struct balance_callback balance_push_callback;
extern struct root_domain def_root_domain;
extern int scheduler_running;
extern int sched_schedstats;
__END_DECLS

#define cpu_rq(cpu) (per_cpu_ptr(&runqueues, (unsigned int)(cpu)))
#define this_rq() (this_cpu_ptr(&runqueues))
#define task_rq(p) cpu_rq(task_cpu(p))
#define cpu_curr(cpu) (cpu_rq(cpu)->curr)

static inline int cpu_of(const struct rq *rq) { return rq->cpu; }
static inline bool task_on_rq_queued(const struct task_struct *p)
{
	return __atomic_load_n(&p->on_rq, __ATOMIC_RELAXED) == TASK_ON_RQ_QUEUED;
}
static inline bool task_on_rq_migrating(const struct task_struct *p)
{
	return __atomic_load_n(&p->on_rq, __ATOMIC_RELAXED) == TASK_ON_RQ_MIGRATING;
}
static inline bool task_current(const struct rq *rq, const struct task_struct *p)
{
	return rq->curr == p;
}
static inline bool task_on_cpu(const struct rq *, const struct task_struct *p)
{
	return __atomic_load_n(&p->on_cpu, __ATOMIC_RELAXED);
}
static inline void __set_task_cpu(struct task_struct *p, unsigned int cpu)
{
	__atomic_store_n(&p->thread_info.cpu, cpu, __ATOMIC_RELAXED);
}

// The two run queues of a pair in the order they must be locked: lower processor first.
static inline bool rq_order_less(const struct rq *a, const struct rq *b)
{
	return a->cpu < b->cpu;
}

// A processor reaching a second runnable task marks its root domain overloaded: newly idle
// processors then look for work to pull.
static inline void add_nr_running(struct rq *rq, unsigned int count)
{
	unsigned int prev_nr = rq->nr_running;
	WRITE_ONCE(rq->nr_running, prev_nr + count);
	if (prev_nr < 2 && prev_nr + count >= 2 && rq->rd && !READ_ONCE(rq->rd->overloaded))
		WRITE_ONCE(rq->rd->overloaded, true);
}
static inline void sub_nr_running(struct rq *rq, unsigned int count)
{
	WRITE_ONCE(rq->nr_running, rq->nr_running - count);
}

static inline void rq_pin_lock(struct rq *rq, struct rq_flags *rf)
{
	rq->clock_update_flags &= (RQCF_REQ_SKIP | RQCF_ACT_SKIP);
	rf->clock_update_flags = 0;
	WARN_ONCE(rq->balance_callback && rq->balance_callback != &balance_push_callback,
		  "rq->balance_callback && rq->balance_callback != &balance_push_callback");
}
static inline void rq_unpin_lock(struct rq *rq, struct rq_flags *rf)
{
	if (rq->clock_update_flags > RQCF_ACT_SKIP)
		rf->clock_update_flags = RQCF_UPDATED;
}
static inline void rq_repin_lock(struct rq *rq, struct rq_flags *rf)
{
	rq->clock_update_flags |= rf->clock_update_flags;
}
static inline void assert_clock_updated(struct rq *rq)
{
	WARN_ONCE(rq->clock_update_flags < RQCF_ACT_SKIP, "rq->clock_update_flags < RQCF_ACT_SKIP");
}

__BEGIN_DECLS
void raw_spin_rq_lock_nested(struct rq *rq, int subclass);
bool raw_spin_rq_trylock(struct rq *rq);
void raw_spin_rq_unlock(struct rq *rq);
struct rq *__task_rq_lock(struct task_struct *p, struct rq_flags *rf);
struct rq *task_rq_lock(struct task_struct *p, struct rq_flags *rf);
void double_rq_lock(struct rq *rq1, struct rq *rq2);
void double_rq_unlock(struct rq *rq1, struct rq *rq2);
void update_rq_clock(struct rq *rq);
// The hypervisor's steal clock of a processor; none without a hypervisor that offers one.
typedef u64 (*steal_clock_fn)(int cpu);
extern steal_clock_fn sched_steal_clock;
void enqueue_task(struct rq *rq, struct task_struct *p, int flags);
bool dequeue_task(struct rq *rq, struct task_struct *p, int flags);
void activate_task(struct rq *rq, struct task_struct *p, int flags);
void deactivate_task(struct rq *rq, struct task_struct *p, int flags);
void resched_curr(struct rq *rq);
bool call_function_single_prep_ipi(int cpu);
const struct sched_class *__setscheduler_class(int policy, int prio);
void check_class_changing(struct rq *rq, struct task_struct *p,
			  const struct sched_class *prev_class);
void check_class_changed(struct rq *rq, struct task_struct *p,
			 const struct sched_class *prev_class, int oldprio);
void wakeup_preempt(struct rq *rq, struct task_struct *p, int flags);
void sched_ttwu_pending(void *arg);
struct balance_callback *splice_balance_callbacks(struct rq *rq);
void balance_callbacks(struct rq *rq, struct balance_callback *head);
int try_to_block_task(struct rq *rq, struct task_struct *p, unsigned int *task_state);
void __schedule_bug(struct task_struct *prev);
void __schedule(int sched_mode);
void prepare_task_switch(struct rq *rq, struct task_struct *prev, struct task_struct *next);
struct rq *finish_task_switch(struct task_struct *prev);
struct rq *context_switch(struct rq *rq, struct task_struct *prev, struct task_struct *next,
			  struct rq_flags *rf);
void set_cpus_allowed_common(struct task_struct *p, struct affinity_context *ctx);
s64 update_curr_common(struct rq *rq);
// The precise slice-end tick: whether the run queue's timer base runs in high resolution,
// and arming it delay ns ahead.
bool hrtick_hres_active(struct rq *rq);
void hrtick_start(struct rq *rq, u64 delay);
struct task_struct *pick_task_idle(struct rq *rq);
struct task_struct *pick_next_task(struct rq *rq, struct task_struct *prev, struct rq_flags *rf);
void put_prev_set_next_task(struct rq *rq, struct task_struct *prev, struct task_struct *next);
void __blk_flush_plug(struct blk_plug *plug, bool from_schedule);
void init_cfs_rq(struct cfs_rq *cfs_rq);
void init_rt_rq(struct rt_rq *rt_rq);
void init_defrootdomain(void);
void sched_get_rd(struct root_domain *rd);
void sched_put_rd(struct root_domain *rd);
int double_lock_balance(struct rq *this_rq, struct rq *busiest);
void double_unlock_balance(struct rq *this_rq, struct rq *busiest);
int push_cpu_stop(void *arg);
void migrate_disable_switch(struct rq *rq, struct task_struct *p);
// The balance callback of a processor going down (hotplug.cpp).
void balance_push(struct rq *rq);
void balance_push_set(int cpu, bool on);
// The real-time class.
constexpr int RR_TIMESLICE = 25; // 100 ms in ticks
extern int sched_rr_timeslice;
extern int sysctl_sched_rr_timeslice;
extern int sysctl_sched_rt_period;
extern int sysctl_sched_rt_runtime;
void enqueue_task_rt(struct rq *rq, struct task_struct *p, int flags);
bool dequeue_task_rt(struct rq *rq, struct task_struct *p, int flags);
void requeue_task_rt(struct rq *rq, struct task_struct *p, int head);
void yield_task_rt(struct rq *rq);
struct task_struct *pick_task_rt(struct rq *rq);
void put_prev_task_rt(struct rq *rq, struct task_struct *p, struct task_struct *next);
void set_next_task_rt(struct rq *rq, struct task_struct *p, bool first);
void task_tick_rt(struct rq *rq, struct task_struct *p, int queued);
unsigned int get_rr_interval_rt(struct rq *rq, struct task_struct *task);
void wakeup_preempt_rt(struct rq *rq, struct task_struct *p, int flags);
void enqueue_pushable_task(struct rq *rq, struct task_struct *p);
void dequeue_pushable_task(struct rq *rq, struct task_struct *p);
struct task_struct *pick_next_pushable_task(struct rq *rq);
int find_lowest_rq(struct task_struct *task);
struct rq *find_lock_lowest_rq(struct task_struct *task, struct rq *rq);
int push_rt_task(struct rq *rq, bool pull);
void push_rt_tasks(struct rq *rq);
void pull_rt_task(struct rq *this_rq);
int rto_next_cpu(struct root_domain *rd);
void rto_push_irq_work_func(struct irq_work *work);
void rq_online_rt(struct rq *rq);
void rq_offline_rt(struct rq *rq);
void rq_online_fair(struct rq *rq);
void rq_offline_fair(struct rq *rq);
void init_dl_rq(struct dl_rq *dl_rq);
void init_sched_fair_class(void);
void init_sched_rt_class(void);
void init_sched_dl_class(void);
struct task_struct *pick_next_task_fair(struct rq *rq, struct task_struct *prev,
					struct rq_flags *rf);
void perf_event_task_sched_out(struct task_struct *prev, struct task_struct *next);
void perf_event_task_sched_in(struct task_struct *prev, struct task_struct *task);
void wait_bit_init(void);
void default_idle_call(void);
void do_idle(void);
bool cpu_in_idle(unsigned long pc);
bool cpus_share_cache(int this_cpu, int that_cpu);
bool cpus_share_resources(int this_cpu, int that_cpu);
int get_nohz_timer_target(void);
void sync_core_before_usermode(void);
int task_call_func(struct task_struct *p, int (*func)(struct task_struct *, void *), void *arg);
void wake_up_nohz_cpu(int cpu);
// Services of other subsystems.
void smp_send_reschedule(int cpu);
void __smp_call_single_queue(int cpu, struct llist_node *node);
void flush_smp_call_function_queue(void);
void rcu_all_qs(void);
void rcu_note_context_switch(bool preempt);
void set_task_cpu(struct task_struct *p, unsigned int new_cpu);
int select_task_rq(struct task_struct *p, int cpu, int *wake_flags);
__END_DECLS

static inline void raw_spin_rq_lock(struct rq *rq) { raw_spin_rq_lock_nested(rq, 0); }

static inline void rq_lock(struct rq *rq, struct rq_flags *rf)
{
	raw_spin_rq_lock(rq);
	rq_pin_lock(rq, rf);
}
static inline void rq_unlock(struct rq *rq, struct rq_flags *rf)
{
	rq_unpin_lock(rq, rf);
	raw_spin_rq_unlock(rq);
}
static inline void rq_lock_irqsave(struct rq *rq, struct rq_flags *rf)
{
	local_irq_save(rf->flags);
	rq_lock(rq, rf);
}
static inline void rq_unlock_irqrestore(struct rq *rq, struct rq_flags *rf)
{
	rq_unlock(rq, rf);
	local_irq_restore(rf->flags);
}
static inline void __task_rq_unlock(struct rq *rq, struct rq_flags *rf)
{
	rq_unpin_lock(rq, rf);
	raw_spin_rq_unlock(rq);
}
__no_lock_analysis static inline void task_rq_unlock(struct rq *rq, struct task_struct *p, struct rq_flags *rf)
{
	rq_unpin_lock(rq, rf);
	raw_spin_rq_unlock(rq);
	raw_spin_unlock_irqrestore(&p->pi_lock, rf->flags);
}
