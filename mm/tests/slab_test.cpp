// Slab caches: the layout computation on private descriptors, cache creation, merging and
// destruction, the placement of slabs on the per-CPU and node partial lists, bulk
// allocation and free, flushing, and behaviour when memory runs out.
#include <testing/ktest/ktest.h>
#include <asm/cpufeature.h>
#include <orvex/cpumask.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/kernel.h>
#include <orvex/mm.h>
#include <orvex/panic.h>
#include <orvex/percpu.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "../slab.h"

// The cases read a cache's node lists directly, while nothing else changes them, to check them:
// without the lock the analysis asks for.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

KTEST_SUITE(slab_layout, KTEST_EARLY);
KTEST_SUITE(slab, KTEST_EARLY);

namespace {

// ---------------------------------------------------------------------------------------
// Layout

void ctor_noop(void *) {}

// Debugging switched on for the duration of a scope (layout only: no cache is made).
struct debug_on {
	debug_on() { slub_debug_enabled++; }
	~debug_on() { slub_debug_enabled--; }
};

// The minimum objects per slab grows with the number of processors; the layouts below are
// those of a one-processor machine (eight objects), whatever machine runs the tests.
struct one_cpu_min_objects {
	unsigned int saved = slub_min_objects;
	one_cpu_min_objects() { slub_min_objects = 4 * (fls(1) + 1); }
	~one_cpu_min_objects() { slub_min_objects = saved; }
};

KTEST(slab_layout, sizes_offsets_and_objects)
{
	struct case_ {
		unsigned int object_size;
		slab_flags_t flags;
		unsigned int align;
		bool ctor, debug, use_freeptr;
		unsigned int freeptr_offset;
		// expected
		unsigned int size, offset, inuse, red_left_pad, order, objects;
	};
	const case_ cases[] = {
		// Plain objects: the free pointer in the middle of the object.
		{ 1, 0, 8, false, false, false, 0, 8, 0, 8, 0, 0, 512 },
		{ 100, 0, 8, false, false, false, 0, 104, 48, 104, 0, 0, 39 },
		{ 24, 0, 64, false, false, false, 0, 64, 8, 24, 0, 0, 64 },
		// A constructor keeps the object bytes: the pointer goes after them.
		{ 16, 0, 8, true, false, false, 0, 24, 16, 16, 0, 0, 170 },
		// Type-safe caches: after the object, or where the creator says.
		{ 32, SLAB_TYPESAFE_BY_RCU, 8, false, false, false, 0, 40, 32, 32, 0, 0, 102 },
		{ 32, SLAB_TYPESAFE_BY_RCU, 8, false, false, true, 8, 32, 8, 32, 0, 0, 128 },
		// Red zones: an extra word when the object fills its words, a left pad.
		{ 8, SLAB_RED_ZONE, 8, false, true, false, 0, 32, 0, 16, 8, 0, 128 },
		{ 4, SLAB_RED_ZONE, 8, false, true, false, 0, 32, 8, 8, 8, 0, 128 },
		// Poisoning keeps the free pointer outside the poisoned bytes.
		{ 32, SLAB_POISON, 8, false, true, false, 0, 40, 32, 32, 0, 0, 102 },
		// Two tracking records; a kmalloc cache also keeps the requested size.
		{ 64, SLAB_STORE_USER, 8, false, true, false, 0, 128, 32, 64, 0, 0, 32 },
		{ 32, SLAB_STORE_USER | SLAB_RED_ZONE | SLAB_KMALLOC, 8, false, true, false, 0, 136,
		  40, 40, 8, 0, 30 },
		// Without debugging the debug flags change nothing.
		{ 8, SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER, 8, false, false, false, 0, 8, 0, 8,
		  0, 0, 512 },
		// Large objects: the order holding eight of them, up to the maximum order.
		{ 4096, 0, 8, false, false, false, 0, 4096, 2048, 4096, 0, 3, 8 },
		{ 1000, 0, 8, false, false, false, 0, 1000, 496, 1000, 0, 1, 8 },
		{ 8192, 0, 8, false, false, false, 0, 8192, 4096, 8192, 0, 3, 4 },
		{ 1U << 22, 0, 8, false, false, false, 0, 1U << 22, 1U << 21, 1U << 22, 0, 10, 1 },
	};
	one_cpu_min_objects one_cpu;
	for (const case_ &c : cases) {
		struct kmem_cache s = {};
		struct kmem_cache_args args = {};
		s.object_size = c.object_size;
		s.flags = c.flags;
		s.align = c.align;
		s.ctor = c.ctor ? ctor_noop : nullptr;
		args.use_freeptr_offset = c.use_freeptr;
		args.freeptr_offset = c.freeptr_offset;
		bool ok;
		if (c.debug) {
			debug_on d;
			ok = calculate_sizes(&args, &s);
		} else {
			ok = calculate_sizes(&args, &s);
		}
		KTEST_EXPECT_TRUE(t, ok);
		KTEST_EXPECT_EQ(t, s.size, c.size);
		KTEST_EXPECT_EQ(t, s.offset, c.offset);
		KTEST_EXPECT_EQ(t, s.inuse, c.inuse);
		KTEST_EXPECT_EQ(t, s.red_left_pad, c.red_left_pad);
		KTEST_EXPECT_EQ(t, oo_order(s.oo), c.order);
		KTEST_EXPECT_EQ(t, oo_objects(s.oo), c.objects);
		KTEST_EXPECT_EQ(t, oo_order(s.min), get_order(c.size));
		KTEST_EXPECT_EQ(t, s.allocflags & __GFP_COMP, __GFP_COMP);
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "case of object size %u", c.object_size);
	}
}

