// Tree RCU: the one rcu_state with its rcu_node tree and the per-CPU rcu_data. Quiescent
// states are reported from the CPUs into the leaves and up to the root; the "rcu_sched"
// kthread starts, forces and ends grace periods. Lock order: ofl_lock, barrier_lock, a leaf's
// lock, then each ancestor's in turn; node locks are taken with interrupts off.
#pragma once
#include "kernel/rcu/rcu.h"
#include <orvex/atomic.h>
#include <orvex/completion.h>
#include <orvex/irq_work.h>
#include <orvex/kthread.h>
#include <orvex/list.h>
#include <orvex/llist.h>
#include <orvex/mutex.h>
#include <orvex/rcu_segcblist.h>
#include <orvex/sched.h>
#include <orvex/spinlock.h>
#include <orvex/swait.h>
#include <orvex/wait.h>
#include <orvex/workqueue.h>

struct task_struct;

constexpr int RCU_FANOUT = 64;
constexpr int RCU_FANOUT_LEAF = 16;
constexpr int RCU_NUM_LVLS = 2;
constexpr int NUM_RCU_LVL_0 = 1;
constexpr int NUM_RCU_LVL_1 = 8; // 128 CPUs in leaves of 16
constexpr int NUM_RCU_NODES = NUM_RCU_LVL_0 + NUM_RCU_LVL_1;

// gp_flags
constexpr short RCU_GP_REQ_INIT = 0x1;
constexpr short RCU_GP_REQ_FQS = 0x2;
constexpr short RCU_GP_REQ_OVLD = 0x4;

// gp_state
enum {
	RCU_GP_IDLE = 0,
	RCU_GP_WAIT_GPS = 1,
	RCU_GP_DONE_GPS = 2,
	RCU_GP_ONOFF = 3,
	RCU_GP_INIT = 4,
	RCU_GP_WAIT_FQS = 5,
	RCU_GP_DOING_FQS = 6,
	RCU_GP_CLEANUP = 7,
	RCU_GP_CLEANED = 8,
};

// rcu_cpu_kthread_status
enum {
	RCU_KTHREAD_RUNNING = 1,
	RCU_KTHREAD_WAITING = 2,
	RCU_KTHREAD_OFFCPU = 3,
	RCU_KTHREAD_YIELDING = 4,
};

// An expedited grace period handed to a worker: the sequence snapshot to serve (on-stack
// items of synchronize_rcu_expedited only) and the work item.
struct rcu_exp_work {
	unsigned long rew_s;
	struct kthread_work rew_work;
};

// A separator of the synchronize_rcu wait list.
struct sr_wait_node {
	atomic_t inuse;
	struct llist_node node;
};
constexpr int SR_NORMAL_GP_WAIT_HEAD_MAX = 5;
// Waiters the grace-period kthread wakes itself at each grace-period end.
constexpr int SR_MAX_USERS_WAKE_FROM_GP = 5;

struct rcu_node {
	raw_spinlock_t lock;
	unsigned long gp_seq;
	unsigned long gp_seq_needed;
	unsigned long completedqs;
	unsigned long qsmask;
	unsigned long rcu_gp_init_mask;
	unsigned long qsmaskinit;
	unsigned long qsmaskinitnext;
	unsigned long expmask;
	unsigned long expmaskinit;
	unsigned long expmaskinitnext;
	struct kthread_worker *exp_kworker;
	unsigned long cbovldmask;
	unsigned long ffmask;
	unsigned long grpmask;
	int grplo;
	int grphi;
	u8 grpnum;
	u8 level;
	struct rcu_node *parent;
	// Readers never block here: these stay empty and zero.
	bool wait_blkd_tasks;
	struct list_head blkd_tasks;
	struct list_head *gp_tasks;
	struct list_head *exp_tasks;
	struct list_head *boost_tasks;
	unsigned long boost_time;
	struct mutex kthread_mutex;
	struct task_struct *boost_kthread_task;
	unsigned int boost_kthread_status;
	unsigned long n_boosts;
	alignas(64) raw_spinlock_t fqslock;
	alignas(64) spinlock_t exp_lock;
	unsigned long exp_seq_rq;
	struct wait_queue_head exp_wq[4];
	bool exp_need_flush;
	struct rcu_exp_work rew;
	raw_spinlock_t exp_poll_lock;
	unsigned long exp_seq_poll_rq;
	struct work_struct exp_poll_wq;
};

union rcu_noqs {
	struct {
		u8 norm;
		u8 exp;
	} b;
	u16 s;
};

