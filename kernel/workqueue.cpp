// Workqueues: the data word of work items, queueing, active-slot accounting, worker pools
// with their concurrency-managed workers, rescuers and BH pools, flushing and cancelling.
// Unbound attributes, the workqueue lifecycle and the dumps are in workqueue_life.cpp.
#define pr_fmt(fmt) "workqueue: " fmt
#define MODULE_PARAM_PREFIX "workqueue."
#include "kernel/workqueue_internal.h"
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/hardirq.h>
#include <orvex/interrupt.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/kthread.h>
#include <orvex/moduleparam.h>
#include <orvex/percpu.h>
#include <orvex/preempt.h>
#include <orvex/ktime.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/sched/task.h>
#include <orvex/slab.h>
#include <orvex/smp.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <asm/stacktrace.h>

__BEGIN_DECLS
void set_user_nice(struct task_struct *p, long nice);
int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask);
void cpus_read_lock(void);
void cpus_read_unlock(void);
long copy_from_kernel_nofault(void *dst, const void *src, size_t size);
__END_DECLS

extern "C" {

DEFINE_MUTEX(wq_pool_mutex);
DEFINE_MUTEX(wq_pool_attach_mutex);
LIST_HEAD(workqueues);
bool wq_online;
bool workqueue_freezing;
unsigned long wq_cpu_intensive_thresh_us = ULONG_MAX;
module_param_named(cpu_intensive_thresh_us, wq_cpu_intensive_thresh_us, ulong, 0644);
static bool wq_debug_force_rr_cpu;
module_param_named(debug_force_rr_cpu, wq_debug_force_rr_cpu, bool, 0644);

struct workqueue_struct *system_wq;
struct workqueue_struct *system_highpri_wq;
struct workqueue_struct *system_long_wq;
struct workqueue_struct *system_unbound_wq;
struct workqueue_struct *system_freezable_wq;
struct workqueue_struct *system_power_efficient_wq;
struct workqueue_struct *system_freezable_power_efficient_wq;
struct workqueue_struct *system_bh_wq;
struct workqueue_struct *system_bh_highpri_wq;

} // extern "C"

static DEFINE_PER_CPU(struct worker_pool[NR_STD_WORKER_POOLS], cpu_worker_pools);
static DEFINE_PER_CPU(struct worker_pool[NR_STD_WORKER_POOLS], bh_worker_pools);
static DEFINE_PER_CPU(struct irq_work[NR_STD_WORKER_POOLS], bh_pool_irq_works);
static DEFINE_PER_CPU(int, wq_rr_cpu_last);
static constinit struct idr worker_pool_idr = IDR_INIT_BASE(worker_pool_idr, 0);
static DEFINE_RAW_SPINLOCK(wq_mayday_lock);

// The kthread worker "pool_workqueue_release": pool workqueues whose last reference went are
// released there. The worker exists from the early start-up on (items queued then wait),
// its thread from workqueue_init.
static struct kthread_worker pwq_release_worker_store;
static struct kthread_worker *const pwq_release_worker = &pwq_release_worker_store;
static bool pwq_release_started;

// ---------------------------------------------------------------------------------------
// Small helpers

namespace {

int work_color_of(unsigned long data)
{
	return (int)((data >> WORK_STRUCT_COLOR_SHIFT) & ((1UL << WORK_STRUCT_COLOR_BITS) - 1));
}

int work_next_color(int color) { return (color + 1) % WORK_NR_COLORS; }

bool pool_is_bh(const struct worker_pool *pool) { return pool->flags & POOL_BH; }

void wait_on_queue_until(struct wait_queue_head *wq, bool (*cond)(void *), void *arg)
{
	struct wait_queue_entry wait;
	init_wait_entry(&wait, 0);
	for (;;) {
		prepare_to_wait(wq, &wait, TASK_UNINTERRUPTIBLE);
		if (cond(arg))
			break;
		schedule();
	}
	finish_wait(wq, &wait);
}

} // namespace

extern "C" {

struct worker_pool *cpu_worker_pool(unsigned int cpu, int highpri)
{
	return &per_cpu(cpu_worker_pools, cpu)[highpri];
}

struct worker_pool *bh_worker_pool(unsigned int cpu, int highpri)
{
	return &per_cpu(bh_worker_pools, cpu)[highpri];
}

struct pool_workqueue *wq_cpu_pwq(struct workqueue_struct *wq, unsigned int cpu)
{
	return READ_ONCE(*per_cpu_ptr(wq->cpu_pwq, cpu));
}

} // extern "C"

// ---------------------------------------------------------------------------------------
// The data word

static void set_work_data(struct work_struct *work, unsigned long data)
{
	WARN_ON_ONCE(!work_pending(work));
	atomic_long_set(&work->data, (long)(data | WORK_STRUCT_PENDING));
}

static void set_work_pwq(struct work_struct *work, struct pool_workqueue *pwq,
			 unsigned long flags)
{
	set_work_data(work, (unsigned long)pwq | WORK_STRUCT_PENDING | WORK_STRUCT_PWQ | flags);
}

static void set_work_pool_and_keep_pending(struct work_struct *work, int pool_id,
					   unsigned long flags)
{
	set_work_data(work, ((unsigned long)pool_id << WORK_OFFQ_POOL_SHIFT) | flags);
}

// The one store that gives the item back: pending clear, then a full barrier so that a
// queuer seeing the bit clear also sees everything written before.
static void set_work_pool_and_clear_pending(struct work_struct *work, int pool_id,
					    unsigned long flags)
{
	WARN_ON_ONCE(!work_pending(work));
	atomic_long_set(&work->data, (long)(((unsigned long)pool_id << WORK_OFFQ_POOL_SHIFT) | flags));
	smp_mb();
}

static unsigned long work_offq_flags(const struct worker_pool *pool)
{
	return pool_is_bh(pool) ? WORK_OFFQ_BH : 0;
}

static struct pool_workqueue *get_work_pwq(struct work_struct *work)
{
	unsigned long data = (unsigned long)atomic_long_read(&work->data);
	if (data & WORK_STRUCT_PWQ)
		return (struct pool_workqueue *)(data & WORK_STRUCT_PWQ_MASK);
	return nullptr;
}

extern "C" struct worker_pool *get_work_pool(struct work_struct *work)
{
	unsigned long data = (unsigned long)atomic_long_read(&work->data);
	if (data & WORK_STRUCT_PWQ)
		return ((struct pool_workqueue *)(data & WORK_STRUCT_PWQ_MASK))->pool;
	unsigned long pool_id = data >> WORK_OFFQ_POOL_SHIFT;
	if (pool_id == WORK_OFFQ_POOL_NONE)
		return nullptr;
	return (struct worker_pool *)idr_find(&worker_pool_idr, pool_id);
}