KTEST(slab_layout, object_poisoning_and_allocation_flags)
{
	struct kmem_cache s = {};
	struct kmem_cache_args args = {};
	debug_on d;

	s.object_size = 64;
	s.align = 8;
	s.flags = SLAB_POISON;
	calculate_sizes(&args, &s);
	KTEST_EXPECT_TRUE(t, s.flags & __OBJECT_POISON);
	// A constructor or type-safe freeing leave the object bytes alone.
	s.flags = SLAB_POISON | __OBJECT_POISON;
	s.ctor = ctor_noop;
	calculate_sizes(&args, &s);
	KTEST_EXPECT_FALSE(t, s.flags & __OBJECT_POISON);
	s.ctor = nullptr;
	s.flags = SLAB_POISON | SLAB_TYPESAFE_BY_RCU;
	calculate_sizes(&args, &s);
	KTEST_EXPECT_FALSE(t, s.flags & __OBJECT_POISON);

	s.flags = SLAB_CACHE_DMA32 | SLAB_RECLAIM_ACCOUNT;
	calculate_sizes(&args, &s);
	KTEST_EXPECT_EQ(t, s.allocflags, __GFP_COMP | GFP_DMA32 | __GFP_RECLAIMABLE);
}

KTEST(slab_layout, impossible_and_tuned_orders)
{
	struct kmem_cache s = {};
	struct kmem_cache_args args = {};
	s.object_size = (1U << 22) + 1;
	s.align = 8;
	KTEST_EXPECT_FALSE(t, calculate_sizes(&args, &s));
	KTEST_EXPECT_EQ(t, calculate_order((1U << 22) + 8), -ENOSYS);

	unsigned int min_order = slub_min_order, max_order = slub_max_order;
	unsigned int min_objects = slub_min_objects;
	char twenty[] = "20", two[] = "2", one[] = "1", sixteen[] = "16";

	setup_slub_max_order(twenty);
	KTEST_EXPECT_EQ(t, slub_max_order, 10U);
	setup_slub_max_order(one);
	setup_slub_min_order(two);
	KTEST_EXPECT_EQ(t, slub_min_order, 2U);
	KTEST_EXPECT_EQ(t, slub_max_order, 2U);
	// A minimum order applies to the smallest objects too.
	KTEST_EXPECT_EQ(t, calculate_order(8), 2);
	slub_min_order = 0;
	slub_max_order = 3;
	setup_slub_min_objects(sixteen);
	KTEST_EXPECT_EQ(t, slub_min_objects, 16U);
	KTEST_EXPECT_EQ(t, calculate_order(1024), 2);

	slub_min_order = min_order;
	slub_max_order = max_order;
	slub_min_objects = min_objects;
}

// ---------------------------------------------------------------------------------------
// Caches

bool cache_listed(const struct kmem_cache *c)
{
	struct kmem_cache *s;
	list_for_each_entry(s, &slab_caches, list)
		if (s == c)
			return true;
	return false;
}

