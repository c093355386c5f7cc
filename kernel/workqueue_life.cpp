// Workqueues: unbound attributes, affinity pods and shared unbound pools; creating and
// destroying workqueues; the three start-up stages and the system workqueues; CPU hot-plug;
// freezing; and the dumps of busy workqueues and pools.
#define pr_fmt(fmt) "workqueue: " fmt
#define MODULE_PARAM_PREFIX "workqueue."
#include "kernel/workqueue_internal.h"
#include <orvex/bitmap.h>
#include <orvex/bug.h>
#include <orvex/device.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/jhash.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/kstrtox.h>
#include <orvex/kthread.h>
#include <orvex/moduleparam.h>
#include <orvex/percpu.h>
#include <orvex/ktime.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/sched/isolation.h>
#include <orvex/slab.h>
#include <orvex/smp.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <asm/processor.h>
#include <asm/topology.h>

__BEGIN_DECLS
bool cpus_share_cache(int this_cpu, int that_cpu);
void cpus_read_lock(void);
void cpus_read_unlock(void);
int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask);
extern unsigned long loops_per_jiffy;

// Implemented beside the workers.
int init_worker_pool(struct worker_pool *pool);
int worker_pool_assign_id(struct worker_pool *pool);
void worker_pool_remove_id(struct worker_pool *pool);
struct worker_pool *worker_pool_next(int *id);
void retire_worker_pool(struct worker_pool *pool);
struct worker *wq_create_first_worker(struct worker_pool *pool);
void init_cpu_worker_pools_early(void);
void init_cpu_worker_pools_late(void);
void rebind_cpu_pools(unsigned int cpu);
void unbind_cpu_pools(unsigned int cpu);
void restore_unbound_workers_cpumask(struct worker_pool *pool, unsigned int cpu);
void start_pwq_release_thread(void);
void init_pwq_release_worker(void);
void pwq_put_and_unlink(struct pool_workqueue *pwq);
void pwq_get_locked(struct pool_workqueue *pwq);
void wq_unplug_pwq_locked(struct pool_workqueue *pwq);
void wq_adjust_max_active(struct workqueue_struct *wq);
void wq_update_node_max_active_locked(struct workqueue_struct *wq, int off_cpu);
int wq_clamp_max_active_for(int max_active, const char *name);
int init_rescuer(struct workqueue_struct *wq);
void destroy_rescuer(struct workqueue_struct *wq);
__END_DECLS

extern "C" {

bool wq_topo_initialized;
struct wq_pod_type wq_pod_types[WQ_AFFN_NR_TYPES];
enum wq_affn_scope wq_affn_dfl = WQ_AFFN_CACHE;
cpumask_var_t wq_unbound_cpumask;
struct workqueue_attrs *unbound_std_wq_attrs[NR_STD_WORKER_POOLS];
struct workqueue_attrs *ordered_wq_attrs[NR_STD_WORKER_POOLS];
struct hlist_head unbound_pool_hash[64];
bool wq_fail_next_attrs_alloc;

} // extern "C"

static cpumask_var_t wq_requested_unbound_cpumask;
static cpumask_var_t wq_isolated_cpumask;
static cpumask_var_t wq_online_cpumask;
static cpumask_var_t wq_cmdline_cpumask;
static struct kmem_cache *pwq_cache;
static struct workqueue_attrs *unbound_wq_update_pwq_attrs_buf;
static bool wq_power_efficient;
module_param_named(power_efficient, wq_power_efficient, bool, 0444);

static void pwq_release_workfn(struct kthread_work *work);

static const char *const wq_affn_names[WQ_AFFN_NR_TYPES] = {
	"default", "cpu", "smt", "cache", "numa", "system",
};

constexpr unsigned int PWQ_CACHE_OBJECT_SIZE = 512;
static_assert(sizeof(struct pool_workqueue) <= PWQ_CACHE_OBJECT_SIZE);


// ---------------------------------------------------------------------------------------
// Attributes

extern "C" void free_workqueue_attrs(struct workqueue_attrs *attrs) { kfree(attrs); }

extern "C" struct workqueue_attrs *alloc_workqueue_attrs(void)
{
	struct workqueue_attrs *attrs =
		(struct workqueue_attrs *)kzalloc(sizeof(struct workqueue_attrs), GFP_KERNEL);
	if (!attrs)
		return nullptr;
	cpumask_copy(attrs->cpumask, cpu_possible_mask);
	attrs->affn_scope = WQ_AFFN_DFL;
	return attrs;
}

extern "C" void copy_workqueue_attrs(struct workqueue_attrs *to,
				     const struct workqueue_attrs *from)
{
	to->nice = from->nice;
	cpumask_copy(to->cpumask, from->cpumask);
	cpumask_copy(to->__pod_cpumask, from->__pod_cpumask);
	to->affn_strict = from->affn_strict;
	to->affn_scope = from->affn_scope;
	to->ordered = from->ordered;
}

static void wqattrs_clear_for_pool(struct workqueue_attrs *attrs)
{
	attrs->affn_scope = WQ_AFFN_NR_TYPES;
	attrs->ordered = false;
	if (attrs->affn_strict)
		cpumask_copy(attrs->cpumask, cpu_possible_mask);
}

namespace {

u32 jhash_1word(u32 a, u32 initval) { return jhash2(&a, 1, initval); }

u32 wqattrs_hash(const struct workqueue_attrs *attrs)
{
	u32 hash = 0;
	hash = jhash_1word((u32)attrs->nice, hash);
	hash = jhash_1word(attrs->affn_strict, hash);
	hash = jhash2((const u32 *)cpumask_bits(attrs->__pod_cpumask),
		      (u32)(BITS_TO_LONGS(NR_CPUS) * sizeof(long) / sizeof(u32)), hash);
	if (!attrs->affn_strict)
		hash = jhash2((const u32 *)cpumask_bits(attrs->cpumask),
			      (u32)(BITS_TO_LONGS(NR_CPUS) * sizeof(long) / sizeof(u32)), hash);
	return hash;
}

bool wqattrs_equal(const struct workqueue_attrs *a, const struct workqueue_attrs *b)
{
	if (a->nice != b->nice || a->affn_strict != b->affn_strict)
		return false;
	if (!cpumask_equal(a->__pod_cpumask, b->__pod_cpumask))
		return false;
	if (!a->affn_strict && !cpumask_equal(a->cpumask, b->cpumask))
		return false;
	return true;
}

void wqattrs_actualize_cpumask(struct workqueue_attrs *attrs, const cpumask_t *unbound_cpumask)
{
	if (!cpumask_and(attrs->cpumask, attrs->cpumask, unbound_cpumask))
		cpumask_copy(attrs->cpumask, unbound_cpumask);
}

struct wq_pod_type *wqattrs_pod_type(const struct workqueue_attrs *attrs)
{
	enum wq_affn_scope scope;
	if (attrs->affn_scope == WQ_AFFN_DFL) {
		scope = wq_affn_dfl;
	} else {
		scope = attrs->affn_scope;
		if (WARN_ON_ONCE(scope == WQ_AFFN_NR_TYPES))
			scope = WQ_AFFN_SYSTEM;
	}
	struct wq_pod_type *pt = &wq_pod_types[scope];
	if (pt->nr_pods)
		return pt;
	pt = &wq_pod_types[WQ_AFFN_SYSTEM];
	BUG_ON(!pt->nr_pods);
	return pt;
}

void wq_calc_pod_cpumask(struct workqueue_attrs *attrs, unsigned int cpu)
{
	const struct wq_pod_type *pt = wqattrs_pod_type(attrs);
	int pod = pt->cpu_pod[cpu];
	cpumask_and(attrs->__pod_cpumask, pt->pod_cpus[pod], attrs->cpumask);
	if (!cpumask_intersects(attrs->__pod_cpumask, wq_online_cpumask))
		cpumask_copy(attrs->__pod_cpumask, attrs->cpumask);
}

unsigned int attrs_hash_bucket(u32 hash) { return (hash * 0x61C88647u) >> (32 - 6); }

} // namespace

// ---------------------------------------------------------------------------------------
// Unbound pools

