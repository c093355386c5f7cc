// Shrinkers: the registry of caches that reclaim can ask to give memory back, and the scan
// arithmetic that sizes each request by the cache's size, the reclaim priority and the work
// deferred by earlier calls.
#include <orvex/shrinker.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/idr.h>
#include <orvex/kernel.h>
#include <orvex/mutex.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/vmstat.h>
#include "internal.h"

// One memory node in this system: deferred work is kept in one slot per shrinker.
static constexpr int SHRINKER_NR_NODES = 1;

static constinit LIST_HEAD(shrinker_list);
static constinit DEFINE_MUTEX(shrinker_mutex);
static constinit DEFINE_IDR(shrinker_idr);
// Capacity of every group's bitmap of shrinkers, a multiple of 64.
static constinit int shrinker_nr_max;

extern "C" {

int sysctl_vfs_cache_pressure = 100;

}

// The shrinker list is read under RCU: publish a new tail only once its links are set.
static void shrinker_list_add_tail_rcu(struct shrinker *s) __requires_lock(shrinker_mutex)
{
	struct list_head *prev = shrinker_list.prev;
	s->list.next = &shrinker_list;
	s->list.prev = prev;
	rcu_assign_pointer(prev->next, &s->list);
	shrinker_list.prev = &s->list;
}

// Readers already past this entry keep following its next link, which stays valid.
static void shrinker_list_del_rcu(struct shrinker *s) __requires_lock(shrinker_mutex)
{
	struct list_head *prev = s->list.prev, *next = s->list.next;
	next->prev = prev;
	WRITE_ONCE(prev->next, next);
	s->list.prev = LIST_POISON2;
}

static bool shrinker_try_get(struct shrinker *s) { return refcount_inc_not_zero(&s->refcount); }

static void shrinker_put(struct shrinker *s)
{
	if (refcount_dec_and_test(&s->refcount))
		complete(&s->done);
}

// Room for identifier id in every group's bitmap. Groups do not exist while memory control
// groups are off, so only the capacity changes.
static int expand_shrinker_info(int id) __requires_lock(shrinker_mutex)
{
	shrinker_nr_max = (int)round_up((unsigned int)id + 1, 64u);
	return 0;
}

static int shrinker_memcg_alloc(struct shrinker *s)
{
	mutex_guard guard(&shrinker_mutex);
	int id = idr_alloc(&shrinker_idr, s, 0, 0, GFP_KERNEL);
	if (id < 0)
		return -ENOMEM;
	if (id >= shrinker_nr_max && expand_shrinker_info(id)) {
		idr_remove(&shrinker_idr, (unsigned long)id);
		return -ENOMEM;
	}
	s->id = id;
	return 0;
}

extern "C" {

struct shrinker *shrinker_alloc(unsigned int flags, const char *, ...)
{
	auto *s = static_cast<struct shrinker *>(kzalloc(sizeof(struct shrinker), GFP_KERNEL));
	if (!s)
		return nullptr;
	s->flags = flags | SHRINKER_ALLOCATED;
	s->seeks = DEFAULT_SEEKS;
	s->id = -1;
	INIT_LIST_HEAD(&s->list);

	if ((flags & SHRINKER_MEMCG_AWARE) && mem_cgroup_disabled())
		s->flags &= ~SHRINKER_MEMCG_AWARE;
	if (s->flags & SHRINKER_MEMCG_AWARE) {
		if (shrinker_memcg_alloc(s)) {
			kfree(s);
			return nullptr;
		}
		return s;
	}
	s->nr_deferred = static_cast<long *>(kcalloc(SHRINKER_NR_NODES, sizeof(long), GFP_KERNEL));
	if (!s->nr_deferred) {
		kfree(s);
		return nullptr;
	}
	return s;
}

void shrinker_register(struct shrinker *s)
{
	if (!(s->flags & SHRINKER_ALLOCATED)) {
		pr_warn("Must use shrinker_alloc() to dynamically allocate the shrinker");
		return;
	}
	{
		mutex_guard guard(&shrinker_mutex);
		init_completion(&s->done);
		shrinker_list_add_tail_rcu(s);
		s->flags |= SHRINKER_REGISTERED;
	}
	// Usable by walks only from here on.
	refcount_set_release(&s->refcount, 1);
}

static void shrinker_free_rcu_cb(struct rcu_head *head)
{
	struct shrinker *s = container_of(head, struct shrinker, rcu);
	kfree(s->nr_deferred);
	kfree(s);
}

void shrinker_free(struct shrinker *s)
{
	if (!s)
		return;
	if (s->flags & SHRINKER_REGISTERED) {
		// Walks holding a reference finish with it before the shrinker goes away.
		shrinker_put(s);
		wait_for_completion(&s->done);
	}
	{
		mutex_guard guard(&shrinker_mutex);
		if (s->flags & SHRINKER_REGISTERED) {
			shrinker_list_del_rcu(s);
			s->flags &= ~SHRINKER_REGISTERED;
		}
		if (s->flags & SHRINKER_MEMCG_AWARE)
			idr_remove(&shrinker_idr, (unsigned long)s->id);
	}
	call_rcu(&s->rcu, shrinker_free_rcu_cb);
}

// The per-group bitmaps exist only with memory control groups; without them no group is
// ever named to reclaim and there is nothing to mark.
void set_shrinker_bit(struct mem_cgroup *memcg, int, int shrinker_id)
{
	if (shrinker_id < 0 || !memcg || mem_cgroup_disabled())
		return;
}

} // extern "C"

