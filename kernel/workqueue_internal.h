// Inside the workqueue code: worker pools, workers, pool workqueues and the workqueue record,
// shared by the workqueue files and their tests.
#pragma once
#include <orvex/kthread.h>
#include <orvex/workqueue.h>
#include <orvex/completion.h>
#include <orvex/idr.h>
#include <orvex/irq_work.h>
#include <orvex/mutex.h>
#include <orvex/spinlock.h>
#include <orvex/wait.h>

struct worker_pool;
struct pool_workqueue;

// Pool flags.
constexpr unsigned int POOL_BH = 0x1;
constexpr unsigned int POOL_MANAGER_ACTIVE = 0x2;
constexpr unsigned int POOL_DISASSOCIATED = 0x4;
constexpr unsigned int POOL_BH_DRAINING = 0x8;

// Worker flags.
constexpr unsigned int WORKER_DIE = 0x2;
constexpr unsigned int WORKER_IDLE = 0x4;
constexpr unsigned int WORKER_PREP = 0x8;
constexpr unsigned int WORKER_CPU_INTENSIVE = 0x40;
constexpr unsigned int WORKER_UNBOUND = 0x80;
constexpr unsigned int WORKER_REBOUND = 0x100;
constexpr unsigned int WORKER_NOT_RUNNING =
	WORKER_PREP | WORKER_CPU_INTENSIVE | WORKER_UNBOUND | WORKER_REBOUND;
static_assert(WORKER_NOT_RUNNING == 0x1c8);

constexpr int NR_STD_WORKER_POOLS = 2;
constexpr int BUSY_WORKER_HASH_ORDER = 6;
constexpr int BUSY_WORKER_HASH_SIZE = 1 << BUSY_WORKER_HASH_ORDER;
constexpr unsigned long IDLE_WORKER_TIMEOUT = 75000; // 300 s at 250 Hz
constexpr unsigned long MAYDAY_INITIAL_TIMEOUT = 2;
constexpr unsigned long MAYDAY_INTERVAL = 25;
constexpr unsigned long CREATE_COOLDOWN = 250;
constexpr int RESCUER_NICE_LEVEL = -20;
constexpr int HIGHPRI_NICE_LEVEL = -20;
constexpr int MAX_IDLE_WORKERS_RATIO = 4;
constexpr int WORKER_ID_LEN = 42;
constexpr int WORKER_DESC_LEN = 32;
constexpr unsigned int WORKER_COLOR_NONE = 0x7fffffff;
constexpr int BH_WORKER_RESTARTS = 10;
constexpr int WQ_NR_NODES = 1; // memory nodes of this system

enum pool_workqueue_stats {
	PWQ_STAT_STARTED,
	PWQ_STAT_COMPLETED,
	PWQ_STAT_CPU_TIME,
	PWQ_STAT_CPU_INTENSIVE,
	PWQ_STAT_CM_WAKEUP,
	PWQ_STAT_REPATRIATED,
	PWQ_STAT_MAYDAY,
	PWQ_STAT_RESCUED,
	PWQ_NR_STATS,
};

struct worker_pool {
	raw_spinlock_t lock;
	int cpu;
	int node;
	int id;
	unsigned int flags;
	unsigned long watchdog_ts;
	bool cpu_stall;
	int nr_running;
	struct list_head worklist;
	int nr_workers;
	int nr_idle;
	struct list_head idle_list;
	struct timer_list idle_timer;
	struct work_struct idle_cull_work;
	struct timer_list mayday_timer;
	struct hlist_head busy_hash[BUSY_WORKER_HASH_SIZE];
	struct worker *manager;
	struct list_head workers;
	struct ida worker_ida;
	struct workqueue_attrs *attrs;
	struct hlist_node hash_node;
	int refcnt;
	struct rcu_head rcu;
};