static void rcu_free_pool(struct rcu_head *rcu)
{
	struct worker_pool *pool = container_of(rcu, struct worker_pool, rcu);
	ida_destroy(&pool->worker_ida);
	free_workqueue_attrs(pool->attrs);
	kfree(pool);
}

// wq_pool_mutex held.
static void put_unbound_pool(struct worker_pool *pool)
{
	if (--pool->refcnt)
		return;
	if (WARN_ON(!(pool->cpu < 0)) || WARN_ON(!list_empty(&pool->worklist)))
		return;
	worker_pool_remove_id(pool);
	hlist_del_init(&pool->hash_node);
	retire_worker_pool(pool);
	call_rcu(&pool->rcu, rcu_free_pool);
}

static struct worker_pool *get_unbound_pool(const struct workqueue_attrs *attrs)
{
	u32 hash = wqattrs_hash(attrs);
	struct worker_pool *pool;
	hlist_for_each_entry(pool, &unbound_pool_hash[attrs_hash_bucket(hash)], hash_node) {
		if (wqattrs_equal(pool->attrs, attrs)) {
			pool->refcnt++;
			return pool;
		}
	}

	int node = -1;
	const struct wq_pod_type *pt = &wq_pod_types[WQ_AFFN_NUMA];
	for (int pod = 0; pod < pt->nr_pods; pod++) {
		if (cpumask_subset(attrs->__pod_cpumask, pt->pod_cpus[pod])) {
			node = pt->pod_node[pod];
			break;
		}
	}

	pool = (struct worker_pool *)kzalloc(sizeof(*pool), GFP_KERNEL);
	if (!pool || init_worker_pool(pool) < 0)
		goto fail;
	pool->node = node;
	copy_workqueue_attrs(pool->attrs, attrs);
	wqattrs_clear_for_pool(pool->attrs);
	if (worker_pool_assign_id(pool) < 0)
		goto fail;
	if (wq_online && !wq_create_first_worker(pool))
		goto fail;
	hlist_add_head(&pool->hash_node, &unbound_pool_hash[attrs_hash_bucket(hash)]);
	return pool;
fail:
	if (pool) {
		worker_pool_remove_id(pool);
		if (pool->attrs)
			retire_worker_pool(pool);
		ida_destroy(&pool->worker_ida);
		free_workqueue_attrs(pool->attrs);
		kfree(pool);
	}
	return nullptr;
}

// ---------------------------------------------------------------------------------------
// Pool workqueues

static void init_pwq(struct pool_workqueue *pwq, struct workqueue_struct *wq,
		     struct worker_pool *pool)
{
	memset(pwq, 0, sizeof(*pwq));
	pwq->pool = pool;
	pwq->wq = wq;
	pwq->flush_color = -1;
	pwq->refcnt = 1;
	INIT_LIST_HEAD(&pwq->inactive_works);
	INIT_LIST_HEAD(&pwq->pending_node);
	INIT_LIST_HEAD(&pwq->pwqs_node);
	INIT_LIST_HEAD(&pwq->mayday_node);
	kthread_init_work(&pwq->release_work, pwq_release_workfn);
}

// The workqueue's mutex held.
static void link_pwq(struct pool_workqueue *pwq)
{
	struct workqueue_struct *wq = pwq->wq;
	if (!list_empty(&pwq->pwqs_node))
		return;
	pwq->work_color = wq->work_color;
	smp_wmb();
	list_add_tail(&pwq->pwqs_node, &wq->pwqs);
}

static struct pool_workqueue *alloc_unbound_pwq(struct workqueue_struct *wq,
						const struct workqueue_attrs *attrs)
{
	struct worker_pool *pool = get_unbound_pool(attrs);
	if (!pool)
		return nullptr;
	auto *pwq = (struct pool_workqueue *)kmem_cache_alloc(pwq_cache, GFP_KERNEL);
	if (!pwq) {
		put_unbound_pool(pool);
		return nullptr;
	}
	init_pwq(pwq, wq, pool);
	return pwq;
}

static void rcu_free_pwq(struct rcu_head *rcu)
{
	kmem_cache_free(pwq_cache, container_of(rcu, struct pool_workqueue, rcu));
}

static void rcu_free_wq(struct rcu_head *rcu)
{
	struct workqueue_struct *wq = container_of(rcu, struct workqueue_struct, rcu);
	if (wq->flags & WQ_UNBOUND)
		for (int i = 0; i <= WQ_NR_NODES; i++)
			kfree(wq->node_nr_active[i]);
	free_percpu(wq->cpu_pwq);
	free_workqueue_attrs(wq->unbound_attrs);
	kfree(wq);
}

// On the release worker: the pool workqueue's last reference went.
static void pwq_release_workfn(struct kthread_work *work)
{
	struct pool_workqueue *pwq = container_of(work, struct pool_workqueue, release_work);
	struct workqueue_struct *wq = pwq->wq;
	struct worker_pool *pool = pwq->pool;
	bool is_last = false;

	if (!list_empty(&pwq->pwqs_node)) {
		mutex_guard guard(&wq->mutex);
		list_del(&pwq->pwqs_node);
		INIT_LIST_HEAD(&pwq->pwqs_node);
		is_last = list_empty(&wq->pwqs);
		// An ordered queue's next pool workqueue may start once the older one is gone.
		if (!is_last && (wq->flags & __WQ_ORDERED)) {
			struct pool_workqueue *oldest =
				list_first_entry(&wq->pwqs, struct pool_workqueue, pwqs_node);
			raw_spin_irqsave_guard lock(&oldest->pool->lock);
			if (oldest->plugged)
				wq_unplug_pwq_locked(oldest);
		}
	}
	if (wq->flags & WQ_UNBOUND) {
		mutex_guard guard(&wq_pool_mutex);
		put_unbound_pool(pool);
	}
	if (!list_empty(&pwq->pending_node)) {
		struct wq_node_nr_active *nna =
			wq->node_nr_active[pool->node < 0 ? WQ_NR_NODES : pool->node];
		raw_spin_irqsave_guard guard(&nna->lock);
		list_del_init(&pwq->pending_node);
	}
	call_rcu(&pwq->rcu, rcu_free_pwq);
	if (is_last)
		call_rcu(&wq->rcu, rcu_free_wq);
}

// ---------------------------------------------------------------------------------------
// Applying attributes