namespace {

struct work_offq_data {
	u32 pool_id;
	u32 disable;
	u32 flags;
};

void work_offqd_unpack(struct work_offq_data *offqd, unsigned long data)
{
	WARN_ON_ONCE(data & WORK_STRUCT_PWQ);
	offqd->pool_id = (u32)(data >> WORK_OFFQ_POOL_SHIFT);
	offqd->disable = (u32)((data & WORK_OFFQ_DISABLE_MASK) >> WORK_OFFQ_DISABLE_SHIFT);
	offqd->flags = (u32)(data & WORK_OFFQ_FLAG_MASK);
}

unsigned long work_offqd_pack_flags(const struct work_offq_data *offqd)
{
	return ((unsigned long)offqd->disable << WORK_OFFQ_DISABLE_SHIFT) | offqd->flags;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Busy workers and pool predicates

static unsigned int busy_hash_of(const struct work_struct *work)
{
	return (unsigned int)(((u64)(unsigned long)work * 0x61c8864680b583ebULL) >>
			      (64 - BUSY_WORKER_HASH_ORDER));
}

static struct worker *find_worker_executing_work(struct worker_pool *pool,
						 struct work_struct *work)
{
	struct worker *worker;
	hlist_for_each_entry(worker, &pool->busy_hash[busy_hash_of(work)], hentry)
		if (worker->current_work == work && worker->current_func == work->func)
			return worker;
	return nullptr;
}

static bool need_more_worker(struct worker_pool *pool)
{
	return !list_empty(&pool->worklist) && !pool->nr_running;
}

static bool may_start_working(struct worker_pool *pool) { return pool->nr_idle; }

static bool keep_working(struct worker_pool *pool)
{
	return !list_empty(&pool->worklist) && pool->nr_running <= 1;
}

static bool need_to_create_worker(struct worker_pool *pool)
{
	return need_more_worker(pool) && !may_start_working(pool);
}

static bool too_many_workers(struct worker_pool *pool)
{
	bool managing = pool->flags & POOL_MANAGER_ACTIVE;
	int nr_idle = pool->nr_idle + managing;
	int nr_busy = pool->nr_workers - nr_idle;
	return nr_idle > 2 && (nr_idle - 2) * MAX_IDLE_WORKERS_RATIO >= nr_busy;
}

static struct worker *first_idle_worker(struct worker_pool *pool)
{
	if (list_empty(&pool->idle_list))
		return nullptr;
	return list_first_entry(&pool->idle_list, struct worker, entry);
}

static const struct cpumask *pool_allowed_cpus(struct worker_pool *pool)
{
	if (pool->cpu < 0 && pool->attrs->affn_strict)
		return pool->attrs->__pod_cpumask;
	return pool->attrs->cpumask;
}

static void worker_set_flags(struct worker *worker, unsigned int flags)
{
	struct worker_pool *pool = worker->pool;
	if ((flags & WORKER_NOT_RUNNING) && !(worker->flags & WORKER_NOT_RUNNING))
		pool->nr_running--;
	worker->flags |= flags;
}

static void worker_clr_flags(struct worker *worker, unsigned int flags)
{
	struct worker_pool *pool = worker->pool;
	unsigned int oflags = worker->flags;
	worker->flags &= ~flags;
	if ((flags & WORKER_NOT_RUNNING) && (oflags & WORKER_NOT_RUNNING))
		if (!(worker->flags & WORKER_NOT_RUNNING))
			pool->nr_running++;
}

// Wakes a worker when the pool needs one; true when one was woken (or the softirq raised).
static bool kick_pool(struct worker_pool *pool)
{
	struct worker *worker = first_idle_worker(pool);
	if (!need_more_worker(pool) || !worker)
		return false;

	if (pool_is_bh(pool)) {
		int hi = pool->attrs->nice == HIGHPRI_NICE_LEVEL;
		if (pool->cpu != smp_processor_id() && !(pool->flags & POOL_BH_DRAINING))
			irq_work_queue_on(&per_cpu(bh_pool_irq_works, (unsigned int)pool->cpu)[hi],
					  pool->cpu);
		else
			raise_softirq_irqoff(hi ? HI_SOFTIRQ : TASKLET_SOFTIRQ);
		return true;
	}

	struct task_struct *p = worker->task;
	if (!pool->attrs->affn_strict &&
	    !cpumask_test_cpu((unsigned int)p->wake_cpu, pool->attrs->__pod_cpumask)) {
		unsigned int cpu =
			cpumask_any_and_distribute(pool->attrs->__pod_cpumask, cpu_online_mask);
		if (cpu < nr_cpu_ids) {
			p->wake_cpu = (int)cpu;
			struct work_struct *work =
				list_first_entry(&pool->worklist, struct work_struct, entry);
			struct pool_workqueue *pwq = get_work_pwq(work);
			if (pwq)
				pwq->stats[PWQ_STAT_REPATRIATED]++;
		}
	}
	wake_up_process(p);
	return true;
}

// ---------------------------------------------------------------------------------------
// Pool workqueue references and active slots

static void get_pwq(struct pool_workqueue *pwq)
{
	WARN_ON_ONCE(pwq->refcnt <= 0);
	pwq->refcnt++;
}

static void put_pwq(struct pool_workqueue *pwq)
{
	if (--pwq->refcnt)
		return;
	kthread_queue_work(pwq_release_worker, &pwq->release_work);
}

static void put_pwq_unlocked(struct pool_workqueue *pwq)
{
	if (!pwq)
		return;
	unsigned long flags;
	raw_spin_lock_irqsave(&pwq->pool->lock, flags);
	put_pwq(pwq);
	raw_spin_unlock_irqrestore(&pwq->pool->lock, flags);
}

static struct wq_node_nr_active *wq_node_nr_active(struct workqueue_struct *wq, int node)
{
	if (!(wq->flags & WQ_UNBOUND))
		return nullptr;
	if (node < 0)
		node = WQ_NR_NODES;
	return wq->node_nr_active[node];
}

static bool tryinc_node_nr_active(struct wq_node_nr_active *nna)
{
	int max = READ_ONCE(nna->max);
	int old = atomic_read(&nna->nr);
	for (;;) {
		if (old >= max)
			return false;
		int seen = atomic_cmpxchg_relaxed(&nna->nr, old, old + 1);
		if (seen == old)
			return true;
		old = seen;
	}
}

static bool pwq_tryinc_nr_active(struct pool_workqueue *pwq, bool fill)
{
	struct workqueue_struct *wq = pwq->wq;
	struct wq_node_nr_active *nna = wq_node_nr_active(wq, pwq->pool->node);
	bool obtained;

	if (!nna) {
		obtained = pwq->nr_active < READ_ONCE(wq->max_active);
		goto out;
	}
	if (unlikely(pwq->plugged))
		return false;
	if (!list_empty(&pwq->pending_node) && likely(!fill))
		return false;
	obtained = tryinc_node_nr_active(nna);
	if (obtained)
		goto out;

	raw_spin_lock(&nna->lock);
	if (list_empty(&pwq->pending_node)) {
		list_add_tail(&pwq->pending_node, &nna->pending_pwqs);
	} else if (likely(!fill)) {
		raw_spin_unlock(&nna->lock);
		return false;
	}
	smp_mb();
	obtained = tryinc_node_nr_active(nna);
	if (obtained && likely(!fill))
		list_del_init(&pwq->pending_node);
	raw_spin_unlock(&nna->lock);
out:
	if (obtained)
		pwq->nr_active++;
	return obtained;
}

// Moves work and its linked followers to the end of head.
static void move_linked_works(struct work_struct *work, struct list_head *head,
			      struct work_struct **nextp)
{
	struct work_struct *n;
	list_for_each_entry_safe_from(work, n, nullptr, entry) {
		list_move_tail(&work->entry, head);
		if (!(atomic_long_read(&work->data) & WORK_STRUCT_LINKED))
			break;
	}
	if (nextp)
		*nextp = n;
}

static void __pwq_activate_work(struct pool_workqueue *pwq, struct work_struct *work)
{
	unsigned long data = (unsigned long)atomic_long_read(&work->data);
	WARN_ON_ONCE(!(data & WORK_STRUCT_INACTIVE));
	if (list_empty(&pwq->pool->worklist))
		pwq->pool->watchdog_ts = jiffies;
	// The item and the ones linked behind it move together.
	move_linked_works(work, &pwq->pool->worklist, nullptr);
	atomic_long_set(&work->data, (long)(data & ~WORK_STRUCT_INACTIVE));
}

static bool pwq_activate_first_inactive(struct pool_workqueue *pwq, bool fill)
{
	if (list_empty(&pwq->inactive_works))
		return false;
	struct work_struct *work = list_first_entry(&pwq->inactive_works, struct work_struct, entry);
	if (!pwq_tryinc_nr_active(pwq, fill))
		return false;
	__pwq_activate_work(pwq, work);
	return true;
}

extern "C" int wq_pwq_nr_inactive(struct pool_workqueue *pwq)
{
	int n = 0;
	struct work_struct *work;
	list_for_each_entry(work, &pwq->inactive_works, entry)
		n++;
	return n;
}

// Hands a freed node slot to the next waiting pool workqueue, in rotation. Entered and left
// with caller_pool locked; may drop it on the way.
static void node_activate_pending_pwq(struct wq_node_nr_active *nna,
				      struct worker_pool *caller_pool) __no_lock_analysis
{
	struct worker_pool *locked_pool = caller_pool;
	raw_spin_lock(&nna->lock);
retry:
	while (!list_empty(&nna->pending_pwqs)) {
		struct pool_workqueue *pwq =
			list_first_entry(&nna->pending_pwqs, struct pool_workqueue, pending_node);
		if (pwq->pool != locked_pool) {
			raw_spin_unlock(&locked_pool->lock);
			locked_pool = pwq->pool;
			if (!raw_spin_trylock(&locked_pool->lock)) {
				raw_spin_unlock(&nna->lock);
				raw_spin_lock(&locked_pool->lock);
				raw_spin_lock(&nna->lock);
				goto retry;
			}
		}
		if (list_empty(&pwq->inactive_works)) {
			list_del_init(&pwq->pending_node);
			continue;
		}
		if (!tryinc_node_nr_active(nna))
			break;
		pwq->nr_active++;
		__pwq_activate_work(pwq, list_first_entry(&pwq->inactive_works, struct work_struct,
							  entry));
		if (list_empty(&pwq->inactive_works))
			list_del_init(&pwq->pending_node);
		else
			list_move_tail(&pwq->pending_node, &nna->pending_pwqs);
		if (pwq->pool != caller_pool)
			kick_pool(pwq->pool);
		break;
	}
	raw_spin_unlock(&nna->lock);
	if (locked_pool != caller_pool) {
		raw_spin_unlock(&locked_pool->lock);
		raw_spin_lock(&caller_pool->lock);
	}
}

static void pwq_dec_nr_active(struct pool_workqueue *pwq)
{
	struct worker_pool *pool = pwq->pool;
	struct wq_node_nr_active *nna = wq_node_nr_active(pwq->wq, pool->node);

	pwq->nr_active--;
	if (!nna) {
		pwq_activate_first_inactive(pwq, false);
		return;
	}
	if (atomic_dec_return(&nna->nr) >= READ_ONCE(nna->max))
		return;
	if (!list_empty(&nna->pending_pwqs))
		node_activate_pending_pwq(nna, pool);
}

// An item finished or was taken off a list; data is its data word while it was queued.
static void pwq_dec_nr_in_flight(struct pool_workqueue *pwq, unsigned long work_data)
{
	int color = work_color_of(work_data);

	if (!(work_data & WORK_STRUCT_INACTIVE))
		pwq_dec_nr_active(pwq);

	pwq->nr_in_flight[color]--;
	if (likely(pwq->flush_color == color) && !pwq->nr_in_flight[color]) {
		pwq->flush_color = -1;
		if (atomic_dec_and_test(&pwq->wq->nr_pwqs_to_flush))
			complete(&pwq->wq->first_flusher->done);
	}
	put_pwq(pwq);
}

// ---------------------------------------------------------------------------------------
// Limits

static void wq_update_node_max_active(struct workqueue_struct *wq, int off_cpu)
{
	if (!(wq->flags & WQ_UNBOUND) || !wq_topo_initialized || !wq->dfl_pwq)
		return;
	int min_active = wq->min_active, max_active = wq->max_active;
	const struct cpumask *effective = wq->dfl_pwq->pool->attrs->__pod_cpumask;
	if (off_cpu >= 0 && !cpumask_test_cpu((unsigned int)off_cpu, effective))
		off_cpu = -1;
	int total = (int)cpumask_weight_and(effective, cpu_online_mask);
	if (off_cpu >= 0)
		total--;
	// One memory node: node 0 holds every CPU.
	if (!total) {
		wq->node_nr_active[0]->max = min_active;
	} else {
		int node_cpus = total;
		int v = (max_active * node_cpus + total - 1) / total;
		wq->node_nr_active[0]->max = clamp(v, min_active, max_active);
	}
	wq->node_nr_active[WQ_NR_NODES]->max = max_active;
}

extern "C" void wq_update_node_max_active_locked(struct workqueue_struct *wq, int off_cpu)
{
	wq_update_node_max_active(wq, off_cpu);
}

extern "C" void wq_adjust_max_active(struct workqueue_struct *wq)
{
	int new_max, new_min;
	if ((wq->flags & WQ_FREEZABLE) && workqueue_freezing) {
		new_max = 0;
		new_min = 0;
	} else {
		new_max = wq->saved_max_active;
		new_min = wq->saved_min_active;
	}
	if (wq->max_active == new_max && wq->min_active == new_min)
		return;
	WRITE_ONCE(wq->max_active, new_max);
	WRITE_ONCE(wq->min_active, new_min);
	if (wq->flags & WQ_UNBOUND)
		wq_update_node_max_active(wq, -1);
	if (!new_max)
		return;

	bool activated;
	do {
		activated = false;
		struct pool_workqueue *pwq;
		list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
			unsigned long flags;
			raw_spin_lock_irqsave(&pwq->pool->lock, flags);
			if (pwq_activate_first_inactive(pwq, true)) {
				activated = true;
				kick_pool(pwq->pool);
			}
			raw_spin_unlock_irqrestore(&pwq->pool->lock, flags);
		}
	} while (activated);
}

static int wq_clamp_max_active(int max_active, unsigned int flags, const char *name)
{
	(void)flags;
	if (max_active < 1 || max_active > WQ_MAX_ACTIVE)
		pr_warn("max_active %d requested for %s is out of range, clamping between %d and %d\n",
			max_active, name, 1, WQ_MAX_ACTIVE);
	return clamp(max_active, 1, WQ_MAX_ACTIVE);
}

extern "C" int wq_clamp_max_active_for(int max_active, const char *name)
{
	return wq_clamp_max_active(max_active, 0, name);
}

extern "C" void workqueue_set_max_active(struct workqueue_struct *wq, int max_active)
{
	if (WARN_ON(wq->flags & (WQ_BH | __WQ_ORDERED)))
		return;
	max_active = wq_clamp_max_active(max_active, wq->flags, wq->name);
	mutex_guard guard(&wq->mutex);
	wq->saved_max_active = max_active;
	if (wq->flags & WQ_UNBOUND)
		wq->saved_min_active = min(wq->saved_min_active, max_active);
	wq_adjust_max_active(wq);
}

extern "C" void workqueue_set_min_active(struct workqueue_struct *wq, int min_active)
{
	if (WARN_ON((wq->flags & (WQ_BH | WQ_UNBOUND | __WQ_ORDERED)) != WQ_UNBOUND))
		return;
	mutex_guard guard(&wq->mutex);
	wq->saved_min_active = clamp(min_active, 0, wq->saved_max_active);
	wq_adjust_max_active(wq);
}

// ---------------------------------------------------------------------------------------
// Queueing

static void insert_work(struct pool_workqueue *pwq, struct work_struct *work,
			struct list_head *head, unsigned long extra_flags)
{
	set_work_pwq(work, pwq, extra_flags);
	list_add_tail(&work->entry, head);
	get_pwq(pwq);
}

extern "C" struct worker *current_wq_worker(void)
{
	struct task_struct *p = get_current();
	if (in_task() && (p->flags & PF_WQ_WORKER))
		return (struct worker *)kthread_data(p);
	return nullptr;
}

// Chained work: a worker of wq queueing on its own workqueue.
static bool is_chained_work(struct workqueue_struct *wq)
{
	struct worker *worker = current_wq_worker();
	return worker && worker->current_pwq && worker->current_pwq->wq == wq;
}

static int wq_select_unbound_cpu(int cpu)
{
	if (likely(!wq_debug_force_rr_cpu)) {
		if (cpumask_test_cpu((unsigned int)cpu, wq_unbound_cpumask))
			return cpu;
	} else {
		pr_warn_once("round-robin CPU selection forced, expect performance impact\n");
	}
	int last = this_cpu_read(wq_rr_cpu_last);
	unsigned int next = cpumask_next_and(last, wq_unbound_cpumask, cpu_online_mask);
	if (next >= nr_cpu_ids) {
		next = cpumask_first_and(wq_unbound_cpumask, cpu_online_mask);
		if (next >= nr_cpu_ids)
			return cpu;
	}
	this_cpu_write(wq_rr_cpu_last, (int)next);
	return (int)next;
}

// Interrupts off, pending owned. False when the item was refused (the caller then gives the
// pending bit back).
static bool __queue_work(int cpu, struct workqueue_struct *wq,
			 struct work_struct *work) __no_lock_analysis
{
	unsigned int req_cpu = (unsigned int)cpu;

