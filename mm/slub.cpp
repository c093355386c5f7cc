// The slab allocator: caches of fixed-size objects carved from compound pages.
//
// Each slab threads its free slots into a chain whose links live in the free objects. A
// processor owns one slab of each cache at a time (the CPU slab, "frozen"): it allocates and
// frees through a per-CPU (freelist, tid) pair replaced by one compare-and-exchange, so the
// fast paths take no lock and disable no interrupts; the tid changes with every change of the
// pair, so a fast path that an interrupt overtook fails its exchange and starts again. Other
// slabs with free objects wait on per-CPU partial lists and on the node's partial list.
// A slab's own (freelist, counters) pair is changed by a locked 16-byte compare-and-exchange
// where the processor has one, else under a bit lock in the page flags with interrupts off.
//
// Debug caches (red zones, poisoning, tracking, consistency checks; slub_debug.cpp) keep no
// per-CPU slabs: their objects are taken and returned under the node lock with the checks.
// Charging objects to memory control groups comes with the control groups.
#include <orvex/cpuhotplug.h>
#include "slab.h"
#include "lib/vsprintf.h"

#include <orvex/bitmap.h>
#include <orvex/bug.h>
#include <orvex/cmdline.h>
#include <orvex/cpumask.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/memblock.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/string.h>
#include <orvex/vmstat.h>
#include <asm/cpufeature.h>
#include <asm/irqflags.h>
#include <asm/special_insns.h>
#include <asm/stacktrace.h>

extern "C" {

enum slab_state slab_state = DOWN;
DEFINE_MUTEX(slab_mutex);
LIST_HEAD(slab_caches);
struct kmem_cache *kmem_cache;
struct kmem_cache *kmem_cache_node;
nodemask_t slab_nodes;
unsigned int slub_min_order;
unsigned int slub_max_order = 3;
unsigned int slub_min_objects;
int slub_debug_enabled;

} // extern "C"

DEFINE_PER_CPU(struct slub_flush_work, slub_flush);