namespace {

struct apply_wqattrs_ctx {
	struct workqueue_struct *wq;
	struct workqueue_attrs *attrs;
	struct list_head list;
	struct pool_workqueue *dfl_pwq;
	struct pool_workqueue *pwq_tbl[NR_CPUS];
};

void apply_wqattrs_cleanup(struct apply_wqattrs_ctx *ctx)
{
	if (!ctx)
		return;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		pwq_put_and_unlink(ctx->pwq_tbl[cpu]);
	pwq_put_and_unlink(ctx->dfl_pwq);
	free_workqueue_attrs(ctx->attrs);
	kfree(ctx);
}

struct apply_wqattrs_ctx *apply_wqattrs_prepare(struct workqueue_struct *wq,
						const struct workqueue_attrs *attrs,
						const cpumask_var_t unbound_cpumask)
{
	if (WARN_ON(attrs->affn_scope < 0 || attrs->affn_scope >= WQ_AFFN_NR_TYPES))
		return (struct apply_wqattrs_ctx *)ERR_PTR(-EINVAL);

	struct apply_wqattrs_ctx *ctx = nullptr;
	struct workqueue_attrs *new_attrs = nullptr;
	unsigned int cpu;
	if (unlikely(wq_fail_next_attrs_alloc)) {
		wq_fail_next_attrs_alloc = false;
		return (struct apply_wqattrs_ctx *)ERR_PTR(-ENOMEM);
	}
	ctx = (struct apply_wqattrs_ctx *)kzalloc(sizeof(*ctx), GFP_KERNEL);
	new_attrs = alloc_workqueue_attrs();
	if (!ctx || !new_attrs)
		goto out_free;

	copy_workqueue_attrs(new_attrs, attrs);
	wqattrs_actualize_cpumask(new_attrs, unbound_cpumask);
	cpumask_copy(new_attrs->__pod_cpumask, new_attrs->cpumask);
	ctx->dfl_pwq = alloc_unbound_pwq(wq, new_attrs);
	if (!ctx->dfl_pwq)
		goto out_free;

	for_each_possible_cpu(cpu) {
		if (new_attrs->ordered) {
			pwq_get_locked(ctx->dfl_pwq);
			ctx->pwq_tbl[cpu] = ctx->dfl_pwq;
		} else {
			wq_calc_pod_cpumask(new_attrs, cpu);
			ctx->pwq_tbl[cpu] = alloc_unbound_pwq(wq, new_attrs);
			if (!ctx->pwq_tbl[cpu])
				goto out_free;
		}
	}

	copy_workqueue_attrs(new_attrs, attrs);
	cpumask_and(new_attrs->cpumask, new_attrs->cpumask, cpu_possible_mask);
	cpumask_copy(new_attrs->__pod_cpumask, new_attrs->cpumask);
	ctx->attrs = new_attrs;

	if ((wq->flags & __WQ_ORDERED) && !list_empty(&wq->pwqs))
		ctx->dfl_pwq->plugged = true;
	ctx->wq = wq;
	return ctx;

out_free:
	free_workqueue_attrs(new_attrs);
	apply_wqattrs_cleanup(ctx);
	return (struct apply_wqattrs_ctx *)ERR_PTR(-ENOMEM);
}

// The workqueue's mutex held; the previous occupant of the slot.
struct pool_workqueue *install_unbound_pwq(struct workqueue_struct *wq, unsigned int cpu,
					   struct pool_workqueue *pwq)
{
	struct pool_workqueue **slot = per_cpu_ptr(wq->cpu_pwq, cpu);
	link_pwq(pwq);
	struct pool_workqueue *old = *slot;
	smp_wmb();
	WRITE_ONCE(*slot, pwq);
	return old;
}

void apply_wqattrs_commit(struct apply_wqattrs_ctx *ctx)
{
	struct workqueue_struct *wq = ctx->wq;
	mutex_guard guard(&wq->mutex);
	copy_workqueue_attrs(wq->unbound_attrs, ctx->attrs);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		ctx->pwq_tbl[cpu] = install_unbound_pwq(wq, cpu, ctx->pwq_tbl[cpu]);
	link_pwq(ctx->dfl_pwq);
	struct pool_workqueue *old = wq->dfl_pwq;
	WRITE_ONCE(wq->dfl_pwq, ctx->dfl_pwq);
	ctx->dfl_pwq = old;
	wq_update_node_max_active_locked(wq, -1);
	if (wq->rescuer)
		set_cpus_allowed_ptr(wq->rescuer->task, wq->dfl_pwq->pool->attrs->__pod_cpumask);
}

int apply_workqueue_attrs_locked(struct workqueue_struct *wq,
				 const struct workqueue_attrs *attrs)
{
	if (WARN_ON(!(wq->flags & WQ_UNBOUND)))
		return -EINVAL;
	struct apply_wqattrs_ctx *ctx = apply_wqattrs_prepare(wq, attrs, wq_unbound_cpumask);
	if (IS_ERR(ctx))
		return (int)PTR_ERR(ctx);
	apply_wqattrs_commit(ctx);
	apply_wqattrs_cleanup(ctx);
	return 0;
}

} // namespace

extern "C" int apply_workqueue_attrs(struct workqueue_struct *wq,
				     const struct workqueue_attrs *attrs)
{
	if (attrs->nice < -20 || attrs->nice > 19)
		return -EINVAL;
	mutex_guard guard(&wq_pool_mutex);
	return apply_workqueue_attrs_locked(wq, attrs);
}

// wq_pool_mutex held: the CPU's slot follows its pod after hot-plug or a scope change.
static void unbound_wq_update_pwq(struct workqueue_struct *wq, unsigned int cpu)
{
	if (!(wq->flags & WQ_UNBOUND) || wq->unbound_attrs->ordered)
		return;
	struct workqueue_attrs *target_attrs = unbound_wq_update_pwq_attrs_buf;
	copy_workqueue_attrs(target_attrs, wq->unbound_attrs);
	wqattrs_actualize_cpumask(target_attrs, wq_unbound_cpumask);
	wq_calc_pod_cpumask(target_attrs, cpu);
	struct pool_workqueue *cur = wq_cpu_pwq(wq, cpu);
	if (wqattrs_equal(target_attrs, cur->pool->attrs))
		return;
	struct pool_workqueue *pwq = alloc_unbound_pwq(wq, target_attrs);
	if (!pwq) {
		pr_warn("allocation failed while updating CPU pod affinity of \"%s\"\n", wq->name);
		pwq = wq->dfl_pwq;
		pwq_get_locked(pwq);
	}
	struct pool_workqueue *old;
	{
		mutex_guard guard(&wq->mutex);
		old = install_unbound_pwq(wq, cpu, pwq);
	}
	pwq_put_and_unlink(old);
}

static int workqueue_apply_unbound_cpumask(const cpumask_var_t unbound_cpumask)
{
	LIST_HEAD(ctxs);
	int ret = 0;
	struct workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, list) {
		if (!(wq->flags & WQ_UNBOUND) || (wq->flags & __WQ_DESTROYING))
			continue;
		struct apply_wqattrs_ctx *ctx =
			apply_wqattrs_prepare(wq, wq->unbound_attrs, unbound_cpumask);
		if (IS_ERR(ctx)) {
			ret = (int)PTR_ERR(ctx);
			break;
		}
		list_add_tail(&ctx->list, &ctxs);
	}
	struct apply_wqattrs_ctx *ctx, *n;
	list_for_each_entry_safe(ctx, n, &ctxs, list) {
		if (!ret)
			apply_wqattrs_commit(ctx);
		apply_wqattrs_cleanup(ctx);
	}
	if (!ret) {
		mutex_guard guard(&wq_pool_attach_mutex);
		cpumask_copy(wq_unbound_cpumask, unbound_cpumask);
	}
	return ret;
}

extern "C" int workqueue_set_unbound_cpumask(cpumask_var_t cpumask)
{
	cpumask_and(cpumask, cpumask, cpu_possible_mask);
	if (cpumask_empty(cpumask))
		return -EINVAL;
	mutex_guard guard(&wq_pool_mutex);
	int ret = 0;
	if (!cpumask_equal(cpumask, wq_unbound_cpumask))
		ret = workqueue_apply_unbound_cpumask(cpumask);
	if (!ret)
		cpumask_copy(wq_requested_unbound_cpumask, cpumask);
	return ret;
}

extern "C" int workqueue_unbound_exclude_cpumask(cpumask_var_t exclude_cpumask)
{
	cpumask_var_t cpumask;
	mutex_guard guard(&wq_pool_mutex);
	if (!cpumask_andnot(cpumask, wq_requested_unbound_cpumask, exclude_cpumask))
		cpumask_copy(cpumask, wq_requested_unbound_cpumask);
	int ret = 0;
	if (!cpumask_equal(cpumask, wq_unbound_cpumask))
		ret = workqueue_apply_unbound_cpumask(cpumask);
	if (!ret)
		cpumask_copy(wq_isolated_cpumask, exclude_cpumask);
	return ret;
}

// ---------------------------------------------------------------------------------------
// Creating and destroying workqueues

static int alloc_node_nr_active(struct workqueue_struct *wq)
{
	for (int i = 0; i <= WQ_NR_NODES; i++) {
		struct wq_node_nr_active *nna = (struct wq_node_nr_active *)kzalloc(
			sizeof(struct wq_node_nr_active), GFP_KERNEL);
		if (!nna)
			return -ENOMEM;
		nna->max = WQ_DFL_MIN_ACTIVE;
		atomic_set(&nna->nr, 0);
		raw_spin_lock_init(&nna->lock);
		INIT_LIST_HEAD(&nna->pending_pwqs);
		wq->node_nr_active[i] = nna;
	}
	return 0;
}