	if (unlikely(wq->flags & (__WQ_DESTROYING | __WQ_DRAINING)) &&
	    WARN_ONCE(!is_chained_work(wq), "workqueue: cannot queue %ps on wq %s\n",
		      (void *)work->func, wq->name))
		return false;

	rcu_read_lock();
retry:
	if (req_cpu == (unsigned int)WORK_CPU_UNBOUND) {
		if (wq->flags & WQ_UNBOUND)
			cpu = wq_select_unbound_cpu(smp_processor_id());
		else
			cpu = smp_processor_id();
	}
	struct pool_workqueue *pwq = wq_cpu_pwq(wq, (unsigned int)cpu);
	struct worker_pool *pool = pwq->pool;

	struct worker_pool *last_pool = get_work_pool(work);
	if (last_pool && last_pool != pool && !(wq->flags & __WQ_ORDERED)) {
		raw_spin_lock(&last_pool->lock);
		struct worker *worker = find_worker_executing_work(last_pool, work);
		if (worker && worker->current_pwq->wq == wq) {
			pwq = worker->current_pwq;
			pool = pwq->pool;
			WARN_ON_ONCE(pool != last_pool);
		} else {
			raw_spin_unlock(&last_pool->lock);
			raw_spin_lock(&pool->lock);
		}
	} else {
		raw_spin_lock(&pool->lock);
	}

	if (unlikely(!pwq->refcnt)) {
		if (wq->flags & WQ_UNBOUND) {
			raw_spin_unlock(&pool->lock);
			cpu_relax();
			goto retry;
		}
		WARN_ONCE(true, "workqueue: per-cpu pwq for %s on cpu%d has 0 refcnt", wq->name, cpu);
	}

	if (WARN_ON(!list_empty(&work->entry))) {
		raw_spin_unlock(&pool->lock);
		rcu_read_unlock();
		// Left as it is: the item is on some list already.
		return true;
	}

	pwq->nr_in_flight[pwq->work_color]++;
	unsigned long work_flags = (unsigned long)pwq->work_color << WORK_STRUCT_COLOR_SHIFT;

	if (list_empty(&pwq->inactive_works) && pwq_tryinc_nr_active(pwq, false)) {
		if (list_empty(&pool->worklist))
			pool->watchdog_ts = jiffies;
		insert_work(pwq, work, &pool->worklist, work_flags);
		kick_pool(pool);
	} else {
		work_flags |= WORK_STRUCT_INACTIVE;
		insert_work(pwq, work, &pwq->inactive_works, work_flags);
	}
	raw_spin_unlock(&pool->lock);
	rcu_read_unlock();
	return true;
}

// Gives a claimed item back after a refused queueing.
static void clear_pending_refused(struct work_struct *work)
{
	unsigned long data = (unsigned long)atomic_long_read(&work->data);
	set_work_pool_and_clear_pending(work, (int)(data >> WORK_OFFQ_POOL_SHIFT),
					data & (WORK_OFFQ_FLAG_MASK | WORK_OFFQ_DISABLE_MASK));
}

// Claims the pending bit; false when it was set already or the item is disabled.
static bool clear_pending_if_disabled(struct work_struct *work)
{
	unsigned long data = (unsigned long)atomic_long_read(&work->data);
	if (data & WORK_STRUCT_PWQ)
		return false;
	struct work_offq_data offqd;
	work_offqd_unpack(&offqd, data);
	if (likely(!offqd.disable))
		return false;
	set_work_pool_and_clear_pending(work, (int)offqd.pool_id, work_offqd_pack_flags(&offqd));
	return true;
}

static bool claim_work(struct work_struct *work)
{
	if (test_and_set_bit(WORK_STRUCT_PENDING_BIT, (unsigned long *)&work->data))
		return false;
	return !clear_pending_if_disabled(work);
}

extern "C" bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
	unsigned long irq_flags;
	bool ret = false;
	local_irq_save(irq_flags);
	if (claim_work(work)) {
		ret = __queue_work(cpu, wq, work);
		if (!ret)
			clear_pending_refused(work);
	}
	local_irq_restore(irq_flags);
	return ret;
}

extern "C" bool queue_work_node(int node, struct workqueue_struct *wq, struct work_struct *work)
{
	WARN_ON_ONCE(!(wq->flags & WQ_UNBOUND));
	unsigned long irq_flags;
	bool ret = false;
	local_irq_save(irq_flags);
	if (claim_work(work)) {
		int cpu = node == 0 ? smp_processor_id() : WORK_CPU_UNBOUND;
		ret = __queue_work(cpu, wq, work);
		if (!ret)
			clear_pending_refused(work);
	}
	local_irq_restore(irq_flags);
	return ret;
}

extern "C" void delayed_work_timer_fn(struct timer_list *t)
{
	struct delayed_work *dwork = container_of(t, struct delayed_work, timer);
	if (!__queue_work(dwork->cpu, dwork->wq, &dwork->work))
		clear_pending_refused(&dwork->work);
}

static bool __queue_delayed_work(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
				 unsigned long delay)
{
	struct timer_list *timer = &dwork->timer;
	struct work_struct *work = &dwork->work;

	WARN_ON_ONCE(!wq);
	WARN_ON_ONCE(timer->function != delayed_work_timer_fn);
	WARN_ON_ONCE(timer_pending(timer));
	WARN_ON_ONCE(!list_empty(&work->entry));

	if (!delay)
		return __queue_work(cpu, wq, &dwork->work);

	dwork->wq = wq;
	dwork->cpu = cpu;
	timer->expires = jiffies + delay;
	if (cpu == WORK_CPU_UNBOUND)
		add_timer_global(timer);
	else
		add_timer_on(timer, cpu);
	return true;
}

extern "C" bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq,
				      struct delayed_work *dwork, unsigned long delay)
{
	unsigned long irq_flags;
	bool ret = false;
	local_irq_save(irq_flags);
	if (claim_work(&dwork->work)) {
		ret = __queue_delayed_work(cpu, wq, dwork, delay);
		if (!ret)
			clear_pending_refused(&dwork->work);
	}
	local_irq_restore(irq_flags);
	return ret;
}

static int try_to_grab_pending(struct work_struct *work, u32 cflags, unsigned long *irq_flags);
constexpr u32 WORK_CANCEL_DELAYED = 0x1;
constexpr u32 WORK_CANCEL_DISABLE = 0x2;

extern "C" bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq,
				    struct delayed_work *dwork, unsigned long delay)
{
	unsigned long irq_flags;
	int ret;
	do {
		ret = try_to_grab_pending(&dwork->work, WORK_CANCEL_DELAYED, &irq_flags);
		if (ret == -EAGAIN)
			cpu_relax();
	} while (unlikely(ret == -EAGAIN));

	if (!clear_pending_if_disabled(&dwork->work)) {
		if (!__queue_delayed_work(cpu, wq, dwork, delay))
			clear_pending_refused(&dwork->work);
	}
	local_irq_restore(irq_flags);
	return ret;
}

static void rcu_work_rcufn(struct rcu_head *rcu)
{
	struct rcu_work *rwork = container_of(rcu, struct rcu_work, rcu);
	unsigned long flags;
	local_irq_save(flags);
	if (!__queue_work(WORK_CPU_UNBOUND, rwork->wq, &rwork->work))
		clear_pending_refused(&rwork->work);
	local_irq_restore(flags);
}

extern "C" bool queue_rcu_work(struct workqueue_struct *wq, struct rcu_work *rwork)
{
	struct work_struct *work = &rwork->work;
	if (test_and_set_bit(WORK_STRUCT_PENDING_BIT, (unsigned long *)&work->data))
		return false;
	if (WARN_ON_ONCE(clear_pending_if_disabled(work)))
		return false;
	rwork->wq = wq;
	call_rcu(&rwork->rcu, rcu_work_rcufn);
	return true;
}

extern "C" int execute_in_process_context(work_func_t fn, struct execute_work *ew)
{
	if (!in_interrupt()) {
		fn(&ew->work);
		return 0;
	}
	INIT_WORK(&ew->work, fn);
	schedule_work(&ew->work);
	return 1;
}

extern "C" bool workqueue_congested(int cpu, struct workqueue_struct *wq)
{
	if (cpu == WORK_CPU_UNBOUND)
		cpu = smp_processor_id();
	rcu_read_lock();
	struct pool_workqueue *pwq = wq_cpu_pwq(wq, (unsigned int)cpu);
	bool ret = !list_empty(&pwq->inactive_works);
	rcu_read_unlock();
	return ret;
}