long node_slabs(struct kmem_cache *s) { return atomic_long_read(&get_node(s, 0)->nr_slabs); }

KTEST(slab, boot_caches)
{
	KTEST_ASSERT_TRUE(t, slab_is_available());
	KTEST_EXPECT_STREQ(t, kmem_cache->name, "kmem_cache");
	KTEST_EXPECT_EQ(t, kmem_cache->object_size, 200U);
	KTEST_EXPECT_STREQ(t, kmem_cache_node->name, "kmem_cache_node");
	KTEST_EXPECT_EQ(t, kmem_cache_node->object_size, 64U);
	KTEST_EXPECT_EQ(t, kmem_cache->refcount, -1);
	KTEST_EXPECT_TRUE(t, cache_listed(kmem_cache) && cache_listed(kmem_cache_node));
	// The boot structures moved into objects of the cache cache.
	KTEST_EXPECT_TRUE(t, virt_to_slab(kmem_cache) &&
				     virt_to_slab(kmem_cache)->slab_cache == kmem_cache);
	KTEST_EXPECT_TRUE(t, virt_to_slab(kmem_cache_node)->slab_cache == kmem_cache);
	KTEST_EXPECT_EQ(t, (bool)(kmem_cache->flags & __CMPXCHG_DOUBLE),
			boot_cpu_has(X86_FEATURE_CX16));
	// Each processor's transaction id started at its number and only grows.
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		KTEST_EXPECT_GE(t, per_cpu_ptr(kmem_cache->cpu_slab, cpu)->tid, (unsigned long)cpu);
}

KTEST(slab, allocate_many_and_give_back)
{
	struct kmem_cache *s = kmem_cache_create("ktest_many", 100, 0, SLAB_NO_MERGE, nullptr);
	KTEST_ASSERT_TRUE(t, s != nullptr);
	KTEST_EXPECT_EQ(t, kmem_cache_size(s), 100U);

	constexpr int N = 1000;
	static void *obj[N];
	bool ok = true;
	for (int i = 0; i < N; i++) {
		obj[i] = kmem_cache_alloc(s, GFP_KERNEL);
		ok &= obj[i] != nullptr && virt_to_slab(obj[i]) &&
		      virt_to_slab(obj[i])->slab_cache == s &&
		      (unsigned long)obj[i] % s->align == 0;
		if (obj[i])
			memset(obj[i], (u8)i, 100);
	}
	KTEST_EXPECT_TRUE(t, ok);
	// No two objects overlap: each still holds its own pattern.
	for (int i = 0; i < N && ok; i++)
		for (int b = 0; b < 100; b++)
			ok &= ((u8 *)obj[i])[b] == (u8)i;
	KTEST_EXPECT_TRUE(t, ok);
	struct kmem_cache_node *n = get_node(s, 0);
	KTEST_EXPECT_GE(t, node_slabs(s) * (long)oo_objects(s->oo), (long)N);
	KTEST_EXPECT_EQ(t, atomic_long_read(&n->total_objects),
			node_slabs(s) * (long)oo_objects(s->oo));

	for (int i = 0; i < N; i++)
		kmem_cache_free(s, obj[i]);
	// Shrinking gives every empty slab back, including the ones the node would keep.
	KTEST_EXPECT_EQ(t, kmem_cache_shrink(s), 0);
	KTEST_EXPECT_EQ(t, node_slabs(s), 0L);
	KTEST_EXPECT_EQ(t, n->nr_partial, 0UL);
	kmem_cache_destroy(s);
}

int ctor_calls;
void counting_ctor(void *p)
{
	ctor_calls++;
	memset(p, 0x5c, 40);
}