static long *deferred_slot(struct shrinker *s, struct shrink_control *sc)
{
	int nid = (s->flags & SHRINKER_NUMA_AWARE) ? sc->nid : 0;
	if (nid < 0 || nid >= SHRINKER_NR_NODES)
		nid = 0;
	return &s->nr_deferred[nid];
}

// One call of one shrinker: scan in batches what this priority asks for plus a share of the
// deferred work, and defer what is left.
unsigned long do_shrink_slab(struct shrink_control *sc, struct shrinker *s, int priority)
{
	unsigned long freed = 0;
	long batch_size = s->batch ? s->batch : SHRINK_BATCH;
	long scanned = 0;

	long freeable = (long)s->count_objects(s, sc);
	if (freeable == 0 || (unsigned long)freeable == SHRINK_EMPTY)
		return (unsigned long)freeable;

	long *slot = deferred_slot(s, sc);
	long nr = __atomic_exchange_n(slot, 0L, __ATOMIC_RELAXED);

	long delta;
	if (s->seeks) {
		delta = (freeable >> priority) * 4;
		delta = (long)((unsigned long)delta / (unsigned int)s->seeks);
	} else {
		// Objects free to recreate: scan half of them.
		delta = freeable / 2;
	}

	long total_scan = (nr >> priority) + delta;
	total_scan = min(total_scan, 2 * freeable);

	while (total_scan >= batch_size || total_scan >= freeable) {
		unsigned long nr_to_scan = (unsigned long)min(batch_size, total_scan);
		sc->nr_to_scan = nr_to_scan;
		sc->nr_scanned = nr_to_scan;
		unsigned long ret = s->scan_objects(s, sc);
		if (ret == SHRINK_STOP)
			break;
		freed += ret;
		count_vm_events(SLABS_SCANNED, (long)sc->nr_scanned);
		total_scan -= (long)sc->nr_scanned;
		scanned += (long)sc->nr_scanned;
		if (need_resched())
			__cond_resched();
	}

	long next_deferred = max(nr + delta - scanned, 0L);
	next_deferred = min(next_deferred, 2 * freeable);
	__atomic_add_fetch(slot, next_deferred, __ATOMIC_RELAXED);
	return freed;
}

extern "C" unsigned long shrink_slab(gfp_t gfp_mask, int nid, struct mem_cgroup *memcg, int priority)
{
	unsigned long freed = 0;

	// With memory control groups off every call is a node-wide one.
	rcu_read_lock();
	for (struct list_head *pos = rcu_dereference(shrinker_list.next); pos != &shrinker_list;
	     pos = rcu_dereference(pos->next)) {
		struct shrinker *s = container_of(pos, struct shrinker, list);
		if (!shrinker_try_get(s))
			continue;
		rcu_read_unlock();

		struct shrink_control sc = { gfp_mask, nid, 0, 0, memcg };
		unsigned long ret = do_shrink_slab(&sc, s, priority);
		if (ret == SHRINK_EMPTY)
			ret = 0;
		freed += ret;

		rcu_read_lock();
		shrinker_put(s);
	}
	rcu_read_unlock();
	if (need_resched())
		__cond_resched();
	return freed;
}