struct rcu_snap_record {
	unsigned long gp_seq;
	u64 cputime_irq;
	u64 cputime_softirq;
	u64 cputime_system;
	unsigned long nr_hardirqs;
	unsigned int nr_softirqs;
	unsigned long long nr_csw;
	unsigned long jiffies;
};

struct alignas(64) rcu_data {
	unsigned long gp_seq;
	unsigned long gp_seq_needed;
	union rcu_noqs cpu_no_qs;
	bool core_needs_qs;
	bool beenonline;
	bool gpwrap;
	bool cpu_started;
	struct rcu_node *mynode;
	unsigned long grpmask;
	unsigned long ticks_this_gp;
	struct irq_work defer_qs_iw;
	int defer_qs_iw_pending;
	struct rcu_segcblist cblist;
	long qlen_last_fqs_check;
	unsigned long n_cbs_invoked;
	unsigned long n_force_qs_snap;
	long blimit;
	int watching_snap;
	bool rcu_need_heavy_qs;
	bool rcu_urgent_qs;
	bool rcu_forced_tick;
	bool rcu_forced_tick_exp;
	unsigned long barrier_seq_snap;
	struct rcu_head barrier_head;
	int exp_watching_snap;
	struct task_struct *rcu_cpu_kthread_task;
	unsigned int rcu_cpu_kthread_status;
	char rcu_cpu_has_work;
	unsigned long rcuc_activity;
	unsigned int softirq_snap;
	struct irq_work rcu_iw;
	bool rcu_iw_pending;
	unsigned long rcu_iw_gp_seq;
	unsigned long rcu_ofl_gp_seq;
	short rcu_ofl_gp_state;
	unsigned long rcu_onl_gp_seq;
	short rcu_onl_gp_state;
	unsigned long last_fqs_resched;
	unsigned long last_sched_clock;
	struct rcu_snap_record snap_record;
	long lazy_len;
	int cpu;
};

struct rcu_state {
	struct rcu_node node[NUM_RCU_NODES];
	struct rcu_node *level[RCU_NUM_LVLS + 1];
	int ncpus;
	int n_online_cpus;
	unsigned long gp_seq;
	unsigned long gp_max;
	struct task_struct *gp_kthread;
	struct swait_queue_head gp_wq;
	short gp_flags;
	short gp_state;
	unsigned long gp_wake_time;
	unsigned long gp_wake_seq;
	unsigned long gp_seq_polled;
	unsigned long gp_seq_polled_snap;
	unsigned long gp_seq_polled_exp_snap;
	struct mutex barrier_mutex;
	atomic_t barrier_cpu_count;
	struct completion barrier_completion;
	unsigned long barrier_sequence;
	raw_spinlock_t barrier_lock;
	struct mutex exp_mutex;
	struct mutex exp_wake_mutex;
	unsigned long expedited_sequence;
	atomic_t expedited_need_qs;
	struct swait_queue_head expedited_wq;
	int ncpus_snap;
	u8 cbovld;
	u8 cbovldnext;
	unsigned long jiffies_force_qs;
	unsigned long jiffies_kick_kthreads;
	unsigned long n_force_qs;
	unsigned long gp_start;
	unsigned long gp_end;
	unsigned long gp_activity;
	unsigned long gp_req_activity;
	unsigned long jiffies_stall;
	int nr_fqs_jiffies_stall;
	unsigned long jiffies_resched;
	unsigned long n_force_qs_gpstart;
	const char *name;
	char abbr;
	raw_spinlock_t ofl_lock;
	struct llist_head srs_next;
	struct llist_node *srs_wait_tail;
	struct llist_node *srs_done_tail;
	atomic_t srs_cleanups_pending;
	struct sr_wait_node srs_wait_nodes[SR_NORMAL_GP_WAIT_HEAD_MAX];
	struct work_struct srs_cleanup_work;
};

// The shape of a tree: levels, nodes per level, CPUs per leaf.
struct rcu_geom {
	int num_lvls;
	int num_lvl[RCU_NUM_LVLS];
	int num_nodes;
	int fanout_leaf;
};

// Tunables that bound one batch of callback invocation.
constexpr long DEFAULT_RCU_BLIMIT = 10;
constexpr long DEFAULT_MAX_RCU_BLIMIT = 10000;
constexpr long DEFAULT_RCU_QHIMARK = 10000;
constexpr long DEFAULT_RCU_QLOMARK = 100;
constexpr long DEFAULT_RCU_QOVLD = 2 * DEFAULT_RCU_QHIMARK;