KTEST(slab, constructor_runs_when_the_slab_is_made)
{
	ctor_calls = 0;
	struct kmem_cache *s = kmem_cache_create("ktest_ctor", 40, 0, 0, counting_ctor);
	KTEST_ASSERT_TRUE(t, s != nullptr);
	KTEST_EXPECT_TRUE(t, freeptr_outside_object(s));

	u8 *p = (u8 *)kmem_cache_alloc(s, GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, p != nullptr);
	KTEST_EXPECT_EQ(t, ctor_calls, (int)oo_objects(s->oo));
	bool constructed = true;
	for (int i = 0; i < 40; i++)
		constructed &= p[i] == 0x5c;
	KTEST_EXPECT_TRUE(t, constructed);
	p[0] = 1;
	kmem_cache_free(s, p);
	// Freeing and allocating again runs no constructor and keeps the object bytes.
	u8 *q = (u8 *)kmem_cache_alloc(s, GFP_KERNEL);
	KTEST_EXPECT_EQ(t, (void *)q, (void *)p);
	KTEST_EXPECT_EQ(t, ctor_calls, (int)oo_objects(s->oo));
	KTEST_EXPECT_EQ(t, q[0], 1);
	kmem_cache_free(s, q);
	kmem_cache_destroy(s);
}

KTEST(slab, zeroing_on_request)
{
	struct kmem_cache *s = kmem_cache_create("ktest_zero", 48, 0, SLAB_NO_MERGE, nullptr);
	KTEST_ASSERT_TRUE(t, s != nullptr);
	u8 *p = (u8 *)kmem_cache_alloc(s, GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, p != nullptr);
	memset(p, 0xff, 48);
	kmem_cache_free(s, p);
	u8 *q = (u8 *)kmem_cache_zalloc(s, GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, q != nullptr);
	bool zero = true;
	for (int i = 0; i < 48; i++)
		zero &= q[i] == 0;
	KTEST_EXPECT_TRUE(t, zero);
	kmem_cache_free(s, q);

	// With init-on-free a freed object reads zero except its free pointer, and the next
	// owner does not find even that.
	bool saved = init_on_free;
	init_on_free = true;
	p = (u8 *)kmem_cache_alloc(s, GFP_KERNEL);
	memset(p, 0xff, 48);
	kmem_cache_free(s, p);
	zero = true;
	for (unsigned int i = 0; i < 48; i++)
		if (i < s->offset || i >= s->offset + 8)
			zero &= p[i] == 0;
	KTEST_EXPECT_TRUE(t, zero);
	q = (u8 *)kmem_cache_alloc(s, GFP_KERNEL);
	KTEST_EXPECT_EQ(t, (void *)q, (void *)p);
	KTEST_EXPECT_EQ(t, *(unsigned long *)(q + s->offset), 0UL);
	kmem_cache_free(s, q);
	init_on_free = saved;
	kmem_cache_destroy(s);
}

KTEST(slab, merging)
{
	struct kmem_cache *a = kmem_cache_create("ktest_m24", 24, 0, 0, nullptr);
	KTEST_ASSERT_TRUE(t, a != nullptr);
	int refs = a->refcount;
	KTEST_EXPECT_GE(t, refs, 1);
	KTEST_EXPECT_GE(t, a->size, 24U);

	// A compatible request joins an existing cache and takes a reference.
	struct kmem_cache *b = kmem_cache_create("ktest_m20", 20, 0, 0, nullptr);
	KTEST_EXPECT_EQ(t, (void *)b, (void *)a);
	KTEST_EXPECT_EQ(t, a->refcount, refs + 1);
	KTEST_EXPECT_GE(t, a->object_size, 24U);
	// Different accounting, a constructor, a user window or no merging at all: new caches.
	struct kmem_cache *c = kmem_cache_create("ktest_m24r", 24, 0, SLAB_RECLAIM_ACCOUNT, nullptr);
	struct kmem_cache *d = kmem_cache_create("ktest_m24c", 24, 0, 0, ctor_noop);
	struct kmem_cache *e = kmem_cache_create_usercopy("ktest_m24u", 24, 0, 0, 0, 24, nullptr);
	struct kmem_cache *f = kmem_cache_create("ktest_m24n", 24, 0, SLAB_NO_MERGE, nullptr);
	struct kmem_cache *separate[] = { c, d, e, f };
	for (struct kmem_cache *x : separate) {
		KTEST_EXPECT_TRUE(t, x && x != a);
		if (x)
			KTEST_EXPECT_EQ(t, x->refcount, 1);
	}
	// Caches with constructors or user windows take no aliases either.
	struct kmem_cache *d2 = kmem_cache_create("ktest_m24c2", 24, 0, 0, ctor_noop);
	struct kmem_cache *e2 = kmem_cache_create("ktest_m24e", 24, 0, 0, nullptr);
	KTEST_EXPECT_TRUE(t, d2 && d2 != d);
	KTEST_EXPECT_TRUE(t, e2 && e2 != e);
	kmem_cache_destroy(d2);
	kmem_cache_destroy(e2);

	bool nomerge = slab_nomerge;
	slab_nomerge = true;
	struct kmem_cache *g = kmem_cache_create("ktest_m24g", 24, 0, 0, nullptr);
	KTEST_EXPECT_TRUE(t, g && g != a);
	slab_nomerge = nomerge;

	// Destroying one name leaves the cache to the other.
	kmem_cache_destroy(b);
	KTEST_EXPECT_EQ(t, a->refcount, refs);
	KTEST_EXPECT_TRUE(t, cache_listed(a));
	void *obj = kmem_cache_alloc(a, GFP_KERNEL);
	KTEST_EXPECT_TRUE(t, obj != nullptr);
	kmem_cache_free(a, obj);

	for (struct kmem_cache *x : separate)
		kmem_cache_destroy(x);
	kmem_cache_destroy(g);
	kmem_cache_destroy(a);
}

