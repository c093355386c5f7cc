// Workqueues: functions queued to run later in a worker thread (or, on BH workqueues, in
// softirq context). A user embeds a work_struct in its own object, gives it a function and
// queues it; the item's data word tells whether it is pending, which pool workqueue holds it
// and, off queue, the last pool it ran on and how many times it is disabled.
#pragma once
#include <orvex/types.h>
#include <orvex/atomic.h>
#include <orvex/list.h>
#include <orvex/timer.h>
#include <orvex/rcupdate.h>
#include <orvex/cpumask.h>

struct work_struct;
struct workqueue_struct;
struct task_struct;
typedef void (*work_func_t)(struct work_struct *work);

// Bits of the data word while the item is queued.
enum {
	WORK_STRUCT_PENDING_BIT = 0,
	WORK_STRUCT_INACTIVE_BIT = 1,
	WORK_STRUCT_PWQ_BIT = 2,
	WORK_STRUCT_LINKED_BIT = 3,
	WORK_STRUCT_COLOR_SHIFT = 4,
	WORK_STRUCT_COLOR_BITS = 4,
	WORK_STRUCT_PWQ_SHIFT = 8,
	WORK_NR_COLORS = 1 << WORK_STRUCT_COLOR_BITS,
	// Off-queue form.
	WORK_OFFQ_FLAG_SHIFT = 4,
	WORK_OFFQ_BH_BIT = 4,
	WORK_OFFQ_DISABLE_SHIFT = 5,
	WORK_OFFQ_DISABLE_BITS = 16,
	WORK_OFFQ_POOL_SHIFT = 21,
	WORK_OFFQ_POOL_BITS = 31,
};

constexpr unsigned long WORK_STRUCT_PENDING = 1UL << WORK_STRUCT_PENDING_BIT;
constexpr unsigned long WORK_STRUCT_INACTIVE = 1UL << WORK_STRUCT_INACTIVE_BIT;
constexpr unsigned long WORK_STRUCT_PWQ = 1UL << WORK_STRUCT_PWQ_BIT;
constexpr unsigned long WORK_STRUCT_LINKED = 1UL << WORK_STRUCT_LINKED_BIT;
constexpr unsigned long WORK_STRUCT_FLAG_MASK = (1UL << WORK_STRUCT_PWQ_SHIFT) - 1;
constexpr unsigned long WORK_STRUCT_PWQ_MASK = ~WORK_STRUCT_FLAG_MASK;
constexpr unsigned long WORK_OFFQ_BH = 1UL << WORK_OFFQ_BH_BIT;
constexpr unsigned long WORK_OFFQ_FLAG_MASK = ((1UL << WORK_OFFQ_DISABLE_SHIFT) - 1) &
					      ~((1UL << WORK_OFFQ_FLAG_SHIFT) - 1);
constexpr unsigned long WORK_OFFQ_DISABLE_MASK = ((1UL << WORK_OFFQ_DISABLE_BITS) - 1)
						 << WORK_OFFQ_DISABLE_SHIFT;
constexpr unsigned long WORK_OFFQ_POOL_NONE = (1UL << WORK_OFFQ_POOL_BITS) - 1;
constexpr unsigned long WORK_STRUCT_NO_POOL = WORK_OFFQ_POOL_NONE << WORK_OFFQ_POOL_SHIFT;
static_assert(WORK_STRUCT_NO_POOL == 0xFFFFFFFE00000UL);

constexpr int WORK_CPU_UNBOUND = 128;
constexpr unsigned int WORK_BUSY_PENDING = 1;
constexpr unsigned int WORK_BUSY_RUNNING = 2;
constexpr int WQ_NAME_LEN = 32;
constexpr int WQ_MAX_ACTIVE = 512;
constexpr int WQ_UNBOUND_MAX_ACTIVE = WQ_MAX_ACTIVE;
constexpr int WQ_DFL_ACTIVE = WQ_MAX_ACTIVE / 2;
constexpr int WQ_DFL_MIN_ACTIVE = 8;

// Workqueue flags.
enum : unsigned int {
	WQ_BH = 0x1,
	WQ_UNBOUND = 0x2,
	WQ_FREEZABLE = 0x4,
	WQ_MEM_RECLAIM = 0x8,
	WQ_HIGHPRI = 0x10,
	WQ_CPU_INTENSIVE = 0x20,
	WQ_SYSFS = 0x40,
	WQ_POWER_EFFICIENT = 0x80,
	__WQ_DESTROYING = 0x8000,
	__WQ_DRAINING = 0x10000,
	__WQ_ORDERED = 0x20000,
	__WQ_LEGACY = 0x40000,
	__WQ_BH_ALLOWS = WQ_BH | WQ_HIGHPRI,
};

struct work_struct {
	atomic_long_t data;
	struct list_head entry;
	work_func_t func;
};