extern "C" unsigned int work_busy(struct work_struct *work)
{
	unsigned int ret = 0;
	if (work_pending(work))
		ret |= WORK_BUSY_PENDING;
	rcu_read_lock();
	struct worker_pool *pool = get_work_pool(work);
	if (pool) {
		raw_spin_irqsave_guard guard(&pool->lock);
		if (find_worker_executing_work(pool, work))
			ret |= WORK_BUSY_RUNNING;
	}
	rcu_read_unlock();
	return ret;
}

extern "C" struct work_struct *current_work(void)
{
	struct worker *worker = current_wq_worker();
	return worker ? worker->current_work : nullptr;
}

extern "C" int schedule_on_each_cpu(work_func_t func)
{
	struct work_struct *works = alloc_percpu(struct work_struct);
	if (!works)
		return -ENOMEM;
	unsigned int cpu;
	cpus_read_lock();
	for_each_online_cpu(cpu) {
		struct work_struct *work = per_cpu_ptr(works, cpu);
		INIT_WORK(work, func);
		schedule_work_on((int)cpu, work);
	}
	for_each_online_cpu(cpu)
		flush_work(per_cpu_ptr(works, cpu));
	cpus_read_unlock();
	free_percpu(works);
	return 0;
}

namespace {

struct work_for_cpu {
	struct work_struct work;
	long (*fn)(void *);
	void *arg;
	long ret;
};

void work_for_cpu_fn(struct work_struct *work)
{
	struct work_for_cpu *wfc = container_of(work, struct work_for_cpu, work);
	wfc->ret = wfc->fn(wfc->arg);
}

} // namespace

extern "C" long work_on_cpu_key(int cpu, long (*fn)(void *), void *arg, void *)
{
	struct work_for_cpu wfc = {};
	wfc.fn = fn;
	wfc.arg = arg;
	INIT_WORK_ONSTACK(&wfc.work, work_for_cpu_fn);
	schedule_work_on(cpu, &wfc.work);
	flush_work(&wfc.work);
	return wfc.ret;
}

extern "C" long work_on_cpu_safe_key(int cpu, long (*fn)(void *), void *arg, void *key)
{
	long ret = -ENODEV;
	cpus_read_lock();
	if (cpu_online((unsigned int)cpu))
		ret = work_on_cpu_key(cpu, fn, arg, key);
	cpus_read_unlock();
	return ret;
}

// ---------------------------------------------------------------------------------------
// Workers

extern "C" void worker_name(struct worker *worker, char *buf, size_t size)
{
	struct worker_pool *pool = worker->pool;
	if (worker->rescue_wq)
		snprintf(buf, size, "kworker/R-%s", worker->rescue_wq->name);
	else if (!pool)
		snprintf(buf, size, "kworker/dying");
	else if (pool->cpu >= 0)
		snprintf(buf, size, "kworker/%d:%d%s", pool->cpu, worker->id,
			 pool->attrs->nice < 0 ? "H" : "");
	else
		snprintf(buf, size, "kworker/u%d:%d", pool->id, worker->id);
}

static struct worker *alloc_worker(int)
{
	struct worker *worker = (struct worker *)kzalloc(sizeof(*worker), GFP_KERNEL);
	if (!worker)
		return nullptr;
	INIT_LIST_HEAD(&worker->entry);
	INIT_LIST_HEAD(&worker->scheduled);
	INIT_LIST_HEAD(&worker->node);
	worker->flags = WORKER_PREP;
	worker->current_color = WORKER_COLOR_NONE;
	return worker;
}

static void worker_enter_idle(struct worker *worker)
{
	struct worker_pool *pool = worker->pool;
	if (WARN_ON_ONCE(worker->flags & WORKER_IDLE) ||
	    WARN_ON_ONCE(!list_empty(&worker->entry) && (worker->hentry.next || worker->hentry.pprev)))
		return;
	worker->flags |= WORKER_IDLE;
	pool->nr_idle++;
	worker->last_active = jiffies;
	list_add(&worker->entry, &pool->idle_list);
	if (too_many_workers(pool) && !timer_pending(&pool->idle_timer))
		mod_timer(&pool->idle_timer, jiffies + IDLE_WORKER_TIMEOUT);
	WARN_ON_ONCE(pool->nr_workers == pool->nr_idle && pool->nr_running);
}

static void worker_leave_idle(struct worker *worker)
{
	struct worker_pool *pool = worker->pool;
	if (WARN_ON_ONCE(!(worker->flags & WORKER_IDLE)))
		return;
	worker->flags &= ~WORKER_IDLE;
	pool->nr_idle--;
	list_del_init(&worker->entry);
}

static void worker_attach_to_pool(struct worker *worker, struct worker_pool *pool)
{
	mutex_guard guard(&wq_pool_attach_mutex);
	if (pool->flags & POOL_DISASSOCIATED) {
		worker->flags |= WORKER_UNBOUND;
	} else {
		WARN_ON_ONCE(pool_is_bh(pool));
		kthread_set_per_cpu(worker->task, pool->cpu);
	}
	if (worker->rescue_wq)
		set_cpus_allowed_ptr(worker->task, pool_allowed_cpus(pool));
	list_add_tail(&worker->node, &pool->workers);
	worker->pool = pool;
}

static void unbind_worker(struct worker *worker)
{
	kthread_set_per_cpu(worker->task, -1);
	if (cpumask_intersects(wq_unbound_cpumask, cpu_active_mask))
		WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, wq_unbound_cpumask) < 0);
	else
		WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, cpu_possible_mask) < 0);
}

// Attach mutex held. The worker keeps its pool pointer: a dying worker may not have run
// yet (one woken by its creator just before the pool went away) and still needs the pool's
// lock and id allocator on its way out, where it clears the pointer itself.
static void detach_worker(struct worker *worker)
{
	if (worker->task)
		unbind_worker(worker);
	list_del(&worker->node);
}

static int worker_thread(void *__worker);

static struct worker *create_worker(struct worker_pool *pool)
{
	int id = ida_alloc(&pool->worker_ida, GFP_KERNEL);
	if (id < 0) {
		pr_err_once("Failed to allocate a worker ID: %pe\n", ERR_PTR(id));
		return nullptr;
	}
	struct worker *worker = alloc_worker(pool->node);
	if (!worker) {
		pr_err_once("Failed to allocate a worker\n");
		ida_free(&pool->worker_ida, (unsigned int)id);
		return nullptr;
	}
	worker->id = id;

	if (!pool_is_bh(pool)) {
		char id_buf[WORKER_ID_LEN];
		worker->pool = pool;
		worker_name(worker, id_buf, sizeof(id_buf));
		worker->pool = nullptr;
		worker->task = kthread_create_on_node(worker_thread, worker, pool->node, "%s", id_buf);
		if (IS_ERR(worker->task)) {
			if (PTR_ERR(worker->task) == -EINTR)
				pr_err("Interrupted when creating a worker thread \"%s\"\n", id_buf);
			else
				pr_err_once("Failed to create a worker thread: %pe", worker->task);
			ida_free(&pool->worker_ida, (unsigned int)id);
			kfree(worker);
			return nullptr;
		}
		set_user_nice(worker->task, pool->attrs->nice);
		kthread_bind_mask(worker->task, pool_allowed_cpus(pool));
	}

	worker_attach_to_pool(worker, pool);

	raw_spin_lock_irq(&pool->lock);
	worker->pool->nr_workers++;
	worker_enter_idle(worker);
	if (worker->task)
		wake_up_process(worker->task);
	raw_spin_unlock_irq(&pool->lock);
	return worker;
}

// Pool locked: takes an idle worker off for good; false (with a warning) for a worker that
// is not a plain idle one, which is left alone.
static bool set_worker_dying(struct worker *worker, struct list_head *list)
{
	struct worker_pool *pool = worker->pool;
	if (WARN_ON(worker->current_work) || WARN_ON(!list_empty(&worker->scheduled)) ||
	    WARN_ON(!(worker->flags & WORKER_IDLE)))
		return false;
	pool->nr_workers--;
	pool->nr_idle--;
	worker->flags |= WORKER_DIE;
	list_move(&worker->entry, list);
	get_task_struct(worker->task);
	return true;
}

static void reap_dying_workers(struct list_head *cull_list)
{
	struct worker *worker, *tmp;
	list_for_each_entry_safe(worker, tmp, cull_list, entry) {
		list_del_init(&worker->entry);
		kthread_stop_put(worker->task);
		kfree(worker);
	}
}

static void idle_worker_timeout(struct timer_list *t)
{
	struct worker_pool *pool = container_of(t, struct worker_pool, idle_timer);
	bool do_cull = false;

	if (work_pending(&pool->idle_cull_work))
		return;
	raw_spin_lock_irq(&pool->lock);
	if (too_many_workers(pool)) {
		struct worker *worker = list_last_entry(&pool->idle_list, struct worker, entry);
		unsigned long expires = worker->last_active + IDLE_WORKER_TIMEOUT;
		do_cull = !time_before(jiffies, expires);
		if (!do_cull)
			mod_timer(&pool->idle_timer, expires);
	}
	raw_spin_unlock_irq(&pool->lock);
	if (do_cull)
		queue_work(system_unbound_wq, &pool->idle_cull_work);
}

static void idle_cull_fn(struct work_struct *work)
{
	struct worker_pool *pool = container_of(work, struct worker_pool, idle_cull_work);
	LIST_HEAD(cull_list);

	mutex_lock(&wq_pool_attach_mutex);
	raw_spin_lock_irq(&pool->lock);
	while (too_many_workers(pool)) {
		struct worker *worker = list_last_entry(&pool->idle_list, struct worker, entry);
		unsigned long expires = worker->last_active + IDLE_WORKER_TIMEOUT;
		if (time_before(jiffies, expires)) {
			mod_timer(&pool->idle_timer, expires);
			break;
		}
		if (!set_worker_dying(worker, &cull_list))
			break;
	}
	raw_spin_unlock_irq(&pool->lock);
	struct worker *worker;
	list_for_each_entry(worker, &cull_list, entry)
		detach_worker(worker);
	mutex_unlock(&wq_pool_attach_mutex);
	reap_dying_workers(&cull_list);
}

static void send_mayday(struct work_struct *work)
{
	struct pool_workqueue *pwq = get_work_pwq(work);
	struct workqueue_struct *wq = pwq->wq;
	if (!wq->rescuer)
		return;
	if (list_empty(&pwq->mayday_node)) {
		get_pwq(pwq);
		list_add_tail(&pwq->mayday_node, &wq->maydays);
		wake_up_process(wq->rescuer->task);
		pwq->stats[PWQ_STAT_MAYDAY]++;
	}
}

static void pool_mayday_timeout(struct timer_list *t)
{
	struct worker_pool *pool = container_of(t, struct worker_pool, mayday_timer);
	raw_spin_lock_irq(&pool->lock);
	raw_spin_lock(&wq_mayday_lock);
	if (need_to_create_worker(pool)) {
		struct work_struct *work;
		list_for_each_entry(work, &pool->worklist, entry)
			send_mayday(work);
	}
	raw_spin_unlock(&wq_mayday_lock);
	raw_spin_unlock_irq(&pool->lock);
	mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INTERVAL);
}