KTEST(slab, creation_errors)
{
	struct kmem_cache_args args = {};
	// Flag bits above 15 are refused.
	KTEST_EXPECT_TRUE(t, !__kmem_cache_create_args("ktest_bad", 32, &args, 1U << 16));
	// A free-pointer offset is for type-safe caches only, inside the object, word aligned.
	args.use_freeptr_offset = true;
	args.freeptr_offset = 8;
	KTEST_EXPECT_TRUE(t, !__kmem_cache_create_args("ktest_bad", 32, &args, 0));
	args.freeptr_offset = 12;
	KTEST_EXPECT_TRUE(t, !__kmem_cache_create_args("ktest_bad", 32, &args,
						       SLAB_TYPESAFE_BY_RCU));
	args.freeptr_offset = 32;
	KTEST_EXPECT_TRUE(t, !__kmem_cache_create_args("ktest_bad", 32, &args,
						       SLAB_TYPESAFE_BY_RCU));
	args.freeptr_offset = 16;
	struct kmem_cache *s = __kmem_cache_create_args("ktest_rcu", 32, &args,
							SLAB_TYPESAFE_BY_RCU);
	KTEST_ASSERT_TRUE(t, s != nullptr);
	KTEST_EXPECT_EQ(t, s->offset, 16U);
	// Too large for any slab.
	KTEST_EXPECT_TRUE(t, !kmem_cache_create("ktest_huge", (1U << 22) + 1, 0, 0, nullptr));
	// A bad user window is emptied, not refused.
	struct kmem_cache *u = kmem_cache_create_usercopy("ktest_win", 32, 0, 0, 30, 8, nullptr);
	KTEST_ASSERT_TRUE(t, u != nullptr);
	KTEST_EXPECT_EQ(t, u->usersize, 0U);
	kmem_cache_destroy(u);

	void *p = kmem_cache_alloc(s, GFP_KERNEL);
	KTEST_EXPECT_TRUE(t, p != nullptr);
	kmem_cache_free(s, p);
	kmem_cache_destroy(s);
	// Empty pointers are ignored.
	kmem_cache_destroy(nullptr);
	kmem_cache_free(nullptr, p);
	KTEST_EXPECT_TRUE(t, !kmem_cache_alloc(nullptr, GFP_KERNEL));
}

KTEST(slab, destroy_with_live_objects_keeps_the_cache)
{
	struct kmem_cache *s = kmem_cache_create("ktest_live", 64, 0, SLAB_NO_MERGE, nullptr);
	KTEST_ASSERT_TRUE(t, s != nullptr);
	u8 *p = (u8 *)kmem_cache_alloc(s, GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, p != nullptr);
	memset(p, 0x11, 64);

	unsigned long taint = tainted_mask;
	kmem_cache_destroy(s);
	KTEST_EXPECT_TRUE(t, tainted_mask & (1UL << TAINT_BAD_PAGE));
	tainted_mask = taint;
	// The cache left the list, but its structure and the object stay valid.
	KTEST_EXPECT_FALSE(t, cache_listed(s));
	KTEST_EXPECT_STREQ(t, s->name, "ktest_live");
	KTEST_EXPECT_EQ(t, virt_to_slab(p)->slab_cache, s);
	KTEST_EXPECT_EQ(t, p[63], 0x11);
	KTEST_EXPECT_EQ(t, node_slabs(s), 1L);
}