extern "C" {

static struct kmem_cache boot_kmem_cache_node_static;
static struct kmem_cache boot_kmem_cache_static;

// Serialises cache-wide flushes, which share the per-CPU flush records.
static DEFINE_MUTEX(flush_lock);

static DEFINE_RATELIMIT_STATE(slub_oom_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

static unsigned int cache_line_size_now()
{
	return boot_cpu_data.x86_cache_alignment > 0 ? (unsigned int)boot_cpu_data.x86_cache_alignment
						     : 64;
}

static unsigned int slab_ilog2(unsigned long v) { return (unsigned int)fls_long(v) - 1; }

static bool system_has_freelist_aba() { return boot_cpu_has(X86_FEATURE_CX16); }

static constexpr unsigned long init_tid(int cpu) { return (unsigned long)cpu; }
static constexpr unsigned long next_tid(unsigned long tid) { return tid + 1; }

// Local lock of the per-CPU state: interrupts off on this processor.
#define local_lock_irqsave(lock, flags) local_irq_save(flags)
#define local_unlock_irqrestore(lock, flags) local_irq_restore(flags)

// ---------------------------------------------------------------------------------------
// The slab's (freelist, counters) pair

static void slab_lock(struct slab *slab)
{
	while (test_and_set_bit_lock(PG_locked, &slab->__page_flags))
		while (test_bit(PG_locked, &slab->__page_flags))
			cpu_relax();
}

static void slab_unlock(struct slab *slab)
{
	clear_bit_unlock(PG_locked, &slab->__page_flags);
}

static bool cmpxchg16b_locked(struct freelist_tid *p, struct freelist_tid old, struct freelist_tid nw)
{
	bool ok;
	u64 lo = (u64)old.freelist, hi = old.tid;
	asm volatile(LOCK_PREFIX "cmpxchg16b %1"
		     : "=@ccz"(ok), "+m"(*p), "+a"(lo), "+d"(hi)
		     : "b"((u64)nw.freelist), "c"((u64)nw.tid)
		     : "memory");
	return ok;
}

// Replaces (freelist_old, counters_old) by the new pair; false when the slab changed
// meanwhile.
static bool slab_update_freelist(struct kmem_cache *s, struct slab *slab, void *freelist_old,
			  unsigned long counters_old, void *freelist_new,
			  unsigned long counters_new)
{
	bool ok = false;

	if (s->flags & __CMPXCHG_DOUBLE) {
		ok = cmpxchg16b_locked(&slab->freelist_counters, { freelist_old, counters_old },
				       { freelist_new, counters_new });
	} else {
		unsigned long flags;
		local_irq_save(flags);
		slab_lock(slab);
		if (slab->freelist == freelist_old && slab->counters == counters_old) {
			slab->freelist = freelist_new;
			slab->counters = counters_new;
			ok = true;
		}
		slab_unlock(slab);
		local_irq_restore(flags);
	}
	if (!ok)
		cpu_relax();
	return ok;
}

// A copy of the counters word, for composing the new value.
struct slab_counters {
	SLAB_COUNTERS_WORD;
};

// ---------------------------------------------------------------------------------------
// Per-CPU pair

static bool update_cpu_freelist_fast(struct kmem_cache *s, void *freelist_old, void *freelist_new,
			      unsigned long tid)
{
	struct freelist_tid old = { freelist_old, tid };
	struct freelist_tid nw = { freelist_new, next_tid(tid) };
	return this_cpu_try_cmpxchg128(s->cpu_slab->freelist_tid, &old, nw);
}

static bool pfmemalloc_match(const struct slab *slab, gfp_t gfpflags)
{
	if (unlikely(test_bit(PG_active, &slab->__page_flags)))
		return gfp_pfmemalloc_allowed(gfpflags);
	return true;
}

// ---------------------------------------------------------------------------------------
// Node counters and lists

static void add_partial(struct kmem_cache_node *n, struct slab *slab, int tail)
	__requires_lock(n->list_lock)
{
	__add_partial(n, slab, tail);
}

// Before anyone else sees the node: no lock needed.
static void init_kmem_cache_node(struct kmem_cache_node *n) __no_lock_analysis
{
	n->nr_partial = 0;
	spin_lock_init(&n->list_lock);
	INIT_LIST_HEAD(&n->partial);
	atomic_long_set(&n->nr_slabs, 0);
	atomic_long_set(&n->total_objects, 0);
	INIT_LIST_HEAD(&n->full);
}

// ---------------------------------------------------------------------------------------
// Initialisation hooks

static bool slab_want_init_on_alloc(gfp_t flags, const struct kmem_cache *c)
{
	if (init_on_alloc) {
		if (c->ctor)
			return false;
		if ((c->flags & SLAB_TYPESAFE_BY_RCU) || kmem_cache_debug_flags(c, SLAB_POISON))
			return flags & __GFP_ZERO;
		return true;
	}
	return flags & __GFP_ZERO;
}

static bool slab_want_init_on_free(const struct kmem_cache *c)
{
	if (init_on_free)
		return !(c->ctor || (c->flags & SLAB_TYPESAFE_BY_RCU) ||
			 kmem_cache_debug_flags(c, SLAB_POISON));
	return false;
}

// With init-on-free a freed object's free pointer inside the object is the only byte left
// unwiped: a new owner must not find it.
static void maybe_wipe_obj_freeptr(struct kmem_cache *s, void *obj)
{
	if (unlikely(slab_want_init_on_free(s)) && obj && !freeptr_outside_object(s))
		memset((char *)obj + s->offset, 0, sizeof(void *));
}

static gfp_t slab_pre_alloc_hook(gfp_t flags) { return flags & gfp_allowed_mask; }

// Zeroing clears the object; in a kmalloc debug cache with red zones or tracking only the
// bytes asked for, since the rest is red zone.
static void slab_post_alloc_hook(struct kmem_cache *s, size_t size, void **p, bool init,
				 unsigned int orig_size)
{
	if (!init)
		return;
	unsigned int zero_size = s->object_size;
	if (kmem_cache_debug_flags(s, SLAB_STORE_USER | SLAB_RED_ZONE) && (s->flags & SLAB_KMALLOC))
		zero_size = orig_size;
	for (size_t i = 0; i < size; i++)
		if (p[i])
			memset(p[i], 0, zero_size);
}


// The init-on-free wipe: the object's bytes and whatever follows the free pointer up to the
// next slot's left red zone.
static void slab_free_hook(struct kmem_cache *s, void *x, bool init)
{
	if (unlikely(init)) {
		unsigned int inuse = get_info_end(s);
		unsigned int rsize = kmem_cache_debug_flags(s, SLAB_RED_ZONE) ? s->red_left_pad : 0;
		bool orig = slub_debug_orig_size(s);
		unsigned int orig_size = orig ? *orig_size_ptr(s, x) : s->object_size;

		memset(x, 0, orig_size);
		memset((char *)x + inuse, 0, s->size - inuse - rsize);
		// The metadata wipe took the recorded size with it.
		if (orig)
			*orig_size_ptr(s, x) = orig_size;
	}
}

// ---------------------------------------------------------------------------------------
// Slabs

// A new slot: with debug metadata its patterns are laid as for a free object and its
// tracking zeroed, then the constructor runs.
static void setup_slab_object(struct kmem_cache *s, void *object)
{
	if (kmem_cache_debug_flags(s, SLAB_STORE_USER | SLAB_RED_ZONE | __OBJECT_POISON)) {
		init_object(s, object, SLUB_RED_INACTIVE);
		init_tracking(s, object);
	}
	if (unlikely(s->ctor))
		s->ctor(object);
}

static struct slab *alloc_slab_page(gfp_t flags, int node, struct kmem_cache_order_objects oo)
{
	unsigned int order = oo_order(oo);
	struct page *page = __alloc_pages_noprof(flags, order, node < 0 ? 0 : node, nullptr);
	if (!page)
		return nullptr;

	bool pfmemalloc = page_is_pfmemalloc(page);
	struct slab *slab = (struct slab *)page;
	slab->__page_type = SLAB_PAGE_TYPE;
	if (pfmemalloc)
		__set_bit(PG_active, &slab->__page_flags);
	return slab;
}

static void account_slab(struct slab *slab, int order, struct kmem_cache *s)
{
	mod_node_page_state(page_pgdat(slab_page(slab)),
			    (s->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE_B
							      : NR_SLAB_UNRECLAIMABLE_B,
			    (long)(PAGE_SIZE << order));
}

static void unaccount_slab(struct slab *slab, int order, struct kmem_cache *s)
{
	if (slab->obj_exts) {
		kfree((void *)(slab->obj_exts & ~7UL));
		slab->obj_exts = 0;
	}
	mod_node_page_state(page_pgdat(slab_page(slab)),
			    (s->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE_B
							      : NR_SLAB_UNRECLAIMABLE_B,
			    -(long)(PAGE_SIZE << order));
}

// The first object of the node cache's first slab becomes the node cache's own node
// structure: nothing else can allocate it yet.
// The first node structure, before anyone else can see it: no lock needed.
static void early_kmem_cache_node_alloc(int node) __no_lock_analysis
{
	BUG_ON(kmem_cache_node->size < sizeof(struct kmem_cache_node));

	struct slab *slab = new_slab(kmem_cache_node, GFP_NOWAIT, node);
	BUG_ON(!slab);

	struct kmem_cache_node *n = (struct kmem_cache_node *)slab->freelist;
	BUG_ON(!n);
	slab->freelist = get_freepointer(kmem_cache_node, n);
	slab->inuse = 1;
	if (kmem_cache_debug(kmem_cache_node)) {
		init_object(kmem_cache_node, n, SLUB_RED_ACTIVE);
		init_tracking(kmem_cache_node, n);
	}
	kmem_cache_node->node[node] = n;
	init_kmem_cache_node(n);
	inc_slabs_node(kmem_cache_node, node, slab->objects);
	__add_partial(n, slab, DEACTIVATE_TO_HEAD);
}

static void free_kmem_cache_nodes(struct kmem_cache *s)
{
	int node;
	struct kmem_cache_node *n;

	for_each_kmem_cache_node(s, node, n) {
		s->node[node] = nullptr;
		kmem_cache_free(kmem_cache_node, n);
	}
}

static int alloc_kmem_cache_cpus(struct kmem_cache *s)
{
	s->cpu_slab = (struct kmem_cache_cpu *)__alloc_percpu(sizeof(struct kmem_cache_cpu),
							       2 * sizeof(void *));
	if (!s->cpu_slab)
		return 0;

	unsigned int cpu;
	for_each_possible_cpu(cpu)
		per_cpu_ptr(s->cpu_slab, cpu)->tid = init_tid((int)cpu);
	return 1;
}

static void set_cpu_partial(struct kmem_cache *s)
{
	unsigned int nr_objects;

	if (!kmem_cache_has_cpu_partial(s))
		nr_objects = 0;
	else if (s->size >= PAGE_SIZE)
		nr_objects = 6;
	else if (s->size >= 1024)
		nr_objects = 24;
	else if (s->size >= 256)
		nr_objects = 52;
	else
		nr_objects = 120;

	// Partial slabs are assumed half full.
	s->cpu_partial = nr_objects;
	s->cpu_partial_slabs = DIV_ROUND_UP(nr_objects * 2, oo_objects(s->oo));
}

// Takes a slab's whole free chain, leaving it none. The slab stays (or becomes) owned by
// this processor, frozen, when freeze is set or the chain was not empty.
static void *take_freelist(struct kmem_cache *s, struct slab *slab, bool freeze)
{
	struct slab_counters nw;
	unsigned long counters;
	void *freelist;

	do {
		freelist = slab->freelist;
		counters = slab->counters;
		nw.counters = counters;
		nw.inuse = slab->objects;
		nw.frozen = freeze || freelist != nullptr;
	} while (!slab_update_freelist(s, slab, freelist, counters, nullptr, nw.counters));
	return freelist;
}

// The chain of the CPU slab; an empty chain means the slab is full and unfrozen.
static void *get_freelist(struct kmem_cache *s, struct slab *slab)
{
	return take_freelist(s, slab, false);
}

// A slab from a partial list becomes the CPU slab with its whole chain.
static void *freeze_slab(struct kmem_cache *s, struct slab *slab)
{
	return take_freelist(s, slab, true);
}

// Detaches this CPU's slab and freelist and gives the slab back.
static void flush_slab(struct kmem_cache *s, struct kmem_cache_cpu *c)
{
	unsigned long flags;

	local_lock_irqsave(&s->cpu_slab->lock, flags);
	struct slab *slab = c->slab;
	void *freelist = c->freelist;
	c->slab = nullptr;
	c->freelist = nullptr;
	c->tid = next_tid(c->tid);
	local_unlock_irqrestore(&s->cpu_slab->lock, flags);

	if (slab)
		deactivate_slab(s, slab, freelist);
}

static void put_partials(struct kmem_cache *s)
{
	unsigned long flags;

	local_lock_irqsave(&s->cpu_slab->lock, flags);
	struct slab *partial_slab = this_cpu_read(s->cpu_slab->partial);
	this_cpu_write(s->cpu_slab->partial, (struct slab *)nullptr);
	local_unlock_irqrestore(&s->cpu_slab->lock, flags);

	if (partial_slab)
		__put_partials(s, partial_slab);
}

// The state of a processor that no longer runs: no lock needed.
static void __flush_cpu_slab(struct kmem_cache *s, unsigned int cpu)
{
	struct kmem_cache_cpu *c = per_cpu_ptr(s->cpu_slab, cpu);
	struct slab *slab = c->slab;

	if (slab) {
		void *freelist = c->freelist;
		c->slab = nullptr;
		c->freelist = nullptr;
		c->tid = next_tid(c->tid);
		deactivate_slab(s, slab, freelist);
	}

	struct slab *partial_slab = c->partial;
	c->partial = nullptr;
	if (partial_slab)
		__put_partials(s, partial_slab);
}

static bool has_cpu_slab(unsigned int cpu, struct kmem_cache *s)
{
	struct kmem_cache_cpu *c = per_cpu_ptr(s->cpu_slab, cpu);
	return c->slab || c->partial;
}

// The work of one processor's flush: its CPU slab and its partial slabs go back to the node.
static void flush_cpu_slab(struct slub_flush_work *sfw)
{
	struct kmem_cache *s = sfw->s;
	struct kmem_cache_cpu *c = this_cpu_ptr(s->cpu_slab);

	if (c->slab)
		flush_slab(s, c);
	put_partials(s);
}

// Flushes run on the processor whose slabs they take back, from this workqueue.
static struct workqueue_struct *slub_flushwq;

static void flush_cpu_slab_work(struct work_struct *w)
{
	flush_cpu_slab(container_of(w, struct slub_flush_work, work));
}

// Before the workqueue exists only the boot processor runs: its flush is done here.
static void slub_queue_flush_work(unsigned int cpu, struct slub_flush_work *sfw)
{
	if (!slub_flushwq) {
		WARN_ON_ONCE(cpu != (unsigned int)smp_processor_id());
		flush_cpu_slab(sfw);
		return;
	}
	INIT_WORK(&sfw->work, flush_cpu_slab_work);
	queue_work_on((int)cpu, slub_flushwq, &sfw->work);
}

// ---------------------------------------------------------------------------------------
// Allocation

static void *__slab_alloc_node(struct kmem_cache *s, gfp_t gfpflags, int node, unsigned long addr,
			size_t orig_size)
{
	struct kmem_cache_cpu *c;
	struct slab *slab;
	unsigned long tid;
	void *object;

redo:
	c = raw_cpu_ptr(s->cpu_slab);
	tid = READ_ONCE(c->tid);
	// The tid is read before the freelist and the slab: an exchange that succeeds proves
	// that neither changed since.
	barrier();
	object = c->freelist;
	slab = c->slab;

	if (unlikely(!object || !slab)) {
		object = ___slab_alloc(s, gfpflags, node, addr, c, (unsigned int)orig_size);
	} else {
		void *next_object = get_freepointer(s, object);
		if (unlikely(!update_cpu_freelist_fast(s, object, next_object, tid)))
			goto redo;
		if (next_object)
			__builtin_prefetch((char *)next_object + s->offset);
	}
	return object;
}

static void *slab_alloc_node(struct kmem_cache *s, gfp_t gfpflags, int node, unsigned long addr,
		      size_t orig_size)
{
	if (unlikely(!s))
		return nullptr;
	gfpflags = slab_pre_alloc_hook(gfpflags);
	void *object = __slab_alloc_node(s, gfpflags, node, addr, orig_size);
	maybe_wipe_obj_freeptr(s, object);
	slab_post_alloc_hook(s, 1, &object, slab_want_init_on_alloc(gfpflags, s),
			     (unsigned int)orig_size);
	return object;
}

// ---------------------------------------------------------------------------------------
// Free

static void do_slab_free(struct kmem_cache *s, struct slab *slab, void *head, void *tail, int cnt,
		  unsigned long addr)
{
	struct kmem_cache_cpu *c;
	unsigned long tid;
	void **freelist;

redo:
	c = raw_cpu_ptr(s->cpu_slab);
	tid = READ_ONCE(c->tid);
	barrier();

	if (unlikely(slab != READ_ONCE(c->slab))) {
		__slab_free(s, slab, head, tail, cnt, addr);
		return;
	}
	freelist = READ_ONCE(c->freelist);
	set_freepointer(s, tail, freelist);
	if (unlikely(!update_cpu_freelist_fast(s, freelist, head, tid)))
		goto redo;
}

static void slab_free(struct kmem_cache *s, struct slab *slab, void *object, unsigned long addr)
{
	slab_free_hook(s, object, slab_want_init_on_free(s));
	do_slab_free(s, slab, object, object, 1, addr);
}

// Gives a detached list back, wiped object by object; the rebuilt list runs backwards.
static void slab_free_bulk(struct kmem_cache *s, struct slab *slab, void *head, void *tail, int cnt,
		    unsigned long addr)
{
	bool init = slab_want_init_on_free(s);
	void *next = head, *old_tail = tail, *object;

	head = nullptr;
	tail = nullptr;
	do {
		object = next;
		next = get_freepointer(s, object);
		slab_free_hook(s, object, init);
		set_freepointer(s, object, head);
		head = object;
		if (!tail)
			tail = object;
	} while (object != old_tail);

	do_slab_free(s, slab, head, tail, cnt, addr);
}

// ---------------------------------------------------------------------------------------
// Large kmalloc

static void *___kmalloc_large_node(size_t size, gfp_t flags, int node)
{
	unsigned int order = get_order(size);

	if (unlikely(flags & GFP_SLAB_BUG_MASK))
		flags = kmalloc_fix_flags(flags);
	flags |= __GFP_COMP;

	struct page *page = __alloc_pages_noprof(flags, order, node < 0 ? 0 : node, nullptr);
	if (!page)
		return nullptr;

	unsigned long irqflags;
	local_irq_save(irqflags);
	__mod_node_page_state(page_pgdat(page), NR_SLAB_UNRECLAIMABLE_B, (long)(PAGE_SIZE << order));
	local_irq_restore(irqflags);
	return page_address(page);
}

// A block that is not a compound page of order above 0 was never handed out by the large
// path: that is reported; the block's reference is dropped all the same, which frees it
// only when it was the last.
static void free_large_kmalloc(struct folio *folio, void *object)
{
	unsigned int order = folio_order(folio);

	if (WARN_ON_ONCE(order == 0))
		pr_warn_once("object pointer: 0x%p\n", object);

	unsigned long irqflags;
	local_irq_save(irqflags);
	__mod_node_page_state(page_pgdat(&folio->page), NR_SLAB_UNRECLAIMABLE_B,
			      -(long)(PAGE_SIZE << order));
	local_irq_restore(irqflags);
	__free_pages(&folio->page, order);
}

static size_t slab_ksize(const struct kmem_cache *s)
{
	if (kmem_cache_debug_flags(s, SLAB_RED_ZONE | SLAB_POISON))
		return s->object_size;
	if ((s->flags & SLAB_TYPESAFE_BY_RCU) || kmem_cache_debug_flags(s, SLAB_STORE_USER))
		return s->inuse;
	return s->size;
}

static void *__do_kmalloc_node(size_t size, gfp_t flags, int node, unsigned long caller)
{
	if (unlikely(size > KMALLOC_MAX_CACHE_SIZE))
		return ___kmalloc_large_node(size, flags, node);
	if (unlikely(!size))
		return ZERO_SIZE_PTR;
	return slab_alloc_node(kmalloc_slab(size, flags), flags, node, caller, size);
}

// ---------------------------------------------------------------------------------------
// Bulk

static int build_detached_freelist(struct kmem_cache *s, size_t size, void **p,
			    struct detached_freelist *df)
{
	int lookahead = 3;
	void *object = p[--size];
	struct folio *folio = virt_to_folio(object);
	size_t same;

	if (!s) {
		if (unlikely(!folio_test_slab(folio))) {
			free_large_kmalloc(folio, object);
			df->slab = nullptr;
			return (int)size;
		}
		df->slab = folio_slab(folio);
		df->s = df->slab->slab_cache;
	} else {
		df->slab = folio_slab(folio);
		df->s = cache_from_obj(s, object);
		if (unlikely(!df->s)) {
			df->slab = nullptr;
			return (int)size;
		}
	}

	df->tail = object;
	df->freelist = object;
	df->cnt = 1;
	set_freepointer(df->s, object, nullptr);

	same = size;
	while (size) {
		object = p[--size];
		if (df->slab == virt_to_slab(object)) {
			set_freepointer(df->s, object, df->freelist);
			df->freelist = object;
			df->cnt++;
			same--;
			if (size != same)
				swap(p[size], p[same]);
			continue;
		}
		if (!--lookahead)
			break;
	}
	return (int)same;
}

static void __kmem_cache_free_bulk(struct kmem_cache *s, size_t size, void **p)
{
	if (!size)
		return;
	do {
		struct detached_freelist df;

		size = (size_t)build_detached_freelist(s, size, p, &df);
		if (!df.slab)
			continue;
		slab_free_bulk(df.s, df.slab, df.freelist, df.tail, df.cnt,
			       (unsigned long)__builtin_return_address(0));
	} while (likely(size));
}

// ---------------------------------------------------------------------------------------
// Shutdown and shrinking

// The free objects of a slab, marked in a shared map while a report lists the others.
static DEFINE_SPINLOCK(object_map_lock);
static unsigned long object_map[BITS_TO_LONGS(MAX_OBJS_PER_PAGE)];

// A slab that still holds objects when its cache is shut down: each allocated object is
// listed, the slab summarised, the system tainted and a warning given.
static void list_slab_objects(struct kmem_cache *s, struct slab *slab)
{
	char *addr = (char *)slab_address(slab);

	slab_bug(s, "%s", "Objects remaining on __kmem_cache_shutdown()");

	{
		spin_irqsave_guard guard(&object_map_lock);
		bitmap_zero(object_map, slab->objects);
		for (void *p = slab->freelist; p; p = get_freepointer(s, p))
			__set_bit(obj_to_index(s, slab, p), object_map);
		for (unsigned int i = 0; i < slab->objects; i++) {
			if (test_bit(i, object_map))
				continue;
			char *p = (char *)fixup_red_left(s, addr + i * s->size);
			printk(KERN_ERR "Object 0x%p @offset=%tu\n", p, (ptrdiff_t)(p - addr));
		}
	}

	pr_err("Slab 0x%p objects=%u used=%u fp=0x%p flags=%pGp\n", slab, slab->objects,
	       slab->inuse, slab->freelist, &slab->__page_flags);
	add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
	WARN_ON(1);
}

static void free_partial(struct kmem_cache *s, struct kmem_cache_node *n)
{
	LIST_HEAD(discard);
	struct slab *slab, *h;

	{
		spin_irqsave_guard guard(&n->list_lock);
		list_for_each_entry_safe(slab, h, &n->partial, slab_list) {
			if (!slab->inuse) {
				remove_partial(n, slab);
				list_add(&slab->slab_list, &discard);
			} else {
				list_slab_objects(s, slab);
			}
		}
	}

	list_for_each_entry_safe(slab, h, &discard, slab_list) {
		dec_slabs_node(s, slab_nid(slab), slab->objects);
		free_slab(s, slab);
	}
}

} // extern "C"

extern "C" {

bool slab_is_available(void)
{
	return slab_state >= UP;
}

// ---------------------------------------------------------------------------------------
// Layout

int calculate_order(unsigned int size)
{
	unsigned int min_objects = slub_min_objects;
	if (!min_objects) {
		unsigned int nr_cpus = num_present_cpus();
		if (nr_cpus <= 1)
			nr_cpus = nr_cpu_ids;
		min_objects = 4 * ((unsigned int)fls(nr_cpus) + 1);
	}
	unsigned int max_objects = max((unsigned int)((PAGE_SIZE << slub_max_order) / size), 1U);
	min_objects = min(min_objects, max_objects);

	unsigned int min_order =
		max(slub_min_order, get_order((unsigned long)min_objects * size));
	if ((PAGE_SIZE << min_order) / size > MAX_OBJS_PER_PAGE)
		return (int)get_order((unsigned long)size * MAX_OBJS_PER_PAGE) - 1;

	// The smallest order that wastes no more than the fraction of the slab.
	for (unsigned int fraction = 16; fraction > 1; fraction /= 2) {
		for (unsigned int order = min_order; order <= slub_max_order; order++) {
			unsigned long slab = PAGE_SIZE << order;
			unsigned long rem = slab % size;
			if (rem <= slab / fraction)
				return (int)order;
		}
	}

	unsigned int order = get_order(size);
	if (order <= MAX_PAGE_ORDER)
		return (int)order;
	return -ENOSYS;
}

bool calculate_sizes(struct kmem_cache_args *args, struct kmem_cache *s)
{
	slab_flags_t flags = s->flags;
	unsigned int size = s->object_size;
	bool debug = slub_debug_on();
	bool poison = debug && (flags & SLAB_POISON);
	bool red_zone = debug && (flags & SLAB_RED_ZONE);
	bool store_user = debug && (flags & SLAB_STORE_USER);
	bool orig_size = store_user && (flags & SLAB_KMALLOC);

	size = ALIGN(size, (unsigned int)sizeof(void *));

	if (poison && !(flags & SLAB_TYPESAFE_BY_RCU) && !s->ctor)
		s->flags |= __OBJECT_POISON;
	else
		s->flags &= ~__OBJECT_POISON;

	// A red zone always exists: an object that fills its words gets one more word.
	if (red_zone && size == s->object_size)
		size += sizeof(void *);
	s->inuse = size;

	if (((flags & SLAB_TYPESAFE_BY_RCU) && !args->use_freeptr_offset) || poison || s->ctor ||
	    (red_zone && (s->object_size < sizeof(void *) || orig_size))) {
		// The object's bytes must survive while it is free: the free pointer goes after.
		s->offset = size;
		size += sizeof(void *);
	} else if ((flags & SLAB_TYPESAFE_BY_RCU) && args->use_freeptr_offset) {
		s->offset = args->freeptr_offset;
	} else {
		// In the middle, where an overflow of a neighbour is less likely to reach it.
		s->offset = ALIGN_DOWN(s->object_size / 2, (unsigned int)sizeof(void *));
	}

	if (store_user) {
		size += 2 * sizeof(struct track);
		if (flags & SLAB_KMALLOC)
			size += sizeof(unsigned int);
	}

	if (red_zone) {
		size += sizeof(void *);
		s->red_left_pad = sizeof(void *);
		s->red_left_pad = ALIGN(s->red_left_pad, s->align);
		size += s->red_left_pad;
	}

	size = ALIGN(size, s->align);
	s->size = size;
	s->reciprocal_size = reciprocal_value(size);

	int order = calculate_order(size);
	if (order < 0)
		return false;

	s->allocflags = __GFP_COMP;
	if (s->flags & SLAB_CACHE_DMA)
		s->allocflags |= GFP_DMA;
	if (s->flags & SLAB_CACHE_DMA32)
		s->allocflags |= GFP_DMA32;
	if (s->flags & SLAB_RECLAIM_ACCOUNT)
		s->allocflags |= __GFP_RECLAIMABLE;

	s->oo = oo_make((unsigned int)order, size);
	s->min = oo_make(get_order(size), size);
	return oo_objects(s->oo) != 0;
}

int init_kmem_cache_nodes(struct kmem_cache *s)
{
	for (int node = 0; node < MAX_NUMNODES; node++) {
		if (!(slab_nodes.bits[0] & (1UL << node)))
			continue;
		if (slab_state == DOWN) {
			early_kmem_cache_node_alloc(node);
			continue;
		}
		struct kmem_cache_node *n = (struct kmem_cache_node *)kmem_cache_alloc_node_noprof(
			kmem_cache_node, GFP_KERNEL, node);
		if (!n) {
			free_kmem_cache_nodes(s);
			return 0;
		}
		init_kmem_cache_node(n);
		s->node[node] = n;
	}
	return 1;
}

void __kmem_cache_release(struct kmem_cache *s)
{
	free_percpu(s->cpu_slab);
	s->cpu_slab = nullptr;
	free_kmem_cache_nodes(s);
}

int do_kmem_cache_create(struct kmem_cache *s, const char *name, unsigned int size,
			 struct kmem_cache_args *args, slab_flags_t flags)
{
	int err = -EINVAL;

	s->name = name;
	s->size = s->object_size = size;
	s->flags = kmem_cache_flags(flags, s->name);
	s->align = args->align;
	s->ctor = args->ctor;
	s->useroffset = args->useroffset;
	s->usersize = args->usersize;

	if (!calculate_sizes(args, s))
		goto out;
	if (disable_higher_order_debug && get_order(s->size) > get_order(s->object_size)) {
		// Metadata that would raise the slab order is dropped.
		s->flags &= ~DEBUG_METADATA_FLAGS;
		s->offset = 0;
		if (!calculate_sizes(args, s))
			goto out;
	}

	if (system_has_freelist_aba() && !kmem_cache_debug_flags(s, SLAB_NO_CMPXCHG))
		s->flags |= __CMPXCHG_DOUBLE;

	s->min_partial = clamp(slab_ilog2(s->size) / 2, 5U, 10U);
	set_cpu_partial(s);

	if (!init_kmem_cache_nodes(s))
		goto out;
	if (!alloc_kmem_cache_cpus(s))
		goto out;
	err = 0;
out:
	if (err)
		__kmem_cache_release(s);
	return err;
}

// ---------------------------------------------------------------------------------------
// Slabs

struct slab *new_slab(struct kmem_cache *s, gfp_t flags, int node)
{
	if (unlikely(flags & GFP_SLAB_BUG_MASK))
		flags = kmalloc_fix_flags(flags);
	WARN_ON_ONCE(s->ctor && (flags & __GFP_ZERO));
	return allocate_slab(s, flags & GFP_SLAB_PASS_MASK, node);
}

struct slab *allocate_slab(struct kmem_cache *s, gfp_t flags, int node)
{
	struct kmem_cache_order_objects oo = s->oo;

	flags &= gfp_allowed_mask;
	flags |= s->allocflags;

	// The preferred order must not cost reclaim or reserves: the minimum order is the
	// fall-back for that.
	gfp_t alloc_gfp = (flags | __GFP_NOWARN | __GFP_NORETRY) & ~__GFP_NOFAIL;
	if ((alloc_gfp & __GFP_DIRECT_RECLAIM) && oo_order(oo) > oo_order(s->min))
		alloc_gfp = (alloc_gfp | __GFP_NOMEMALLOC) & ~__GFP_RECLAIM;

	struct slab *slab = alloc_slab_page(alloc_gfp, node, oo);
	if (unlikely(!slab)) {
		oo = s->min;
		slab = alloc_slab_page(flags, node, oo);
		if (unlikely(!slab))
			return nullptr;
	}

	slab->objects = oo_objects(oo);
	slab->inuse = 0;
	slab->frozen = 0;
	slab->obj_exts = 0;
	account_slab(slab, (int)oo_order(oo), s);
	// A reader that sees the slab type sees its cache.
	__atomic_store_n(&slab->slab_cache, s, __ATOMIC_RELEASE);

	char *start = (char *)slab_address(slab);
	if (kmem_cache_debug_flags(s, SLAB_POISON))
		memset(start, POISON_INUSE, slab_size(slab));
	start = (char *)fixup_red_left(s, start);

	char *p = start;
	for (unsigned int idx = 0; idx < slab->objects; idx++) {
		char *next = idx + 1 < slab->objects ? p + s->size : nullptr;
		setup_slab_object(s, p);
		set_freepointer(s, p, next);
		p = next;
	}
	slab->freelist = start;
	return slab;
}

void __free_slab(struct kmem_cache *s, struct slab *slab)
{
	struct folio *folio = slab_folio(slab);
	unsigned int order = folio_order(folio);

	__clear_bit(PG_active, &slab->__page_flags);
	folio->mapping = nullptr;
	slab->__page_type = PAGE_TYPE_NONE;
	unaccount_slab(slab, (int)order, s);
	__free_pages(&folio->page, order);
}

void rcu_free_slab(void *head)
{
	struct slab *slab = container_of(head, struct slab, callback_head);
	__free_slab(slab->slab_cache, slab);
}

// A slab of a SLAB_TYPESAFE_BY_RCU cache would wait for a grace period; without RCU no
// reader can hold one of its objects, so it is freed at once.
void free_slab(struct kmem_cache *s, struct slab *slab)
{
	free_slab_debug_checks(s, slab);
	if (unlikely(s->flags & SLAB_TYPESAFE_BY_RCU))
		rcu_free_slab(&slab->callback_head);
	else
		__free_slab(s, slab);
}

void discard_slab(struct kmem_cache *s, struct slab *slab)
{
	dec_slabs_node(s, slab_nid(slab), slab->objects);
	free_slab(s, slab);
}

int alloc_slab_obj_exts(struct slab *slab, struct kmem_cache *, gfp_t gfp, bool new_slab)
{
	unsigned int objects = slab->objects;

	gfp &= ~(GFP_DMA | __GFP_RECLAIMABLE | __GFP_ACCOUNT | __GFP_NOFAIL);
	void *vec = __kmalloc_node_noprof(objects * sizeof(unsigned long),
					  gfp | __GFP_ZERO | __GFP_NO_OBJ_EXT, slab_nid(slab));
	if (!vec)
		return slab->obj_exts ? 0 : -ENOMEM;

	unsigned long v = (unsigned long)vec | 1UL;
	if (new_slab) {
		slab->obj_exts = v;
	} else {
		unsigned long old = 0;
		if (!__atomic_compare_exchange_n(&slab->obj_exts, &old, v, false, __ATOMIC_ACQ_REL,
						 __ATOMIC_RELAXED))
			kfree(vec);
	}
	return 0;
}

// ---------------------------------------------------------------------------------------
// Partial lists

void __add_partial(struct kmem_cache_node *n, struct slab *slab, int tail)
{
	n->nr_partial++;
	if (tail == DEACTIVATE_TO_TAIL)
		list_add_tail(&slab->slab_list, &n->partial);
	else
		list_add(&slab->slab_list, &n->partial);
	__set_bit(PG_workingset, &slab->__page_flags);
}

void remove_partial(struct kmem_cache_node *n, struct slab *slab)
{
	list_del(&slab->slab_list);
	__clear_bit(PG_workingset, &slab->__page_flags);
	n->nr_partial--;
}

struct slab *get_partial(struct kmem_cache *s, int node, struct partial_context *pc)
{
	struct kmem_cache_node *n = get_node(s, node < 0 ? 0 : node);
	struct slab *slab, *slab2, *partial = nullptr;
	unsigned int partial_slabs = 0;

	// Read without the lock: a racing change only costs a needless lock or a new slab.
	if (!n || !node_nr_partial_hint(n))
		return nullptr;

	spin_irqsave_guard guard(&n->list_lock);
	list_for_each_entry_safe(slab, slab2, &n->partial, slab_list) {
		if (!pfmemalloc_match(slab, pc->flags))
			continue;

		if (kmem_cache_debug(s)) {
			// One checked object; a slab failing the checks left the list.
			void *object = alloc_single_from_partial(s, n, slab, pc->orig_size);
			if (object) {
				pc->object = object;
				return slab;
			}
			continue;
		}

		remove_partial(n, slab);
		if (!partial) {
			partial = slab;
		} else {
			put_cpu_partial(s, slab, 0);
			partial_slabs++;
		}
		if (!kmem_cache_has_cpu_partial(s) || !s->cpu_partial_slabs ||
		    partial_slabs > s->cpu_partial_slabs / 2)
			break;
	}
	return partial;
}

void put_cpu_partial(struct kmem_cache *s, struct slab *slab, int drain)
{
	struct slab *oldslab, *slab_to_put = nullptr;
	unsigned long flags;
	int slabs = 0;

	local_lock_irqsave(&s->cpu_slab->lock, flags);
	oldslab = this_cpu_read(s->cpu_slab->partial);
	if (oldslab) {
		if (drain && oldslab->slabs >= (int)s->cpu_partial_slabs) {
			// The list is full: it goes to the node and a new one starts.
			slab_to_put = oldslab;
			oldslab = nullptr;
		} else {
			slabs = oldslab->slabs;
		}
	}
	slabs++;
	slab->slabs = slabs;
	slab->next = oldslab;
	this_cpu_write(s->cpu_slab->partial, slab);
	local_unlock_irqrestore(&s->cpu_slab->lock, flags);

	if (slab_to_put)
		__put_partials(s, slab_to_put);
}

// Holds the lock of the node last seen across slabs: beyond the lock analysis.
void __put_partials(struct kmem_cache *s, struct slab *partial_slab) __no_lock_analysis
{
	struct kmem_cache_node *n = nullptr, *n2;
	struct slab *slab, *slab_to_discard = nullptr;
	unsigned long flags = 0;

	while (partial_slab) {
		slab = partial_slab;
		partial_slab = slab->next;

		n2 = get_node(s, slab_nid(slab));
		if (n != n2) {
			if (n)
				spin_unlock_irqrestore(&n->list_lock, flags);
			n = n2;
			spin_lock_irqsave(&n->list_lock, flags);
		}

		if (unlikely(!slab->inuse && n->nr_partial >= s->min_partial)) {
			slab->next = slab_to_discard;
			slab_to_discard = slab;
		} else {
			add_partial(n, slab, DEACTIVATE_TO_TAIL);
		}
	}
	if (n)
		spin_unlock_irqrestore(&n->list_lock, flags);

	while (slab_to_discard) {
		slab = slab_to_discard;
		slab_to_discard = slab_to_discard->next;
		discard_slab(s, slab);
	}
}

void deactivate_slab(struct kmem_cache *s, struct slab *slab, void *freelist)
{
	struct kmem_cache_node *n = get_node(s, slab_nid(slab));
	int free_delta = 0;
	void *nextfree, *freelist_iter, *freelist_tail = nullptr;
	int tail = DEACTIVATE_TO_HEAD;
	struct slab_counters old, nw;
	void *old_freelist, *new_freelist;

	// Objects others freed meanwhile: the slab is not worth using first.
	if (READ_ONCE(slab->freelist))
		tail = DEACTIVATE_TO_TAIL;

	for (freelist_iter = freelist; freelist_iter; freelist_iter = nextfree) {
		nextfree = get_freepointer(s, freelist_iter);
		// A corrupt link: the objects from the one holding it on are lost, not followed.
		if (freelist_corrupted(s, slab, &freelist_iter, nextfree))
			break;
		free_delta++;
		freelist_tail = freelist_iter;
	}

	do {
		old_freelist = READ_ONCE(slab->freelist);
		old.counters = READ_ONCE(slab->counters);
		WARN_ON_ONCE(!old.frozen);

		nw.counters = old.counters;
		nw.frozen = 0;
		if (freelist_tail) {
			nw.inuse -= free_delta;
			set_freepointer(s, freelist_tail, old_freelist);
			new_freelist = freelist;
		} else {
			new_freelist = old_freelist;
		}
	} while (!slab_update_freelist(s, slab, old_freelist, old.counters, new_freelist,
				       nw.counters));

	if (!nw.inuse && node_nr_partial_hint(n) >= s->min_partial) {
		discard_slab(s, slab);
	} else if (new_freelist) {
		spin_irqsave_guard guard(&n->list_lock);
		add_partial(n, slab, tail);
	}
}

void *___slab_alloc(struct kmem_cache *s, gfp_t gfpflags, int node, unsigned long addr,
		    struct kmem_cache_cpu *c, unsigned int orig_size)
{
	bool try_thisnode = true;
	void *freelist;
	struct slab *slab;
	unsigned long flags;
	struct partial_context pc;

	if (node != NUMA_NO_NODE && (node >= MAX_NUMNODES || !(slab_nodes.bits[0] & (1UL << node))))
		node = NUMA_NO_NODE;

reread_slab:
	slab = READ_ONCE(c->slab);
	if (!slab)
		goto new_slab;

	if (unlikely(!pfmemalloc_match(slab, gfpflags)))
		goto deactivate;

	local_lock_irqsave(&s->cpu_slab->lock, flags);
	if (unlikely(slab != c->slab)) {
		local_unlock_irqrestore(&s->cpu_slab->lock, flags);
		goto reread_slab;
	}
	freelist = c->freelist;
	if (freelist)
		goto load_freelist;

	freelist = get_freelist(s, slab);
	if (!freelist) {
		// The slab is full: it stays on no list until something is freed into it.
		c->slab = nullptr;
		c->tid = next_tid(c->tid);
		local_unlock_irqrestore(&s->cpu_slab->lock, flags);
		goto new_slab;
	}

load_freelist:
	c->freelist = (void **)get_freepointer(s, freelist);
	c->tid = next_tid(c->tid);
	local_unlock_irqrestore(&s->cpu_slab->lock, flags);
	return freelist;

deactivate:
	local_lock_irqsave(&s->cpu_slab->lock, flags);
	if (slab != c->slab) {
		local_unlock_irqrestore(&s->cpu_slab->lock, flags);
		goto reread_slab;
	}
	freelist = c->freelist;
	c->slab = nullptr;
	c->freelist = nullptr;
	c->tid = next_tid(c->tid);
	local_unlock_irqrestore(&s->cpu_slab->lock, flags);
	deactivate_slab(s, slab, freelist);

new_slab:
	while (c->partial) {
		local_lock_irqsave(&s->cpu_slab->lock, flags);
		if (unlikely(c->slab)) {
			local_unlock_irqrestore(&s->cpu_slab->lock, flags);
			goto reread_slab;
		}
		if (unlikely(!c->partial)) {
			local_unlock_irqrestore(&s->cpu_slab->lock, flags);
			break;
		}
		slab = c->partial;
		c->partial = slab->next;

		if (likely(pfmemalloc_match(slab, gfpflags))) {
			c->slab = slab;
			freelist = get_freelist(s, slab);
			WARN_ON_ONCE(!freelist);
			goto load_freelist;
		}
		local_unlock_irqrestore(&s->cpu_slab->lock, flags);
		slab->next = nullptr;
		__put_partials(s, slab);
	}

new_objects:
	pc.flags = gfpflags;
	// A named node is first tried alone and without waiting.
	if (unlikely(node != NUMA_NO_NODE && !(gfpflags & __GFP_THISNODE) && try_thisnode))
		pc.flags = GFP_NOWAIT | __GFP_THISNODE;
	pc.orig_size = orig_size;
	pc.object = nullptr;

	slab = get_partial(s, node, &pc);
	if (slab) {
		if (kmem_cache_debug(s)) {
			freelist = pc.object;
			if (s->flags & SLAB_STORE_USER)
				set_track(s, freelist, TRACK_ALLOC, addr,
					  gfpflags & ~__GFP_DIRECT_RECLAIM);
			return freelist;
		}
		freelist = freeze_slab(s, slab);
		goto retry_load_slab;
	}

	slab = new_slab(s, pc.flags, node);
	c = raw_cpu_ptr(s->cpu_slab);
	if (unlikely(!slab)) {
		if (node != NUMA_NO_NODE && !(gfpflags & __GFP_THISNODE) && try_thisnode) {
			try_thisnode = false;
			goto new_objects;
		}
		slab_out_of_memory(s, gfpflags, node);
		return nullptr;
	}

	if (kmem_cache_debug(s)) {
		freelist = alloc_single_from_new_slab(s, slab, orig_size);
		if (unlikely(!freelist))
			goto new_objects;
		if (s->flags & SLAB_STORE_USER)
			set_track(s, freelist, TRACK_ALLOC, addr, gfpflags & ~__GFP_DIRECT_RECLAIM);
		return freelist;
	}

	freelist = slab->freelist;
	slab->freelist = nullptr;
	slab->inuse = slab->objects;
	slab->frozen = 1;
	inc_slabs_node(s, slab_nid(slab), slab->objects);

	if (unlikely(!pfmemalloc_match(slab, gfpflags))) {
		// A reserve slab for a request that may not use reserves: one object only.
		deactivate_slab(s, slab, get_freepointer(s, freelist));
		return freelist;
	}

retry_load_slab:
	local_lock_irqsave(&s->cpu_slab->lock, flags);
	if (unlikely(c->slab)) {
		// An interrupt installed a slab meanwhile: that one goes back.
		void *flush_freelist = c->freelist;
		struct slab *flush_slab = c->slab;

		c->slab = nullptr;
		c->freelist = nullptr;
		c->tid = next_tid(c->tid);
		local_unlock_irqrestore(&s->cpu_slab->lock, flags);
		deactivate_slab(s, flush_slab, flush_freelist);
		goto retry_load_slab;
	}
	c->slab = slab;
	goto load_freelist;
}

// The node lock is taken inside the retry loop and dropped on several paths after it:
// beyond the lock analysis.
void __slab_free(struct kmem_cache *s, struct slab *slab, void *head, void *tail, int cnt,
		 unsigned long addr) __no_lock_analysis
{
	void *prior;
	bool was_frozen, on_node_partial = false;
	struct slab_counters nw;
	unsigned long counters;
	struct kmem_cache_node *n = nullptr;
	unsigned long flags = 0;

	if (kmem_cache_debug(s)) {
		free_to_partial_list(s, slab, head, tail, cnt, addr);
		return;
	}

	do {
		if (unlikely(n)) {
			spin_unlock_irqrestore(&n->list_lock, flags);
			n = nullptr;
		}
		prior = slab->freelist;
		counters = slab->counters;
		set_freepointer(s, tail, prior);
		nw.counters = counters;
		was_frozen = nw.frozen;
		nw.inuse -= cnt;
		// A list move may follow when the slab becomes empty while it sits on a partial
		// list: the node lock comes first.
		if ((!nw.inuse || !prior) && !was_frozen && prior) {
			n = get_node(s, slab_nid(slab));
			spin_lock_irqsave(&n->list_lock, flags);
			on_node_partial = test_bit(PG_workingset, &slab->__page_flags);
		}
	} while (!slab_update_freelist(s, slab, prior, counters, head, nw.counters));

	if (likely(!n)) {
		// The first free into a full slab brings it onto this processor's partial list.
		if (!was_frozen && !prior)
			put_cpu_partial(s, slab, 1);
		return;
	}

	// On a CPU partial list: that processor will use it.
	if (prior && !on_node_partial) {
		spin_unlock_irqrestore(&n->list_lock, flags);
		return;
	}

	if (unlikely(!nw.inuse && n->nr_partial >= s->min_partial)) {
		remove_partial(n, slab);
		spin_unlock_irqrestore(&n->list_lock, flags);
		discard_slab(s, slab);
		return;
	}
	spin_unlock_irqrestore(&n->list_lock, flags);
}

unsigned long count_partial_free_approx(struct kmem_cache_node *n)
{
	constexpr unsigned long MAX_PARTIAL_TO_SCAN = 10000;
	unsigned long x = 0;
	struct slab *slab;

	if (n->nr_partial <= MAX_PARTIAL_TO_SCAN) {
		list_for_each_entry(slab, &n->partial, slab_list)
			x += slab->objects - slab->inuse;
		return x;
	}

	// A long list: both ends, scaled to the whole.
	unsigned long scanned = 0;
	list_for_each_entry(slab, &n->partial, slab_list) {
		x += slab->objects - slab->inuse;
		if (++scanned == MAX_PARTIAL_TO_SCAN / 2)
			break;
	}
	list_for_each_entry_reverse(slab, &n->partial, slab_list) {
		x += slab->objects - slab->inuse;
		if (++scanned == MAX_PARTIAL_TO_SCAN)
			break;
	}
	x = x * n->nr_partial / scanned;
	return min(x, (unsigned long)atomic_long_read(&n->total_objects));
}

void slab_out_of_memory(struct kmem_cache *s, gfp_t gfpflags, int nid)
{
	int node;
	struct kmem_cache_node *n;

	if ((gfpflags & __GFP_NOWARN) || !__ratelimit(&slub_oom_rs))
		return;

	pr_warn("SLUB: Unable to allocate memory on CPU %u (of node %d) on node %d, gfp=%#x(%pGg)\n",
		(unsigned int)smp_processor_id(), 0, nid, gfpflags, &gfpflags);
	pr_warn("  cache: %s, object size: %u, buffer size: %u, default order: %u, min order: %u\n",
		s->name, s->object_size, s->size, oo_order(s->oo), oo_order(s->min));
	if (oo_order(s->min) > get_order(s->object_size))
		pr_warn("  %s debugging increased min order, use slab_debug=O to disable.\n",
			s->name);

	for_each_kmem_cache_node(s, node, n) {
		unsigned long nr_free;
		{
			spin_irqsave_guard guard(&n->list_lock);
			nr_free = count_partial_free_approx(n);
		}
		pr_warn("  node %d: slabs: %ld, objs: %ld, free: %ld\n", node,
			atomic_long_read(&n->nr_slabs), atomic_long_read(&n->total_objects),
			(long)nr_free);
	}
}

// ---------------------------------------------------------------------------------------
// Entry points

void *kmem_cache_alloc_noprof(struct kmem_cache *s, gfp_t gfpflags)
{
	if (unlikely(!s))
		return nullptr;
	return slab_alloc_node(s, gfpflags, NUMA_NO_NODE,
			       (unsigned long)__builtin_return_address(0), s->object_size);
}

void *kmem_cache_alloc_lru_noprof(struct kmem_cache *s, struct list_lru *, gfp_t gfpflags)
{
	if (unlikely(!s))
		return nullptr;
	return slab_alloc_node(s, gfpflags, NUMA_NO_NODE,
			       (unsigned long)__builtin_return_address(0), s->object_size);
}

void *kmem_cache_alloc_node_noprof(struct kmem_cache *s, gfp_t gfpflags, int node)
{
	if (unlikely(!s))
		return nullptr;
	return slab_alloc_node(s, gfpflags, node, (unsigned long)__builtin_return_address(0),
			       s->object_size);
}

void kmem_cache_free(struct kmem_cache *s, void *x)
{
	if (unlikely(!s))
		return;
	s = cache_from_obj(s, x);
	if (!s)
		return;
	struct slab *slab = virt_to_slab(x);
	if (WARN_ONCE(!slab, "%s: Object is not a Slab page!\n", "virt_to_cache"))
		return;
	slab_free(s, slab, x, (unsigned long)__builtin_return_address(0));
}

void *__kmalloc_noprof(size_t size, gfp_t flags)
{
	return __do_kmalloc_node(size, flags, NUMA_NO_NODE,
				 (unsigned long)__builtin_return_address(0));
}

void *__kmalloc_node_noprof(size_t size, gfp_t flags, int node)
{
	return __do_kmalloc_node(size, flags, node, (unsigned long)__builtin_return_address(0));
}

void *__kmalloc_node_track_caller_noprof(size_t size, gfp_t flags, int node, unsigned long caller)
{
	return __do_kmalloc_node(size, flags, node, caller);
}

void *__kmalloc_cache_noprof(struct kmem_cache *s, gfp_t gfpflags, size_t size)
{
	return slab_alloc_node(s, gfpflags, NUMA_NO_NODE,
			       (unsigned long)__builtin_return_address(0), size);
}

void *__kmalloc_cache_node_noprof(struct kmem_cache *s, gfp_t gfpflags, int node, size_t size)
{
	return slab_alloc_node(s, gfpflags, node, (unsigned long)__builtin_return_address(0), size);
}

void *__kmalloc_large_noprof(size_t size, gfp_t flags)
{
	return ___kmalloc_large_node(size, flags, NUMA_NO_NODE);
}

void *__kmalloc_large_node_noprof(size_t size, gfp_t flags, int node)
{
	return ___kmalloc_large_node(size, flags, node);
}

void kfree(const void *object)
{
	if (unlikely(ZERO_OR_NULL_PTR(object)))
		return;

	struct folio *folio = virt_to_folio(object);
	if (unlikely(!folio_test_slab(folio))) {
		free_large_kmalloc(folio, (void *)object);
		return;
	}
	struct slab *slab = folio_slab(folio);
	slab_free(slab->slab_cache, slab, (void *)object,
		  (unsigned long)__builtin_return_address(0));
}

size_t __ksize(const void *object)
{
	if (unlikely(object == ZERO_SIZE_PTR))
		return 0;

	struct folio *folio = virt_to_folio(object);
	if (unlikely(!folio_test_slab(folio))) {
		size_t size = PAGE_SIZE << folio_order(folio);
		if (WARN_ON(size <= KMALLOC_MAX_CACHE_SIZE))
			return 0;
		if (WARN_ON(object != folio_address(folio)))
			return 0;
		return size;
	}
	struct kmem_cache *s = folio_slab(folio)->slab_cache;
	// The caller may use the whole object from now on: the debug checks stop guarding the
	// bytes past what was asked for.
	skip_orig_size_check(s, object);
	return slab_ksize(s);
}

size_t ksize(const void *objp)
{
	if (unlikely(ZERO_OR_NULL_PTR(objp)))
		return 0;
	return __ksize(objp);
}

void *krealloc_noprof(const void *p, size_t new_size, gfp_t flags)
{
	if (unlikely(!new_size)) {
		kfree(p);
		return ZERO_SIZE_PTR;
	}

	size_t ks = ZERO_OR_NULL_PTR(p) ? 0 : ksize(p);

	// A shrinking request never moves the object.
	if (ks >= new_size) {
		if (init_on_alloc || (flags & __GFP_ZERO))
			memset((char *)p + new_size, 0, ks - new_size);
		return (void *)p;
	}

	void *ret = __kmalloc_node_track_caller_noprof(new_size, flags, NUMA_NO_NODE,
						       (unsigned long)__builtin_return_address(0));
	if (!ret)
		return nullptr;
	if (ks)
		memcpy(ret, p, ks);
	if (ret != p)
		kfree(p);
	return ret;
}

void kfree_sensitive(const void *p)
{
	size_t ks = ksize(p);
	if (ks)
		memzero_explicit((void *)p, ks);
	kfree(p);
}

size_t kmalloc_size_roundup(size_t size)
{
	if (size && size <= KMALLOC_MAX_CACHE_SIZE) {
		struct kmem_cache *s = kmalloc_slab(size, GFP_KERNEL);
		return s ? s->object_size : kmalloc_size(kmalloc_index(size));
	}
	if (size && size <= KMALLOC_MAX_SIZE)
		return PAGE_SIZE << get_order(size);
	return size;
}

gfp_t kmalloc_fix_flags(gfp_t flags)
{
	gfp_t invalid_mask = flags & GFP_SLAB_BUG_MASK;

	flags &= ~GFP_SLAB_BUG_MASK;
	pr_warn("Unexpected gfp: %#x (%pGg). Fixing up to gfp: %#x (%pGg). Fix your code!\n",
		invalid_mask, &invalid_mask, flags, &flags);
	dump_stack();
	return flags;
}

int __kmem_cache_alloc_bulk(struct kmem_cache *s, gfp_t flags, size_t size, void **p)
{
	struct kmem_cache_cpu *c;
	unsigned long irqflags;
	size_t i;

	c = raw_cpu_ptr(s->cpu_slab);
	local_lock_irqsave(&s->cpu_slab->lock, irqflags);
	for (i = 0; i < size; i++) {
		void *object = c->freelist;

		if (unlikely(!object)) {
			// The slow path may sleep: the pair is handed back first.
			c->tid = next_tid(c->tid);
			local_unlock_irqrestore(&s->cpu_slab->lock, irqflags);

			p[i] = ___slab_alloc(s, flags, NUMA_NO_NODE,
					     (unsigned long)__builtin_return_address(0), c,
					     s->object_size);
			if (unlikely(!p[i]))
				goto error;

			c = raw_cpu_ptr(s->cpu_slab);
			maybe_wipe_obj_freeptr(s, p[i]);
			local_lock_irqsave(&s->cpu_slab->lock, irqflags);
			continue;
		}
		c->freelist = (void **)get_freepointer(s, object);
		p[i] = object;
		maybe_wipe_obj_freeptr(s, p[i]);
	}
	c->tid = next_tid(c->tid);
	local_unlock_irqrestore(&s->cpu_slab->lock, irqflags);
	return (int)i;

error:
	__kmem_cache_free_bulk(s, i, p);
	return 0;
}

int kmem_cache_alloc_bulk_noprof(struct kmem_cache *s, gfp_t flags, size_t size, void **p)
{
	if (!size || !s)
		return 0;

	flags = slab_pre_alloc_hook(flags);
	int i = __kmem_cache_alloc_bulk(s, flags, size, p);
	if (unlikely(i == 0))
		return 0;
	slab_post_alloc_hook(s, size, p, slab_want_init_on_alloc(flags, s), s->object_size);
	return i;
}

void kmem_cache_free_bulk(struct kmem_cache *s, size_t size, void **p)
{
	__kmem_cache_free_bulk(s, size, p);
}

// Control groups do not account kernel memory: nothing needs charging.
bool kmem_cache_charge(void *, gfp_t)
{
	return true;
}

// ---------------------------------------------------------------------------------------
// Flushing

void flush_all_cpus_locked(struct kmem_cache *s)
{
	unsigned int cpu;

	mutex_lock(&flush_lock);
	for_each_online_cpu(cpu) {
		struct slub_flush_work *sfw = per_cpu_ptr(&slub_flush, cpu);
		if (!has_cpu_slab(cpu, s)) {
			sfw->skip = true;
			continue;
		}
		sfw->s = s;
		sfw->skip = false;
		slub_queue_flush_work(cpu, sfw);
	}
	if (slub_flushwq) {
		for_each_online_cpu(cpu) {
			struct slub_flush_work *sfw = per_cpu_ptr(&slub_flush, cpu);
			if (!sfw->skip)
				flush_work(&sfw->work);
		}
	}
	mutex_unlock(&flush_lock);
}

int slub_cpu_dead(unsigned int cpu)
{
	struct kmem_cache *s;

	mutex_lock(&slab_mutex);
	list_for_each_entry(s, &slab_caches, list)
		__flush_cpu_slab(s, cpu);
	mutex_unlock(&slab_mutex);
	return 0;
}

// ---------------------------------------------------------------------------------------
// Merging, shutdown, shrinking

struct kmem_cache *__kmem_cache_alias(const char *, unsigned int size, unsigned int align,
				      slab_flags_t flags, void (*ctor)(void *))
{
	struct kmem_cache *s = find_mergeable(size, align, flags, nullptr, ctor);
	if (s) {
		s->refcount++;
		// Zeroing allocations must clear the larger object.
		s->object_size = max(s->object_size, size);
		s->inuse = max(s->inuse, ALIGN(size, (unsigned int)sizeof(void *)));
	}
	return s;
}

bool __kmem_cache_empty(struct kmem_cache *s)
{
	int node;
	struct kmem_cache_node *n;

	for_each_kmem_cache_node(s, node, n)
		if (node_nr_partial_hint(n) || atomic_long_read(&n->nr_slabs))
			return false;
	return true;
}

int __kmem_cache_shutdown(struct kmem_cache *s)
{
	int node;
	struct kmem_cache_node *n;

	flush_all_cpus_locked(s);
	for_each_kmem_cache_node(s, node, n) {
		free_partial(s, n);
		if (node_nr_partial_hint(n) || atomic_long_read(&n->nr_slabs))
			return 1;
	}
	return 0;
}

int __kmem_cache_do_shrink(struct kmem_cache *s)
{
	constexpr int SHRINK_PROMOTE_MAX = 32;
	int node, ret = 0;
	struct kmem_cache_node *n;
	struct slab *slab, *t;
	struct list_head discard;
	struct list_head promote[SHRINK_PROMOTE_MAX];

	for_each_kmem_cache_node(s, node, n) {
		INIT_LIST_HEAD(&discard);
		for (int i = 0; i < SHRINK_PROMOTE_MAX; i++)
			INIT_LIST_HEAD(promote + i);

		{
			spin_irqsave_guard guard(&n->list_lock);
			// Empty slabs go; slabs with few free objects move to the head, fullest first,
			// so that they are used first and the emptier ones can drain.
			list_for_each_entry_safe(slab, t, &n->partial, slab_list) {
				int free = (int)(slab->objects - READ_ONCE(slab->inuse));

				if (free == (int)slab->objects) {
					list_move(&slab->slab_list, &discard);
					__clear_bit(PG_workingset, &slab->__page_flags);
					n->nr_partial--;
					dec_slabs_node(s, node, slab->objects);
				} else if (free <= SHRINK_PROMOTE_MAX) {
					list_move(&slab->slab_list, promote + free - 1);
				}
			}
			for (int i = SHRINK_PROMOTE_MAX - 1; i >= 0; i--)
				list_splice(promote + i, &n->partial);
		}

		list_for_each_entry_safe(slab, t, &discard, slab_list)
			free_slab(s, slab);

		if (atomic_long_read(&n->nr_slabs))
			ret = 1;
	}
	return ret;
}

int __kmem_cache_shrink(struct kmem_cache *s)
{
	flush_all_cpus_locked(s);
	return __kmem_cache_do_shrink(s);
}

// ---------------------------------------------------------------------------------------
// Boot

void create_boot_cache(struct kmem_cache *s, const char *name, unsigned int size,
		       slab_flags_t flags, unsigned int useroffset, unsigned int usersize)
{
	unsigned int align = 8;
	struct kmem_cache_args kmem_args = {};

	if (flags & SLAB_KMALLOC)
		align = max(align, 1U << (ffs((int)size) - 1));
	kmem_args.align = calculate_alignment(flags, align, size);
	kmem_args.useroffset = useroffset;
	kmem_args.usersize = usersize;

	int err = do_kmem_cache_create(s, name, size, &kmem_args, flags);
	if (err)
		panic("Creation of kmalloc slab %s size=%u failed. Reason %d\n", name, size, err);
	s->refcount = -1;
}

// The boot copy of a static cache structure moves into an object of the cache cache: no
// per-CPU state and no slab may refer to the static copy afterwards.
static struct kmem_cache *bootstrap(struct kmem_cache *static_cache)
{
	int node;
	struct kmem_cache *s =
		(struct kmem_cache *)kmem_cache_alloc_noprof(kmem_cache, GFP_NOWAIT | __GFP_ZERO);
	struct kmem_cache_node *n;

	memcpy(s, static_cache, kmem_cache->object_size);
	__flush_cpu_slab(s, (unsigned int)smp_processor_id());
	for_each_kmem_cache_node(s, node, n) {
		struct slab *p;
		list_for_each_entry(p, &n->partial, slab_list)
			p->slab_cache = s;
		list_for_each_entry(p, &n->full, slab_list)
			p->slab_cache = s;
	}
	list_add(&s->list, &slab_caches);
	return s;
}

void kmem_cache_init(void)
{
	// Debug reports show the real addresses of what they find.
	if (slub_debug_on())
		no_hash_pointers = true;

	kmem_cache_node = &boot_kmem_cache_node_static;
	kmem_cache = &boot_kmem_cache_static;
	slab_nodes.bits[0] = 1;

	create_boot_cache(kmem_cache_node, "kmem_cache_node", sizeof(struct kmem_cache_node),
			  SLAB_HWCACHE_ALIGN | SLAB_NO_OBJ_EXT, 0, 0);
	slab_state = PARTIAL;

	create_boot_cache(kmem_cache, "kmem_cache",
			  __builtin_offsetof(struct kmem_cache, node) +
				  MAX_NUMNODES * sizeof(struct kmem_cache_node *),
			  SLAB_HWCACHE_ALIGN | SLAB_NO_OBJ_EXT, 0, 0);

	kmem_cache = bootstrap(&boot_kmem_cache_static);
	kmem_cache_node = bootstrap(&boot_kmem_cache_node_static);

	setup_kmalloc_cache_index_table();
	create_kmalloc_caches();

	// A dead processor's slabs go back to their nodes.
	cpuhp_setup_state_nocalls(CPUHP_SLUB_DEAD, "slub:dead", nullptr, slub_cpu_dead);

	pr_info("SLUB: HWalign=%d, Order=%u-%u, MinObjects=%u, CPUs=%u, Nodes=%u\n",
		(int)cache_line_size_now(), slub_min_order, slub_max_order, slub_min_objects,
		nr_cpu_ids, (unsigned int)MAX_NUMNODES);
}

// The flush workqueue is created here once workqueues exist; until then flushes run on the
// calling processor.
void kmem_cache_init_late(void)
{
	slub_flushwq = alloc_workqueue("slub_flushwq", WQ_MEM_RECLAIM, 0);
	WARN_ON(!slub_flushwq);
}

// ---------------------------------------------------------------------------------------
// Boot parameters

int setup_slub_min_order(char *str)
{
	int v;
	if (get_option(&str, &v) && v >= 0) {
		slub_min_order = (unsigned int)v;
		if (slub_min_order > slub_max_order)
			slub_max_order = slub_min_order;
	}
	return 1;
}

int setup_slub_max_order(char *str)
{
	int v;
	if (get_option(&str, &v) && v >= 0) {
		slub_max_order = min((unsigned int)v, MAX_PAGE_ORDER);
		if (slub_min_order > slub_max_order)
			slub_min_order = slub_max_order;
	}
	return 1;
}

int setup_slub_min_objects(char *str)
{
	int v;
	if (get_option(&str, &v) && v >= 0)
		slub_min_objects = (unsigned int)v;
	return 1;
}

} // extern "C"

__setup("slab_min_order=", setup_slub_min_order);
__setup_param("slub_min_order=", slub_min_order_alias, setup_slub_min_order, 0);
__setup("slab_max_order=", setup_slub_max_order);
__setup_param("slub_max_order=", slub_max_order_alias, setup_slub_max_order, 0);
__setup("slab_min_objects=", setup_slub_min_objects);
__setup_param("slub_min_objects=", slub_min_objects_alias, setup_slub_min_objects, 0);