static int alloc_and_link_pwqs(struct workqueue_struct *wq)
{
	bool highpri = wq->flags & WQ_HIGHPRI;
	wq->cpu_pwq = alloc_percpu(struct pool_workqueue *);
	if (!wq->cpu_pwq)
		return -ENOMEM;

	if (!(wq->flags & WQ_UNBOUND)) {
		unsigned int cpu;
		for_each_possible_cpu(cpu) {
			struct worker_pool *pool = (wq->flags & WQ_BH) ? bh_worker_pool(cpu, highpri)
								       : cpu_worker_pool(cpu, highpri);
			auto *pwq = (struct pool_workqueue *)kmem_cache_alloc(pwq_cache, GFP_KERNEL);
			if (!pwq)
				goto enomem;
			init_pwq(pwq, wq, pool);
			mutex_guard guard(&wq->mutex);
			link_pwq(pwq);
			*per_cpu_ptr(wq->cpu_pwq, cpu) = pwq;
		}
		return 0;
	enomem:
		for_each_possible_cpu(cpu) {
			struct pool_workqueue *pwq = *per_cpu_ptr(wq->cpu_pwq, cpu);
			if (pwq)
				kmem_cache_free(pwq_cache, pwq);
		}
		free_percpu(wq->cpu_pwq);
		wq->cpu_pwq = nullptr;
		return -ENOMEM;
	}

	int ret;
	if (wq->flags & __WQ_ORDERED) {
		ret = apply_workqueue_attrs_locked(wq, ordered_wq_attrs[highpri]);
		WARN(!ret && (wq->pwqs.next != &wq->dfl_pwq->pwqs_node ||
			      wq->pwqs.prev != &wq->dfl_pwq->pwqs_node),
		     "ordering guarantee broken for workqueue %s\n", wq->name);
	} else {
		ret = apply_workqueue_attrs_locked(wq, unbound_std_wq_attrs[highpri]);
	}
	if (ret) {
		free_percpu(wq->cpu_pwq);
		wq->cpu_pwq = nullptr;
	}
	return ret;
}

static struct workqueue_struct *__alloc_workqueue(const char *fmt, unsigned int flags,
						  int max_active, va_list args)
{
	if (flags & WQ_BH) {
		if (WARN_ON_ONCE(flags & ~__WQ_BH_ALLOWS))
			return nullptr;
		if (WARN_ON_ONCE(max_active))
			return nullptr;
	}
	if ((flags & WQ_POWER_EFFICIENT) && wq_power_efficient)
		flags |= WQ_UNBOUND;

	size_t wq_size = sizeof(struct workqueue_struct);
	if (flags & WQ_UNBOUND)
		wq_size += (WQ_NR_NODES + 1) * sizeof(struct wq_node_nr_active *);
	auto *wq = (struct workqueue_struct *)kzalloc(wq_size, GFP_KERNEL);
	if (!wq)
		return nullptr;
	if (flags & WQ_UNBOUND) {
		wq->unbound_attrs = alloc_workqueue_attrs();
		if (!wq->unbound_attrs)
			goto err_free_wq;
	}

	{
		int len = vsnprintf(wq->name, sizeof(wq->name), fmt, args);
		if (len >= WQ_NAME_LEN)
			pr_warn_once("name exceeds WQ_NAME_LEN. Truncating to: %s\n", wq->name);
	}

	if (flags & WQ_BH) {
		max_active = INT_MAX;
	} else {
		max_active = max_active ?: WQ_DFL_ACTIVE;
		max_active = wq_clamp_max_active_for(max_active, wq->name);
	}
	wq->flags = flags;
	wq->max_active = max_active;
	wq->min_active = min(max_active, WQ_DFL_MIN_ACTIVE);
	wq->saved_max_active = wq->max_active;
	wq->saved_min_active = wq->min_active;
	mutex_init(&wq->mutex);
	atomic_set(&wq->nr_pwqs_to_flush, 0);
	INIT_LIST_HEAD(&wq->pwqs);
	INIT_LIST_HEAD(&wq->flusher_queue);
	INIT_LIST_HEAD(&wq->flusher_overflow);
	INIT_LIST_HEAD(&wq->maydays);
	INIT_LIST_HEAD(&wq->list);

	if ((flags & WQ_UNBOUND) && alloc_node_nr_active(wq) < 0)
		goto err_free_nna;

	mutex_lock(&wq_pool_mutex);
	if (alloc_and_link_pwqs(wq) < 0) {
		mutex_unlock(&wq_pool_mutex);
		if (flags & WQ_UNBOUND)
			pwq_release_flush();
		goto err_free_nna;
	}
	{
		mutex_guard guard(&wq->mutex);
		// Forces the first adjustment, which applies a freeze in progress.
		wq->max_active = -1;
		wq_adjust_max_active(wq);
	}
	list_add_tail(&wq->list, &workqueues);
	if (wq_online && init_rescuer(wq) < 0) {
		mutex_unlock(&wq_pool_mutex);
		destroy_workqueue(wq);
		return nullptr;
	}
	mutex_unlock(&wq_pool_mutex);
	if ((wq->flags & WQ_SYSFS) && workqueue_sysfs_register(wq)) {
		destroy_workqueue(wq);
		return nullptr;
	}
	return wq;

err_free_nna:
	if (flags & WQ_UNBOUND)
		for (int i = 0; i <= WQ_NR_NODES; i++)
			kfree(wq->node_nr_active[i]);
	free_workqueue_attrs(wq->unbound_attrs);
err_free_wq:
	kfree(wq);
	return nullptr;
}

extern "C" struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags,
						    int max_active, ...)
{
	va_list args;
	va_start(args, max_active);
	struct workqueue_struct *wq = __alloc_workqueue(fmt, flags, max_active, args);
	va_end(args);
	return wq;
}

static bool pwq_busy(struct pool_workqueue *pwq)
{
	for (int i = 0; i < WORK_NR_COLORS; i++)
		if (pwq->nr_in_flight[i])
			return true;
	if (pwq != pwq->wq->dfl_pwq && pwq->refcnt > 1)
		return true;
	if (pwq->nr_active || !list_empty(&pwq->inactive_works))
		return true;
	return false;
}

static void show_pwq(struct pool_workqueue *pwq);
static void workqueue_sysfs_unregister(struct workqueue_struct *wq);

extern "C" void destroy_workqueue(struct workqueue_struct *wq)
{
	workqueue_sysfs_unregister(wq);
	{
		mutex_guard guard(&wq->mutex);
		wq->flags |= __WQ_DESTROYING;
	}
	drain_workqueue(wq);
	destroy_rescuer(wq);

	mutex_lock(&wq_pool_mutex);
	mutex_lock(&wq->mutex);
	struct pool_workqueue *pwq;
	list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
		bool busy;
		{
			raw_spin_irqsave_guard guard(&pwq->pool->lock);
			busy = pwq_busy(pwq);
		}
		if (busy) {
			WARN_ON(true);
			pr_warn("%s: %s has the following busy pwq\n", __func__, wq->name);
			show_pwq(pwq);
			mutex_unlock(&wq->mutex);
			mutex_unlock(&wq_pool_mutex);
			show_one_workqueue(wq);
			return;
		}
	}
	mutex_unlock(&wq->mutex);
	list_del(&wq->list);
	mutex_unlock(&wq_pool_mutex);

	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct pool_workqueue **slot = per_cpu_ptr(wq->cpu_pwq, cpu);
		struct pool_workqueue *old = *slot;
		WRITE_ONCE(*slot, nullptr);
		pwq_put_and_unlink(old);
	}
	struct pool_workqueue *dfl = wq->dfl_pwq;
	wq->dfl_pwq = nullptr;
	pwq_put_and_unlink(dfl);
}

// ---------------------------------------------------------------------------------------
// Start-up

static void restrict_unbound_cpumask(const char *name, const struct cpumask *mask)
{
	if (!cpumask_intersects(wq_unbound_cpumask, mask)) {
		pr_warn("Restricting unbound_cpumask (%*pb) with %s (%*pb) leaves no CPU, ignoring\n",
			cpumask_pr_args(wq_unbound_cpumask), name, cpumask_pr_args(mask));
		return;
	}
	cpumask_and(wq_unbound_cpumask, wq_unbound_cpumask, mask);
}