// Objects of a fresh cache grouped by slab, in allocation order.
struct slab_groups {
	static constexpr int MAX = 8;
	struct slab *slab[MAX];
	void *obj[MAX][8];
	int nr = 0, count[MAX] = {};

	bool add(void *p)
	{
		struct slab *sl = virt_to_slab(p);
		int i = 0;
		while (i < nr && slab[i] != sl)
			i++;
		if (i == MAX || (i < nr && count[i] == 8))
			return false;
		if (i == nr)
			slab[nr++] = sl;
		obj[i][count[i]++] = p;
		return true;
	}
};

KTEST(slab, partial_lists)
{
	// 1 KiB objects: 8 per order-1 slab, 6 slabs on a processor's partial list, 5 kept
	// empty on the node.
	struct kmem_cache *s;
	{
		one_cpu_min_objects one_cpu;
		s = kmem_cache_create("ktest_partial", 1024, 0, SLAB_NO_MERGE, nullptr);
	}
	KTEST_ASSERT_TRUE(t, s != nullptr);
	KTEST_ASSERT_EQ(t, oo_objects(s->oo), 8U);
	KTEST_ASSERT_EQ(t, s->cpu_partial_slabs, 6U);
	KTEST_ASSERT_EQ(t, s->min_partial, 5UL);
	struct kmem_cache_node *n = get_node(s, 0);
	struct kmem_cache_cpu *c = this_cpu_ptr(s->cpu_slab);

	static slab_groups g;
	g = {};
	for (int i = 0; i < 64; i++) {
		void *p = kmem_cache_alloc(s, GFP_KERNEL);
		KTEST_ASSERT_TRUE(t, p && g.add(p));
	}
	KTEST_ASSERT_EQ(t, g.nr, 8);
	KTEST_EXPECT_EQ(t, node_slabs(s), 8L);
	KTEST_EXPECT_EQ(t, c->slab, g.slab[7]);
	KTEST_EXPECT_EQ(t, n->nr_partial, 0UL);

	// The first free into each full slab puts it on this processor's partial list ...
	for (int i = 0; i < 6; i++)
		kmem_cache_free(s, g.obj[i][0]);
	KTEST_EXPECT_EQ(t, c->partial, g.slab[5]);
	KTEST_EXPECT_EQ(t, c->partial->slabs, 6);
	// ... until it holds cpu_partial_slabs: then the whole list goes to the node.
	kmem_cache_free(s, g.obj[6][0]);
	KTEST_EXPECT_EQ(t, c->partial, g.slab[6]);
	KTEST_EXPECT_EQ(t, c->partial->slabs, 1);
	KTEST_EXPECT_EQ(t, n->nr_partial, 6UL);

	// A flush hands the processor's partial slab to the node; the full CPU slab goes to no
	// list.
	flush_all_cpus_locked(s);
	KTEST_EXPECT_TRUE(t, !c->slab && !c->partial);
	KTEST_EXPECT_EQ(t, n->nr_partial, 7UL);
	KTEST_EXPECT_FALSE(t, per_cpu(slub_flush, 0).skip);
	// Flushing again finds nothing to do on the processor.
	flush_all_cpus_locked(s);
	KTEST_EXPECT_TRUE(t, per_cpu(slub_flush, 0).skip);
	KTEST_EXPECT_EQ(t, n->nr_partial, 7UL);

	// Emptying a slab on the node list discards it while the node keeps min_partial others.
	long slabs = node_slabs(s);
	for (int sl = 0; sl < 4; sl++) {
		for (int i = 1; i < 8; i++)
			kmem_cache_free(s, g.obj[sl][i]);
		if (sl < 3) {
			KTEST_EXPECT_EQ(t, node_slabs(s), --slabs);
		} else {
			// Below min_partial the empty slab stays.
			KTEST_EXPECT_EQ(t, node_slabs(s), slabs);
			KTEST_EXPECT_EQ(t, n->nr_partial, 4UL);
		}
	}

	for (int sl = 4; sl < 8; sl++)
		for (int i = sl == 7 ? 0 : 1; i < 8; i++)
			kmem_cache_free(s, g.obj[sl][i]);
	kmem_cache_shrink(s);
	KTEST_EXPECT_EQ(t, node_slabs(s), 0L);
	kmem_cache_destroy(s);
}