struct delayed_work {
	struct work_struct work;
	struct timer_list timer;
	struct workqueue_struct *wq; // where the timer queues the item
	int cpu;
};

struct rcu_work {
	struct work_struct work;
	struct rcu_head rcu;
	struct workqueue_struct *wq;
};

struct execute_work {
	struct work_struct work;
};

// Affinity scopes of unbound workqueues.
enum wq_affn_scope {
	WQ_AFFN_DFL = 0,
	WQ_AFFN_CPU = 1,
	WQ_AFFN_SMT = 2,
	WQ_AFFN_CACHE = 3,
	WQ_AFFN_NUMA = 4,
	WQ_AFFN_SYSTEM = 5,
	WQ_AFFN_NR_TYPES = 6,
};

struct workqueue_attrs {
	int nice;
	cpumask_var_t cpumask;
	cpumask_var_t __pod_cpumask;
	bool affn_strict;
	enum wq_affn_scope affn_scope;
	bool ordered;
};

__BEGIN_DECLS
void delayed_work_timer_fn(struct timer_list *t);
__END_DECLS

#define __WORK_INITIALIZER(n, f) \
	{ ATOMIC_LONG_INIT((long)WORK_STRUCT_NO_POOL), LIST_HEAD_INIT((n).entry), (f) }
#define __DELAYED_WORK_INITIALIZER(n, f, tflags)                                        \
	{ __WORK_INITIALIZER((n).work, (f)),                                             \
	  { { nullptr, nullptr }, 0, delayed_work_timer_fn, (tflags) | TIMER_IRQSAFE },  \
	  nullptr, 0 }
#define DECLARE_WORK(n, f) struct work_struct n = __WORK_INITIALIZER(n, f)
#define DECLARE_DELAYED_WORK(n, f) struct delayed_work n = __DELAYED_WORK_INITIALIZER(n, f, 0)
#define DECLARE_DEFERRABLE_WORK(n, f) \
	struct delayed_work n = __DELAYED_WORK_INITIALIZER(n, f, TIMER_DEFERRABLE)

static inline void INIT_WORK(struct work_struct *work, work_func_t func)
{
	atomic_long_set(&work->data, (long)WORK_STRUCT_NO_POOL);
	INIT_LIST_HEAD(&work->entry);
	work->func = func;
}

static inline void __INIT_DELAYED_WORK(struct delayed_work *dwork, work_func_t func,
				       unsigned int tflags)
{
	INIT_WORK(&dwork->work, func);
	timer_setup(&dwork->timer, delayed_work_timer_fn, tflags | TIMER_IRQSAFE);
	dwork->wq = nullptr;
	dwork->cpu = 0;
}
#define INIT_DELAYED_WORK(dw, f) __INIT_DELAYED_WORK((dw), (f), 0)
#define INIT_DEFERRABLE_WORK(dw, f) __INIT_DELAYED_WORK((dw), (f), TIMER_DEFERRABLE)
#define INIT_WORK_ONSTACK(w, f) INIT_WORK((w), (f))
#define INIT_DELAYED_WORK_ONSTACK(dw, f) INIT_DELAYED_WORK((dw), (f))

static inline void INIT_RCU_WORK(struct rcu_work *rwork, work_func_t func)
{
	INIT_WORK(&rwork->work, func);
	rwork->wq = nullptr;
}

static inline struct delayed_work *to_delayed_work(struct work_struct *work)
{
	return container_of(work, struct delayed_work, work);
}
static inline struct rcu_work *to_rcu_work(struct work_struct *work)
{
	return container_of(work, struct rcu_work, work);
}
static inline bool work_pending(struct work_struct *work)
{
	return atomic_long_read(&work->data) & WORK_STRUCT_PENDING;
}
static inline bool delayed_work_pending(struct delayed_work *dwork)
{
	return work_pending(&dwork->work);
}

__BEGIN_DECLS
extern struct workqueue_struct *system_wq;
extern struct workqueue_struct *system_highpri_wq;
extern struct workqueue_struct *system_long_wq;
extern struct workqueue_struct *system_unbound_wq;
extern struct workqueue_struct *system_freezable_wq;
extern struct workqueue_struct *system_power_efficient_wq;
extern struct workqueue_struct *system_freezable_power_efficient_wq;
extern struct workqueue_struct *system_bh_wq;
extern struct workqueue_struct *system_bh_highpri_wq;

// Queueing: true when the item was queued, false when it was pending already or disabled.
bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work);
bool queue_work_node(int node, struct workqueue_struct *wq, struct work_struct *work);
bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
			   unsigned long delay);
// True when the item was pending before (its old queueing is replaced).
bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
			 unsigned long delay);