struct worker {
	union {
		struct list_head entry;
		struct hlist_node hentry;
	};
	struct work_struct *current_work;
	work_func_t current_func;
	struct pool_workqueue *current_pwq;
	u64 current_at;
	unsigned int current_color;
	int sleeping;
	work_func_t last_func;
	struct list_head scheduled;
	struct task_struct *task;
	struct worker_pool *pool;
	struct list_head node;
	unsigned long last_active;
	unsigned int flags;
	int id;
	char desc[WORKER_DESC_LEN];
	struct workqueue_struct *rescue_wq;
};

struct pool_workqueue {
	struct worker_pool *pool;
	struct workqueue_struct *wq;
	int work_color;
	int flush_color;
	int refcnt;
	int nr_in_flight[WORK_NR_COLORS];
	bool plugged;
	int nr_active;
	struct list_head inactive_works;
	struct list_head pending_node;
	struct list_head pwqs_node;
	struct list_head mayday_node;
	u64 stats[PWQ_NR_STATS];
	// Queued on the release worker once refcnt reached 0.
	struct kthread_work release_work;
	struct rcu_head rcu;
} __aligned(1 << WORK_STRUCT_PWQ_SHIFT);

struct wq_node_nr_active {
	int max;
	atomic_t nr;
	raw_spinlock_t lock;
	struct list_head pending_pwqs;
};

struct wq_flusher {
	struct list_head list;
	int flush_color;
	struct completion done;
};

struct wq_device;

struct workqueue_struct {
	struct list_head pwqs;
	struct list_head list;
	struct mutex mutex;
	int work_color;
	int flush_color;
	atomic_t nr_pwqs_to_flush;
	struct wq_flusher *first_flusher;
	struct list_head flusher_queue;
	struct list_head flusher_overflow;
	struct list_head maydays;
	struct worker *rescuer;
	int nr_drainers;
	int max_active;
	int min_active;
	int saved_max_active;
	int saved_min_active;
	struct workqueue_attrs *unbound_attrs;
	struct pool_workqueue *dfl_pwq;
	struct wq_device *wq_dev;
	char name[WQ_NAME_LEN];
	struct rcu_head rcu;
	unsigned int flags;
	struct pool_workqueue **cpu_pwq; // per-CPU
	struct wq_node_nr_active *node_nr_active[]; // unbound only: node 0, then "no node"
};

struct wq_pod_type {
	int nr_pods;
	cpumask_var_t *pod_cpus;
	int *pod_node;
	int *cpu_pod;
};

__BEGIN_DECLS
extern struct mutex wq_pool_mutex;
extern struct mutex wq_pool_attach_mutex;
extern struct list_head workqueues;
extern bool wq_online;
extern bool workqueue_freezing;
extern bool wq_topo_initialized;
extern unsigned long wq_cpu_intensive_thresh_us;
extern struct wq_pod_type wq_pod_types[WQ_AFFN_NR_TYPES];
extern enum wq_affn_scope wq_affn_dfl;
extern cpumask_var_t wq_unbound_cpumask;
extern struct workqueue_attrs *unbound_std_wq_attrs[NR_STD_WORKER_POOLS];
extern struct workqueue_attrs *ordered_wq_attrs[NR_STD_WORKER_POOLS];
extern struct hlist_head unbound_pool_hash[64];

// Test hook: the next allocation of an attribute change fails.
extern bool wq_fail_next_attrs_alloc;

struct worker_pool *cpu_worker_pool(unsigned int cpu, int highpri);
struct worker_pool *bh_worker_pool(unsigned int cpu, int highpri);
struct pool_workqueue *wq_cpu_pwq(struct workqueue_struct *wq, unsigned int cpu);
struct worker_pool *get_work_pool(struct work_struct *work);
struct worker *current_wq_worker(void);
int wq_pwq_nr_inactive(struct pool_workqueue *pwq);
void worker_name(struct worker *worker, char *buf, size_t size);
// Waits until the release thread has handled every pool workqueue handed to it.
void pwq_release_flush(void);
__END_DECLS