// A CPU list such as "0-3,6": 0, or -EINVAL for anything else.
static int parse_cpu_list(const char *str, struct cpumask *mask)
{
	cpumask_clear(mask);
	const char *p = str;
	while (*p) {
		unsigned int a = 0, b;
		if (*p < '0' || *p > '9')
			return -EINVAL;
		while (*p >= '0' && *p <= '9')
			a = a * 10 + (unsigned int)(*p++ - '0');
		b = a;
		if (*p == '-') {
			p++;
			if (*p < '0' || *p > '9')
				return -EINVAL;
			b = 0;
			while (*p >= '0' && *p <= '9')
				b = b * 10 + (unsigned int)(*p++ - '0');
		}
		if (a > b || b >= NR_CPUS)
			return -EINVAL;
		for (unsigned int c = a; c <= b; c++)
			cpumask_set_cpu(c, mask);
		if (*p == ',')
			p++;
		else if (*p)
			return -EINVAL;
	}
	return 0;
}

static int __init workqueue_unbound_cpus_setup(char *str)
{
	if (parse_cpu_list(str, wq_cmdline_cpumask) < 0) {
		cpumask_clear(wq_cmdline_cpumask);
		pr_warn("workqueue.unbound_cpus: incorrect CPU range, using default\n");
	}
	return 1;
}
__setup("workqueue.unbound_cpus=", workqueue_unbound_cpus_setup);

static void init_pod_type(struct wq_pod_type *pt, bool (*cpus_share_pod)(int, int))
{
	pt->nr_pods = 0;
	pt->cpu_pod = (int *)kcalloc(nr_cpu_ids, sizeof(int), GFP_KERNEL);
	BUG_ON(!pt->cpu_pod);
	unsigned int cur, pre;
	for_each_possible_cpu(cur) {
		bool found = false;
		for_each_possible_cpu(pre) {
			if (pre >= cur)
				break;
			if (cpus_share_pod((int)cur, (int)pre)) {
				pt->cpu_pod[cur] = pt->cpu_pod[pre];
				found = true;
				break;
			}
		}
		if (!found)
			pt->cpu_pod[cur] = pt->nr_pods++;
	}
	pt->pod_cpus = (cpumask_var_t *)kcalloc((size_t)pt->nr_pods, sizeof(cpumask_var_t),
						GFP_KERNEL);
	pt->pod_node = (int *)kcalloc((size_t)pt->nr_pods, sizeof(int), GFP_KERNEL);
	BUG_ON(!pt->pod_cpus || !pt->pod_node);
	for_each_possible_cpu(cur) {
		cpumask_set_cpu(cur, pt->pod_cpus[pt->cpu_pod[cur]]);
		pt->pod_node[pt->cpu_pod[cur]] = 0;
	}
}

static bool cpus_dont_share(int, int) { return false; }
static bool cpus_share_smt(int cpu0, int cpu1)
{
	return cpumask_test_cpu((unsigned int)cpu0, topology_sibling_cpumask((unsigned int)cpu1));
}
static bool cpus_share_cache_pod(int cpu0, int cpu1) { return cpus_share_cache(cpu0, cpu1); }
static bool cpus_share_numa(int, int) { return true; }

extern "C" void __init workqueue_init_early(void)
{
	struct wq_pod_type *pt = &wq_pod_types[WQ_AFFN_SYSTEM];

	init_pwq_release_worker();
	cpumask_copy(wq_online_cpumask, cpu_online_mask);
	cpumask_copy(wq_unbound_cpumask, cpu_possible_mask);
	restrict_unbound_cpumask("HK_TYPE_WQ", housekeeping_cpumask(HK_TYPE_WQ));
	restrict_unbound_cpumask("HK_TYPE_DOMAIN", housekeeping_cpumask(HK_TYPE_DOMAIN));
	if (!cpumask_empty(wq_cmdline_cpumask))
		restrict_unbound_cpumask("workqueue.unbound_cpus", wq_cmdline_cpumask);
	cpumask_copy(wq_requested_unbound_cpumask, wq_unbound_cpumask);
	cpumask_andnot(wq_isolated_cpumask, cpu_possible_mask, housekeeping_cpumask(HK_TYPE_DOMAIN));

	pwq_cache = kmem_cache_create("pool_workqueue", PWQ_CACHE_OBJECT_SIZE,
				      1 << WORK_STRUCT_PWQ_SHIFT, SLAB_PANIC, nullptr);
	unbound_wq_update_pwq_attrs_buf = alloc_workqueue_attrs();
	BUG_ON(!pwq_cache || !unbound_wq_update_pwq_attrs_buf);

	pt->nr_pods = 1;
	pt->pod_cpus = (cpumask_var_t *)kcalloc(1, sizeof(cpumask_var_t), GFP_KERNEL);
	pt->pod_node = (int *)kcalloc(1, sizeof(int), GFP_KERNEL);
	pt->cpu_pod = (int *)kcalloc(nr_cpu_ids, sizeof(int), GFP_KERNEL);
	BUG_ON(!pt->pod_cpus || !pt->pod_node || !pt->cpu_pod);
	cpumask_copy(pt->pod_cpus[0], cpu_possible_mask);
	pt->pod_node[0] = -1;

	init_cpu_worker_pools_early();

	for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
		struct workqueue_attrs *attrs = alloc_workqueue_attrs();
		BUG_ON(!attrs);
		attrs->nice = i ? HIGHPRI_NICE_LEVEL : 0;
		unbound_std_wq_attrs[i] = attrs;
		attrs = alloc_workqueue_attrs();
		BUG_ON(!attrs);
		attrs->nice = i ? HIGHPRI_NICE_LEVEL : 0;
		attrs->ordered = true;
		ordered_wq_attrs[i] = attrs;
	}

	system_wq = alloc_workqueue("events", 0, 0);
	system_highpri_wq = alloc_workqueue("events_highpri", WQ_HIGHPRI, 0);
	system_long_wq = alloc_workqueue("events_long", 0, 0);
	system_unbound_wq = alloc_workqueue("events_unbound", WQ_UNBOUND, WQ_MAX_ACTIVE);
	system_freezable_wq = alloc_workqueue("events_freezable", WQ_FREEZABLE, 0);
	system_power_efficient_wq = alloc_workqueue("events_power_efficient", WQ_POWER_EFFICIENT, 0);
	system_freezable_power_efficient_wq = alloc_workqueue(
		"events_freezable_pwr_efficient", WQ_FREEZABLE | WQ_POWER_EFFICIENT, 0);
	system_bh_wq = alloc_workqueue("events_bh", WQ_BH, 0);
	system_bh_highpri_wq = alloc_workqueue("events_bh_highpri", WQ_BH | WQ_HIGHPRI, 0);
	BUG_ON(!system_wq || !system_highpri_wq || !system_long_wq || !system_unbound_wq ||
	       !system_freezable_wq || !system_power_efficient_wq ||
	       !system_freezable_power_efficient_wq || !system_bh_wq || !system_bh_highpri_wq);
}

static void wq_cpu_intensive_thresh_init(void)
{
	if (wq_cpu_intensive_thresh_us != ULONG_MAX)
		return;
	unsigned long thresh = 10000;
	unsigned long bogo = max_t(unsigned long, loops_per_jiffy / 500000 * HZ, 1);
	if (bogo < 4000)
		thresh = min_t(unsigned long, 40000000UL / bogo, 1000000UL);
	pr_debug("wq_cpu_intensive_thresh: lpj=%lu BogoMIPS=%lu thresh_us=%lu\n", loops_per_jiffy,
		 bogo, thresh);
	wq_cpu_intensive_thresh_us = thresh;
}

extern "C" void __init workqueue_init(void)
{
	start_pwq_release_thread();
	wq_cpu_intensive_thresh_init();

	mutex_lock(&wq_pool_mutex);
	struct workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, list)
		WARN(init_rescuer(wq), "workqueue: failed to create early rescuer for %s", wq->name);
	mutex_unlock(&wq_pool_mutex);

	init_cpu_worker_pools_late();
	for (int bkt = 0; bkt < 64; bkt++) {
		struct worker_pool *pool;
		hlist_for_each_entry(pool, &unbound_pool_hash[bkt], hash_node)
			BUG_ON(!wq_create_first_worker(pool));
	}
	wq_online = true;
}