KTEST(slab, interrupted_fast_path_retries)
{
	struct kmem_cache *s = kmem_cache_create("ktest_tid", 32, 0, SLAB_NO_MERGE, nullptr);
	KTEST_ASSERT_TRUE(t, s != nullptr);
	void *warm = kmem_cache_alloc(s, GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, warm != nullptr);

	// What a fast path read before an interrupt allocated from the same cache.
	struct kmem_cache_cpu *c = this_cpu_ptr(s->cpu_slab);
	struct freelist_tid seen = { c->freelist, c->tid };
	void *next = get_freepointer(s, seen.freelist);
	void *by_interrupt = kmem_cache_alloc(s, GFP_KERNEL);
	KTEST_EXPECT_EQ(t, by_interrupt, seen.freelist);

	// The interrupted exchange fails and hands back the current pair to retry with.
	struct freelist_tid stale = seen;
	KTEST_EXPECT_FALSE(t, this_cpu_try_cmpxchg128(s->cpu_slab->freelist_tid, &stale,
						      (struct freelist_tid){ next, seen.tid + 1 }));
	KTEST_EXPECT_EQ(t, stale.tid, seen.tid + 1);
	KTEST_EXPECT_EQ(t, stale.freelist, next);

	kmem_cache_free(s, by_interrupt);
	kmem_cache_free(s, warm);
	kmem_cache_destroy(s);
}

KTEST(slab, freelist_updates_without_the_double_exchange)
{
	// The bit-locked form of the slab's freelist updates, as on a processor without the
	// 16-byte compare-and-exchange: set before the cache's first slab exists.
	struct kmem_cache *s = kmem_cache_create("ktest_nocx", 64, 0, SLAB_NO_MERGE, nullptr);
	KTEST_ASSERT_TRUE(t, s != nullptr);
	s->flags &= ~__CMPXCHG_DOUBLE;

	static void *obj[300];
	bool ok = true;
	for (int round = 0; round < 2; round++) {
		for (int i = 0; i < 300; i++)
			ok &= (obj[i] = kmem_cache_alloc(s, GFP_KERNEL)) != nullptr;
		flush_all_cpus_locked(s);
		for (int i = 0; i < 300; i += 2)
			kmem_cache_free(s, obj[i]);
		for (int i = 1; i < 300; i += 2)
			kmem_cache_free(s, obj[i]);
	}
	KTEST_EXPECT_TRUE(t, ok);
	KTEST_EXPECT_EQ(t, kmem_cache_shrink(s), 0);
	KTEST_EXPECT_EQ(t, node_slabs(s), 0L);
	kmem_cache_destroy(s);
}

KTEST(slab, bulk_allocation_and_free)
{
	struct kmem_cache *s = kmem_cache_create("ktest_bulk", 128, 0, SLAB_NO_MERGE, nullptr);
	KTEST_ASSERT_TRUE(t, s != nullptr);
	constexpr int N = 300;
	static void *p[N];

	KTEST_EXPECT_EQ(t, kmem_cache_alloc_bulk(s, GFP_KERNEL, 0, p), 0);
	KTEST_EXPECT_EQ(t, kmem_cache_alloc_bulk(nullptr, GFP_KERNEL, 4, p), 0);
	KTEST_ASSERT_EQ(t, kmem_cache_alloc_bulk(s, GFP_KERNEL | __GFP_ZERO, N, p), N);
	bool ok = true;
	for (int i = 0; i < N; i++) {
		ok &= virt_to_slab(p[i]) && virt_to_slab(p[i])->slab_cache == s;
		for (int b = 0; b < 128; b++)
			ok &= ((u8 *)p[i])[b] == 0;
		for (int j = 0; j < i; j++)
			ok &= p[j] != p[i];
	}
	KTEST_EXPECT_TRUE(t, ok);
	KTEST_EXPECT_EQ(t, atomic_long_read(&get_node(s, 0)->total_objects),
			(long)oo_objects(s->oo) * node_slabs(s));

	// Objects of alternating slabs, freed in one call.
	kmem_cache_free_bulk(s, N, p);
	KTEST_EXPECT_EQ(t, kmem_cache_shrink(s), 0);
	KTEST_EXPECT_EQ(t, node_slabs(s), 0L);

	// Without a cache each object's cache comes from its slab; large blocks are accepted.
	void *mixed[6] = { kmem_cache_alloc(s, GFP_KERNEL), kmalloc(16384, GFP_KERNEL),
			   kmalloc(64, GFP_KERNEL), kmem_cache_alloc(s, GFP_KERNEL),
			   kmalloc(32768, GFP_KERNEL), kmalloc(200, GFP_KERNEL) };
	for (void *m : mixed)
		KTEST_ASSERT_TRUE(t, m != nullptr);
	kmem_cache_free_bulk(nullptr, 6, mixed);
	// The large blocks went back to the page allocator.
	KTEST_EXPECT_EQ(t, page_ref_count(virt_to_page(mixed[1])), 0);
	KTEST_EXPECT_EQ(t, page_ref_count(virt_to_page(mixed[4])), 0);
	KTEST_EXPECT_EQ(t, kmem_cache_shrink(s), 0);
	kmem_cache_destroy(s);
}