// Pool locked on entry and exit; dropped while workers are made.
static void maybe_create_worker(struct worker_pool *pool) __no_lock_analysis
{
restart:
	raw_spin_unlock_irq(&pool->lock);
	mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INITIAL_TIMEOUT);
	for (;;) {
		if (create_worker(pool) || !need_to_create_worker(pool))
			break;
		schedule_timeout_interruptible(CREATE_COOLDOWN);
		if (!need_to_create_worker(pool))
			break;
	}
	timer_delete_sync(&pool->mayday_timer);
	raw_spin_lock_irq(&pool->lock);
	if (need_to_create_worker(pool))
		goto restart;
}

static DECLARE_WAIT_QUEUE_HEAD(wq_manager_wait);

static bool manage_workers(struct worker *worker) __no_lock_analysis
{
	struct worker_pool *pool = worker->pool;
	if (pool->flags & POOL_MANAGER_ACTIVE)
		return false;
	pool->flags |= POOL_MANAGER_ACTIVE;
	pool->manager = worker;
	maybe_create_worker(pool);
	pool->manager = nullptr;
	pool->flags &= ~POOL_MANAGER_ACTIVE;
	wake_up(&wq_manager_wait);
	return true;
}

static bool assign_work(struct work_struct *work, struct worker *worker,
			struct work_struct **nextp)
{
	struct worker_pool *pool = worker->pool;
	struct worker *collision = find_worker_executing_work(pool, work);
	if (unlikely(collision)) {
		move_linked_works(work, &collision->scheduled, nextp);
		return false;
	}
	move_linked_works(work, &worker->scheduled, nextp);
	return true;
}

// Pool locked with interrupts off on entry and exit; dropped while the function runs.
static void process_one_work(struct worker *worker, struct work_struct *work) __no_lock_analysis
{
	struct pool_workqueue *pwq = get_work_pwq(work);
	struct worker_pool *pool = worker->pool;
	unsigned long work_data = (unsigned long)atomic_long_read(&work->data);

	WARN_ON_ONCE(!(pool->flags & POOL_DISASSOCIATED) && pool->cpu != smp_processor_id());

	hlist_add_head(&worker->hentry, &pool->busy_hash[busy_hash_of(work)]);
	worker->current_work = work;
	worker->current_func = work->func;
	worker->current_pwq = pwq;
	if (worker->task)
		worker->current_at = worker->task->se.sum_exec_runtime;
	worker->current_color = (unsigned int)work_color_of(work_data);
	strscpy(worker->desc, pwq->wq->name, sizeof(worker->desc));

	list_del_init(&work->entry);

	if (unlikely(pwq->wq->flags & WQ_CPU_INTENSIVE))
		worker_set_flags(worker, WORKER_CPU_INTENSIVE);
	kick_pool(pool);

	set_work_pool_and_clear_pending(work, pool->id, work_offq_flags(pool));
	pwq->stats[PWQ_STAT_STARTED]++;
	raw_spin_unlock_irq(&pool->lock);

	worker->current_func(work);

	pwq->stats[PWQ_STAT_COMPLETED]++;
	if (worker->task && unlikely(preempt_count())) {
		pr_err("BUG: workqueue leaked atomic, lock or RCU: %s[%d]\n"
		       "     preempt=0x%08x lock=%d->%d RCU=%d->%d workfn=%ps\n",
		       get_current()->comm, get_current()->pid, (unsigned int)preempt_count(), 0, 0,
		       0, 0, (void *)worker->current_func);
		dump_stack();
	}
	if (worker->task)
		cond_resched();

	raw_spin_lock_irq(&pool->lock);
	worker_clr_flags(worker, WORKER_CPU_INTENSIVE);
	worker->last_func = worker->current_func;
	hlist_del_init(&worker->hentry);
	INIT_LIST_HEAD(&worker->entry);
	worker->current_work = nullptr;
	worker->current_func = nullptr;
	worker->current_pwq = nullptr;
	worker->current_color = WORKER_COLOR_NONE;
	pwq_dec_nr_in_flight(pwq, work_data);
}

static void process_scheduled_works(struct worker *worker) __no_lock_analysis
{
	bool first = true;
	while (!list_empty(&worker->scheduled)) {
		struct work_struct *work =
			list_first_entry(&worker->scheduled, struct work_struct, entry);
		if (first) {
			worker->pool->watchdog_ts = jiffies;
			first = false;
		}
		process_one_work(worker, work);
	}
}

static void set_pf_worker(bool val)
{
	mutex_guard guard(&wq_pool_attach_mutex);
	if (val)
		get_current()->flags |= PF_WQ_WORKER;
	else
		get_current()->flags &= ~PF_WQ_WORKER;
}

static int worker_thread(void *__worker) __no_lock_analysis
{
	struct worker *worker = (struct worker *)__worker;
	struct worker_pool *pool = worker->pool;

	set_pf_worker(true);
woke_up:
	raw_spin_lock_irq(&pool->lock);
	if (unlikely(worker->flags & WORKER_DIE)) {
		raw_spin_unlock_irq(&pool->lock);
		set_pf_worker(false);
		ida_free(&pool->worker_ida, (unsigned int)worker->id);
		worker->pool = nullptr;
		return 0;
	}
	worker_leave_idle(worker);
recheck:
	if (!need_more_worker(pool))
		goto sleep;
	if (unlikely(!may_start_working(pool)) && manage_workers(worker))
		goto recheck;

	WARN_ON_ONCE(!list_empty(&worker->scheduled));
	worker_clr_flags(worker, WORKER_PREP | WORKER_REBOUND);
	do {
		struct work_struct *work =
			list_first_entry(&pool->worklist, struct work_struct, entry);
		if (assign_work(work, worker, nullptr))
			process_scheduled_works(worker);
	} while (keep_working(pool));
	worker_set_flags(worker, WORKER_PREP);
sleep:
	worker_enter_idle(worker);
	set_current_state(TASK_IDLE);
	raw_spin_unlock_irq(&pool->lock);
	schedule();
	goto woke_up;
}

static int rescuer_thread(void *__rescuer) __no_lock_analysis
{
	struct worker *rescuer = (struct worker *)__rescuer;
	struct workqueue_struct *wq = rescuer->rescue_wq;

	set_user_nice(get_current(), RESCUER_NICE_LEVEL);
	get_current()->flags |= PF_WQ_WORKER;
repeat:
	set_current_state(TASK_IDLE);
	bool should_stop = kthread_should_stop();

	raw_spin_lock_irq(&wq_mayday_lock);
	while (!list_empty(&wq->maydays)) {
		struct pool_workqueue *pwq =
			list_first_entry(&wq->maydays, struct pool_workqueue, mayday_node);
		struct worker_pool *pool = pwq->pool;
		__set_current_state(TASK_RUNNING);
		list_del_init(&pwq->mayday_node);
		raw_spin_unlock_irq(&wq_mayday_lock);

		worker_attach_to_pool(rescuer, pool);
		raw_spin_lock_irq(&pool->lock);
		WARN_ON_ONCE(!list_empty(&rescuer->scheduled));
		struct work_struct *work, *n;
		list_for_each_entry_safe(work, n, &pool->worklist, entry) {
			if (get_work_pwq(work) == pwq && assign_work(work, rescuer, &n))
				pwq->stats[PWQ_STAT_RESCUED]++;
		}
		if (!list_empty(&rescuer->scheduled)) {
			process_scheduled_works(rescuer);
			if (pwq->nr_active && need_to_create_worker(pool)) {
				raw_spin_lock(&wq_mayday_lock);
				if (wq->rescuer && list_empty(&pwq->mayday_node)) {
					get_pwq(pwq);
					list_add_tail(&pwq->mayday_node, &wq->maydays);
				}
				raw_spin_unlock(&wq_mayday_lock);
			}
		}
		kick_pool(pool);
		raw_spin_unlock_irq(&pool->lock);

		{
			mutex_guard guard(&wq_pool_attach_mutex);
			detach_worker(rescuer);
			rescuer->pool = nullptr;
		}
		rescuer->flags &= ~(WORKER_UNBOUND | WORKER_REBOUND);
		put_pwq_unlocked(pwq);
		raw_spin_lock_irq(&wq_mayday_lock);
	}
	raw_spin_unlock_irq(&wq_mayday_lock);

	if (should_stop) {
		__set_current_state(TASK_RUNNING);
		get_current()->flags &= ~PF_WQ_WORKER;
		return 0;
	}
	WARN_ON_ONCE(!(rescuer->flags & WORKER_NOT_RUNNING));
	schedule();
	goto repeat;
}

extern "C" int init_rescuer(struct workqueue_struct *wq)
{
	if (!(wq->flags & WQ_MEM_RECLAIM))
		return 0;
	struct worker *rescuer = alloc_worker(-1);
	if (!rescuer) {
		pr_err("Failed to allocate a rescuer for wq \"%s\"\n", wq->name);
		return -ENOMEM;
	}
	rescuer->rescue_wq = wq;
	char id_buf[WORKER_ID_LEN];
	worker_name(rescuer, id_buf, sizeof(id_buf));
	rescuer->task = kthread_create_on_node(rescuer_thread, rescuer, -1, "%s", id_buf);
	if (IS_ERR(rescuer->task)) {
		int ret = (int)PTR_ERR(rescuer->task);
		pr_err("Failed to create a rescuer kthread for wq \"%s\": %pe", wq->name,
		       rescuer->task);
		kfree(rescuer);
		return ret;
	}
	wq->rescuer = rescuer;
	if (wq->flags & WQ_UNBOUND)
		kthread_bind_mask(rescuer->task, wq->dfl_pwq->pool->attrs->__pod_cpumask);
	else
		kthread_bind_mask(rescuer->task, cpu_possible_mask);
	wake_up_process(rescuer->task);
	return 0;
}

extern "C" void destroy_rescuer(struct workqueue_struct *wq)
{
	struct worker *rescuer = wq->rescuer;
	if (!rescuer)
		return;
	raw_spin_lock_irq(&wq_mayday_lock);
	wq->rescuer = nullptr;
	raw_spin_unlock_irq(&wq_mayday_lock);
	kthread_stop(rescuer->task);
	kfree(rescuer);
}

// A BH pool's pseudo worker, in softirq context on the pool's CPU.
static void bh_worker(struct worker *worker)
{
	struct worker_pool *pool = worker->pool;
	int nr_restarts = BH_WORKER_RESTARTS;
	unsigned long end = jiffies + 1;

	raw_spin_lock_irq(&pool->lock);
	worker_leave_idle(worker);
	if (need_more_worker(pool)) {
		worker_clr_flags(worker, WORKER_PREP | WORKER_REBOUND);
		do {
			struct work_struct *work =
				list_first_entry(&pool->worklist, struct work_struct, entry);
			if (assign_work(work, worker, nullptr))
				process_scheduled_works(worker);
		} while (keep_working(pool) && --nr_restarts && time_before(jiffies, end));
		worker_set_flags(worker, WORKER_PREP);
	}
	worker_enter_idle(worker);
	kick_pool(pool);
	raw_spin_unlock_irq(&pool->lock);
}

