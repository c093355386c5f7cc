// Sleepable RCU: each srcu_struct is a domain of its own whose readers may block and whose
// grace periods wait only for that domain's readers. Readers count entries and exits per
// CPU under one of two indexes; a grace period flips the index new readers use and waits
// until the other index's counts balance.
#pragma once
#include <orvex/atomic.h>
#include <orvex/completion.h>
#include <orvex/mutex.h>
#include <orvex/percpu.h>
#include <orvex/rcu_segcblist.h>
#include <orvex/rcupdate.h>
#include <orvex/spinlock.h>
#include <orvex/timer.h>
#include <orvex/workqueue.h>

// Funnel levels, as in tree RCU's node tree.
constexpr int SRCU_NUM_LVLS = 2;

// srcu_usage.srcu_size_state
enum {
	SRCU_SIZE_SMALL = 0,	    // no node tree; callbacks on the boot CPU
	SRCU_SIZE_ALLOC = 1,	    // tree built at the end of the next grace period
	SRCU_SIZE_WAIT_BARRIER = 2, // tree exists; barriers use every CPU
	SRCU_SIZE_WAIT_CALL = 3,    // queueing uses the current CPU
	SRCU_SIZE_WAIT_CBS1 = 4,    // waiting out callbacks queued under the small layout
	SRCU_SIZE_WAIT_CBS2 = 5,
	SRCU_SIZE_WAIT_CBS3 = 6,
	SRCU_SIZE_WAIT_CBS4 = 7,
	SRCU_SIZE_BIG = 8,
};

// Sequence values start below the wrap so that it is crossed early; a static domain's
// needed value carries state bits until its first use initialises it.
constexpr unsigned long SRCU_GP_SEQ_INITIAL_VAL = (unsigned long)-400L;
constexpr unsigned long SRCU_GP_SEQ_INITIAL_VAL_WITH_STATE = SRCU_GP_SEQ_INITIAL_VAL - 1;

struct srcu_struct;

struct alignas(64) srcu_data {
	atomic_long_t srcu_lock_count[2]; // only ever incremented
	atomic_long_t srcu_unlock_count[2];
	int srcu_nmi_safety;
	alignas(64) spinlock_t lock;
	struct rcu_segcblist srcu_cblist;
	unsigned long srcu_gp_seq_needed;
	unsigned long srcu_gp_seq_needed_exp;
	bool srcu_cblist_invoking;
	struct timer_list delay_work; // queues work after a delay
	struct work_struct work;      // invokes the callbacks
	struct rcu_head srcu_barrier_head;
	struct srcu_node *mynode;
	unsigned long grpmask;
	int cpu;
	struct srcu_struct *ssp;
};

struct srcu_node {
	spinlock_t lock;
	unsigned long srcu_have_cbs[4];	     // per slot: latest grace period callbacks below need
	unsigned long srcu_data_have_cbs[4]; // leaves: CPUs below with callbacks for the slot
	unsigned long srcu_gp_seq_needed_exp;
	struct srcu_node *srcu_parent;
	int grplo;
	int grphi;
};

struct srcu_usage {
	struct srcu_node *node; // NULL while small
	struct srcu_node *level[SRCU_NUM_LVLS + 1];
	int srcu_size_state;
	struct mutex srcu_cb_mutex;
	spinlock_t lock;
	struct mutex srcu_gp_mutex;
	unsigned long srcu_gp_seq;
	unsigned long srcu_gp_seq_needed;
	unsigned long srcu_gp_seq_needed_exp;
	unsigned long srcu_gp_start;
	unsigned long srcu_last_gp_end;
	unsigned long srcu_size_jiffies;
	unsigned long srcu_n_lock_retries;
	unsigned long srcu_n_exp_nodelay;
	bool sda_is_static;
	unsigned long srcu_barrier_seq;
	struct mutex srcu_barrier_mutex;
	struct completion srcu_barrier_completion;
	atomic_t srcu_barrier_cpu_cnt;
	unsigned long reschedule_jiffies;
	unsigned long reschedule_count;
	struct delayed_work work;
	struct srcu_struct *srcu_ssp;
};

// No lock-dependency checking: the record is empty.
struct srcu_dep_map {};

struct srcu_struct {
	unsigned int srcu_idx; // low bit: the index new readers use; counts flips
	struct srcu_data *sda; // per CPU
	struct srcu_dep_map dep_map;
	struct srcu_usage *srcu_sup;
};

#define __SRCU_USAGE_INIT(name)                                                           \
	{                                                                                  \
		.node = nullptr, .level = {}, .srcu_size_state = SRCU_SIZE_SMALL,           \
		.srcu_cb_mutex = __MUTEX_INITIALIZER((name).srcu_cb_mutex),                 \
		.lock = __SPIN_LOCK_UNLOCKED((name).lock),                                  \
		.srcu_gp_mutex = __MUTEX_INITIALIZER((name).srcu_gp_mutex),                 \
		.srcu_gp_seq = SRCU_GP_SEQ_INITIAL_VAL,                                     \
		.srcu_gp_seq_needed = SRCU_GP_SEQ_INITIAL_VAL_WITH_STATE,                   \
		.srcu_gp_seq_needed_exp = SRCU_GP_SEQ_INITIAL_VAL,                          \
	}

// A static domain: its per-CPU data and usage record are static; it is initialised on
// first use.
#define __DEFINE_SRCU(name, is_static)                                                     \
	static DEFINE_PER_CPU(struct srcu_data, name##_srcu_data);                         \
	static struct srcu_usage name##_srcu_usage = __SRCU_USAGE_INIT(name##_srcu_usage); \
	is_static struct srcu_struct name = { 0, &name##_srcu_data, {}, &name##_srcu_usage }
#define DEFINE_SRCU(name) __DEFINE_SRCU(name, )
#define DEFINE_STATIC_SRCU(name) __DEFINE_SRCU(name, static)

__BEGIN_DECLS
// 0, or -ENOMEM with nothing left allocated.
int init_srcu_struct(struct srcu_struct *ssp);
// Warns and leaves the domain allocated while readers, callbacks or grace periods remain.
void cleanup_srcu_struct(struct srcu_struct *ssp);
int __srcu_read_lock(struct srcu_struct *ssp);
void __srcu_read_unlock(struct srcu_struct *ssp, int idx);
void call_srcu(struct srcu_struct *ssp, struct rcu_head *rhp, rcu_callback_t func);
void synchronize_srcu(struct srcu_struct *ssp);
void synchronize_srcu_expedited(struct srcu_struct *ssp);
unsigned long get_state_synchronize_srcu(struct srcu_struct *ssp);
unsigned long start_poll_synchronize_srcu(struct srcu_struct *ssp);
bool poll_state_synchronize_srcu(struct srcu_struct *ssp, unsigned long cookie);
void srcu_barrier(struct srcu_struct *ssp);
unsigned long srcu_batches_completed(struct srcu_struct *ssp);
void srcutorture_get_gp_data(struct srcu_struct *ssp, int *flags, unsigned long *gp_seq);
void srcu_torture_stats_print(struct srcu_struct *ssp, const char *tt, const char *tf);
void srcu_init(void);
// A test image may fail the usage record (step 0) or the per-CPU data (step 1) as if memory
// were short.
bool srcu_alloc_fail_injected(int step) __weak;
__END_DECLS

static inline int srcu_read_lock(struct srcu_struct *ssp) { return __srcu_read_lock(ssp); }
static inline void srcu_read_unlock(struct srcu_struct *ssp, int idx) { __srcu_read_unlock(ssp, idx); }