extern "C" void __init workqueue_init_topology(void)
{
	init_pod_type(&wq_pod_types[WQ_AFFN_CPU], cpus_dont_share);
	init_pod_type(&wq_pod_types[WQ_AFFN_SMT], cpus_share_smt);
	init_pod_type(&wq_pod_types[WQ_AFFN_CACHE], cpus_share_cache_pod);
	init_pod_type(&wq_pod_types[WQ_AFFN_NUMA], cpus_share_numa);
	wq_topo_initialized = true;

	mutex_guard guard(&wq_pool_mutex);
	struct workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, list) {
		unsigned int cpu;
		for_each_online_cpu(cpu)
			unbound_wq_update_pwq(wq, cpu);
		if (wq->flags & WQ_UNBOUND) {
			mutex_guard lock(&wq->mutex);
			wq_update_node_max_active_locked(wq, -1);
		}
	}
}

static int parse_affn_scope(const char *val)
{
	for (int i = 0; i < WQ_AFFN_NR_TYPES; i++)
		if (!strncasecmp(val, wq_affn_names[i], strlen(wq_affn_names[i])))
			return i;
	return -EINVAL;
}

static int wq_affn_dfl_set(const char *val, const struct kernel_param *)
{
	int affn = parse_affn_scope(val);
	if (affn < 0)
		return affn;
	if (affn == WQ_AFFN_DFL)
		return -EINVAL;
	cpus_read_lock();
	{
		mutex_guard guard(&wq_pool_mutex);
		wq_affn_dfl = (enum wq_affn_scope)affn;
		struct workqueue_struct *wq;
		list_for_each_entry(wq, &workqueues, list) {
			unsigned int cpu;
			for_each_online_cpu(cpu)
				unbound_wq_update_pwq(wq, cpu);
		}
	}
	cpus_read_unlock();
	return 0;
}

static int wq_affn_dfl_get(char *buffer, const struct kernel_param *)
{
	return scnprintf(buffer, PAGE_SIZE, "%s\n", wq_affn_names[wq_affn_dfl]);
}

static const struct kernel_param_ops wq_affn_dfl_ops = {
	.flags = 0,
	.set = wq_affn_dfl_set,
	.get = wq_affn_dfl_get,
	.free = nullptr,
};
module_param_cb(default_affinity_scope, &wq_affn_dfl_ops, nullptr, 0644);

// ---------------------------------------------------------------------------------------
// CPU hot-plug

extern "C" int workqueue_online_cpu(unsigned int cpu)
{
	mutex_guard guard(&wq_pool_mutex);
	cpumask_set_cpu(cpu, wq_online_cpumask);
	rebind_cpu_pools(cpu);
	for (int bkt = 0; bkt < 64; bkt++) {
		struct worker_pool *pool;
		hlist_for_each_entry(pool, &unbound_pool_hash[bkt], hash_node)
			restore_unbound_workers_cpumask(pool, cpu);
	}
	struct workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, list) {
		struct workqueue_attrs *attrs = wq->unbound_attrs;
		if (!attrs)
			continue;
		const struct wq_pod_type *pt = wqattrs_pod_type(attrs);
		unsigned int tcpu;
		for_each_cpu(tcpu, pt->pod_cpus[pt->cpu_pod[cpu]])
			unbound_wq_update_pwq(wq, tcpu);
		mutex_guard lock(&wq->mutex);
		wq_update_node_max_active_locked(wq, -1);
	}
	return 0;
}

extern "C" int workqueue_offline_cpu(unsigned int cpu)
{
	if (WARN_ON((unsigned int)smp_processor_id() != cpu))
		return -1;
	unbind_cpu_pools(cpu);

	mutex_guard guard(&wq_pool_mutex);
	cpumask_clear_cpu(cpu, wq_online_cpumask);
	struct workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, list) {
		struct workqueue_attrs *attrs = wq->unbound_attrs;
		if (!attrs)
			continue;
		const struct wq_pod_type *pt = wqattrs_pod_type(attrs);
		unsigned int tcpu;
		for_each_cpu(tcpu, pt->pod_cpus[pt->cpu_pod[cpu]])
			unbound_wq_update_pwq(wq, tcpu);
		mutex_guard lock(&wq->mutex);
		wq_update_node_max_active_locked(wq, (int)cpu);
	}
	return 0;
}

// ---------------------------------------------------------------------------------------
// Freezing

extern "C" void freeze_workqueues_begin(void)
{
	mutex_guard guard(&wq_pool_mutex);
	WARN_ON_ONCE(workqueue_freezing);
	workqueue_freezing = true;
	struct workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, list) {
		mutex_guard lock(&wq->mutex);
		wq_adjust_max_active(wq);
	}
}

extern "C" bool freeze_workqueues_busy(void)
{
	mutex_guard guard(&wq_pool_mutex);
	WARN_ON_ONCE(!workqueue_freezing);
	struct workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, list) {
		if (!(wq->flags & WQ_FREEZABLE))
			continue;
		struct pool_workqueue *pwq;
		list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
			WARN_ON_ONCE(pwq->nr_active < 0);
			if (pwq->nr_active)
				return true;
		}
	}
	return false;
}

extern "C" void thaw_workqueues(void)
{
	mutex_guard guard(&wq_pool_mutex);
	if (!workqueue_freezing)
		return;
	workqueue_freezing = false;
	struct workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, list) {
		mutex_guard lock(&wq->mutex);
		wq_adjust_max_active(wq);
	}
}

// ---------------------------------------------------------------------------------------
// Dumps

static void pr_cont_pool_info(struct worker_pool *pool)
{
	pr_cont(" cpus=%*pbl", cpumask_pr_args(pool->attrs->cpumask));
	if (pool->node != -1)
		pr_cont(" node=%d", pool->node);
	pr_cont(" flags=0x%x", pool->flags);
	if (pool->flags & POOL_BH)
		pr_cont(" bh%s", pool->attrs->nice == HIGHPRI_NICE_LEVEL ? "-hi" : "");
	else
		pr_cont(" nice=%d", pool->attrs->nice);
}

static void pr_cont_worker_id(struct worker *worker)
{
	struct worker_pool *pool = worker->pool;
	if (pool->flags & POOL_BH)
		pr_cont("bh%s", pool->attrs->nice == HIGHPRI_NICE_LEVEL ? "-hi" : "");
	else
		pr_cont("%d%s", worker->task->pid, worker->rescue_wq ? "(RESCUER)" : "");
}

namespace {

struct pr_cont_work_struct {
	bool comma;
	work_func_t func;
	long ctr;
};

void pr_cont_work_flush(bool comma, work_func_t func, struct pr_cont_work_struct *pcwsp)
{
	if (!pcwsp->ctr)
		goto out_record;
	if (func == pcwsp->func) {
		pcwsp->ctr++;
		return;
	}
	if (pcwsp->ctr == 1)
		pr_cont("%s %ps", pcwsp->comma ? "," : "", (void *)pcwsp->func);
	else
		pr_cont("%s %ld*%ps", pcwsp->comma ? "," : "", pcwsp->ctr, (void *)pcwsp->func);
	pcwsp->ctr = 0;
out_record:
	if ((long)func == -1L)
		return;
	pcwsp->comma = comma;
	pcwsp->func = func;
	pcwsp->ctr = 1;
}

void pr_cont_work(bool comma, struct work_struct *work, struct pr_cont_work_struct *pcwsp);

} // namespace

// The barrier's function name lives with the flush code; a barrier is told by its struct.
extern "C" bool wq_work_is_barrier(struct work_struct *work, int *pid);

namespace {

void pr_cont_work(bool comma, struct work_struct *work, struct pr_cont_work_struct *pcwsp)
{
	int pid;
	if (wq_work_is_barrier(work, &pid)) {
		pr_cont_work_flush(comma, (work_func_t)-1L, pcwsp);
		pr_cont("%s BAR(%d)", comma ? "," : "", pid);
	} else {
		pr_cont_work_flush(comma, work->func, pcwsp);
	}
}

} // namespace