static struct worker *bh_pool_worker(struct worker_pool *pool)
{
	return list_first_entry(&pool->workers, struct worker, node);
}

extern "C" void workqueue_softirq_action(bool highpri)
{
	struct worker_pool *pool = bh_worker_pool((unsigned int)smp_processor_id(), highpri);
	if (need_more_worker(pool) && !list_empty(&pool->workers))
		bh_worker(bh_pool_worker(pool));
}

static void bh_pool_kick_normal(struct irq_work *) { raise_softirq_irqoff(TASKLET_SOFTIRQ); }
static void bh_pool_kick_highpri(struct irq_work *) { raise_softirq_irqoff(HI_SOFTIRQ); }

namespace {

struct wq_drain_dead_softirq_work {
	struct work_struct work;
	struct worker_pool *pool;
	struct completion done;
};

void drain_dead_softirq_workfn(struct work_struct *work)
{
	auto *dead_work = container_of(work, struct wq_drain_dead_softirq_work, work);
	struct worker_pool *pool = dead_work->pool;
	raw_spin_lock_irq(&pool->lock);
	pool->flags |= POOL_BH_DRAINING;
	raw_spin_unlock_irq(&pool->lock);
	bh_worker(bh_pool_worker(pool));
	raw_spin_lock_irq(&pool->lock);
	pool->flags &= ~POOL_BH_DRAINING;
	bool repeat = need_more_worker(pool);
	raw_spin_unlock_irq(&pool->lock);
	if (repeat) {
		if (pool->attrs->nice == HIGHPRI_NICE_LEVEL)
			queue_work(system_bh_highpri_wq, work);
		else
			queue_work(system_bh_wq, work);
	} else {
		complete(&dead_work->done);
	}
}

} // namespace

extern "C" void workqueue_softirq_dead(unsigned int cpu)
{
	for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
		struct worker_pool *pool = bh_worker_pool(cpu, i);
		if (!need_more_worker(pool))
			continue;
		struct wq_drain_dead_softirq_work dead_work;
		INIT_WORK_ONSTACK(&dead_work.work, drain_dead_softirq_workfn);
		dead_work.pool = pool;
		init_completion(&dead_work.done);
		if (pool->attrs->nice == HIGHPRI_NICE_LEVEL)
			queue_work(system_bh_highpri_wq, &dead_work.work);
		else
			queue_work(system_bh_wq, &dead_work.work);
		wait_for_completion(&dead_work.done);
	}
}

// ---------------------------------------------------------------------------------------
// Concurrency management: the scheduler's hooks

extern "C" void wq_worker_running(struct task_struct *task)
{
	struct worker *worker = (struct worker *)kthread_data(task);
	if (!READ_ONCE(worker->sleeping))
		return;
	if (!(worker->flags & WORKER_NOT_RUNNING))
		worker->pool->nr_running++;
	worker->current_at = worker->task->se.sum_exec_runtime;
	WRITE_ONCE(worker->sleeping, 0);
}

extern "C" void wq_worker_sleeping(struct task_struct *task)
{
	struct worker *worker = (struct worker *)kthread_data(task);
	if (worker->flags & WORKER_NOT_RUNNING)
		return;
	struct worker_pool *pool = worker->pool;
	if (READ_ONCE(worker->sleeping))
		return;
	WRITE_ONCE(worker->sleeping, 1);
	raw_spin_lock_irq(&pool->lock);
	if (worker->flags & WORKER_NOT_RUNNING) {
		raw_spin_unlock_irq(&pool->lock);
		return;
	}
	pool->nr_running--;
	if (kick_pool(pool) && worker->current_pwq)
		worker->current_pwq->stats[PWQ_STAT_CM_WAKEUP]++;
	raw_spin_unlock_irq(&pool->lock);
}

extern "C" void wq_worker_tick(struct task_struct *task)
{
	struct worker *worker = (struct worker *)kthread_data(task);
	struct pool_workqueue *pwq = worker->current_pwq;
	struct worker_pool *pool = worker->pool;
	if (!pwq)
		return;
	pwq->stats[PWQ_STAT_CPU_TIME] += 4000;
	if (!wq_cpu_intensive_thresh_us)
		return;
	if ((worker->flags & WORKER_NOT_RUNNING) || READ_ONCE(worker->sleeping) ||
	    worker->task->se.sum_exec_runtime - worker->current_at <
		    (u64)wq_cpu_intensive_thresh_us * NSEC_PER_USEC)
		return;
	raw_spin_lock(&pool->lock);
	worker_set_flags(worker, WORKER_CPU_INTENSIVE);
	pwq->stats[PWQ_STAT_CPU_INTENSIVE]++;
	if (kick_pool(pool))
		pwq->stats[PWQ_STAT_CM_WAKEUP]++;
	raw_spin_unlock(&pool->lock);
}

extern "C" work_func_t wq_worker_last_func(struct task_struct *task)
{
	struct worker *worker = (struct worker *)kthread_data(task);
	return worker->last_func;
}

extern "C" void wq_worker_comm(char *buf, size_t size, struct task_struct *task)
{
	mutex_guard guard(&wq_pool_attach_mutex);
	if (!(task->flags & PF_WQ_WORKER)) {
		strscpy(buf, task->comm, size);
		return;
	}
	struct worker *worker = (struct worker *)kthread_data(task);
	worker_name(worker, buf, size);
	struct worker_pool *pool = worker->pool;
	if (pool) {
		raw_spin_irqsave_guard lock(&pool->lock);
		if (worker->desc[0]) {
			size_t off = strlen(buf);
			if (off < size)
				snprintf(buf + off, size - off, "%c%s",
					 worker->current_work ? '+' : '-', worker->desc);
		}
	}
}

extern "C" void set_worker_desc(const char *fmt, ...)
{
	struct worker *worker = current_wq_worker();
	if (!worker)
		return;
	va_list args;
	va_start(args, fmt);
	vsnprintf(worker->desc, sizeof(worker->desc), fmt, args);
	va_end(args);
}

extern "C" bool current_is_workqueue_rescuer(void)
{
	struct worker *worker = current_wq_worker();
	return worker && worker->rescue_wq;
}

// ---------------------------------------------------------------------------------------
// Flushing and cancelling

namespace {

struct wq_barrier {
	struct work_struct work;
	struct completion done;
	struct task_struct *task;
};

void wq_barrier_func(struct work_struct *work)
{
	struct wq_barrier *barr = container_of(work, struct wq_barrier, work);
	complete(&barr->done);
}

} // namespace

extern "C" bool wq_work_is_barrier(struct work_struct *work, int *pid)
{
	if (work->func != wq_barrier_func)
		return false;
	*pid = container_of(work, struct wq_barrier, work)->task->pid;
	return true;
}

// The task flag of a task in memory reclaim (the memory core's PF_MEMALLOC).
constexpr unsigned int TASK_IN_RECLAIM = 0x00000800;

static void check_flush_dependency(struct workqueue_struct *target_wq, struct work_struct *target_work,
				   bool from_cancel)
{
	if (from_cancel || (target_wq->flags & WQ_MEM_RECLAIM))
		return;
	work_func_t target_func = target_work ? target_work->func : nullptr;
	struct task_struct *p = get_current();
	struct worker *worker = current_wq_worker();
	WARN_ONCE(p->flags & TASK_IN_RECLAIM,
		  "workqueue: PF_MEMALLOC task %d(%s) is flushing !WQ_MEM_RECLAIM %s:%ps", p->pid,
		  p->comm, target_wq->name, (void *)target_func);
	WARN_ONCE(worker && worker->current_pwq &&
			  ((worker->current_pwq->wq->flags & (WQ_MEM_RECLAIM | __WQ_LEGACY)) ==
			   WQ_MEM_RECLAIM),
		  "workqueue: WQ_MEM_RECLAIM %s:%ps is flushing !WQ_MEM_RECLAIM %s:%ps",
		  worker && worker->current_pwq ? worker->current_pwq->wq->name : "",
		  worker ? (void *)worker->current_func : nullptr, target_wq->name,
		  (void *)target_func);
}

// Pool locked.
static void insert_wq_barrier(struct pool_workqueue *pwq, struct wq_barrier *barr,
			      struct work_struct *target, struct worker *worker)
{
	INIT_WORK_ONSTACK(&barr->work, wq_barrier_func);
	__set_bit(WORK_STRUCT_PENDING_BIT, (unsigned long *)&barr->work.data);
	init_completion(&barr->done);
	barr->task = get_current();

	unsigned int work_flags = WORK_STRUCT_INACTIVE;
	struct list_head *head;
	unsigned int work_color;
	if (worker) {
		head = worker->scheduled.next;
		work_color = worker->current_color;
	} else {
		unsigned long *bits = (unsigned long *)&target->data;
		head = target->entry.next;
		work_flags |= *bits & WORK_STRUCT_LINKED;
		work_color = (unsigned int)work_color_of(*bits);
		__set_bit(WORK_STRUCT_LINKED_BIT, bits);
	}
	pwq->nr_in_flight[work_color]++;
	work_flags |= work_color << WORK_STRUCT_COLOR_SHIFT;
	insert_work(pwq, &barr->work, head, work_flags);
}

static bool start_flush_work(struct work_struct *work, struct wq_barrier *barr, bool from_cancel)
{
	rcu_read_lock();
	struct worker_pool *pool = get_work_pool(work);
	if (!pool) {
		rcu_read_unlock();
		return false;
	}
	raw_spin_lock_irq(&pool->lock);
	struct pool_workqueue *pwq = get_work_pwq(work);
	struct worker *worker = nullptr;
	if (pwq) {
		if (unlikely(pwq->pool != pool))
			goto already_gone;
	} else {
		worker = find_worker_executing_work(pool, work);
		if (!worker)
			goto already_gone;
		pwq = worker->current_pwq;
	}
	check_flush_dependency(pwq->wq, work, from_cancel);
	insert_wq_barrier(pwq, barr, work, worker);
	raw_spin_unlock_irq(&pool->lock);
	rcu_read_unlock();
	return true;
already_gone:
	raw_spin_unlock_irq(&pool->lock);
	rcu_read_unlock();
	return false;
}

static bool __flush_work(struct work_struct *work, bool from_cancel)
{
	if (WARN_ON(!wq_online))
		return false;
	if (WARN_ON(!work->func))
		return false;
	struct wq_barrier barr;
	if (!start_flush_work(work, &barr, from_cancel))
		return false;
	if (from_cancel) {
		unsigned long data = (unsigned long)atomic_long_read(&work->data);
		if (!WARN_ON_ONCE(data & WORK_STRUCT_PWQ) && (data & WORK_OFFQ_BH)) {
			while (!try_wait_for_completion(&barr.done))
				cpu_relax();
			return true;
		}
	}
	wait_for_completion(&barr.done);
	return true;
}

extern "C" bool flush_work(struct work_struct *work)
{
	return __flush_work(work, false);
}