bool queue_rcu_work(struct workqueue_struct *wq, struct rcu_work *rwork);
// 0 when fn ran at once, 1 when it was queued on system_wq.
int execute_in_process_context(work_func_t fn, struct execute_work *ew);
bool workqueue_congested(int cpu, struct workqueue_struct *wq);
unsigned int work_busy(struct work_struct *work);
struct work_struct *current_work(void);
int schedule_on_each_cpu(work_func_t func);
long work_on_cpu_key(int cpu, long (*fn)(void *), void *arg, void *key);
long work_on_cpu_safe_key(int cpu, long (*fn)(void *), void *arg, void *key);

// Flushing and cancelling.
bool flush_work(struct work_struct *work);
bool flush_delayed_work(struct delayed_work *dwork);
bool flush_rcu_work(struct rcu_work *rwork);
void __flush_workqueue(struct workqueue_struct *wq);
void drain_workqueue(struct workqueue_struct *wq);
bool cancel_work(struct work_struct *work);
bool cancel_work_sync(struct work_struct *work);
bool cancel_delayed_work(struct delayed_work *dwork);
bool cancel_delayed_work_sync(struct delayed_work *dwork);
bool disable_work(struct work_struct *work);
bool disable_work_sync(struct work_struct *work);
bool enable_work(struct work_struct *work);
bool disable_delayed_work(struct delayed_work *dwork);
bool disable_delayed_work_sync(struct delayed_work *dwork);
bool enable_delayed_work(struct delayed_work *dwork);
void __warn_flushing_systemwide_wq(void);

// Workqueues.
struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...)
	__printf(1, 4);
void destroy_workqueue(struct workqueue_struct *wq);
void workqueue_set_max_active(struct workqueue_struct *wq, int max_active);
void workqueue_set_min_active(struct workqueue_struct *wq, int min_active);
struct workqueue_attrs *alloc_workqueue_attrs(void);
void free_workqueue_attrs(struct workqueue_attrs *attrs);
void copy_workqueue_attrs(struct workqueue_attrs *to, const struct workqueue_attrs *from);
int apply_workqueue_attrs(struct workqueue_struct *wq, const struct workqueue_attrs *attrs);
int workqueue_set_unbound_cpumask(cpumask_var_t cpumask);
int workqueue_sysfs_register(struct workqueue_struct *wq);
int workqueue_unbound_exclude_cpumask(cpumask_var_t exclude_cpumask);

// Workers.
void set_worker_desc(const char *fmt, ...) __printf(1, 2);
bool current_is_workqueue_rescuer(void);
void wq_worker_running(struct task_struct *task);
void wq_worker_sleeping(struct task_struct *task);
void wq_worker_tick(struct task_struct *task);
work_func_t wq_worker_last_func(struct task_struct *task);
void wq_worker_comm(char *buf, size_t size, struct task_struct *task);
void workqueue_softirq_action(bool highpri);
void workqueue_softirq_dead(unsigned int cpu);

// Start-up, CPU hot-plug, freezing and the dumps.
void workqueue_init_early(void);
void workqueue_init(void);
void workqueue_init_topology(void);
int workqueue_prepare_cpu(unsigned int cpu);
int workqueue_online_cpu(unsigned int cpu);
int workqueue_offline_cpu(unsigned int cpu);
void freeze_workqueues_begin(void);
bool freeze_workqueues_busy(void);
void thaw_workqueues(void);
void show_all_workqueues(void);
void show_freezable_workqueues(void);
void show_one_workqueue(struct workqueue_struct *wq);
void print_worker_info(const char *log_lvl, struct task_struct *task);
__END_DECLS

#define alloc_ordered_workqueue(fmt, flags, args...) \
	alloc_workqueue(fmt, WQ_UNBOUND | __WQ_ORDERED | (flags), 1, ##args)
#define flush_workqueue(wq) __flush_workqueue(wq)

static inline bool queue_work(struct workqueue_struct *wq, struct work_struct *work)
{
	return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}
static inline bool queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork,
				      unsigned long delay)
{
	return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
static inline bool mod_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork,
				    unsigned long delay)
{
	return mod_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
static inline bool schedule_work_on(int cpu, struct work_struct *work)
{
	return queue_work_on(cpu, system_wq, work);
}
static inline bool schedule_work(struct work_struct *work)
{
	return queue_work(system_wq, work);
}
static inline bool schedule_delayed_work_on(int cpu, struct delayed_work *dwork,
					    unsigned long delay)
{
	return queue_delayed_work_on(cpu, system_wq, dwork, delay);
}
static inline bool schedule_delayed_work(struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work(system_wq, dwork, delay);
}
static inline long work_on_cpu(int cpu, long (*fn)(void *), void *arg)
{
	return work_on_cpu_key(cpu, fn, arg, nullptr);
}
static inline long work_on_cpu_safe(int cpu, long (*fn)(void *), void *arg)
{
	return work_on_cpu_safe_key(cpu, fn, arg, nullptr);
}