static void show_pwq(struct pool_workqueue *pwq)
{
	struct pr_cont_work_struct pcws = {false, nullptr, 0};
	struct worker_pool *pool = pwq->pool;
	bool has_in_flight = false, has_pending = false;

	pr_info("  pwq %d:", pool->id);
	pr_cont_pool_info(pool);
	pr_cont(" active=%d refcnt=%d%s\n", pwq->nr_active, pwq->refcnt,
		!list_empty(&pwq->mayday_node) ? " MAYDAY" : "");

	for (int bkt = 0; bkt < BUSY_WORKER_HASH_SIZE; bkt++) {
		struct worker *worker;
		hlist_for_each_entry(worker, &pool->busy_hash[bkt], hentry)
			if (worker->current_pwq == pwq)
				has_in_flight = true;
	}
	if (has_in_flight) {
		bool comma = false;
		pr_info("    in-flight:");
		for (int bkt = 0; bkt < BUSY_WORKER_HASH_SIZE; bkt++) {
			struct worker *worker;
			hlist_for_each_entry(worker, &pool->busy_hash[bkt], hentry) {
				if (worker->current_pwq != pwq)
					continue;
				pr_cont(" %s", comma ? "," : "");
				pr_cont_worker_id(worker);
				pr_cont(":%ps", (void *)worker->current_func);
				struct work_struct *work;
				list_for_each_entry(work, &worker->scheduled, entry)
					pr_cont_work(false, work, &pcws);
				pr_cont_work_flush(comma, (work_func_t)-1L, &pcws);
				comma = true;
			}
		}
		pr_cont("\n");
	}

	struct work_struct *work;
	list_for_each_entry(work, &pool->worklist, entry) {
		if (get_work_pool(work) == pool && (atomic_long_read(&work->data) & WORK_STRUCT_PWQ) &&
		    (struct pool_workqueue *)(atomic_long_read(&work->data) & WORK_STRUCT_PWQ_MASK) ==
			    pwq) {
			has_pending = true;
			break;
		}
	}
	if (has_pending) {
		bool comma = false;
		pr_info("    pending:");
		list_for_each_entry(work, &pool->worklist, entry) {
			if ((struct pool_workqueue *)(atomic_long_read(&work->data) &
						      WORK_STRUCT_PWQ_MASK) != pwq)
				continue;
			pr_cont_work(comma, work, &pcws);
			comma = !(atomic_long_read(&work->data) & WORK_STRUCT_LINKED);
		}
		pr_cont_work_flush(comma, (work_func_t)-1L, &pcws);
		pr_cont("\n");
	}
	if (!list_empty(&pwq->inactive_works)) {
		bool comma = false;
		pr_info("    inactive:");
		list_for_each_entry(work, &pwq->inactive_works, entry) {
			pr_cont_work(comma, work, &pcws);
			comma = !(atomic_long_read(&work->data) & WORK_STRUCT_LINKED);
		}
		pr_cont_work_flush(comma, (work_func_t)-1L, &pcws);
		pr_cont("\n");
	}
}

extern "C" void show_one_workqueue(struct workqueue_struct *wq)
{
	bool idle = true;
	struct pool_workqueue *pwq;
	list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
		if (pwq->nr_active || !list_empty(&pwq->inactive_works)) {
			idle = false;
			break;
		}
	}
	if (idle)
		return;
	pr_info("workqueue %s: flags=0x%x\n", wq->name, wq->flags);
	list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
		unsigned long flags;
		raw_spin_lock_irqsave(&pwq->pool->lock, flags);
		if (pwq->nr_active || !list_empty(&pwq->inactive_works)) {
			printk_deferred_enter();
			show_pwq(pwq);
			printk_deferred_exit();
		}
		raw_spin_unlock_irqrestore(&pwq->pool->lock, flags);
	}
}

static void show_one_worker_pool(struct worker_pool *pool)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&pool->lock, flags);
	if (pool->nr_workers == pool->nr_idle) {
		raw_spin_unlock_irqrestore(&pool->lock, flags);
		return;
	}
	unsigned long hung = 0;
	if (!list_empty(&pool->worklist))
		hung = (jiffies - pool->watchdog_ts) / HZ;
	printk_deferred_enter();
	pr_info("pool %d:", pool->id);
	pr_cont_pool_info(pool);
	pr_cont(" hung=%lus workers=%d", hung, pool->nr_workers);
	if (pool->manager)
		pr_cont(" manager: %d", pool->manager->task->pid);
	bool first = true;
	struct worker *worker;
	list_for_each_entry(worker, &pool->idle_list, entry) {
		pr_cont(" %s", first ? "idle: " : "");
		pr_cont_worker_id(worker);
		first = false;
	}
	pr_cont("\n");
	printk_deferred_exit();
	raw_spin_unlock_irqrestore(&pool->lock, flags);
}

extern "C" void show_all_workqueues(void)
{
	pr_info("Showing busy workqueues and worker pools:\n");
	rcu_read_lock();
	struct workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, list)
		show_one_workqueue(wq);
	int id = 0;
	struct worker_pool *pool;
	while ((pool = worker_pool_next(&id))) {
		show_one_worker_pool(pool);
		id++;
	}
	rcu_read_unlock();
}

extern "C" void show_freezable_workqueues(void)
{
	pr_info("Showing freezable workqueues that are still busy:\n");
	rcu_read_lock();
	struct workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, list)
		if (wq->flags & WQ_FREEZABLE)
			show_one_workqueue(wq);
	rcu_read_unlock();
}

// ---------------------------------------------------------------------------------------
// The "workqueue" bus: a device for each workqueue made with WQ_SYSFS, its limit and, for
// unbound ones, its attributes; the unbound CPU masks at the bus root.

struct wq_device {
	struct workqueue_struct *wq;
	struct device dev;
};

static struct workqueue_struct *dev_to_wq(struct device *dev)
{
	return container_of(dev, struct wq_device, dev)->wq;
}

static ssize_t per_cpu_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct workqueue_struct *wq = dev_to_wq(dev);
	return scnprintf(buf, PAGE_SIZE, "%d\n", !(wq->flags & WQ_UNBOUND));
}
static DEVICE_ATTR_RO(per_cpu);

static ssize_t max_active_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct workqueue_struct *wq = dev_to_wq(dev);
	mutex_guard guard(&wq->mutex);
	return scnprintf(buf, PAGE_SIZE, "%d\n", wq->saved_max_active);
}

static ssize_t max_active_store(struct device *dev, struct device_attribute *, const char *buf,
				size_t count)
{
	int val;
	if (kstrtoint(buf, 10, &val) || val <= 0)
		return -EINVAL;
	workqueue_set_max_active(dev_to_wq(dev), val);
	return (ssize_t)count;
}
static DEVICE_ATTR_RW(max_active);

static struct attribute *wq_sysfs_attrs[] = {
	&dev_attr_per_cpu.attr,
	&dev_attr_max_active.attr,
	nullptr,
};
static const struct attribute_group wq_sysfs_group = { nullptr, nullptr, nullptr, wq_sysfs_attrs,
						       nullptr };
static const struct attribute_group *wq_sysfs_groups[] = { &wq_sysfs_group, nullptr };

// A copy of the workqueue's requested attributes for a change of one field; the pool mutex
// is held by the caller.
static struct workqueue_attrs *wq_sysfs_prep_attrs(struct workqueue_struct *wq)
{
	struct workqueue_attrs *attrs = alloc_workqueue_attrs();
	if (attrs)
		copy_workqueue_attrs(attrs, wq->unbound_attrs);
	return attrs;
}

// Applies the changed copy and frees it: the byte count on success, else the error.
static ssize_t wq_sysfs_apply(struct workqueue_struct *wq, struct workqueue_attrs *attrs,
			      size_t count)
{
	int ret = apply_workqueue_attrs_locked(wq, attrs);
	free_workqueue_attrs(attrs);
	return ret ? ret : (ssize_t)count;
}

static ssize_t wq_nice_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct workqueue_struct *wq = dev_to_wq(dev);
	mutex_guard guard(&wq->mutex);
	return scnprintf(buf, PAGE_SIZE, "%d\n", wq->unbound_attrs->nice);
}

static ssize_t wq_nice_store(struct device *dev, struct device_attribute *, const char *buf,
			     size_t count)
{
	struct workqueue_struct *wq = dev_to_wq(dev);
	int nice;
	if (kstrtoint(buf, 10, &nice) || nice < -20 || nice > 19)
		return -EINVAL;
	mutex_guard guard(&wq_pool_mutex);
	struct workqueue_attrs *attrs = wq_sysfs_prep_attrs(wq);
	if (!attrs)
		return -ENOMEM;
	attrs->nice = nice;
	return wq_sysfs_apply(wq, attrs, count);
}