extern "C" bool flush_delayed_work(struct delayed_work *dwork)
{
	local_irq_disable();
	if (timer_delete_sync(&dwork->timer)) {
		if (!__queue_work(dwork->cpu, dwork->wq, &dwork->work))
			clear_pending_refused(&dwork->work);
	}
	local_irq_enable();
	return flush_work(&dwork->work);
}

extern "C" bool flush_rcu_work(struct rcu_work *rwork)
{
	if (work_pending(&rwork->work)) {
		rcu_barrier();
		flush_work(&rwork->work);
		return true;
	}
	return flush_work(&rwork->work);
}

// Returns 1 with the pending bit owned and interrupts off, 0 when the item was idle (now
// owned, interrupts off), -EAGAIN when the caller must retry (interrupts restored).
static int try_to_grab_pending(struct work_struct *work, u32 cflags, unsigned long *irq_flags)
{
	local_irq_save(*irq_flags);

	if (cflags & WORK_CANCEL_DELAYED) {
		struct delayed_work *dwork = to_delayed_work(work);
		if (likely(timer_delete(&dwork->timer)))
			return 1;
	}
	if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, (unsigned long *)&work->data))
		return 0;

	rcu_read_lock();
	struct worker_pool *pool = get_work_pool(work);
	if (pool) {
		raw_spin_lock(&pool->lock);
		struct pool_workqueue *pwq = get_work_pwq(work);
		if (pwq && pwq->pool == pool) {
			unsigned long work_data = (unsigned long)atomic_long_read(&work->data);
			if (work_data & WORK_STRUCT_INACTIVE) {
				// Barriers linked behind an inactive item go to the work list, where
				// their flushers' wake-ups do not wait on a slot.
				struct work_struct *next = list_next_entry(work, entry);
				if (work_data & WORK_STRUCT_LINKED)
					move_linked_works(next, &pool->worklist, nullptr);
			}
			list_del_init(&work->entry);
			set_work_pool_and_keep_pending(work, pool->id, work_offq_flags(pool));
			pwq_dec_nr_in_flight(pwq, work_data);
			raw_spin_unlock(&pool->lock);
			rcu_read_unlock();
			return 1;
		}
		raw_spin_unlock(&pool->lock);
	}
	rcu_read_unlock();
	local_irq_restore(*irq_flags);
	return -EAGAIN;
}

static bool work_grab_pending(struct work_struct *work, u32 cflags, unsigned long *irq_flags)
{
	int ret;
	while (true) {
		ret = try_to_grab_pending(work, cflags, irq_flags);
		if (ret >= 0)
			return ret;
		cpu_relax();
	}
}

static bool __cancel_work(struct work_struct *work, u32 cflags)
{
	unsigned long irq_flags;
	bool ret = work_grab_pending(work, cflags, &irq_flags);
	struct work_offq_data offqd;
	work_offqd_unpack(&offqd, (unsigned long)atomic_long_read(&work->data));
	if (cflags & WORK_CANCEL_DISABLE) {
		if (offqd.disable == (1U << WORK_OFFQ_DISABLE_BITS) - 1)
			WARN_ONCE(true, "workqueue: work disable count overflowed\n");
		else
			offqd.disable++;
	}
	set_work_pool_and_clear_pending(work, (int)offqd.pool_id, work_offqd_pack_flags(&offqd));
	local_irq_restore(irq_flags);
	return ret;
}

static bool __cancel_work_sync(struct work_struct *work, u32 cflags)
{
	bool ret = __cancel_work(work, cflags | WORK_CANCEL_DISABLE);
	if (atomic_long_read(&work->data) & WORK_OFFQ_BH)
		WARN_ON_ONCE(in_hardirq());
	if (wq_online)
		__flush_work(work, true);
	if (!(cflags & WORK_CANCEL_DISABLE))
		enable_work(work);
	return ret;
}

extern "C" bool cancel_work(struct work_struct *work) { return __cancel_work(work, 0); }
extern "C" bool cancel_work_sync(struct work_struct *work)
{
	return __cancel_work_sync(work, 0);
}
extern "C" bool cancel_delayed_work(struct delayed_work *dwork)
{
	return __cancel_work(&dwork->work, WORK_CANCEL_DELAYED);
}
extern "C" bool cancel_delayed_work_sync(struct delayed_work *dwork)
{
	return __cancel_work_sync(&dwork->work, WORK_CANCEL_DELAYED);
}
extern "C" bool disable_work(struct work_struct *work)
{
	return __cancel_work(work, WORK_CANCEL_DISABLE);
}
extern "C" bool disable_work_sync(struct work_struct *work)
{
	return __cancel_work_sync(work, WORK_CANCEL_DISABLE);
}
extern "C" bool disable_delayed_work(struct delayed_work *dwork)
{
	return __cancel_work(&dwork->work, WORK_CANCEL_DELAYED | WORK_CANCEL_DISABLE);
}
extern "C" bool disable_delayed_work_sync(struct delayed_work *dwork)
{
	return __cancel_work_sync(&dwork->work, WORK_CANCEL_DELAYED | WORK_CANCEL_DISABLE);
}

extern "C" bool enable_work(struct work_struct *work)
{
	unsigned long irq_flags;
	work_grab_pending(work, 0, &irq_flags);
	struct work_offq_data offqd;
	work_offqd_unpack(&offqd, (unsigned long)atomic_long_read(&work->data));
	if (offqd.disable)
		offqd.disable--;
	else
		WARN_ONCE(true, "workqueue: work disable count underflowed\n");
	set_work_pool_and_clear_pending(work, (int)offqd.pool_id, work_offqd_pack_flags(&offqd));
	local_irq_restore(irq_flags);
	return !offqd.disable;
}

extern "C" bool enable_delayed_work(struct delayed_work *dwork)
{
	return enable_work(&dwork->work);
}

extern "C" void __warn_flushing_systemwide_wq(void)
{
	pr_warn("WARNING: Flushing system-wide workqueues will be prohibited in near future.\n");
	dump_stack();
}

// mutex held.
static bool flush_workqueue_prep_pwqs(struct workqueue_struct *wq, int flush_color,
				      int work_color)
{
	bool wait = false;
	if (flush_color >= 0) {
		WARN_ON_ONCE(atomic_read(&wq->nr_pwqs_to_flush));
		atomic_set(&wq->nr_pwqs_to_flush, 1);
	}
	struct pool_workqueue *pwq;
	list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
		raw_spin_irqsave_guard guard(&pwq->pool->lock);
		if (flush_color >= 0) {
			WARN_ON_ONCE(pwq->flush_color != -1);
			if (pwq->nr_in_flight[flush_color]) {
				pwq->flush_color = flush_color;
				atomic_inc(&wq->nr_pwqs_to_flush);
				wait = true;
			}
		}
		if (work_color >= 0) {
			WARN_ON_ONCE(work_color != work_next_color(pwq->work_color));
			pwq->work_color = work_color;
		}
	}
	if (flush_color >= 0 && atomic_dec_and_test(&wq->nr_pwqs_to_flush))
		complete(&wq->first_flusher->done);
	return wait;
}

extern "C" void __flush_workqueue(struct workqueue_struct *wq)
{
	struct wq_flusher this_flusher;
	INIT_LIST_HEAD(&this_flusher.list);
	this_flusher.flush_color = -1;
	init_completion(&this_flusher.done);

	if (WARN_ON(!wq_online))
		return;

	mutex_lock(&wq->mutex);
	int next_color = work_next_color(wq->work_color);
	if (next_color != wq->flush_color) {
		WARN_ON_ONCE(!list_empty(&wq->flusher_overflow));
		this_flusher.flush_color = wq->work_color;
		wq->work_color = next_color;
		if (!wq->first_flusher) {
			WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);
			wq->first_flusher = &this_flusher;
			if (!flush_workqueue_prep_pwqs(wq, wq->flush_color, wq->work_color)) {
				wq->flush_color = next_color;
				wq->first_flusher = nullptr;
				mutex_unlock(&wq->mutex);
				return;
			}
		} else {
			WARN_ON_ONCE(wq->flush_color == this_flusher.flush_color);
			list_add_tail(&this_flusher.list, &wq->flusher_queue);
			flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
		}
	} else {
		list_add_tail(&this_flusher.list, &wq->flusher_overflow);
	}
	check_flush_dependency(wq, nullptr, false);
	mutex_unlock(&wq->mutex);

	wait_for_completion(&this_flusher.done);

	if (READ_ONCE(wq->first_flusher) != &this_flusher)
		return;
	mutex_lock(&wq->mutex);
	if (wq->first_flusher != &this_flusher)
		goto out_unlock;
	WRITE_ONCE(wq->first_flusher, nullptr);
	WARN_ON_ONCE(!list_empty(&this_flusher.list));
	WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);

	while (true) {
		struct wq_flusher *next, *tmp;
		list_for_each_entry_safe(next, tmp, &wq->flusher_queue, list) {
			if (next->flush_color != wq->flush_color)
				break;
			list_del_init(&next->list);
			complete(&next->done);
		}
		WARN_ON_ONCE(!list_empty(&wq->flusher_overflow) &&
			     wq->flush_color != work_next_color(wq->work_color));
		wq->flush_color = work_next_color(wq->flush_color);

		if (!list_empty(&wq->flusher_overflow)) {
			list_for_each_entry(tmp, &wq->flusher_overflow, list)
				tmp->flush_color = wq->work_color;
			wq->work_color = work_next_color(wq->work_color);
			list_splice_tail_init(&wq->flusher_overflow, &wq->flusher_queue);
			flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
		}
		if (list_empty(&wq->flusher_queue)) {
			WARN_ON_ONCE(wq->flush_color != wq->work_color);
			break;
		}
		WARN_ON_ONCE(wq->flush_color == wq->work_color);
		WARN_ON_ONCE(wq->flush_color != next->flush_color);
		list_del_init(&next->list);
		wq->first_flusher = next;
		if (flush_workqueue_prep_pwqs(wq, wq->flush_color, -1))
			break;
		wq->first_flusher = nullptr;
	}
out_unlock:
	mutex_unlock(&wq->mutex);
}

static bool pwq_is_empty(struct pool_workqueue *pwq)
{
	return !pwq->nr_active && list_empty(&pwq->inactive_works);
}

extern "C" void drain_workqueue(struct workqueue_struct *wq)
{
	unsigned int flush_cnt = 0;

	{
		mutex_guard guard(&wq->mutex);
		if (!wq->nr_drainers++)
			wq->flags |= __WQ_DRAINING;
	}
reflush:
	__flush_workqueue(wq);
	mutex_lock(&wq->mutex);
	struct pool_workqueue *pwq;
	list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
		bool drained;
		{
			raw_spin_irqsave_guard guard(&pwq->pool->lock);
			drained = pwq_is_empty(pwq);
		}
		if (drained)
			continue;
		if (++flush_cnt == 10 || (flush_cnt % 100 == 0 && flush_cnt <= 1000))
			pr_warn("workqueue %s: %s() isn't complete after %u tries\n", wq->name,
				__func__, flush_cnt);
		mutex_unlock(&wq->mutex);
		goto reflush;
	}
	if (!--wq->nr_drainers)
		wq->flags &= ~__WQ_DRAINING;
	mutex_unlock(&wq->mutex);
}