KTEST(slab, out_of_memory_leaves_the_cache_consistent)
{
	// Objects of 4 MiB, one per order-10 slab: the memory runs out long before 4096.
	struct kmem_cache *s = kmem_cache_create("ktest_oom", 4U << 20, 0, SLAB_NO_MERGE, nullptr);
	KTEST_ASSERT_TRUE(t, s != nullptr);
	KTEST_EXPECT_EQ(t, oo_order(s->oo), 10U);
	constexpr int N = 4096;
	static void *p[N];

	KTEST_EXPECT_EQ(t, kmem_cache_alloc_bulk(s, GFP_KERNEL | __GFP_NOWARN, N, p), 0);
	KTEST_EXPECT_EQ(t, kmem_cache_shrink(s), 0);
	KTEST_EXPECT_EQ(t, node_slabs(s), 0L);

	// One by one until the first failure; the objects taken stay usable.
	int got = 0;
	while (got < N && (p[got] = kmem_cache_alloc(s, GFP_KERNEL | __GFP_NOWARN))) {
		*(unsigned long *)p[got] = (unsigned long)got;
		got++;
	}
	KTEST_EXPECT_GT(t, got, 0);
	KTEST_EXPECT_LT(t, got, N);
	KTEST_EXPECT_EQ(t, node_slabs(s), (long)got);
	bool ok = true;
	for (int i = 0; i < got; i++)
		ok &= *(unsigned long *)p[i] == (unsigned long)i;
	KTEST_EXPECT_TRUE(t, ok);
	for (int i = 0; i < got; i++)
		kmem_cache_free(s, p[i]);
	KTEST_EXPECT_EQ(t, kmem_cache_shrink(s), 0);
	KTEST_EXPECT_EQ(t, node_slabs(s), 0L);
	// Memory is back: a slab can be had again.
	void *again = kmem_cache_alloc(s, GFP_KERNEL);
	KTEST_EXPECT_TRUE(t, again != nullptr);
	kmem_cache_free(s, again);
	kmem_cache_destroy(s);
}

KTEST(slab, dead_cpu_leaves_no_slabs_behind)
{
	struct kmem_cache *s = kmem_cache_create("ktest_dead", 256, 0, SLAB_NO_MERGE, nullptr);
	KTEST_ASSERT_TRUE(t, s != nullptr);
	static void *p[40];
	for (int i = 0; i < 40; i++)
		p[i] = kmem_cache_alloc(s, GFP_KERNEL);
	for (int i = 0; i < 40; i += 3)
		kmem_cache_free(s, p[i]);

	// Processor 0 is handled as a processor that went away: no cache keeps a slab of it.
	slub_cpu_dead(0);
	struct kmem_cache *c;
	bool clean = true;
	list_for_each_entry(c, &slab_caches, list) {
		struct kmem_cache_cpu *cc = per_cpu_ptr(c->cpu_slab, 0);
		clean &= !cc->slab && !cc->freelist && !cc->partial;
	}
	KTEST_EXPECT_TRUE(t, clean);

	for (int i = 0; i < 40; i++)
		if (i % 3)
			kmem_cache_free(s, p[i]);
	KTEST_EXPECT_EQ(t, kmem_cache_shrink(s), 0);
	kmem_cache_destroy(s);
}

} // namespace