static ssize_t wq_cpumask_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct workqueue_struct *wq = dev_to_wq(dev);
	mutex_guard guard(&wq->mutex);
	return scnprintf(buf, PAGE_SIZE, "%*pb\n", cpumask_pr_args(wq->unbound_attrs->cpumask));
}

// A hexadecimal CPU mask, as the "%*pb" form prints it.
static int wq_parse_cpumask(const char *buf, size_t count, struct cpumask *mask)
{
	return bitmap_parse(buf, (unsigned int)count, cpumask_bits(mask), (int)nr_cpumask_bits);
}

static ssize_t wq_cpumask_store(struct device *dev, struct device_attribute *, const char *buf,
				size_t count)
{
	struct workqueue_struct *wq = dev_to_wq(dev);
	cpumask_var_t mask;
	cpumask_clear(mask);
	int ret = wq_parse_cpumask(buf, count, mask);
	if (ret)
		return ret;
	mutex_guard guard(&wq_pool_mutex);
	struct workqueue_attrs *attrs = wq_sysfs_prep_attrs(wq);
	if (!attrs)
		return -ENOMEM;
	cpumask_copy(attrs->cpumask, mask);
	return wq_sysfs_apply(wq, attrs, count);
}

static ssize_t wq_affn_scope_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct workqueue_struct *wq = dev_to_wq(dev);
	mutex_guard guard(&wq->mutex);
	if (wq->unbound_attrs->affn_scope == WQ_AFFN_DFL)
		return scnprintf(buf, PAGE_SIZE, "%s (%s)\n", wq_affn_names[WQ_AFFN_DFL],
				 wq_affn_names[wq_affn_dfl]);
	return scnprintf(buf, PAGE_SIZE, "%s\n", wq_affn_names[wq->unbound_attrs->affn_scope]);
}

static ssize_t wq_affn_scope_store(struct device *dev, struct device_attribute *, const char *buf,
				   size_t count)
{
	struct workqueue_struct *wq = dev_to_wq(dev);
	int affn = parse_affn_scope(buf);
	if (affn < 0)
		return affn;
	mutex_guard guard(&wq_pool_mutex);
	struct workqueue_attrs *attrs = wq_sysfs_prep_attrs(wq);
	if (!attrs)
		return -ENOMEM;
	attrs->affn_scope = (enum wq_affn_scope)affn;
	return wq_sysfs_apply(wq, attrs, count);
}

static ssize_t wq_affinity_strict_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct workqueue_struct *wq = dev_to_wq(dev);
	mutex_guard guard(&wq->mutex);
	return scnprintf(buf, PAGE_SIZE, "%d\n", wq->unbound_attrs->affn_strict);
}

static ssize_t wq_affinity_strict_store(struct device *dev, struct device_attribute *,
					const char *buf, size_t count)
{
	struct workqueue_struct *wq = dev_to_wq(dev);
	int v;
	if (kstrtoint(buf, 0, &v))
		return -EINVAL;
	mutex_guard guard(&wq_pool_mutex);
	struct workqueue_attrs *attrs = wq_sysfs_prep_attrs(wq);
	if (!attrs)
		return -ENOMEM;
	attrs->affn_strict = v != 0;
	return wq_sysfs_apply(wq, attrs, count);
}

static struct device_attribute wq_sysfs_unbound_attrs[] = {
	__ATTR(nice, 0644, wq_nice_show, wq_nice_store),
	__ATTR(cpumask, 0644, wq_cpumask_show, wq_cpumask_store),
	__ATTR(affinity_scope, 0644, wq_affn_scope_show, wq_affn_scope_store),
	__ATTR(affinity_strict, 0644, wq_affinity_strict_show, wq_affinity_strict_store),
};

// The bus root: the mask all unbound workqueues are limited to, the one last requested and
// the processors isolation keeps out.
static ssize_t cpumask_show(struct device *, struct device_attribute *, char *buf)
{
	mutex_guard guard(&wq_pool_mutex);
	return scnprintf(buf, PAGE_SIZE, "%*pb\n", cpumask_pr_args(wq_unbound_cpumask));
}

static ssize_t cpumask_store(struct device *, struct device_attribute *, const char *buf,
			     size_t count)
{
	cpumask_var_t mask;
	cpumask_clear(mask);
	int ret = wq_parse_cpumask(buf, count, mask);
	if (!ret)
		ret = workqueue_set_unbound_cpumask(mask);
	return ret ? ret : (ssize_t)count;
}
static DEVICE_ATTR_RW(cpumask);

static ssize_t cpumask_requested_show(struct device *, struct device_attribute *, char *buf)
{
	mutex_guard guard(&wq_pool_mutex);
	return scnprintf(buf, PAGE_SIZE, "%*pb\n", cpumask_pr_args(wq_requested_unbound_cpumask));
}
static DEVICE_ATTR_RO(cpumask_requested);

static ssize_t cpumask_isolated_show(struct device *, struct device_attribute *, char *buf)
{
	mutex_guard guard(&wq_pool_mutex);
	return scnprintf(buf, PAGE_SIZE, "%*pb\n", cpumask_pr_args(wq_isolated_cpumask));
}
static DEVICE_ATTR_RO(cpumask_isolated);

static struct attribute *wq_sysfs_cpumask_attrs[] = {
	&dev_attr_cpumask.attr,
	&dev_attr_cpumask_requested.attr,
	&dev_attr_cpumask_isolated.attr,
	nullptr,
};
static const struct attribute_group wq_sysfs_cpumask_group = { nullptr, nullptr, nullptr,
							       wq_sysfs_cpumask_attrs, nullptr };
static const struct attribute_group *wq_sysfs_cpumask_groups[] = { &wq_sysfs_cpumask_group,
								   nullptr };

static const struct bus_type wq_subsys = [] {
	struct bus_type b = {};
	b.name = "workqueue";
	b.dev_groups = wq_sysfs_groups;
	return b;
}();

extern "C" int __init wq_sysfs_init(void)
{
	return subsys_virtual_register(&wq_subsys, wq_sysfs_cpumask_groups);
}
core_initcall(wq_sysfs_init);

static void wq_device_release(struct device *dev)
{
	kfree(container_of(dev, struct wq_device, dev));
}

extern "C" int workqueue_sysfs_register(struct workqueue_struct *wq)
{
	// Ordered workqueues keep max_active 1 and their attributes fixed.
	if (WARN_ON(wq->flags & __WQ_ORDERED))
		return -EINVAL;

	struct wq_device *wq_dev = (struct wq_device *)kzalloc(sizeof(*wq_dev), GFP_KERNEL);
	if (!wq_dev)
		return -ENOMEM;
	wq->wq_dev = wq_dev;
	wq_dev->wq = wq;
	wq_dev->dev.bus = &wq_subsys;
	wq_dev->dev.release = wq_device_release;
	dev_set_name(&wq_dev->dev, "%s", wq->name);

	// The files are made before user space hears of the device.
	wq_dev->dev.kobj.uevent_suppress = 1;
	int ret = device_register(&wq_dev->dev);
	if (ret) {
		put_device(&wq_dev->dev);
		wq->wq_dev = nullptr;
		return ret;
	}
	if (wq->flags & WQ_UNBOUND) {
		for (const struct device_attribute &attr : wq_sysfs_unbound_attrs) {
			ret = device_create_file(&wq_dev->dev, &attr);
			if (ret) {
				device_unregister(&wq_dev->dev);
				wq->wq_dev = nullptr;
				return ret;
			}
		}
	}
	wq_dev->dev.kobj.uevent_suppress = 0;
	kobject_uevent(&wq_dev->dev.kobj, KOBJ_ADD);
	return 0;
}

static void workqueue_sysfs_unregister(struct workqueue_struct *wq)
{
	struct wq_device *wq_dev = wq->wq_dev;
	if (!wq_dev)
		return;
	wq->wq_dev = nullptr;
	device_unregister(&wq_dev->dev);
}