// ---------------------------------------------------------------------------------------
// Pools

extern "C" int init_worker_pool(struct worker_pool *pool)
{
	raw_spin_lock_init(&pool->lock);
	pool->id = -1;
	pool->cpu = -1;
	pool->node = -1;
	pool->flags |= POOL_DISASSOCIATED;
	pool->watchdog_ts = jiffies;
	INIT_LIST_HEAD(&pool->worklist);
	INIT_LIST_HEAD(&pool->idle_list);
	for (auto &b : pool->busy_hash)
		INIT_HLIST_HEAD(&b);
	timer_setup(&pool->idle_timer, idle_worker_timeout, TIMER_DEFERRABLE);
	INIT_WORK(&pool->idle_cull_work, idle_cull_fn);
	timer_setup(&pool->mayday_timer, pool_mayday_timeout, 0);
	INIT_LIST_HEAD(&pool->workers);
	ida_init(&pool->worker_ida);
	INIT_HLIST_NODE(&pool->hash_node);
	pool->refcnt = 1;
	pool->attrs = alloc_workqueue_attrs();
	return pool->attrs ? 0 : -ENOMEM;
}

extern "C" int worker_pool_assign_id(struct worker_pool *pool)
{
	int ret = idr_alloc(&worker_pool_idr, pool, 0, (int)WORK_OFFQ_POOL_NONE, GFP_KERNEL);
	if (ret >= 0) {
		pool->id = ret;
		return 0;
	}
	return ret;
}

extern "C" void worker_pool_remove_id(struct worker_pool *pool)
{
	if (pool->id >= 0)
		idr_remove(&worker_pool_idr, (unsigned long)pool->id);
}

extern "C" struct worker_pool *worker_pool_next(int *id)
{
	return (struct worker_pool *)idr_get_next(&worker_pool_idr, id);
}

static bool manager_gone(void *arg)
{
	struct worker_pool *pool = (struct worker_pool *)arg;
	return !(READ_ONCE(pool->flags) & POOL_MANAGER_ACTIVE);
}

// An unbound pool's last user went: its workers are stopped.
extern "C" void retire_worker_pool(struct worker_pool *pool) __no_lock_analysis
{
	LIST_HEAD(cull_list);
	for (;;) {
		wait_on_queue_until(&wq_manager_wait, manager_gone, pool);
		mutex_lock(&wq_pool_attach_mutex);
		raw_spin_lock_irq(&pool->lock);
		if (!(pool->flags & POOL_MANAGER_ACTIVE)) {
			pool->flags |= POOL_MANAGER_ACTIVE;
			break;
		}
		raw_spin_unlock_irq(&pool->lock);
		mutex_unlock(&wq_pool_attach_mutex);
	}
	struct worker *worker, *tmp;
	list_for_each_entry_safe(worker, tmp, &pool->idle_list, entry)
		set_worker_dying(worker, &cull_list);
	WARN_ON(pool->nr_workers || pool->nr_idle);
	raw_spin_unlock_irq(&pool->lock);
	list_for_each_entry(worker, &cull_list, entry)
		detach_worker(worker);
	mutex_unlock(&wq_pool_attach_mutex);
	reap_dying_workers(&cull_list);

	timer_delete_sync(&pool->idle_timer);
	cancel_work_sync(&pool->idle_cull_work);
	timer_delete_sync(&pool->mayday_timer);
}

extern "C" struct worker *wq_create_first_worker(struct worker_pool *pool)
{
	return create_worker(pool);
}

extern "C" void init_cpu_worker_pools_early(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
			struct worker_pool *pools[2] = {bh_worker_pool(cpu, i), cpu_worker_pool(cpu, i)};
			for (struct worker_pool *pool : pools) {
				BUG_ON(init_worker_pool(pool));
				pool->cpu = (int)cpu;
				cpumask_copy(pool->attrs->cpumask, cpumask_of(cpu));
				cpumask_copy(pool->attrs->__pod_cpumask, cpumask_of(cpu));
				pool->attrs->nice = i ? HIGHPRI_NICE_LEVEL : 0;
				pool->attrs->affn_strict = true;
				pool->node = 0;
				mutex_lock(&wq_pool_mutex);
				BUG_ON(worker_pool_assign_id(pool));
				mutex_unlock(&wq_pool_mutex);
			}
			bh_worker_pool(cpu, i)->flags |= POOL_BH;
			init_irq_work(&per_cpu(bh_pool_irq_works, cpu)[i],
				      i ? bh_pool_kick_highpri : bh_pool_kick_normal);
		}
	}
}

// Start-up with workers allowed: BH pseudo workers everywhere, the online CPUs' pools bound
// and staffed. What was queued before now runs.
extern "C" void init_cpu_worker_pools_late(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
			struct worker_pool *pool = bh_worker_pool(cpu, i);
			BUG_ON(!create_worker(pool));
		}
	}
	for_each_online_cpu(cpu) {
		for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
			struct worker_pool *pool = cpu_worker_pool(cpu, i);
			pool->flags &= ~POOL_DISASSOCIATED;
			BUG_ON(!create_worker(pool));
		}
	}
	for_each_possible_cpu(cpu) {
		for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
			struct worker_pool *pool = bh_worker_pool(cpu, i);
			raw_spin_irqsave_guard guard(&pool->lock);
			kick_pool(pool);
		}
	}
}

// CPU hot-plug of the CPU pools.
extern "C" void rebind_cpu_pools(unsigned int cpu)
{
	for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
		struct worker_pool *pool = cpu_worker_pool(cpu, i);
		mutex_guard guard(&wq_pool_attach_mutex);
		struct worker *worker;
		list_for_each_entry(worker, &pool->workers, node) {
			kthread_set_per_cpu(worker->task, pool->cpu);
			WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, pool_allowed_cpus(pool)) < 0);
		}
		raw_spin_irqsave_guard lock(&pool->lock);
		pool->flags &= ~POOL_DISASSOCIATED;
		list_for_each_entry(worker, &pool->workers, node) {
			unsigned int worker_flags = worker->flags;
			WARN_ON_ONCE(!(worker_flags & WORKER_UNBOUND));
			worker_flags |= WORKER_REBOUND;
			worker_flags &= ~WORKER_UNBOUND;
			WRITE_ONCE(worker->flags, worker_flags);
		}
	}
}

extern "C" void restore_unbound_workers_cpumask(struct worker_pool *pool, unsigned int cpu)
{
	if (!cpumask_test_cpu(cpu, pool->attrs->cpumask))
		return;
	cpumask_var_t cpumask;
	cpumask_and(cpumask, pool->attrs->cpumask, cpu_online_mask);
	mutex_guard guard(&wq_pool_attach_mutex);
	struct worker *worker;
	list_for_each_entry(worker, &pool->workers, node)
		WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, cpumask) < 0);
}

extern "C" void unbind_cpu_pools(unsigned int cpu)
{
	for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
		struct worker_pool *pool = cpu_worker_pool(cpu, i);
		mutex_guard guard(&wq_pool_attach_mutex);
		struct worker *worker;
		{
			raw_spin_irqsave_guard lock(&pool->lock);
			list_for_each_entry(worker, &pool->workers, node)
				worker->flags |= WORKER_UNBOUND;
			pool->flags |= POOL_DISASSOCIATED;
			pool->nr_running = 0;
			kick_pool(pool);
		}
		list_for_each_entry(worker, &pool->workers, node)
			unbind_worker(worker);
	}
}

extern "C" int workqueue_prepare_cpu(unsigned int cpu)
{
	for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
		struct worker_pool *pool = cpu_worker_pool(cpu, i);
		if (pool->nr_workers)
			continue;
		if (!create_worker(pool))
			return -ENOMEM;
	}
	return 0;
}

// ---------------------------------------------------------------------------------------
// Pool workqueue release

extern "C" void pwq_release_flush(void)
{
	if (READ_ONCE(pwq_release_started))
		kthread_flush_worker(pwq_release_worker);
}

extern "C" void init_pwq_release_worker(void)
{
	kthread_init_worker(pwq_release_worker);
}

extern "C" void start_pwq_release_thread(void)
{
	struct task_struct *t =
		kthread_run(kthread_worker_fn, pwq_release_worker, "pool_workqueue_release");
	BUG_ON(IS_ERR(t));
	WRITE_ONCE(pwq_release_started, true);
}

extern "C" void pwq_put_and_unlink(struct pool_workqueue *pwq)
{
	put_pwq_unlocked(pwq);
}

// An ordered queue's newest pool workqueue is unplugged: its first item starts, and the rest
// wait for the node's slots in turn like any pool workqueue that found none free (a plugged
// one never joined the node's waiting list, so nothing else would start them).
extern "C" void wq_unplug_pwq_locked(struct pool_workqueue *pwq) __no_lock_analysis
{
	pwq->plugged = false;
	if (pwq_activate_first_inactive(pwq, true))
		kick_pool(pwq->pool);
	struct wq_node_nr_active *nna = wq_node_nr_active(pwq->wq, pwq->pool->node);
	if (nna && !list_empty(&pwq->inactive_works)) {
		raw_spin_lock(&nna->lock);
		if (list_empty(&pwq->pending_node))
			list_add_tail(&pwq->pending_node, &nna->pending_pwqs);
		raw_spin_unlock(&nna->lock);
	}
}

extern "C" void pwq_get_locked(struct pool_workqueue *pwq)
{
	raw_spin_irqsave_guard guard(&pwq->pool->lock);
	get_pwq(pwq);
}


// ---------------------------------------------------------------------------------------
// Worker dumps used by the task dump code

extern "C" void print_worker_info(const char *log_lvl, struct task_struct *task)
{
	if (!(task->flags & PF_WQ_WORKER))
		return;
	struct worker *worker = (struct worker *)kthread_probe_data(task);
	if (!worker)
		return;
	work_func_t fn = nullptr;
	struct pool_workqueue *pwq = nullptr;
	struct workqueue_struct *wq = nullptr;
	char name[WQ_NAME_LEN] = {};
	char desc[WORKER_DESC_LEN] = {};

	copy_from_kernel_nofault(&fn, &worker->current_func, sizeof(fn));
	copy_from_kernel_nofault(&pwq, &worker->current_pwq, sizeof(pwq));
	if (pwq)
		copy_from_kernel_nofault(&wq, &pwq->wq, sizeof(wq));
	if (wq)
		copy_from_kernel_nofault(name, wq->name, sizeof(name) - 1);
	copy_from_kernel_nofault(desc, worker->desc, sizeof(desc) - 1);
	if (fn || name[0] || desc[0]) {
		printk("%sWorkqueue: %s %ps", log_lvl, name, (void *)fn);
		if (strcmp(name, desc))
			pr_cont(" (%s)", desc);
		pr_cont("\n");
	}
}