__BEGIN_DECLS

extern struct rcu_state rcu_state;
extern struct rcu_data rcu_data; // per CPU
extern int rcu_num_lvls;
extern int num_rcu_lvl[RCU_NUM_LVLS];
extern int rcu_num_nodes;
extern int rcu_fanout_leaf;
extern int rcu_scheduler_active;
extern int rcu_scheduler_fully_active;
extern bool dump_tree;
extern bool use_softirq;
extern bool rcu_fanout_exact;
extern int kthread_prio;
extern int gp_preinit_delay;
extern int gp_init_delay;
extern int gp_cleanup_delay;
extern int nohz_full_patience_delay;
extern long blimit;
extern long qhimark;
extern long qlowmark;
extern long qovld;
extern long qovld_calc;
extern int rcu_divisor;
extern long rcu_resched_ns;
extern unsigned long jiffies_till_sched_qs;
extern unsigned long jiffies_to_sched_qs;
extern unsigned long jiffies_till_first_fqs;
extern unsigned long jiffies_till_next_fqs;
extern bool rcu_kick_kthreads;
extern struct workqueue_struct *rcu_gp_wq;
extern struct workqueue_struct *sync_wq;
extern struct kthread_worker *rcu_exp_gp_kworker;
// While it points at a non-zero count, the debug slow-downs are skipped.
extern atomic_t *rcu_gp_slow_suppress;

// Start-up and shape.
void rcu_init_geometry(void);
// The shape for ncpus CPUs; a bad leaf fanout warns and falls back to the build-time one.
void rcu_geometry_compute(struct rcu_geom *g, unsigned int ncpus, int fanout_leaf, bool exact);
// Children per node at each level: balanced over ncpus, or the fixed fanouts when exact.
void rcu_init_levelspread(int *levelspread, const int *levelcnt, int num_lvls, unsigned int ncpus,
			  bool exact, int fanout_leaf);
// Builds the nodes of rsp for geometry g over ncpus CPUs.
void rcu_init_nodes(struct rcu_state *rsp, const struct rcu_geom *g, unsigned int ncpus, bool exact);
void adjust_jiffies_till_sched_qs(void);
void sanitize_kthread_prio(void);
int param_set_first_fqs_jiffies(const char *val, const struct kernel_param *kp);
int param_set_next_fqs_jiffies(const char *val, const struct kernel_param *kp);
int rcu_spawn_gp_kthread(void);
void rcu_spawn_core_kthreads(void);

// Grace-period kthread.
bool rcu_start_this_gp(struct rcu_node *rnp_start, struct rcu_data *rdp, unsigned long gp_seq_req);
void rcu_gp_kthread_wake(void);
void rcu_force_quiescent_state(void);
int rcu_gp_kthread(void *unused);
void rcu_cleanup_dead_rnp(struct rcu_node *rnp_leaf);

// Quiescent states and core processing.
void rcu_sched_clock_irq(int user);
void rcu_note_context_switch(bool preempt);
void rcu_all_qs(void);
void rcu_softirq_qs(void);
void rcu_momentary_eqs(void);
void rcu_preempt_deferred_qs(struct task_struct *t);
bool rcu_needs_cpu(void);
void note_gp_changes(struct rcu_data *rdp);
bool __note_gp_changes(struct rcu_node *rnp, struct rcu_data *rdp);
void rcu_report_qs_rnp(unsigned long mask, struct rcu_node *rnp, unsigned long gps,
		       unsigned long flags);
bool rcu_advance_cbs(struct rcu_node *rnp, struct rcu_data *rdp);
bool rcu_accelerate_cbs(struct rcu_node *rnp, struct rcu_data *rdp);
void rcu_accelerate_cbs_unlocked(struct rcu_node *rnp, struct rcu_data *rdp);
void invoke_rcu_core(void);
void rcu_core(void);
bool rcu_is_watching(void);
bool rcu_cpu_online(int cpu);
void rcu_watching_wrap_check(struct rcu_data *rdp);

// Callbacks.
void call_rcu_hurry(struct rcu_head *head, rcu_callback_t func);
void rcu_do_batch(struct rcu_data *rdp);
void rcu_barrier_entrain(struct rcu_data *rdp);
// The batch limit for pending ready callbacks, and the batch's time limit in nanoseconds.
long rcu_batch_limit(const struct rcu_data *rdp, long pending);
long rcu_batch_time_ns(void);
// After a batch that left n callbacks: the limit and the forcing bookkeeping.
void rcu_batch_done_bookkeeping(struct rcu_data *rdp, long n);
// A queue that grew qhimark past the last check: the limit is raised during a grace period.
void rcu_cb_overflow_raise(struct rcu_data *rdp, struct rcu_head *head);

// Synchronous, polled and expedited waits.
void rcu_poll_gp_seq_start(unsigned long *snap);
void rcu_poll_gp_seq_end(unsigned long *snap);
// Grace-period start, root locked: pushes a separator onto rsp's wait list; false when none
// was free.
bool rcu_sr_normal_gp_init(struct rcu_state *rsp);
// Grace-period end: wakes the waiters behind the separator, the first few at once.
void rcu_sr_normal_gp_cleanup(struct rcu_state *rsp);
void rcu_sr_normal_gp_cleanup_work(struct work_struct *work);
void sync_rcu_do_polled_gp(struct work_struct *work);
void rcu_exp_handler(void *unused);
// This CPU's outstanding expedited quiescent state, reported (interrupts may be on).
void rcu_report_exp_rdp(struct rcu_data *rdp);
void rcu_spawn_exp_par_gp_kworker(struct rcu_node *rnp);
void rcutree_affinity_setting(unsigned int cpu, int outgoing);
void rcu_spawn_exp_gp_kworker(void);
bool rcu_is_cpu_rrupt_from_idle(void);
// Expedited stall detection is not built: the time-out paces the waits, the report is empty.
unsigned long rcu_exp_jiffies_till_stall_check(void);
void synchronize_rcu_expedited_stall(unsigned long start, unsigned long j);

// Accessors for test and diagnostic code.
int rcu_get_gp_kthreads_prio(void);
unsigned long rcu_get_gp_seq(void);
unsigned long rcu_exp_batches_completed(void);
void rcutorture_get_gp_data(int *flags, unsigned long *gp_seq);
void rcu_gp_slow_register(atomic_t *rgssp);
void rcu_gp_slow_unregister(atomic_t *rgssp);
void rcu_gp_set_torture_wait(int duration);
void exit_rcu(void);
bool rcu_cpu_beenfullyonline(int cpu);
void rcu_request_urgent_qs_task(struct task_struct *t);
void rcu_read_unlock_strict(void);
bool rcu_watching_zero_in_eqs(int cpu, int *vp);

// Hot-plug, bring-up half.
int rcutree_prepare_cpu(unsigned int cpu);
void rcutree_report_cpu_starting(unsigned int cpu);
int rcutree_online_cpu(unsigned int cpu);
void rcu_init_boot_cpu(void);

__END_DECLS

// Sleeps exclusive on q in state until cond() holds, or for at most timeout jiffies when
// timeout is not negative; the jiffies left.
template <typename Cond>
long rcu_swait_event(struct swait_queue_head *q, Cond cond, long timeout, int state)
{
	struct swait_queue wait;

	wait.task = nullptr;
	INIT_LIST_HEAD(&wait.task_list);
	for (;;) {
		prepare_to_swait_exclusive(q, &wait, state);
		if (cond())
			break;
		if (timeout < 0) {
			schedule();
			continue;
		}
		timeout = schedule_timeout(timeout);
		if (!timeout)
			break;
	}
	finish_swait(q, &wait);
	return timeout;
}

static inline bool rcu_gp_in_progress(void)
{
	return rcu_seq_state(rcu_seq_current(&rcu_state.gp_seq));
}

static inline struct rcu_node *rcu_get_root(void) { return &rcu_state.node[0]; }

static inline bool rcu_is_leaf_node(const struct rcu_node *rnp)
{
	return rnp->level == rcu_num_lvls - 1;
}

#define rcu_first_leaf_node() (rcu_state.level[rcu_num_lvls - 1])
#define rcu_for_each_node_breadth_first(rnp) \
	for ((rnp) = &rcu_state.node[0]; (rnp) < &rcu_state.node[rcu_num_nodes]; (rnp)++)
#define rcu_for_each_leaf_node(rnp) \
	for ((rnp) = rcu_first_leaf_node(); (rnp) < &rcu_state.node[rcu_num_nodes]; (rnp)++)
#define for_each_leaf_node_possible_cpu(rnp, cpu)                                        \
	for ((cpu) = (rnp)->grplo; (cpu) <= (rnp)->grphi; (cpu)++)                       \
		if (cpu_possible((unsigned int)(cpu)))
